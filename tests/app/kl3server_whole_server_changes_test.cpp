// End-to-end on each database back end: a change that replaces or makes a
// whole server (a snapshot deploy onto the selected server or as a new one,
// servercreate, serverdelete, permreset) is one database transaction. A step
// the database refuses answers its error and leaves the old server running
// and stored; a kill -9 at any moment leaves the old contents or the new,
// and the start after it runs them; lines of other sessions queued behind a
// deploy act as those sessions' own clients.
//
// The kill test deploys snapshots of 2,000 channels and kills 4 of those
// deploys; KL3_KILL_CHANNELS and KL3_KILL_ROUNDS ask for more (a run by
// hand). It prints how many restarts found the old contents and how many
// the new.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text/command_escape.h"
#include "database_server_fixture.h"
#include "grown_snapshot.h"
#include "server/records/snapshot_codec.h"

namespace {

using namespace dbserver;
using Clock = std::chrono::steady_clock;

const std::string kRefused = "error id=1280 msg=database\\serror\n\r";

uint64_t setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  const uint64_t value = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return value != 0 ? value : fallback;
}

// Every value of `field` in a (possibly long) answer, in order.
std::vector<std::string> valuesIn(const std::string& answer, const std::string& field) {
  std::vector<std::string> values;
  const std::string key = field + "=";
  for (size_t at = answer.find(key); at != std::string::npos; at = answer.find(key, at + 1)) {
    if (at != 0 && answer[at - 1] != ' ' && answer[at - 1] != '|') continue;
    const size_t begin = at + key.size();
    values.push_back(answer.substr(begin, answer.find_first_of(" |\n\r", begin) - begin));
  }
  return values;
}

class WholeServerChanges : public DatabaseServerTest {
 protected:
  // The snapshot text of server 1.
  std::string snapshotOfServerOne() {
    EXPECT_EQ(admin->command("use sid=1"), kOk);
    const std::string answer = admin->command("serversnapshotcreate");
    EXPECT_EQ(resultLine(answer), kOk) << answer.substr(0, 200);
    std::string frame, text;
    EXPECT_EQ(snapshot_codec::fromBase64(unescapeCommandString(fieldOf(answer, "data")), frame), 0u);
    EXPECT_EQ(snapshot_codec::decompress(frame, size_t{1} << 30, text), 0u);
    return text;
  }
  static std::string deployLine(const std::string& text) {
    std::string frame;
    EXPECT_EQ(snapshot_codec::compress(text, frame, 3), 0u);
    return "serversnapshotdeploy version=3 data=" + escapeCommandString(snapshot_codec::toBase64(frame));
  }
  // The snapshot with `channels` channels, its first server group renamed
  // to `group` and without the server's identity (a new server makes one).
  static std::string variant(const std::string& text, uint64_t channels, const std::string& group) {
    std::string grown = grown_snapshot::grow(text, channels, group);
    const size_t groups = grown.find("|server_groups ");
    const size_t name = grown.find(" name=", groups);
    if (groups == std::string::npos || name == std::string::npos) return {};
    grown.replace(name + 6, grown.find_first_of(" |", name + 6) - name - 6, group);
    const size_t keyPair = grown.find("virtualserver_keypair=");
    if (keyPair != std::string::npos) grown.erase(keyPair, grown.find_first_of(" |", keyPair) - keyPair + 1);
    return grown;
  }

  // What a user sees of a server: its channels, server groups and channel
  // groups by name, in the order listed.
  std::string contentsOf(const std::string& serverId) {
    if (admin->command("use sid=" + serverId) != kOk) return "not selectable";
    std::string seen;
    for (const auto& [command, field] : {std::pair{"channellist", "channel_name"}, std::pair{"servergrouplist", "name"},
                                         std::pair{"channelgrouplist", "name"}}) {
      const std::string answer = admin->command(command);
      seen += std::string(command) + (resultLine(answer) == kOk ? "" : " " + resultLine(answer));
      for (const std::string& value : valuesIn(dataOf(answer), field)) seen += " " + value;
      seen += "\n";
    }
    return seen;
  }
  // Every stored server with its status and name, and the database's rows
  // of each (so a server that does not load still shows).
  std::string storedServers() {
    std::string seen;
    for (const std::string& row : database->selectRows(
             "SELECT s.server_id, (SELECT COUNT(*) FROM channels c WHERE c.server_id = s.server_id), (SELECT "
             "COUNT(*) FROM groups_server g WHERE g.server_id = s.server_id), (SELECT COUNT(*) FROM "
             "server_properties p WHERE p.server_id = s.server_id) FROM servers s ORDER BY s.server_id"))
      seen += row + "\n";
    const std::string list = admin->command("serverlist -all");
    for (const std::string& record : query_answer::recordsOf(dataOf(list)))
      seen += fieldOf(record, "virtualserver_id") + " " + fieldOf(record, "virtualserver_status") + " " +
              fieldOf(record, "virtualserver_name") + "\n";
    return seen;
  }

  // Kills the server at once, waits until its database sessions are gone
  // (the next start must find the database free) and starts it again.
  void killAndRestart() {
    ASSERT_NE(server->stopWith(SIGKILL), 0);
    server.reset();
    admin.reset();
    const char* others =
        database->kind() == DatabaseKind::postgresql
            ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"
            : "SELECT COUNT(*) FROM information_schema.processlist WHERE db = database() AND id <> connection_id()";
    // A large transaction takes the database a while to roll back.
    const auto gone = [&] { return database->kind() == DatabaseKind::sqlite || database->select(others) == "0\n"; };
    for (int wait = 0; wait < 10 && !ServerProcess::waitFor(gone); ++wait) {}
    ASSERT_TRUE(gone()) << database->select(others);
    ASSERT_NO_FATAL_FAILURE(startServer({"default_voice_port=" + std::to_string(voicePort())}));
  }
  // Every stored server that autostarts has come up (or failed) after a
  // start: the list shows no server still booting.
  void waitForStoredServers() {
    ASSERT_TRUE(ServerProcess::waitFor([&] {
      const std::string list = admin->command("serverlist -all");
      return resultLine(list) == kOk && list.find("virtualserver_status=booting") == std::string::npos &&
             list.find("virtualserver_id=1 ") != std::string::npos;
    })) << admin->command("serverlist -all");
  }

  size_t deploysBegun() { return serverLogLines(dir.path(), "deploying a snapshot of").size(); }

  // Sends `line` on a session of its own and returns once its answer came
  // (or the connection ended); `begun` runs on this thread once the log
  // shows the deploy writing, with the time from the send.
  std::string deployWatched(
      const std::string& use, const std::string& line, const std::function<void()>& begun = [] {}) {
    auto session = adminSession<QueryLine>(use);
    const size_t before = deploysBegun();
    std::string answer;
    std::thread sending([&] { answer = session->command(line); });
    EXPECT_TRUE(ServerProcess::waitFor([&] { return deploysBegun() > before; })) << serverLogs(dir.path());
    begun();
    sending.join();
    return answer;
  }

  std::mt19937 random{std::random_device{}()};
};

// A refused statement anywhere in a whole-server change: the command answers
// the database's error, and the servers are as they were, running and
// stored (the old code left a server made by a refused servercreate, a
// reset server without its default channel's rule, and a replaced server
// stopped when the refusal met its restore too).
TEST_P(WholeServerChanges, ARefusedStepLeavesEveryServerAsItWas) {
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  ASSERT_EQ(resultLine(admin->command("channelcreate channel_name=Kept channel_flag_permanent=1")), kOk);
  // A key of server 1: a deploy removes it with the old contents, so a
  // deploy that fails keeps it, running and stored.
  ASSERT_EQ(resultLine(admin->command("apikeyadd scope=manage")), kOk);
  const std::string oldSnapshot = snapshotOfServerOne();
  // Server 2, stopped and not started again by a restart: serverdelete's target.
  const std::string created = admin->command("servercreate virtualserver_name=Second virtualserver_autostart=0");
  ASSERT_EQ(resultLine(created), kOk) << created;
  const std::string second = fieldOf(created, "sid");
  ASSERT_EQ(admin->command("serverstop sid=" + second), kOk);
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string defaultChannel = fieldOf(admin->command("channelfind pattern=Default"), "cid");

  const auto state = [&] {
    std::string seen = storedServers() + contentsOf("1");
    seen += "default channel rights " + admin->command("channelpermlist cid=" + defaultChannel + " -permsid");
    seen += "api keys";
    for (const std::string& id : valuesIn(dataOf(admin->command("apikeylist cldbid=*")), "id")) seen += " " + id;
    seen += ", stored";
    for (const std::string& row : database->selectRows("SELECT api_key_id FROM api_keys ORDER BY api_key_id"))
      seen += " " + row;
    return seen;
  };
  struct Refusal {
    const char* event;
    const char* table;
    const char* condition;
    const char* column;
  };
  const struct {
    const char* what;
    std::vector<Refusal> refusals;
    std::string command;
    std::string use;
  } cases[] = {
      {"servercreate, its default channel refused",
       {{"INSERT", "channels", "NEW.parent_id = 0", "parent_id"}},
       "servercreate virtualserver_name=Refused",
       ""},
      // The old code then kept the half-made server.
      {"servercreate, its groups refused and every removal of a server",
       {{"INSERT", "groups_channel", "NEW.server_id > 1", "server_id"},
        {"DELETE", "servers", "OLD.server_id > 1", "server_id"}},
       "servercreate virtualserver_name=Refused",
       ""},
      {"permreset, the default channel's rule refused",
       {{"INSERT", "perm_channel", "NEW.server_id = 1", "server_id"}},
       "permreset",
       "1"},
      {"permreset, the new groups refused",
       {{"INSERT", "groups_server", "NEW.server_id = 1", "server_id"}},
       "permreset",
       "1"},
      {"serverdelete, a channel row's removal refused",
       {{"DELETE", "channels", "OLD.server_id > 1", "server_id"}},
       "serverdelete sid=" + second,
       ""},
      // The old contents would need these rows again to come back.
      {"deploy, every channel property refused",
       {{"INSERT", "channel_properties", "NEW.server_id = 1", "server_id"}},
       deployLine(oldSnapshot),
       "1"},
      {"deploy, the API keys' removal refused",
       {{"DELETE", "api_keys", "OLD.server_id = 1", "server_id"}},
       deployLine(oldSnapshot),
       "1"},
      {"deploy, the old channels' removal refused",
       {{"DELETE", "channels", "OLD.server_id = 1", "server_id"}},
       deployLine(oldSnapshot),
       "1"},
  };
  ASSERT_NE(defaultChannel, "<none>");
  const std::string before = state();
  ASSERT_NE(before.find("channellist Default\\sChannel Kept"), std::string::npos) << before;
  ASSERT_EQ(before.find("api keys, stored"), std::string::npos) << before;
  for (const auto& step : cases) {
    SCOPED_TRACE(step.what);
    for (size_t i = 0; i < step.refusals.size(); ++i) {
      const Refusal& refusal = step.refusals[i];
      ASSERT_EQ(database->refuse("refused_step_" + std::to_string(i), refusal.event, refusal.table, refusal.condition,
                                 refusal.column),
                "");
    }
    ASSERT_EQ(admin->command(step.use.empty() ? "use sid=0" : "use sid=" + step.use), kOk);
    const std::string answer = admin->command(step.command);
    EXPECT_EQ(resultLine(answer).rfind("error id=", 0), 0u) << answer;
    EXPECT_NE(resultLine(answer), kOk) << answer;
    // permreset answers once it is done: its result line is the last one.
    EXPECT_EQ(state(), before);
    for (size_t i = 0; i < step.refusals.size(); ++i)
      ASSERT_EQ(database->allow("refused_step_" + std::to_string(i), step.refusals[i].table), "");
    ASSERT_NO_FATAL_FAILURE(restartServer());
    ASSERT_NO_FATAL_FAILURE(waitForStoredServers());
    EXPECT_EQ(state(), before);
  }
}

// kill -9 at random moments of large deploys onto server 1 (each one the
// other way: old to new, new to old), once the log shows the deploy writing:
// every start after it finds server 1 running with exactly the old or exactly
// the new channels and groups, and no other server.
TEST_P(WholeServerChanges, AKillDuringADeployLeavesTheOldContentsOrTheNew) {
  const uint64_t channels = setting("KL3_KILL_CHANNELS", 2000);
  const uint64_t rounds = setting("KL3_KILL_ROUNDS", 4);
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  ASSERT_EQ(resultLine(admin->command("servergroupadd name=OldGroup")), kOk);
  for (const char* name : {"old-a", "old-b", "old-c"})
    ASSERT_EQ(resultLine(admin->command(std::string("channelcreate channel_flag_permanent=1 channel_name=") + name)),
              kOk);
  const std::string oldText = snapshotOfServerOne();
  const std::string oldState = contentsOf("1");
  const std::string newText = variant(oldText, channels, "NewGroup");
  ASSERT_FALSE(newText.empty());
  const std::string lines[2] = {deployLine(oldText), deployLine(newText)};

  // Once through without a kill: how long the writing takes, and what the
  // new contents look like.
  Clock::duration writing{};
  Clock::time_point begun;
  const std::string deployed = deployWatched("use sid=1", lines[1], [&] { begun = Clock::now(); });
  writing = Clock::now() - begun;
  // The grown text replaces the old channels but keeps their permissions,
  // which the deploy leaves out and names.
  ASSERT_EQ(resultLine(deployed).rfind("error id=0 msg=ok extra_msg=left\\sout:\\spermissions\\sof\\schannels\\sor\\s"
                                       "clients\\sthe\\ssnapshot\\slacks\\s",
                                       0),
            0u)
      << deployed.substr(0, 300);
  const std::string newState = contentsOf("1");
  ASSERT_NE(newState.find(" NewGroup"), std::string::npos);
  ASSERT_EQ(valuesIn(admin->command("channellist"), "cid").size(), channels);

  std::string current = newState;
  uint64_t foundOld = 0, foundNew = 0, foundNeither = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    const bool toNew = current == oldState;
    std::uniform_int_distribution<int64_t> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(writing).count());
    const std::chrono::microseconds delay(moment(random));
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay.count()) + " us in");
    deployWatched("use sid=1", lines[toNew ? 1 : 0], [&] {
      std::this_thread::sleep_for(delay);  // the moment of the kill, not a wait for something
      killAndRestart();
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(waitForStoredServers());
    current = contentsOf("1");
    EXPECT_TRUE(current == oldState || current == newState) << current.substr(0, 600);
    (current == oldState ? foundOld : current == newState ? foundNew : foundNeither) += 1;
    const std::string list = admin->command("serverlist -all");
    EXPECT_EQ(valuesIn(list, "virtualserver_id"), std::vector<std::string>{"1"}) << list;
    EXPECT_EQ(fieldOf(list, "virtualserver_status"), "online") << list;
  }
  std::cout << databaseKindName(GetParam()) << ": " << rounds << " deploys of " << channels
            << " channels killed; restarts found the old contents " << foundOld << " times, the new " << foundNew
            << " times, neither " << foundNeither << " times\n";
}

// kill -9 while servers are made (a deploy as a new server, a run of
// servercreate): every start after it finds only whole servers, each
// running with its channels and groups, and no row of a half-made one.
TEST_P(WholeServerChanges, AKillWhileServersAreMadeLeavesOnlyWholeServers) {
  const std::string text = variant(snapshotOfServerOne(), setting("KL3_KILL_CHANNELS", 2000) / 2, "Deployed");
  const std::string line = deployLine(text);
  Clock::time_point begun;
  const std::string first = deployWatched("", line, [&] { begun = Clock::now(); });
  const auto writing = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
  ASSERT_EQ(resultLine(first), kOk) << first.substr(0, 300);

  const auto expectWholeServers = [&] {
    const std::string stored = storedServers();
    for (const std::string& row : database->selectRows("SELECT server_id FROM servers")) {
      SCOPED_TRACE("server " + row);
      const std::string seen = contentsOf(row);
      EXPECT_NE(seen.find("channellist Default\\sChannel"), std::string::npos) << seen.substr(0, 300) << stored;
      EXPECT_NE(seen.find("servergrouplist "), std::string::npos) << seen.substr(0, 300);
      EXPECT_EQ(seen.find("error id="), std::string::npos) << seen.substr(0, 300);
    }
    const std::string list = admin->command("serverlist -all");
    EXPECT_EQ(list.find("virtualserver_status=offline"), std::string::npos) << stored;
    EXPECT_EQ(valuesIn(list, "virtualserver_id").size(), database->selectRows("SELECT server_id FROM servers").size())
        << stored;
  };

  const uint64_t rounds = std::max<uint64_t>(1, setting("KL3_KILL_ROUNDS", 4) / 2);
  for (uint64_t round = 0; round < rounds; ++round) {
    std::uniform_int_distribution<int64_t> moment(0, writing.count());
    const std::chrono::microseconds delay(moment(random));
    SCOPED_TRACE("deploy round " + std::to_string(round) + ", killed " + std::to_string(delay.count()) + " us in");
    deployWatched("", line, [&] {
      std::this_thread::sleep_for(delay);  // the moment of the kill
      killAndRestart();
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(waitForStoredServers());
    expectWholeServers();
  }

  // servercreate after servercreate until the kill lands inside one.
  for (uint64_t round = 0; round < rounds; ++round) {
    auto creator = adminSession<QueryLine>("");
    const size_t before = serverLogLines(dir.path(), "addServer() VirtualServer(").size();
    std::thread creating([&] {
      while (resultLine(creator->command("servercreate virtualserver_name=Made")) == kOk) {}
    });
    ASSERT_TRUE(ServerProcess::waitFor(
        [&] { return serverLogLines(dir.path(), "addServer() VirtualServer(").size() > before; }));
    std::uniform_int_distribution<int64_t> moment(0, 200000);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));  // the moment of the kill
    ASSERT_NO_FATAL_FAILURE(killAndRestart());
    creating.join();
    ASSERT_NO_FATAL_FAILURE(waitForStoredServers());
    SCOPED_TRACE("servercreate round " + std::to_string(round));
    expectWholeServers();
  }
}

// Lines of other sessions that reach server 1 while a deploy is being
// checked are queued behind it and run on the new contents: they act as
// their sessions' clients there, never with an id the old server gave that
// the new one has given the deploying session. The old code let a session
// that closed meanwhile take the deploying session's new client with it
// (its whoami then answered 512 and its channellist came back empty), and
// let another session's line act as that client.
TEST_P(WholeServerChanges, LinesQueuedBehindADeployActAsTheirOwnSessions) {
  // The log shows each line as the server takes it: the other session acts
  // once the deploy is on its way, while its encrypted snapshot's key is
  // derived (250,000 rounds) and the server still runs its old contents.
  ASSERT_NO_FATAL_FAILURE(stopServer());
  ASSERT_NO_FATAL_FAILURE(startServer({"logquerycommands=1", "default_voice_port=" + std::to_string(voicePort())}));
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string encrypted = admin->command("serversnapshotcreate password=secret");
  ASSERT_EQ(resultLine(encrypted), kOk) << encrypted;
  const std::string line = "serversnapshotdeploy " + dataOf(encrypted) + " password=secret";
  const struct {
    const char* what;
    // Sessions that join server 1 before the deploying one; with leaveFirst
    // the first of them leaves again, so the others' ids move down on the
    // new server.
    std::vector<std::string> before;
    bool leaveFirst;
    std::function<void(std::unique_ptr<QueryLine>&)> during;  // what the last of them does meanwhile
  } cases[] = {
      {"a session that closes", {"other"}, false, [](std::unique_ptr<QueryLine>& other) { other.reset(); }},
      // Its answer is read after the deploy's.
      {"a session that renames its client",
       {"gone", "other"},
       true,
       [](std::unique_ptr<QueryLine>& other) { other->send("clientupdate client_nickname=Renamed"); }},
  };
  for (const auto& step : cases) {
    SCOPED_TRACE(step.what);
    std::vector<std::unique_ptr<QueryLine>> sessions;
    for (const std::string& name : step.before)
      sessions.push_back(adminSession<QueryLine>("use sid=1 client_nickname=" + name));
    if (step.leaveFirst) sessions.erase(sessions.begin());
    std::unique_ptr<QueryLine>& other = sessions.back();
    auto deployer = adminSession<QueryLine>("use sid=1 client_nickname=deployer");
    const auto taken = [&] { return serverLogLines(dir.path(), "issued: serversnapshotdeploy").size(); };
    const size_t before = taken();
    std::string answer;
    std::thread deploying([&] { answer = deployer->command(line); });
    ASSERT_TRUE(ServerProcess::waitFor([&] { return taken() > before; }));
    step.during(other);
    deploying.join();
    ASSERT_EQ(resultLine(answer), kOk) << answer.substr(0, 300);
    if (other) {
      EXPECT_EQ(resultLine(other->answer()), kOk);
    }

    const std::string whoami = deployer->command("whoami");
    EXPECT_EQ(resultLine(whoami), kOk) << whoami;
    EXPECT_EQ(fieldOf(whoami, "client_nickname"), "deployer") << whoami;
    const std::string clients = deployer->command("clientlist");
    EXPECT_NE(query_answer::recordOf(dataOf(clients), "clid", fieldOf(whoami, "client_id")), "") << clients;
    EXPECT_FALSE(valuesIn(deployer->command("channellist"), "cid").empty());
    if (other) {
      EXPECT_EQ(fieldOf(other->command("whoami"), "client_nickname"), "Renamed");
    }
  }
}

KL3_ON_EVERY_DATABASE(WholeServerChanges);

}  // namespace
