// Permission hints: which words an observer is sent after a recomputation,
// and which clients marking a group reaches. On a stored server with voice
// clients in its default channel; the sent commands are captured.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/client_properties.h"
#include "server/permissions/perm_hint_tracker.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;
using Lock = VirtualServerBase::ServerLock;

struct Sent {
  uint16_t clientId;
  std::string text;
};

class PermHintTrackerTest : public VirtualServerDatabase {
 protected:
  std::vector<StartChannel> startChannels() override { return {{&home}}; }

  Client& join(const std::string& name, int32_t type = 0) {
    const uint16_t id = vstest::addTreeClient(*server, home, name, "", type);
    Lock lock(*server);
    return *server->chanClients()->getClient(id);
  }

  void grant(const Client& client, const char* name, int32_t value) {
    Lock lock(*server);
    const PermissionItem item{static_cast<int32_t>(getPermissionIdByName(name)), value, false, false};
    ASSERT_EQ(server->permissionManager().clientPerms().addClientPerm(client.getDatabaseID(), item), ERROR_ok);
  }

  // Marks with `mark`, flushes, and returns what was sent.
  template <typename Mark>
  std::vector<Sent> recompute(Mark mark) {
    std::vector<Sent> sent;
    Lock lock(*server);
    PermHintTracker tracker(*server->chanClients(), server->permissionManager(),
                            [&sent](const Client& client, const CommandBuilder& command) {
                              sent.push_back({client.getClientID(), command.str()});
                            });
    mark(tracker);
    tracker.flush();
    return sent;
  }

  uint64_t home = 0;
};

TEST_P(PermHintTrackerTest, OnlyChangedWordsAreSentAndNeverAboutOneself) {
  Client& v = join("v");
  Client& w = join("w");
  Client& query = join("q", 1);
  auto markV = [&v](PermHintTracker& tracker) { tracker.markClient(v); };

  std::vector<Sent> sent = recompute(markV);
  // V learns its channel word and its word for W; W learns its word for V.
  // The query client hears nothing.
  ASSERT_FALSE(sent.empty());
  for (const Sent& s : sent) {
    EXPECT_NE(s.clientId, query.getClientID());
    if (s.clientId == v.getClientID() && s.text.rfind("notifyclientpermhints", 0) == 0) {
      EXPECT_EQ(s.text.find("clid=" + std::to_string(v.getClientID()) + " "), std::string::npos) << s.text;
    }
  }

  // Nothing changed: nothing is sent.
  EXPECT_TRUE(recompute(markV).empty());

  // A changed power: V is told its new channel word.
  grant(v, "b_channel_delete_permanent", 1);
  sent = recompute(markV);
  bool channelWord = false;
  for (const Sent& s : sent) {
    if (s.clientId == v.getClientID() && s.text.rfind("notifychannelpermhints", 0) == 0 &&
        s.text.find("cid=" + std::to_string(home) + " ") != std::string::npos)
      channelWord = true;
  }
  EXPECT_TRUE(channelWord);
  EXPECT_TRUE(recompute(markV).empty());
  (void)w;
}

TEST_P(PermHintTrackerTest, MarkingGroups) {
  Client& v = join("v");
  Client& w = join("w");
  const uint64_t defaultServerGroup = server->permissionManager().defaultServerGroup();
  // Both are in the default server group: both are marked.
  std::vector<Sent> sent = recompute([&](PermHintTracker& tracker) { tracker.markServerGroup(defaultServerGroup); });
  std::set<uint16_t> told;
  for (const Sent& s : sent) told.insert(s.clientId);
  EXPECT_EQ(told, (std::set<uint16_t>{v.getClientID(), w.getClientID()}));

  // A template channel group of the instance marks nobody.
  uint64_t templateGroup = 0;
  {
    Lock lock(*server);
    std::map<uint64_t, std::string> groups;
    server->permissionManager().listChannelGroups(groups);
    for (const auto& [gid, name] : groups) {
      if (server->permissionManager().getChannelGroupType(gid) == GroupType::Template) templateGroup = gid;
    }
  }
  ASSERT_NE(templateGroup, 0u);
  // Fresh clients so that nothing was told before.
  Client& x = join("x");
  EXPECT_TRUE(recompute([&](PermHintTracker& tracker) { tracker.markChannelGroup(templateGroup); }).empty());
  // The default channel group marks everyone in it.
  sent = recompute(
      [&](PermHintTracker& tracker) { tracker.markChannelGroup(server->permissionManager().defaultChannelGroup()); });
  told.clear();
  for (const Sent& s : sent) told.insert(s.clientId);
  EXPECT_EQ(told.count(x.getClientID()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PermHintTrackerTest, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace
