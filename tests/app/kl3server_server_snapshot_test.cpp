// End-to-end on each database back end: serversnapshotcreate writes the
// default server as a compressed (optionally encrypted) snapshot that the
// zstd tool reads, and serversnapshotdeploy brings snapshots back onto the
// selected server or a new one, refusing bad ones with the server untouched,
// keeping the old contents when the new ones fail to start, and leaving the
// sessions on the server they selected.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text/command_escape.h"
#include "database_server_fixture.h"
#include "snapshot_text.h"
#include "server/records/snapshot_codec.h"
#include "support/command_output.h"

namespace {

using namespace dbserver;

class ServerSnapshots : public DatabaseServerTest {
 protected:
  // The base64 payload of a snapshot line, decompressed by the zstd tool.
  std::string unpack(const std::string& line) { return snapshot_text::unpack(dir.path(), line); }
  // A version-3 payload of a text, compressed by the zstd tool, escaped.
  std::string pack(const std::string& text) { return escapeCommandString(snapshot_text::pack(dir.path(), text)); }
  std::string snapshotOfServerOne() {
    EXPECT_EQ(admin->command("use sid=1"), kOk);
    const std::string line = dataOf(admin->command("serversnapshotcreate"));
    return unpack(line);
  }
  // What a user sees of server 1: its channels, groups and stored clients
  // by name (a server brought back from its own snapshot has new ids), and
  // its database row.
  std::string contentsOfServerOne() {
    EXPECT_EQ(admin->command("use sid=1"), kOk);
    std::string seen;
    const struct {
      const char* command;
      const char* field;
    } lists[] = {{"channellist", "channel_name"},
                 {"servergrouplist", "name"},
                 {"channelgrouplist", "name"},
                 {"clientdblist", "client_unique_identifier"}};
    for (const auto& list : lists) {
      const std::string answer = admin->command(list.command);
      EXPECT_EQ(resultLine(answer), kOk) << list.command;
      seen += list.command;
      for (const std::string& record : query_answer::recordsOf(dataOf(answer)))
        seen += " " + fieldOf(record, list.field);
      seen += "\n";
    }
    seen += "row " + database->select("SELECT server_id FROM servers WHERE server_id = 1");
    return seen;
  }
  // The record of the channel named `name` in a snapshot text with its
  // `field` token (bare or with a value) replaced by field=value.
  static void setChannelField(std::string& text, const std::string& name, const std::string& field,
                              const std::string& value) {
    const size_t record = text.find("channel_name=" + name + " ");
    ASSERT_NE(record, std::string::npos) << name;
    const size_t end = text.find('|', record);
    const size_t at = text.find(" " + field, record);
    ASSERT_LT(at, end) << field;
    const size_t tokenEnd = text.find_first_of(" |", at + 1);
    text.replace(at + 1, tokenEnd - at - 1, field + "=" + value);
  }
  // The server record of a snapshot text with its `field` token replaced by
  // field=value.
  static void setServerField(std::string& text, const std::string& field, const std::string& value) {
    const size_t end = text.find("end_virtualserver");
    const size_t blank = text.rfind(" " + field, end);
    ASSERT_NE(blank, std::string::npos) << field;
    const size_t at = blank + 1;
    text.replace(at, text.find_first_of(" |", at) - at, field + "=" + value);
  }
  // Channels ch0, ch1 (with the subchannel sub) and ch2 on server 1.
  void addChannelsToServerOne() {
    ASSERT_EQ(admin->command("use sid=1"), kOk);
    std::string parent;
    for (const char* name : {"ch0", "ch1", "ch2"}) {
      const std::string answer =
          admin->command(std::string("channelcreate channel_name=") + name + " channel_flag_permanent=1");
      ASSERT_EQ(resultLine(answer), kOk) << answer;
      if (std::string(name) == "ch1") parent = fieldOf(answer, "cid");
    }
    ASSERT_EQ(resultLine(admin->command("channelcreate channel_name=sub channel_flag_permanent=1 cpid=" + parent)),
              kOk);
  }
  std::string deploy(QueryLine& session, const std::string& text) {
    return session.command("serversnapshotdeploy version=3 data=" + pack(text));
  }

  // Server 1 answers as before: online, with its name.
  void expectServerOneUnchanged(const std::string& name) {
    EXPECT_EQ(admin->command("use sid=1"), kOk);
    const std::string info = admin->command("serverinfo");
    EXPECT_EQ(resultLine(info), kOk);
    EXPECT_EQ(fieldOf(info, "virtualserver_name"), name) << info;
    EXPECT_EQ(fieldOf(info, "virtualserver_status"), "online") << info;
  }
};

TEST_P(ServerSnapshots, CreateWritesTheWholeServerAsOneFrame) {
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string answer = admin->command("serversnapshotcreate");
  ASSERT_EQ(resultLine(answer), kOk) << answer;
  const std::string line = dataOf(answer);
  EXPECT_EQ(line.rfind("version=3 data=", 0), 0u) << line;
  EXPECT_EQ(line.find("salt="), std::string::npos);
  const std::string text = unpack(line);
  EXPECT_EQ(text.rfind("virtualserver_", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("|begin_permissions|server_groups "), std::string::npos);
  EXPECT_NE(text.find("|end_channels|begin_clients"), std::string::npos);
  EXPECT_EQ(text.find("virtualserver_autogenerated_privilegekey"), std::string::npos);
  ASSERT_GE(text.size(), 11u);
  EXPECT_EQ(text.substr(text.size() - 11), "end_apikeys");

  const std::string secret = dataOf(admin->command("serversnapshotcreate password=secret"));
  EXPECT_EQ(secret.rfind("version=3 salt=", 0), 0u) << secret;
  EXPECT_EQ(unescapeCommandString(fieldOf(secret, "salt")).size(), 44u) << secret;
  // Encrypted: no frame the tool knows.
  EXPECT_EQ(unpack(secret), "");
}

TEST_P(ServerSnapshots, DeployReplacesTheServerAndTheSnapshotComesBack) {
  const std::string name = fieldOf(admin->command("serverinfo"), "virtualserver_name");
  std::string text = snapshotOfServerOne();
  ASSERT_FALSE(text.empty());
  // Two more channels: one whose name holds blanks, "|" and "\" and whose
  // topic is empty, and its subchannel.
  const size_t channels = text.find("begin_channels ");
  ASSERT_NE(channels, std::string::npos);
  const size_t end = text.find("|end_channels");
  const std::string firstId = fieldOf(text.substr(channels), "channel_id");
  const std::string added = "|channel_id=900 channel_pid=0 channel_order=" + firstId +
                            " channel_name=Top\\sone\\p\\\\ channel_topic channel_flag_permanent=1"
                            "|channel_id=901 channel_pid=900 channel_order=0 channel_name=Below "
                            "channel_flag_permanent=1";
  text.insert(end, added);

  const std::string deployed = admin->command("serversnapshotdeploy -mapping version=3 data=" + pack(text));
  ASSERT_EQ(resultLine(deployed), kOk) << deployed;
  EXPECT_NE(dataOf(deployed).find("ocid=900 ncid="), std::string::npos) << deployed;

  expectServerOneUnchanged(name);
  const std::string again = snapshotOfServerOne();
  EXPECT_NE(again.find("channel_name=Top\\sone\\p\\\\ channel_topic "), std::string::npos) << again;
  const size_t top = again.find("channel_name=Top\\sone");
  const size_t below = again.find("channel_name=Below");
  ASSERT_NE(top, std::string::npos);
  ASSERT_NE(below, std::string::npos);
  EXPECT_LT(top, below);
  // The group sections come back whole (under new ids).
  const auto groupsOf = [](const std::string& snapshot) {
    std::string names;
    for (size_t at = 0; (at = snapshot.find(" name=", at)) != std::string::npos; ++at)
      names += snapshot.substr(at, snapshot.find(' ', at + 1) - at);
    return names;
  };
  EXPECT_EQ(groupsOf(again), groupsOf(text));
}

TEST_P(ServerSnapshots, DeployWithoutASelectedServerMakesANewOne) {
  const std::string text = snapshotOfServerOne();
  ASSERT_FALSE(text.empty());
  auto other = adminSession<QueryLine>("");
  const std::filesystem::path file = dir.path() / "snapshot.txt";
  std::ofstream(file, std::ios::binary) << text;
  const std::string hash = commandOutput("openssl dgst -sha1 -binary '" + file.string() + "' | base64 -w0");
  const std::string answer =
      other->command("serversnapshotdeploy version=1 hash=" + escapeCommandString(hash) + "|" + text);
  EXPECT_EQ(resultLine(answer),
            "error id=1038 msg=server\\sis\\salready\\srunning\\sunder\\sa\\sdifferent\\sserverID\n\r")
      << answer;
  const std::string newId = fieldOf(answer, "sid");
  EXPECT_NE(newId, "<none>") << answer;
  EXPECT_NE(fieldOf(answer, "virtualserver_port"), "<none>") << answer;
  EXPECT_EQ(other->command("serverstop sid=1"), kOk);
  EXPECT_EQ(other->command("serverstart sid=" + newId), kOk);
}

TEST_P(ServerSnapshots, BadSnapshotsAreRefusedAndTheServerStaysAsItWas) {
  const std::string name = fieldOf(admin->command("serverinfo"), "virtualserver_name");
  const std::string text = snapshotOfServerOne();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string secret = dataOf(admin->command("serversnapshotcreate password=secret"));
  const std::string data = fieldOf(secret, "data");
  const std::string salt = fieldOf(secret, "salt");

  std::string duplicateChannel = text;
  const size_t end = duplicateChannel.find("|end_channels");
  duplicateChannel.insert(end, "|channel_id=77 channel_name=a|channel_id=77 channel_name=b");
  std::string childFirst = text;
  childFirst.insert(childFirst.find("|end_channels"), "|channel_id=78 channel_pid=79 channel_name=c");
  std::string noDefaultGroup = text;
  const std::string group = "virtualserver_default_server_group=";
  noDefaultGroup.replace(noDefaultGroup.find(group), group.size(), group + "99999");
  const std::string cut = text.substr(0, text.find("|end_permissions"));

  const struct {
    std::string command;
    std::string result;
  } refused[] = {
      {"serversnapshotdeploy version=3 data=" + data + " salt=" + salt + " password=wrong",
       "error id=1538 msg=invalid\\sparameter"},
      {"serversnapshotdeploy version=4 data=" + data, "error id=1538 msg=invalid\\sparameter"},
      {"serversnapshotdeploy version=3 data=" + data + " salt=" + salt,
       "error id=1542 msg=missing\\srequired\\sparameter"},
      {"serversnapshotdeploy hash=AAAA|x", "error id=1543 msg=invalid\\schecksum"},
      {"serversnapshotdeploy version=3 data=" + pack(duplicateChannel), "error id=768 msg=invalid\\schannelID"},
      {"serversnapshotdeploy version=3 data=" + pack(childFirst), "error id=768 msg=invalid\\schannelID"},
      {"serversnapshotdeploy version=3 data=" + pack(noDefaultGroup), "error id=2560 msg=invalid\\sgroup\\sID"},
      {"serversnapshotdeploy version=3 data=" + pack(cut), "error id=1537 msg=invalid\\sparameter\\scount"},
  };
  for (const auto& entry : refused) {
    EXPECT_EQ(resultLine(admin->command(entry.command)), entry.result + "\n\r") << entry.command.substr(0, 80);
    expectServerOneUnchanged(name);
  }
  EXPECT_NE(serverLogs(dir.path()).find("Invalid or duplicate channel id found 77"), std::string::npos);

  // The right password brings it back.
  EXPECT_EQ(admin->command("serversnapshotdeploy version=3 data=" + data + " salt=" + salt + " password=secret"), kOk);
  expectServerOneUnchanged(name);
}

TEST_P(ServerSnapshots, KeepFilesMovesTheFilesOfChannelsFoundAgain) {
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string text = snapshotOfServerOne();
  const std::string channelId = fieldOf(text.substr(text.find("begin_channels ")), "channel_id");
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  ASSERT_EQ(admin->command("ftcreatedir cid=" + channelId + " cpw= dirname=\\/kept"), kOk);
  const std::filesystem::path files = dir.path() / "files" / "virtualserver_1";
  ASSERT_TRUE(std::filesystem::is_directory(files / ("channel_" + channelId) / "kept"));
  std::filesystem::create_directories(files / "channel_999" / "gone");

  const std::string answer = admin->command("serversnapshotdeploy -keepfiles -mapping version=3 data=" + pack(text));
  ASSERT_EQ(resultLine(answer), kOk) << answer;
  const std::string newId = fieldOf(dataOf(answer).substr(dataOf(answer).find("ocid=" + channelId + " ")), "ncid");
  EXPECT_TRUE(std::filesystem::is_directory(files / ("channel_" + newId) / "kept")) << answer;
  EXPECT_FALSE(std::filesystem::exists(files / "channel_999"));
}

TEST_P(ServerSnapshots, ValuesTheDatabaseWouldNotKeepAreRefusedBeforeTheServerIsTouched) {
  const std::string name = fieldOf(admin->command("serverinfo"), "virtualserver_name");
  const std::string text = snapshotOfServerOne();
  ASSERT_FALSE(text.empty());
  const std::string before = contentsOfServerOne();
  ASSERT_NE(before.find("row 1"), std::string::npos) << before;

  const struct {
    const char* what;
    std::string from;
    std::string to;
    std::string result;
  } hostile[] = {
      {"a NUL byte in a channel name", "channel_name=", std::string("channel_name=\0", 14),
       "error id=1538 msg=invalid\\sparameter"},
      {"invalid UTF-8 in a channel name", "channel_name=", "channel_name=\xff",
       "error id=1538 msg=invalid\\sparameter"},
      {"a value ending in a lone backslash", "|end_channels", "|channel_id=990 channel_name=x\\|end_channels",
       "error id=1538 msg=invalid\\sparameter"},
      {"a parent id of -1", "|end_channels", "|channel_id=991 channel_pid=-1 channel_name=y|end_channels",
       "error id=768 msg=invalid\\schannelID"},
      {"a permission value that is no number",
       "permvalue=", "permvalue=xyz ignored=", "error id=1538 msg=invalid\\sparameter"},
  };
  for (const auto& entry : hostile) {
    std::string changed = text;
    const size_t at = changed.find(entry.from);
    ASSERT_NE(at, std::string::npos) << entry.what;
    changed.replace(at, entry.from.size(), entry.to);
    EXPECT_EQ(resultLine(admin->command("serversnapshotdeploy version=3 data=" + pack(changed))), entry.result + "\n\r")
        << entry.what;
    expectServerOneUnchanged(name);
    EXPECT_EQ(contentsOfServerOne(), before) << entry.what;
  }
}

// A database failure in the middle of a deploy (here a trigger that refuses
// one permission row, after the channels and clients are in) rolls it all
// back: the replaced server runs again with its old contents.
TEST_P(ServerSnapshots, ADatabaseFailureDuringTheDeployLeavesTheServerAsItWas) {
  const std::string name = fieldOf(admin->command("serverinfo"), "virtualserver_name");
  std::string text = snapshotOfServerOne();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.find("permvalue=4242 "), std::string::npos);
  ASSERT_EQ(resultLine(admin->command("banadd ip=192.0.2.7 banreason=kept")), kOk);
  const std::string before = contentsOfServerOne();

  ASSERT_EQ(database->refuse("refuse_4242", "INSERT", "perm_server_group", "NEW.perm_value = 4242", "perm_value"), "");

  // The deploy renames the server and adds a channel; its first server group
  // permission is the one the database refuses.
  const std::string nameField = "virtualserver_name=";
  const size_t nameAt = text.find(nameField);
  ASSERT_NE(nameAt, std::string::npos);
  text.insert(nameAt + nameField.size(), "Replaced");
  // Below the default channel, the only one of server 1.
  const std::string firstId = fieldOf(text.substr(text.find("begin_channels ")), "channel_id");
  text.insert(text.find("|end_channels"), "|channel_id=995 channel_pid=0 channel_order=" + firstId +
                                              " channel_name=Deployed channel_flag_permanent=1");
  const size_t groups = text.find("|server_groups ");
  ASSERT_NE(groups, std::string::npos);
  const size_t value = text.find("permvalue=", groups);
  ASSERT_NE(value, std::string::npos);
  text.replace(value, text.find(' ', value) - value, "permvalue=4242");

  const std::string answer = admin->command("serversnapshotdeploy version=3 data=" + pack(text));
  EXPECT_NE(resultLine(answer), kOk) << answer;
  EXPECT_EQ(resultLine(answer).rfind("error id=", 0), 0u) << answer;
  // It failed after the old contents' rows were deleted.
  EXPECT_NE(serverLogs(dir.path()).find("deploying a snapshot of 2 channels"), std::string::npos);
  EXPECT_NE(serverLogs(dir.path()).find("snapshot deployment onto virtualserver 1 failed"), std::string::npos);
  expectServerOneUnchanged(name);
  EXPECT_EQ(contentsOfServerOne(), before);
  // The bans of the replaced server stay with it.
  EXPECT_NE(admin->command("banlist").find("ip=192.0.2.7"), std::string::npos);
}

// One value over its limit: refused with the edit commands' code, naming the
// record and field, before the server is touched; the same value at its
// limit deploys with every channel. Over-long in a channel with a
// subchannel and in one without.
TEST_P(ServerSnapshots, AValueOverItsLimitIsRefusedAndTheServerKeepsItsContents) {
  ASSERT_NO_FATAL_FAILURE(addChannelsToServerOne());
  const std::string name = fieldOf(admin->command("serverinfo"), "virtualserver_name");
  const std::string text = snapshotOfServerOne();
  const std::string before = contentsOfServerOne();
  ASSERT_NE(before.find(" ch0 ch1 sub ch2"), std::string::npos) << before;

  for (const char* channel : {"ch1", "ch2"}) {
    SCOPED_TRACE(channel);
    std::string tooLong = text;
    ASSERT_NO_FATAL_FAILURE(setChannelField(tooLong, channel, "channel_description", std::string(8193, 'd')));
    const std::string answer = deploy(*admin, tooLong);
    EXPECT_EQ(resultLine(answer).rfind("error id=1541 msg=invalid\\sparameter\\ssize extra_msg=channel\\s", 0), 0u)
        << answer;
    EXPECT_NE(fieldOf(resultLine(answer), "extra_msg").find("\\schannel_description"), std::string::npos) << answer;
    expectServerOneUnchanged(name);
    EXPECT_EQ(contentsOfServerOne(), before);
  }
  std::string tooLongName = text;
  tooLongName.replace(tooLongName.find("virtualserver_name="), 19, "virtualserver_name=" + std::string(65, 'n'));
  EXPECT_EQ(resultLine(deploy(*admin, tooLongName)),
            "error id=1541 msg=invalid\\sparameter\\ssize extra_msg=virtualserver\\svirtualserver_name\n\r");
  EXPECT_EQ(contentsOfServerOne(), before);

  // At its limit the value deploys; the replaced server's bans go with a
  // deploy that stays.
  ASSERT_EQ(resultLine(admin->command("banadd ip=192.0.2.8 banreason=gone")), kOk);
  std::string atLimit = text;
  ASSERT_NO_FATAL_FAILURE(setChannelField(atLimit, "ch1", "channel_description", std::string(8192, 'd')));
  EXPECT_EQ(resultLine(deploy(*admin, atLimit)), kOk);
  EXPECT_EQ(admin->command("banlist").find("ip=192.0.2.8"), std::string::npos);
  expectServerOneUnchanged(name);
  EXPECT_EQ(contentsOfServerOne(), before);
  const std::string ch1 = fieldOf(admin->command("channelfind pattern=ch1"), "cid");
  EXPECT_NE(admin->command("channelinfo cid=" + ch1).find(std::string(8192, 'd')), std::string::npos);
}

// A failure after the old contents' rows went (here the start of the new
// ones: they have no default channel, and the database refuses the one the
// start makes) keeps the old contents, running.
TEST_P(ServerSnapshots, AFailedStartOfTheNewContentsBringsTheOldOnesBack) {
  ASSERT_NO_FATAL_FAILURE(addChannelsToServerOne());
  const std::string name = fieldOf(admin->command("serverinfo"), "virtualserver_name");
  std::string text = snapshotOfServerOne();
  const std::string before = contentsOfServerOne();
  const size_t flag = text.find("channel_flag_default=1");
  ASSERT_NE(flag, std::string::npos);
  text.replace(flag, 22, "channel_flag_default=0");

  ASSERT_EQ(database->refuse("refuse_plain_channel", "INSERT", "channels", "NEW.org_channel_id = 0", "org_channel_id"),
            "");

  ASSERT_EQ(resultLine(admin->command("banadd ip=192.0.2.9 banreason=kept")), kOk);
  const std::string answer = deploy(*admin, text);
  EXPECT_EQ(resultLine(answer).rfind("error id=", 0), 0u) << answer;
  EXPECT_NE(resultLine(answer), kOk) << answer;
  EXPECT_EQ(dataOf(answer), "") << "no reply line for a deploy that did not stay";
  EXPECT_NE(serverLogs(dir.path()).find("snapshot deployment onto virtualserver 1 failed"), std::string::npos);
  expectServerOneUnchanged(name);
  EXPECT_EQ(contentsOfServerOne(), before);
  EXPECT_NE(admin->command("banlist").find("ip=192.0.2.9"), std::string::npos);
}

// Sessions that selected the server keep it across another session's
// deploy: their next command works there, and their own deploy replaces
// the server instead of making a new one.
TEST_P(ServerSnapshots, SessionsKeepTheirServerAcrossADeploy) {
  const std::string text = snapshotOfServerOne();
  auto other = adminSession<QueryLine>("use sid=1");
  ASSERT_EQ(other->command("servernotifyregister event=server"), kOk);
  ASSERT_EQ(admin->command("use sid=1"), kOk);

  ASSERT_EQ(resultLine(deploy(*admin, text)), kOk);
  for (QueryLine* session : {other.get(), admin.get()}) {
    const std::string whoami = session->command("whoami");
    ASSERT_EQ(resultLine(whoami), kOk) << whoami;
    EXPECT_EQ(fieldOf(whoami, "virtualserver_id"), "1") << whoami;
    EXPECT_NE(fieldOf(whoami, "client_id"), "0") << whoami;
  }
  EXPECT_EQ(resultLine(other->command("channelcreate channel_name=After channel_flag_permanent=1")), kOk);

  // The other session's deploy means server 1 too.
  const std::string again = deploy(*other, snapshotOfServerOne());
  EXPECT_EQ(resultLine(again), kOk) << again;
  EXPECT_EQ(fieldOf(again, "sid"), "<none>") << again;
  const std::string list = admin->command("serverlist -all");
  EXPECT_EQ(fieldOf(list, "virtualserver_id"), "1") << list;
  EXPECT_EQ(list.find("|virtualserver_id="), std::string::npos) << list;
  EXPECT_EQ(fieldOf(other->command("whoami"), "virtualserver_id"), "1");
}

// Two deploys onto one server at once run one after the other, each
// answering for its own; the server runs one of the two, and no other
// server appears.
TEST_P(ServerSnapshots, ConcurrentDeploysOntoOneServerAreSerialised) {
  const std::string text = snapshotOfServerOne();
  std::vector<std::unique_ptr<QueryLine>> sessions;
  std::vector<std::string> commands;
  for (const char* name : {"First", "Second"}) {
    sessions.push_back(adminSession<QueryLine>("use sid=1"));
    std::string renamed = text;
    renamed.replace(renamed.find("virtualserver_name="), 19, std::string("virtualserver_name=") + name);
    commands.push_back("serversnapshotdeploy version=3 data=" + pack(renamed));
  }
  std::vector<std::string> answers(2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 2; ++i) threads.emplace_back([&, i] { answers[i] = sessions[i]->command(commands[i]); });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& answer : answers) EXPECT_EQ(resultLine(answer), kOk) << answer;

  const std::string list = admin->command("serverlist -all");
  EXPECT_EQ(list.find("|virtualserver_id="), std::string::npos) << list;
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string info = admin->command("serverinfo");
  EXPECT_EQ(fieldOf(info, "virtualserver_status"), "online") << info;
  const std::string name = fieldOf(info, "virtualserver_name");
  EXPECT_TRUE(name.rfind("First", 0) == 0 || name.rfind("Second", 0) == 0) << name;
  for (auto& session : sessions) EXPECT_EQ(fieldOf(session->command("whoami"), "virtualserver_id"), "1");
}

// A value an edit command refuses is refused by a deploy with the edit's
// error, naming the record and field, before the server is touched; at the
// edges of their rules the values deploy, and a restart keeps them.
TEST_P(ServerSnapshots, ValuesTheEditCommandsRefuseAreRefusedByTheDeploy) {
  ASSERT_NO_FATAL_FAILURE(addChannelsToServerOne());
  const std::string name = fieldOf(admin->command("serverinfo"), "virtualserver_name");
  const std::string text = snapshotOfServerOne();
  const std::string before = contentsOfServerOne();
  const std::string ch1 = fieldOf(admin->command("channelfind pattern=ch1"), "cid");
  const std::string kInvalid = "error id=1538 msg=invalid\\sparameter";
  const struct {
    bool server;  // a field of the server record, else of channel ch1
    const char* field;
    std::string value;
  } refused[] = {
      {false, "channel_security_salt", std::string(9000, 's')},
      {false, "channel_banner_mode", "9"},
      {false, "channel_codec_latency_factor", "0"},
      {true, "virtualserver_priority_speaker_dimm_modificator", "nan"},
      {true, "virtualserver_priority_speaker_dimm_modificator", "-41"},
      {true, "virtualserver_priority_speaker_dimm_modificator", "1"},
  };
  for (const auto& entry : refused) {
    SCOPED_TRACE(std::string(entry.field) + "=" + entry.value.substr(0, 10));
    ASSERT_EQ(admin->command("use sid=1"), kOk);
    const std::string edit = entry.server ? "serveredit " : "channeledit cid=" + ch1 + " ";
    EXPECT_EQ(resultLine(admin->command(edit + entry.field + "=" + entry.value)), kInvalid + "\n\r");
    std::string changed = text;
    if (entry.server) {
      ASSERT_NO_FATAL_FAILURE(setServerField(changed, entry.field, entry.value));
    } else {
      ASSERT_NO_FATAL_FAILURE(setChannelField(changed, "ch1", entry.field, entry.value));
    }
    const std::string record = entry.server ? "virtualserver" : "channel\\s" + ch1;
    EXPECT_EQ(resultLine(deploy(*admin, changed)), kInvalid + " extra_msg=" + record + "\\s" + entry.field + "\n\r");
    expectServerOneUnchanged(name);
    EXPECT_EQ(contentsOfServerOne(), before);
  }

  std::string atEdges = text;
  ASSERT_NO_FATAL_FAILURE(setChannelField(atEdges, "ch1", "channel_security_salt", std::string(255, 's')));
  ASSERT_NO_FATAL_FAILURE(setChannelField(atEdges, "ch1", "channel_banner_mode", "2"));
  ASSERT_NO_FATAL_FAILURE(setChannelField(atEdges, "ch1", "channel_codec_latency_factor", "1"));
  ASSERT_NO_FATAL_FAILURE(setServerField(atEdges, "virtualserver_priority_speaker_dimm_modificator", "-40"));
  ASSERT_EQ(resultLine(deploy(*admin, atEdges)), kOk);
  for (int restarted = 0; restarted < 2; ++restarted) {
    SCOPED_TRACE(restarted ? "after a restart" : "deployed");
    if (restarted) {
      ASSERT_NO_FATAL_FAILURE(restartServer());
    }
    ASSERT_EQ(admin->command("use sid=1"), kOk);
    const std::string channel =
        admin->command("channelinfo cid=" + fieldOf(admin->command("channelfind pattern=ch1"), "cid"));
    EXPECT_EQ(fieldOf(channel, "channel_security_salt"), std::string(255, 's'));
    EXPECT_EQ(fieldOf(channel, "channel_banner_mode"), "2");
    EXPECT_EQ(fieldOf(admin->command("serverinfo"), "virtualserver_priority_speaker_dimm_modificator"), "-40.0000");
  }
}

// What the deploy leaves out (permissions of names this build does not
// know, which a snapshot of another version carries; permissions of a
// channel the snapshot lacks; a repeated client record) lets the rest
// deploy, and the answer and the log name it. A record that begins with a
// raw CR holds no permid for the checks nor for the store: it is one more
// unknown permission, never checked as one and stored as another.
TEST_P(ServerSnapshots, WhatTheDeployLeavesOutIsNamedInItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(addChannelsToServerOne());
  std::string text = snapshotOfServerOne();
  ASSERT_EQ(resultLine(deploy(*admin, text)), kOk) << "a whole snapshot leaves nothing out";
  text = snapshotOfServerOne();
  const size_t ch0Name = text.find("channel_name=ch0 ");
  ASSERT_NE(ch0Name, std::string::npos);
  const std::string ch0 = fieldOf(text.substr(text.rfind('|', ch0Name)), "channel_id");

  const auto insertAfter = [&text](const std::string& marker, const std::string& records) {
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    text.insert(at + marker.size(), records);
  };
  // After the first permission of the first server group.
  const size_t groups = text.find("|server_groups ");
  ASSERT_NE(groups, std::string::npos);
  const size_t first = text.find("permnegated=0|", groups);
  ASSERT_NE(first, std::string::npos);
  text.insert(first + 14,
              "permid=b_from_a_later_version permvalue=1 permskip=0 permnegated=0|"
              "\rpermid=i_group_sort_id permvalue=7 permskip=0 permnegated=0|");
  ASSERT_NO_FATAL_FAILURE(insertAfter("|channel_flat ",
                                      "id1=99999 id2=0 permid=i_channel_needed_join_power permvalue=5 permskip=0 "
                                      "permnegated=0|id1=" +
                                          ch0 +
                                          " id2=0 permid=i_future_power permvalue=3 "
                                          "permskip=0 permnegated=0|"));
  const std::string clients =
      "client_id=77 client_unique_id=u77= client_nickname=Seventy\\sseven|"
      "client_id=77 client_unique_id=v77= client_nickname=Again|";
  if (text.find("|begin_clients end_clients|") != std::string::npos) {
    text.replace(text.find("|begin_clients end_clients|"), 27, "|begin_clients " + clients + "end_clients|");
  } else {
    ASSERT_NO_FATAL_FAILURE(insertAfter("|begin_clients ", clients));
  }

  const std::string answer = deploy(*admin, text);
  ASSERT_EQ(resultLine(answer).rfind("error id=0 msg=ok extra_msg=", 0), 0u) << answer;
  const std::string leftOut =
      "left out: permissions of unknown names 3 (b_from_a_later_version, i_future_power, ...); permissions of "
      "channels or clients the snapshot lacks 1; client records of a repeated or missing client_id 1 (77)";
  EXPECT_EQ(query_answer::unescapedFieldOf(resultLine(answer), "extra_msg"), leftOut);
  EXPECT_NE(serverLogs(dir.path()).find("snapshot deployment " + leftOut), std::string::npos);

  // The rest is there: the first of the repeated clients, the channels.
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string stored = admin->command("clientdblist");
  EXPECT_NE(stored.find("client_nickname=Seventy\\sseven"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("client_nickname=Again"), std::string::npos) << stored;
  EXPECT_NE(contentsOfServerOne().find(" ch0 ch1 sub ch2"), std::string::npos);
}

KL3_ON_EVERY_DATABASE(ServerSnapshots);

}  // namespace
