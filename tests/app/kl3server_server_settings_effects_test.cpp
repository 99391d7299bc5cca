// End-to-end: what a joining voice client is told about the groups, and what
// a new default channel or server group does to the clients online.

#include <gtest/gtest.h>

#include <regex>
#include <optional>
#include <string>
#include <vector>

#include "admission_process_fixture.h"
#include "query_line.h"
#include "server_process.h"

namespace {

using namespace admission_process;

using protocol_test::ProtocolClient;

// The words heading the pending commands, in arrival order, that are one of
// `words`.
std::vector<std::string> headsAmong(const ProtocolClient& client, const std::vector<std::string>& words) {
  std::vector<std::string> heads;
  for (const std::string& command : client.pendingCommands()) {
    const std::string head = command.substr(0, command.find(' '));
    for (const std::string& word : words)
      if (head == word) heads.push_back(head);
  }
  return heads;
}

class ServerSettingsEffects : public AdmissionProcessTest {
 protected:
  std::string databaseIdOf(const ProtocolClient& c) {
    return fieldOf(admin().command("clientinfo clid=" + std::to_string(c.clientId())), "client_database_id");
  }
  // A notifyclientupdated for `c` carrying `name`, within `ms`.
  std::optional<std::string> updateOf(ProtocolClient& watcher, const ProtocolClient& c, const std::string& name,
                                      int ms) {
    while (auto update = watcher.waitForCommand("notifyclientupdated", ms)) {
      if (unescapedFieldOf(*update, "clid") == std::to_string(c.clientId()) &&
          unescapedFieldOf(*update, name) != "<none>")
        return update;
    }
    return std::nullopt;
  }
};

TEST_F(ServerSettingsEffects, AJoiningClientGetsBothGroupListsThenItsNeededPermissions) {
  auto a = client("127.0.0.2");
  ASSERT_EQ(join(*a, "alice").rfind("initserver ", 0), 0u);
  ASSERT_TRUE(a->waitForCommand("channellistfinished", 10000).has_value());
  // The needed permissions come last; what came before is still pending.
  const std::vector<std::string> words = {"notifychannelgrouplist", "notifyservergrouplist",
                                          "notifyclientneededpermissions"};
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    a->pump(50);
    return headsAmong(*a, words).size() >= 3;
  }));
  EXPECT_EQ(headsAmong(*a, words), words);
}

TEST_F(ServerSettingsEffects, NewDefaultGroupsReachTheClientsOnline) {
  auto a = client("127.0.0.2");
  auto b = client("127.0.0.3");
  ASSERT_EQ(join(*a, "alice").rfind("initserver ", 0), 0u);
  ASSERT_EQ(join(*b, "bob").rfind("initserver ", 0), 0u);
  ASSERT_TRUE(b->waitForCommand("channellistfinished", 10000).has_value());
  const std::string oldChannelGroup = fieldOf(admin().command("serverinfo"), "virtualserver_default_channel_group");

  // Channel group: every online member of the old default moves over.
  const std::string cgid = fieldOf(admin().command("channelgroupadd name=Guests2"), "cgid");
  ASSERT_NE(cgid, "<none>");
  ASSERT_EQ(serverEdit("virtualserver_default_channel_group=" + cgid), kOk);
  for (ProtocolClient* c : {a.get(), b.get()}) {
    const auto moved = updateOf(*c, *c, "client_channel_group_id", 10000);
    ASSERT_TRUE(moved.has_value()) << c->clientId();
    EXPECT_EQ(unescapedFieldOf(*moved, "client_channel_group_id"), cgid);
  }
  EXPECT_EQ(fieldOf(admin().command("clientinfo clid=" + std::to_string(a->clientId())), "client_channel_group_id"),
            cgid);
  const std::regex logged(
      "INFO +\\|VirtualServer +\\|1 +\\|client '[^']+'\\(id:\\d+\\) changed default channelgroup "
      "to 'Guests2'\\(id:" +
      cgid + "\\)\n");
  EXPECT_TRUE(ServerProcess::waitFor([&] { return std::regex_search(serverLogs(dir.path()), logged); }))
      << serverLogs(dir.path());
  EXPECT_NE(oldChannelGroup, cgid);

  // Server group: only bob, whose sole group is the default, is announced.
  // Everything sent to bob before the answer to a command he sends now has
  // arrived once it is there (commands arrive in order); how many of those
  // announce alice's server groups.
  const auto aliceAnnouncementsToBob = [&] {
    b->sendCommand("clientupdate return_code=sync");
    EXPECT_TRUE(b->waitForCommand("error ", 10000).has_value());
    size_t count = 0;
    for (const std::string& command : b->pendingCommands()) {
      count += command.rfind("notifyclientupdated ", 0) == 0 &&
               unescapedFieldOf(command, "clid") == std::to_string(a->clientId()) &&
               unescapedFieldOf(command, "client_servergroups") != "<none>";
    }
    return count;
  };
  const std::string extra = fieldOf(admin().command("servergroupadd name=Extra"), "sgid");
  ASSERT_EQ(admin().command("servergroupaddclient sgid=" + extra + " cldbid=" + databaseIdOf(*a)), kOk);
  ASSERT_TRUE(b->waitForCommand("notifyservergroupclientadded", 10000).has_value());
  const size_t beforeEdit = aliceAnnouncementsToBob();
  const std::string sgid = fieldOf(admin().command("servergroupadd name=Members"), "sgid");
  ASSERT_EQ(serverEdit("virtualserver_default_server_group=" + sgid), kOk);
  const auto announced = updateOf(*a, *b, "client_servergroups", 10000);
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(unescapedFieldOf(*announced, "client_servergroups"), sgid);
  EXPECT_EQ(aliceAnnouncementsToBob(), beforeEdit) << "alice keeps her own group";
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    return serverLogs(dir.path()).find("changed default servergroup to 'Members'(id:" + sgid + ")") !=
           std::string::npos;
  }));
}

// An edit of the anti-flood values alone reconfigures the counters and
// touches no group: nobody is told of a group change.
TEST_F(ServerSettingsEffects, AnAntiFloodEditAloneTouchesNoGroup) {
  auto a = client("127.0.0.2");
  auto b = client("127.0.0.3");
  ASSERT_EQ(join(*a, "alice").rfind("initserver ", 0), 0u);
  ASSERT_EQ(join(*b, "bob").rfind("initserver ", 0), 0u);
  // Everything sent to a client before the answer to a command it sends now
  // has arrived once that answer is there (commands arrive in order).
  const auto groupUpdates = [](ProtocolClient& c) {
    c.sendCommand("clientupdate return_code=sync");
    EXPECT_TRUE(c.waitForCommand("error ", 10000).has_value());
    size_t count = 0;
    for (const std::string& command : c.pendingCommands()) {
      count += command.rfind("notifyclientupdated ", 0) == 0 &&
               (unescapedFieldOf(command, "client_servergroups") != "<none>" ||
                unescapedFieldOf(command, "client_channel_group_id") != "<none>");
    }
    return count;
  };
  const size_t beforeA = groupUpdates(*a);
  const size_t beforeB = groupUpdates(*b);
  ASSERT_EQ(serverEdit("virtualserver_antiflood_points_tick_reduce=7 "
                       "virtualserver_antiflood_points_needed_command_block=90"),
            kOk);
  EXPECT_EQ(fieldOf(admin().command("serverinfo"), "virtualserver_antiflood_points_tick_reduce"), "7");
  EXPECT_EQ(groupUpdates(*a), beforeA);
  EXPECT_EQ(groupUpdates(*b), beforeB);
}

}  // namespace
