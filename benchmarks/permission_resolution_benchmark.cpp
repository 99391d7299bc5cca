// Cost of one permission resolution, as a ratio to one lookup of a value set
// on a group in the same run. The client holds three server groups and its
// own settings; its channel group is inherited from five levels up.

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/ids/permission_ids.h"
#include "server/permissions/permission_manager.h"

namespace {

constexpr uint64_t kServer = 1;
constexpr uint64_t kClient = 42;
constexpr uint64_t kDeepestChannel = 6;  // 6 -> 5 -> ... -> 1, the group sits in 1

int32_t perm(const char* name) { return static_cast<int32_t>(getPermissionIdByName(name)); }

// The state lives in memory only: a manager that loaded nothing, filled
// through the stores' memory paths, so no database is needed.
// The world is built in memory only, so a failure here is a broken benchmark.
void mustSucceed(ResultCode code) {
  if (code.failed()) {
    std::fprintf(stderr, "setting up the permission world failed: %s\n", code.message());
    std::abort();
  }
}

struct World {
  World() : manager(kServer) {
    const int32_t talk = perm("i_client_talk_power");
    PermGroupMgr& serverGroups = manager.serverGroups();
    for (uint64_t gid = 1; gid <= 3; ++gid) {
      uint64_t id = gid;
      mustSucceed(serverGroups.addGroup("Group " + std::to_string(gid), GroupType::Regular, id, false));
      mustSucceed(serverGroups.addPerm(gid, talk, static_cast<int32_t>(gid * 10), {}, false));
      mustSucceed(serverGroups.addPerm(gid, perm("b_client_ignore_sticky"), 1, {}, false));
      mustSucceed(serverGroups.addMember(kServer, 0, gid, kClient, {.writeToDatabase = false, .checkClient = false}));
    }
    uint64_t channelGroup = 7;
    mustSucceed(manager.channelGroups().addGroup("Operator", GroupType::Regular, channelGroup, false));
    mustSucceed(manager.channelGroups().addPerm(channelGroup, talk, 50, {}, false));
    mustSucceed(manager.channelGroups().addMember(kServer, 1, channelGroup, kClient,
                                                  {.writeToDatabase = false, .checkClient = false}));
    FlatPermissionRow own{1, kClient, 0, {perm("i_client_max_idletime"), 5, false, false}};
    mustSucceed(manager.clientPerms().loadClientPerms({own}));
    for (uint64_t channel = 2; channel <= kDeepestChannel; ++channel) parentOf[channel] = channel - 1;
    parentOf[1] = 0;
  }
  PermissionManager manager;
  std::map<uint64_t, uint64_t> parentOf;
};

World& world() {
  static World w;
  return w;
}

void BM_GroupGetPermValue(benchmark::State& state) {
  const PermGroupMgr& groups = world().manager.serverGroups();
  const int32_t talk = perm("i_client_talk_power");
  for (auto _ : state) benchmark::DoNotOptimize(groups.getPermValue(2, talk));
}
BENCHMARK(BM_GroupGetPermValue);

void BM_ResolvePermission(benchmark::State& state) {
  World& w = world();
  const PermissionManager::ParentLookup parents = [&w](uint64_t channel) { return w.parentOf.at(channel); };
  const auto talk = static_cast<uint32_t>(perm("i_client_talk_power"));
  for (auto _ : state)
    benchmark::DoNotOptimize(w.manager.resolvePermission(kClient, kDeepestChannel, talk, &parents, 0));
}
BENCHMARK(BM_ResolvePermission);

class RatioReporter : public bench::RatioReporter {
 public:
  void printRatios() const { printRatio("BM_ResolvePermission", "BM_GroupGetPermValue"); }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (world().manager.resolvePermission(kClient, kDeepestChannel, static_cast<uint32_t>(perm("i_client_talk_power")),
                                        nullptr, 0) != 30) {
    // Without the parent walk the channel group is not reached; the set-up
    // itself must still hold the three groups.
    std::fprintf(stderr, "unexpected set-up\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  return 0;
}
