// End-to-end on each database back end: writes the database refuses. A
// trigger makes the database fail chosen statements; each command that
// meets one answers the database's error, and both the running server and
// the stored state (seen after a restart) are the old ones: a replaced
// permission keeps its value, a refused membership neither shows nor
// comes back, a refused change of channel group keeps the old one, a
// refused edit of properties changes nothing, a refused new server is not
// made at all, a refused removal of a ban or of complaints keeps them listed.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database_server_fixture.h"

namespace {

using dbserver::DatabaseServerTest;
using dbserver::fieldOf;
using dbserver::kOk;
using dbserver::resultLine;
using query_answer::fieldsOf;

const std::string kRefused = "error id=1280 msg=database\\serror\n\r";

class RefusedWrites : public DatabaseServerTest {
 protected:
  void SetUp() override {
    DatabaseServerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ASSERT_EQ(admin->command("use sid=1"), kOk);
  }

  void restart() {
    ASSERT_NO_FATAL_FAILURE(restartServer());
    ASSERT_EQ(admin->command("use sid=1"), kOk);
  }

  void refuse(const std::string& name, const std::string& event, const std::string& table, const std::string& condition,
              const std::string& column) {
    const std::string made = database->refuse(name, event, table, condition, column);
    ASSERT_TRUE(made.empty()) << made;
  }

  void allow(const std::string& name, const std::string& table) {
    const std::string dropped = database->allow(name, table);
    ASSERT_TRUE(dropped.empty()) << dropped;
  }

  // A new (permanent) server group of server 1.
  std::string newServerGroup(const std::string& name) {
    const std::string added = admin->command("servergroupadd name=" + name);
    EXPECT_EQ(resultLine(added), kOk) << added;
    return fieldOf(added, "sgid");
  }

  // A stored client of server 1 that is not online.
  std::string offlineEntry() {
    const std::string list = admin->command("clientdblist");
    EXPECT_EQ(resultLine(list), kOk) << list;
    return fieldOf(list, "cldbid");
  }

  // The value of `permission` in a permission list answer, "<none>" when it
  // is not listed.
  static std::string listedValue(const std::string& list, const std::string& permission) {
    const size_t at = list.find("permsid=" + permission + " ");
    if (at == std::string::npos) return "<none>";
    return fieldOf(list.substr(at), "permvalue");
  }
};

TEST_P(RefusedWrites, AReplacedGroupPermissionKeepsItsValueWhenTheNewOneIsRefused) {
  const std::string group = newServerGroup("Refusals");
  const std::string add = "servergroupaddperm sgid=" + group + " permsid=i_client_talk_power permnegated=0 permskip=0 ";
  ASSERT_EQ(admin->command(add + "permvalue=75"), kOk);
  ASSERT_NO_FATAL_FAILURE(refuse("refuse_perm", "INSERT", "perm_server_group", "NEW.perm_value = 99", "perm_value"));

  EXPECT_EQ(admin->command(add + "permvalue=99"), kRefused);
  const std::string list = "servergrouppermlist sgid=" + group + " -permsid";
  EXPECT_EQ(listedValue(admin->command(list), "i_client_talk_power"), "75");
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(listedValue(admin->command(list), "i_client_talk_power"), "75");

  // The same on a channel group.
  const std::string channelGroup = fieldOf(admin->command("channelgroupadd name=Refusals"), "cgid");
  const std::string channelAdd = "channelgroupaddperm cgid=" + channelGroup + " permsid=i_channel_join_power ";
  ASSERT_EQ(admin->command(channelAdd + "permvalue=75"), kOk);
  ASSERT_NO_FATAL_FAILURE(
      refuse("refuse_channel_group_perm", "INSERT", "perm_channel_groups", "NEW.perm_value = 99", "perm_value"));
  EXPECT_EQ(admin->command(channelAdd + "permvalue=99"), kRefused);
  const std::string channelList = "channelgrouppermlist cgid=" + channelGroup + " -permsid";
  EXPECT_EQ(listedValue(admin->command(channelList), "i_channel_join_power"), "75");
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(listedValue(admin->command(channelList), "i_channel_join_power"), "75");
}

TEST_P(RefusedWrites, RefusedMembershipChangesLeaveTheMembersAsTheyWere) {
  const std::string group = newServerGroup("Members");
  const std::string entry = offlineEntry();
  ASSERT_NE(entry, "<none>");
  const std::string members = "servergroupclientlist sgid=" + group;
  const std::string addClient = "servergroupaddclient sgid=" + group + " cldbid=" + entry;

  ASSERT_NO_FATAL_FAILURE(
      refuse("refuse_member", "INSERT", "group_server_to_client", "NEW.id1 = " + entry, "group_id"));
  EXPECT_EQ(admin->command(addClient), kRefused);
  EXPECT_EQ(admin->command(members).find("cldbid=" + entry), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(admin->command(members).find("cldbid=" + entry), std::string::npos);

  // Once the database takes it, the member stays when its removal is refused.
  ASSERT_NO_FATAL_FAILURE(allow("refuse_member", "group_server_to_client"));
  ASSERT_EQ(admin->command(addClient), kOk);
  ASSERT_NO_FATAL_FAILURE(
      refuse("refuse_member_removal", "DELETE", "group_server_to_client", "OLD.id1 = " + entry, "group_id"));
  EXPECT_EQ(admin->command("servergroupdelclient sgid=" + group + " cldbid=" + entry), kRefused);
  EXPECT_NE(admin->command(members).find("cldbid=" + entry), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_NE(admin->command(members).find("cldbid=" + entry), std::string::npos);
}

TEST_P(RefusedWrites, ARefusedChannelGroupChangeKeepsTheOldGroup) {
  const std::string channel = fieldOf(admin->command("channellist"), "cid");
  const std::string entry = offlineEntry();
  ASSERT_NE(entry, "<none>");
  // Two channel groups whose members are stored.
  std::string groups[2];
  for (int i = 0; i < 2; ++i) {
    const std::string added = admin->command("channelgroupadd name=Kept" + std::to_string(i));
    ASSERT_EQ(resultLine(added), kOk) << added;
    groups[i] = fieldOf(added, "cgid");
    ASSERT_EQ(admin->command("channelgroupaddperm cgid=" + groups[i] + " permsid=b_group_is_permanent permvalue=1"),
              kOk);
  }
  const std::string set = "setclientchannelgroup cid=" + channel + " cldbid=" + entry + " cgid=";
  ASSERT_EQ(admin->command(set + groups[0]), kOk);
  ASSERT_NO_FATAL_FAILURE(
      refuse("refuse_channel_member", "INSERT", "group_channel_to_client", "NEW.id1 = " + entry, "group_id"));

  // The old membership goes only together with the new one's arrival.
  EXPECT_EQ(admin->command(set + groups[1]), kRefused);
  const std::string list = "channelgroupclientlist cid=" + channel + " cldbid=" + entry;
  const auto kept = [&] {
    const std::string members = admin->command(list);
    EXPECT_NE(members.find("cgid=" + groups[0]), std::string::npos) << members;
    EXPECT_EQ(members.find("cgid=" + groups[1]), std::string::npos) << members;
  };
  kept();
  ASSERT_NO_FATAL_FAILURE(restart());
  kept();
}

TEST_P(RefusedWrites, ChannelAndClientPermissionsKeepTheirValuesWhenTheNewOnesAreRefused) {
  const std::string channel = fieldOf(admin->command("channellist"), "cid");
  const std::string entry = offlineEntry();
  ASSERT_NE(entry, "<none>");
  const std::string channelAdd = "channeladdperm cid=" + channel + " permsid=i_channel_needed_join_power ";
  const std::string clientAdd = "clientaddperm cldbid=" + entry + " permsid=i_client_talk_power permskip=0 ";
  ASSERT_EQ(admin->command(channelAdd + "permvalue=5"), kOk);
  ASSERT_EQ(admin->command(clientAdd + "permvalue=5"), kOk);
  ASSERT_NO_FATAL_FAILURE(refuse("refuse_channel_perm", "INSERT", "perm_channel", "NEW.perm_value = 99", "perm_value"));
  ASSERT_NO_FATAL_FAILURE(refuse("refuse_client_perm", "INSERT", "perm_client", "NEW.perm_value = 99", "perm_value"));

  EXPECT_EQ(admin->command(channelAdd + "permvalue=99"), kRefused);
  EXPECT_EQ(admin->command(clientAdd + "permvalue=99"), kRefused);
  const std::string channelList = "channelpermlist cid=" + channel + " -permsid";
  const std::string clientList = "clientpermlist cldbid=" + entry + " -permsid";
  EXPECT_EQ(listedValue(admin->command(channelList), "i_channel_needed_join_power"), "5");
  EXPECT_EQ(listedValue(admin->command(clientList), "i_client_talk_power"), "5");
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(listedValue(admin->command(channelList), "i_channel_needed_join_power"), "5");
  EXPECT_EQ(listedValue(admin->command(clientList), "i_client_talk_power"), "5");
}

TEST_P(RefusedWrites, RefusedPropertyEditsChangeNothing) {
  const std::string name = fieldOf(admin->command("serverinfo"), "virtualserver_name");
  const std::string channel = fieldOf(admin->command("channellist"), "cid");
  const std::string topic = fieldOf(admin->command("channelinfo cid=" + channel), "channel_topic");
  const std::string entry = offlineEntry();
  ASSERT_NE(entry, "<none>");
  ASSERT_EQ(admin->command("clientdbedit cldbid=" + entry + " client_description=kept"), kOk);
  for (const char* table : {"server_properties", "channel_properties", "client_properties"})
    ASSERT_NO_FATAL_FAILURE(refuse(std::string("refuse_") + table, "INSERT", table, "NEW.value = 'Refused'", "value"));

  // The port lives in the server's row, written in the same transaction.
  const std::string port = fieldOf(admin->command("serverinfo"), "virtualserver_port");
  const std::string otherPort = std::to_string(std::stoul(port) + 7);
  EXPECT_EQ(admin->command("serveredit virtualserver_name=Refused virtualserver_port=" + otherPort), kRefused);
  EXPECT_EQ(admin->command("channeledit cid=" + channel + " channel_topic=Refused"), kRefused);
  EXPECT_EQ(admin->command("clientdbedit cldbid=" + entry + " client_description=Refused"), kRefused);

  const auto unchanged = [&] {
    const std::string info = admin->command("serverinfo");
    EXPECT_EQ(fieldOf(info, "virtualserver_name"), name);
    EXPECT_EQ(fieldOf(info, "virtualserver_port"), port);
    EXPECT_EQ(fieldOf(admin->command("channelinfo cid=" + channel), "channel_topic"), topic);
    EXPECT_EQ(fieldOf(admin->command("clientdbinfo cldbid=" + entry), "client_description"), "kept");
  };
  unchanged();
  ASSERT_NO_FATAL_FAILURE(restart());
  unchanged();
}

// A new server whose properties or channels the database refuses is not
// made at all: no id in the list, no rows, no file folder, not after a
// restart either.
TEST_P(RefusedWrites, ARefusedServerCreateLeavesNoServerBehind) {
  const struct {
    const char* name;
    const char* table;
    const char* condition;
    const char* column;
  } cases[] = {
      {"refuse_new_name", "server_properties", "NEW.ident = 'virtualserver_name' AND NEW.value = 'Refused'", "value"},
      {"refuse_new_channels", "channels", "NEW.server_id > 1", "parent_id"},
  };
  const auto onlyServerOne = [&] {
    EXPECT_EQ(fieldsOf(admin->command("serverlist -all"), "virtualserver_id"), std::vector<std::string>{"1"});
    EXPECT_EQ(database->selectRows("SELECT (SELECT COUNT(*) FROM servers WHERE server_id > 1) + "
                                   "(SELECT COUNT(*) FROM server_properties WHERE server_id > 1) + "
                                   "(SELECT COUNT(*) FROM channels WHERE server_id > 1) + "
                                   "(SELECT COUNT(*) FROM groups_server WHERE server_id > 1)"),
              std::vector<std::string>{"0"});
    std::vector<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "files"))
      if (entry.path().filename().string().rfind("virtualserver_", 0) == 0)
        folders.push_back(entry.path().filename().string());
    EXPECT_EQ(folders, std::vector<std::string>{"virtualserver_1"});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(refuse(c.name, "INSERT", c.table, c.condition, c.column));
    EXPECT_EQ(admin->command("servercreate virtualserver_name=Refused virtualserver_password=pw1"), kRefused);
    onlyServerOne();
    ASSERT_NO_FATAL_FAILURE(restart());
    onlyServerOne();
    ASSERT_NO_FATAL_FAILURE(allow(c.name, c.table));
  }
}

TEST_P(RefusedWrites, RefusedRemovalsOfBansAndComplaintsKeepThem) {
  const std::string added = admin->command("banadd ip=192.0.2.50 banreason=kept");
  ASSERT_EQ(resultLine(added), kOk) << added;
  const std::string ban = fieldOf(added, "banid");
  // Complaints are made against voice clients only: this one is stored
  // directly and read at the start.
  const std::string self = fieldOf(admin->command("whoami"), "client_database_id");
  const std::string target = offlineEntry();
  ASSERT_NE(target, "<none>");
  const std::string stored = database->run(
      "INSERT INTO complains (server_id, complain_from_client_id, complain_to_client_id, complain_message, "
      "complain_timestamp, complain_hash) VALUES (1, " +
      self + ", " + target + ", 'kept', " + std::to_string(std::time(nullptr)) + ", 'hash');");
  ASSERT_TRUE(stored.empty()) << stored;
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(refuse("refuse_ban_removal", "DELETE", "bans", "OLD.ban_id = " + ban, "ban_id"));
  ASSERT_NO_FATAL_FAILURE(refuse("refuse_complaint_removal", "DELETE", "complains",
                                 "OLD.complain_to_client_id = " + target, "complain_to_client_id"));

  EXPECT_EQ(admin->command("bandel banid=" + ban), kRefused);
  EXPECT_EQ(admin->command("complaindelall tcldbid=" + target), kRefused);
  const auto kept = [&] {
    EXPECT_NE(admin->command("banlist").find("banid=" + ban + " ip=192.0.2.50"), std::string::npos);
    EXPECT_NE(admin->command("complainlist tcldbid=" + target).find("message=kept"), std::string::npos);
  };
  kept();
  ASSERT_NO_FATAL_FAILURE(restart());
  kept();

  // Once the database takes the removals, they go.
  ASSERT_NO_FATAL_FAILURE(allow("refuse_ban_removal", "bans"));
  ASSERT_NO_FATAL_FAILURE(allow("refuse_complaint_removal", "complains"));
  EXPECT_EQ(admin->command("bandel banid=" + ban), kOk);
  EXPECT_EQ(admin->command("complaindelall tcldbid=" + target), kOk);
}

// A permission reset whose fresh groups the database refuses keeps the
// server with the groups it had: it comes up again as it was instead of
// being removed.
TEST_P(RefusedWrites, ARefusedPermissionResetKeepsTheServerAndItsGroups) {
  const std::string group = newServerGroup("KeptThroughReset");
  ASSERT_NO_FATAL_FAILURE(refuse("refuse_fresh_groups", "INSERT", "groups_server", "NEW.server_id = 1", "server_id"));
  EXPECT_EQ(admin->command("permreset"), kRefused);
  const auto kept = [&] {
    ASSERT_TRUE(ServerProcess::waitFor([&] {
      return fieldOf(admin->command("serverlist"), "virtualserver_status") == "online";
    })) << admin->command("serverlist -all");
    ASSERT_EQ(admin->command("use sid=1"), kOk);
    EXPECT_NE(admin->command("servergrouplist").find("sgid=" + group + " name=KeptThroughReset "), std::string::npos);
  };
  kept();
  ASSERT_NO_FATAL_FAILURE(restart());
  kept();

  // Once the database takes the new groups, the reset goes through.
  ASSERT_NO_FATAL_FAILURE(allow("refuse_fresh_groups", "groups_server"));
  const std::string reset = admin->command("permreset");
  EXPECT_EQ(resultLine(reset), kOk) << reset;
  EXPECT_EQ(fieldOf(reset, "token").size(), 40u) << reset;
}

// An offline message is stored before its receiver's unread count: a count
// the database refuses is logged, and the message is answered ok and kept
// once, so a retry does not store it twice.
TEST_P(RefusedWrites, ARefusedUnreadCountKeepsTheMessageOnce) {
  const std::string list = admin->command("clientdblist");
  const std::string databaseId = fieldOf(list, "cldbid");
  const std::string uniqueId = fieldOf(list, "client_unique_identifier");  // escaped, as the command takes it
  ASSERT_NE(uniqueId, "<none>") << list;
  ASSERT_NO_FATAL_FAILURE(
      refuse("refuse_unread_count", "INSERT", "client_properties", "NEW.ident = 'client_unread_messages'", "ident"));
  EXPECT_EQ(admin->command("messageadd cluid=" + uniqueId + " subject=once message=m"), kOk);
  EXPECT_EQ(database->selectRows("SELECT COUNT(*) FROM messages WHERE message_to_client_id = " + databaseId),
            std::vector<std::string>{"1"});
}

// A custom property the database refuses is answered with its error: a new
// ident is not stored, an existing one keeps its value.
TEST_P(RefusedWrites, ARefusedCustomPropertyIsAnsweredAndNotStored) {
  const std::string entry = offlineEntry();
  ASSERT_NE(entry, "<none>");
  const std::string set = "customset cldbid=" + entry + " ident=";
  const auto shown = [&](const std::string& ident) {
    const std::string info = admin->command("custominfo cldbid=" + entry);
    const size_t at = info.find("ident=" + ident + " ");
    return at == std::string::npos ? std::string("<none>") : fieldOf(info.substr(at), "value");
  };
  ASSERT_EQ(admin->command(set + "kept value=red"), kOk);
  ASSERT_NO_FATAL_FAILURE(refuse("refuse_new_custom", "INSERT", "custom_fields", "NEW.ident = 'fresh'", "value"));
  ASSERT_NO_FATAL_FAILURE(refuse("refuse_custom_change", "UPDATE", "custom_fields", "NEW.value = 'blue'", "value"));

  EXPECT_EQ(admin->command(set + "fresh value=green"), kRefused);
  EXPECT_EQ(admin->command(set + "kept value=blue"), kRefused);
  EXPECT_EQ(shown("fresh"), "<none>");
  EXPECT_EQ(shown("kept"), "red");
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(shown("fresh"), "<none>");
  EXPECT_EQ(shown("kept"), "red");
  EXPECT_EQ(admin->command(set + "kept value=yellow"), kOk);
  EXPECT_EQ(shown("kept"), "yellow");
}

// A client entry goes with everything kept for it (the complaints made by
// and about it, its API keys), in one transaction: when the database refuses
// any part, the entry and all of it stay, running and stored; once it takes
// them, nothing of the client is left, also after a restart.
TEST_P(RefusedWrites, ADeletedClientEntryTakesItsComplaintsAndKeysAlong) {
  const std::string self = fieldOf(admin->command("whoami"), "client_database_id");
  const std::string target = offlineEntry();
  ASSERT_NE(target, "<none>");
  const std::string now = std::to_string(std::time(nullptr));
  const std::string complaint =
      "INSERT INTO complains (server_id, complain_from_client_id, complain_to_client_id, complain_message, "
      "complain_timestamp, complain_hash) VALUES ";
  const std::string stored = database->run(complaint + "(1, " + self + ", " + target + ", 'about', " + now +
                                           ", 'h1'), (1, " + target + ", " + self + ", 'by', " + now + ", 'h2');");
  ASSERT_TRUE(stored.empty()) << stored;
  const std::string key = admin->command("apikeyadd scope=manage cldbid=" + target);
  ASSERT_EQ(resultLine(key), kOk) << key;
  ASSERT_NO_FATAL_FAILURE(restart());

  const auto complaintsOf = [&] {
    std::vector<std::string> found;
    const std::string list = admin->command("complainlist");
    for (const std::string& side : {"tcldbid=" + target + " ", "fcldbid=" + target + " "})
      if (list.find(side) != std::string::npos) found.push_back(side);
    return found;
  };
  const auto keysOf = [&] { return admin->command("apikeylist cldbid=" + target).find("cldbid=" + target); };
  const auto kept = [&] {
    EXPECT_EQ(resultLine(admin->command("clientdbinfo cldbid=" + target)), kOk);
    EXPECT_EQ(complaintsOf().size(), 2u);
    EXPECT_NE(keysOf(), std::string::npos);
  };
  const struct {
    const char* table;
    const char* condition;
    const char* column;
  } refusals[] = {
      {"api_keys", "OLD.api_key_owner_dbid = ", "api_key_owner_dbid"},
      {"complains", "OLD.complain_from_client_id = ", "complain_from_client_id"},
      {"complains", "OLD.complain_to_client_id = ", "complain_to_client_id"},
      {"clients", "OLD.client_id = ", "client_id"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(std::string(refusal.table) + " " + refusal.condition);
    ASSERT_NO_FATAL_FAILURE(
        refuse("refuse_entry_part", "DELETE", refusal.table, refusal.condition + target, refusal.column));
    EXPECT_EQ(admin->command("clientdbdelete cldbid=" + target), kRefused);
    kept();
    ASSERT_NO_FATAL_FAILURE(allow("refuse_entry_part", refusal.table));
  }
  ASSERT_NO_FATAL_FAILURE(restart());
  kept();

  EXPECT_EQ(admin->command("clientdbdelete cldbid=" + target), kOk);
  const auto gone = [&] {
    EXPECT_EQ(resultLine(admin->command("clientdbinfo cldbid=" + target)), "error id=512 msg=invalid\\sclientID\n\r");
    EXPECT_EQ(complaintsOf(), std::vector<std::string>{});
    EXPECT_EQ(keysOf(), std::string::npos);
    EXPECT_EQ(database->selectRows("SELECT (SELECT COUNT(*) FROM complains WHERE complain_from_client_id = " + target +
                                   " OR complain_to_client_id = " + target +
                                   ") + (SELECT COUNT(*) FROM api_keys WHERE api_key_owner_dbid = " + target + ")"),
              std::vector<std::string>{"0"});
  };
  gone();
  ASSERT_NO_FATAL_FAILURE(restart());
  gone();
}

// An instance login goes in one transaction with its memberships of the
// instance's query groups: when the database keeps the login, it keeps its
// groups too, running and stored.
TEST_P(RefusedWrites, ARefusedInstanceLoginDeleteKeepsTheLoginAndItsGroups) {
  std::unique_ptr<QueryLine> instance = adminSession<QueryLine>("");
  const std::string made = instance->command("queryloginadd client_login_name=keeper");
  ASSERT_EQ(resultLine(made), kOk) << made;
  const std::string login = fieldOf(made, "cldbid");
  ASSERT_EQ(admin->command("servergroupaddclient sgid=2 cldbid=" + login), kOk);
  const auto kept = [&] {
    EXPECT_NE(admin->command("servergroupclientlist sgid=2").find("cldbid=" + login), std::string::npos);
    EXPECT_NE(instance->command("queryloginlist").find("cldbid=" + login + " "), std::string::npos);
  };
  ASSERT_NO_FATAL_FAILURE(refuse("refuse_login_removal", "DELETE", "clients", "OLD.client_id = " + login, "client_id"));
  EXPECT_EQ(instance->command("querylogindel cldbid=" + login), kRefused);
  kept();
  instance.reset();
  ASSERT_NO_FATAL_FAILURE(restart());
  instance = adminSession<QueryLine>("");
  kept();

  ASSERT_NO_FATAL_FAILURE(allow("refuse_login_removal", "clients"));
  EXPECT_EQ(instance->command("querylogindel cldbid=" + login), kOk);
  EXPECT_EQ(admin->command("servergroupclientlist sgid=2").find("cldbid=" + login), std::string::npos);
}

// SQLite on a full disk: the statements of a channel change pass in the
// database's cache and the commit cannot be written. Each change answers
// the error and the channels stay as they were, shown and stored.
class FullDisk : public RefusedWrites {
 protected:
  void SetUp() override {
    // Past its file-size limit a write of the server fails as on a full
    // disk instead of raising SIGXFSZ (the ignored signal is inherited).
    m_previous = std::signal(SIGXFSZ, SIG_IGN);
    RefusedWrites::SetUp();
  }
  void TearDown() override {
    RefusedWrites::TearDown();
    std::signal(SIGXFSZ, m_previous);
  }

  // The server's files may grow no further (0) or without end.
  void limitFiles(bool full) {
    rlimit limit{};
    ASSERT_EQ(prlimit(server->pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = full ? 0 : limit.rlim_max;
    ASSERT_EQ(prlimit(server->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  }

 private:
  void (*m_previous)(int) = SIG_DFL;
};

TEST_P(FullDisk, ChannelChangesThatCannotBeStoredChangeNothing) {
  const std::string made = admin->command("channelcreate channel_name=Kept channel_flag_permanent=1");
  ASSERT_EQ(resultLine(made), kOk) << made;
  const std::string channel = fieldOf(made, "cid");
  const std::string list = "channellist -topic -flags";
  const std::string before = admin->command(list);
  const char* changes[] = {
      "channeledit cid={} channel_name=Renamed",
      "channeledit cid={} channel_flag_default=1",
      "channelcreate channel_name=New channel_flag_permanent=1",
      "channelmove cid={} cpid=1",
      "channeldelete cid={} force=1",
  };
  ASSERT_NO_FATAL_FAILURE(limitFiles(true));
  for (std::string change : changes) {
    if (const size_t at = change.find("{}"); at != std::string::npos) change.replace(at, 2, channel);
    SCOPED_TRACE(change);
    EXPECT_NE(resultLine(admin->command(change)), kOk);
    EXPECT_EQ(admin->command(list), before);
  }
  ASSERT_NO_FATAL_FAILURE(limitFiles(false));
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(admin->command(list), before);
}

INSTANTIATE_TEST_SUITE_P(Databases, FullDisk, ::testing::Values(DatabaseKind::sqlite), databaseTestName);

KL3_ON_EVERY_DATABASE(RefusedWrites);

}  // namespace
