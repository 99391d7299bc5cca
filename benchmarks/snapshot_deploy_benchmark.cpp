// Memory and time of a snapshot deploy onto a running kl3server:
// the default server's own snapshot grown to 25,000 and 100,000 channels
// (blocks of a top-level channel with 99 subchannels, each record as the
// server writes its default channel), deployed onto server 1 by a
// ServerQuery session. Each case runs on a fresh server and prints the
// decompressed text size, the peak growth of the server's resident memory
// during the deploy over its resident size before it (VmHWM after the peak
// was reset, minus VmRSS), that growth as a ratio to the text size (the
// figure that compares across machines), the same for the growth that stays
// once the server has settled (the running server holding the deployed
// channels) and for the difference (what the deploy itself needed above
// what stays), and the time per channel, with the ratio of the largest
// case's time per channel to the smallest's (1 for a deploy that scales
// linearly).
//
//   bench_snapshot_deploy [--channels=N,N,...] [--database=sqlite|postgresql|mariadb]
//
// The server is started from this program's own folder (build/bin); its SQL
// scripts come from the source tree (KL3_SOURCE_DIR overrides it). SQLite by
// default; PostgreSQL and MariaDB through the services that
// scripts/db-services.sh starts (its KL3_PG_* and KL3_MARIADB_* variables).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/grown_snapshot.h"
#include "app/query_answer.h"
#include "app/query_line.h"
#include "app/server_database.h"
#include "app/server_process.h"
#include "common/text/command_escape.h"
#include "server/records/snapshot_codec.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "deploy-benchmark-secret";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/<pid>/status in KiB.
uint64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  fail("no " + field + " in /proc/" + std::to_string(pid) + "/status");
}

struct Result {
  uint64_t channels = 0;
  size_t textBytes = 0;
  double growthMiB = 0;
  double ratio = 0;
  double settledRatio = 0;  // growth that stays / text
  double workingRatio = 0;  // peak growth above what stays / text
  double usPerChannel = 0;
};

// A scratch database on the kind's service (none for SQLite).
std::unique_ptr<ServerDatabase> makeDatabase(DatabaseKind kind, const std::filesystem::path& dir) {
  auto database = std::make_unique<ServerDatabase>(kind, dir);
  if (*database->envPrefix() == '\0') return database;
  const std::optional<plugintest::DbService> service = plugintest::dbService(database->envPrefix());
  if (!service)
    fail(std::string("no ") + databaseKindName(kind) + " service: run scripts/db-services.sh (kl3_db_start) first");
  std::string failure;
  if (!database->create(*service, failure)) fail("cannot make the scratch database: " + failure);
  return database;
}

Result runCase(DatabaseKind kind, uint64_t channels) {
  TempDir dir;
  const std::unique_ptr<ServerDatabase> database = makeDatabase(kind, dir.path());
  std::vector<std::string> arguments = database->serverArguments();
  arguments.push_back(std::string("serveradmin_password=") + kPassword);
  ServerProcess process(dir.path(), arguments);
  if (!process.started() || !process.waitUntilRunning()) fail("kl3server did not start: " + process.err());
  QueryLine query(process.queryPort());
  for (const std::string& line : {std::string("login serveradmin ") + kPassword, std::string("use sid=1")})
    if (query.command(line).find("error id=0 ") == std::string::npos) fail(line + " failed");
  const std::string created = query.command("serversnapshotcreate");
  std::string frame, text;
  if (snapshot_codec::fromBase64(unescapeCommandString(query_answer::fieldOf(created, "data")), frame) != 0 ||
      snapshot_codec::decompress(frame, size_t{1} << 30, text) != 0)
    fail("the server's snapshot did not decode: " + created.substr(0, 200));

  Result result;
  result.channels = channels;
  const std::string grown = grown_snapshot::grow(text, channels);
  if (grown.empty()) fail("no channel section in the snapshot");
  result.textBytes = grown.size();
  std::string payload;
  if (snapshot_codec::compress(grown, payload, 3) != 0) fail("compression failed");
  const std::string command =
      "serversnapshotdeploy version=3 data=" + escapeCommandString(snapshot_codec::toBase64(payload));

  // The server settles after its start, then its peak is reset and read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t before = statusKiB(process.pid(), "VmRSS");
  {
    std::ofstream reset("/proc/" + std::to_string(process.pid()) + "/clear_refs");
    reset << "5";
  }
  if (statusKiB(process.pid(), "VmHWM") > before + 1024) fail("the peak of resident memory could not be reset");
  const auto started = Clock::now();
  const std::string answer = query.command(command);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (query_answer::resultLine(answer).rfind("error id=0 ", 0) != 0)
    fail("the deploy failed: " + answer.substr(0, 300));
  const uint64_t peak = statusKiB(process.pid(), "VmHWM");
  const std::string list = query.command("channellist");
  uint64_t listed = 0;
  for (size_t at = 0; (at = list.find("cid=", at)) != std::string::npos; ++at) ++listed;
  if (listed < channels) fail("the deployed server lists " + std::to_string(listed) + " channels");

  // The manager gives freed heap back a few seconds after a burst.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const uint64_t settled = statusKiB(process.pid(), "VmRSS");

  const auto overText = [&](uint64_t kib) {
    return static_cast<double>(kib) * 1024.0 / static_cast<double>(result.textBytes);
  };
  result.growthMiB = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
  result.ratio = overText(peak > before ? peak - before : 0);
  result.settledRatio = overText(settled > before ? settled - before : 0);
  result.workingRatio = overText(peak > settled ? peak - settled : 0);
  result.usPerChannel = seconds * 1e6 / static_cast<double>(channels);
  return result;
}

struct Settings {
  std::vector<uint64_t> counts{25000, 100000};
  DatabaseKind database = DatabaseKind::sqlite;
};

Settings parseArguments(int argc, char** argv) {
  Settings settings;
  std::vector<uint64_t>& counts = settings.counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--database=", 0) == 0) {
      const std::string name = arg.substr(11);
      if (name == "sqlite") {
        settings.database = DatabaseKind::sqlite;
      } else if (name == "postgresql") {
        settings.database = DatabaseKind::postgresql;
      } else if (name == "mariadb") {
        settings.database = DatabaseKind::mariadb;
      } else {
        fail("--database= sqlite, postgresql or mariadb");
      }
      continue;
    }
    if (arg.rfind("--channels=", 0) != 0)
      fail("usage: bench_snapshot_deploy [--channels=N,N,...] [--database=sqlite|postgresql|mariadb]");
    counts.clear();
    for (size_t at = 11; at < arg.size();) {
      const size_t end = std::min(arg.find(',', at), arg.size());
      const uint64_t count = std::strtoull(arg.substr(at, end - at).c_str(), nullptr, 10);
      if (count < 2 || count > 1000000) fail("channel counts from 2 to 1000000");
      counts.push_back(count);
      at = end + 1;
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  killChildrenOnExit();  // a run that fails half way takes its servers with it
  const Settings settings = parseArguments(argc, argv);
  setenv("KL3_SOURCE_DIR", KL3_SOURCE_TREE, 0);
  // A large deploy takes longer than the tests' waits.
  setenv("KL3_TEST_SLOWDOWN", "50", 0);
  std::printf("%s\n", databaseKindName(settings.database));
  std::printf("%9s %10s %16s %14s %15s %15s %14s\n", "channels", "text MiB", "peak growth MiB", "growth / text",
              "stays / text", "working / text", "us / channel");
  std::vector<Result> results;
  for (uint64_t count : settings.counts) {
    const Result result = runCase(settings.database, count);
    std::printf("%9llu %10.1f %16.1f %14.2f %15.2f %15.2f %14.1f\n", static_cast<unsigned long long>(result.channels),
                static_cast<double>(result.textBytes) / (1024.0 * 1024.0), result.growthMiB, result.ratio,
                result.settledRatio, result.workingRatio, result.usPerChannel);
    std::fflush(stdout);
    results.push_back(result);
  }
  if (results.size() > 1 && results.front().usPerChannel > 0)
    std::printf("time per channel, %llu / %llu channels = %.2f\n",
                static_cast<unsigned long long>(results.back().channels),
                static_cast<unsigned long long>(results.front().channels),
                results.back().usPerChannel / results.front().usPerChannel);
  return 0;
}
