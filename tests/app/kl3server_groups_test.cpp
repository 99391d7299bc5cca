// End-to-end on each database back end: server and channel groups through
// raw ServerQuery as serveradmin. Groups are added, listed, renamed, copied
// and deleted; names that look like SQL come back unchanged; permissions are
// set, listed and rolled out to every server; a query group gains members
// without a selected server.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "query_answer.h"
#include "query_session.h"
#include "server_database.h"
#include "server_fixture.h"

namespace {

// Holds the status line without the line ending, so `result()` answers can be compared with it for
// equality, while the longer `command()` answers have to be searched for it.
const std::string kOk = "error id=0 msg=ok";

using query_answer::fieldOf;
using query_answer::recordOf;

// Every case runs once per database back end, because the suite is instantiated at the end of the
// file. `admin`, `dir` and `database` come from the base fixture.
class GroupsTest : public AdminOnEveryDatabase {
 protected:
  std::string addServerGroup(const std::string& escapedName, const std::string& extra = "") {
    const std::string answer = admin->command("servergroupadd name=" + escapedName + extra);
    EXPECT_NE(answer.find(kOk), std::string::npos) << answer;
    return fieldOf(answer, "sgid");
  }
};

// Group ids are read from the replies throughout, never assumed, since they depend on what the
// server created before the test.
TEST_P(GroupsTest, ServerGroupsAreAddedListedRenamedAndProtected) {
  const std::string group = addServerGroup("QA");
  ASSERT_NE(group, "<none>");
  const std::string listed = recordOf(admin->reply("servergrouplist"), "sgid", group);
  // `rfind(text, 0) == 0` is a prefix test. The expected text stops after "n_modifyp=", which
  // leaves that value and the fields behind it open.
  EXPECT_EQ(listed.rfind("sgid=" + group + " name=QA type=1 iconid=0 savedb=1 sortid=0 namemode=0 n_modifyp=", 0), 0u)
      << listed;
  // The log line may reach the file later than the reply reaches the client, so the check polls
  // instead of reading once.
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    return !serverLogLines(dir.path(), "servergroup 'QA'(id:" + group + ") was added by 'admin'(id:1)").empty();
  })) << serverLogs(dir.path());

  // A name that is taken is refused for an add and for a rename alike. The second rename below
  // gives the group the name it already has, and that counts as a duplicate too.
  const std::string duplicate = "error id=1282 msg=database\\sduplicate\\sentry";
  EXPECT_EQ(admin->result("servergroupadd name=QA"), duplicate);
  const std::string other = addServerGroup("QB");
  EXPECT_EQ(admin->result("servergrouprename sgid=" + other + " name=QA"), duplicate);
  EXPECT_EQ(admin->result("servergrouprename sgid=" + other + " name=QB"), duplicate);
  // Source and target are the same group here, which is refused before the otherwise complete copy
  // can run.
  EXPECT_EQ(admin->result("servergroupcopy ssgid=" + group + " tsgid=" + group + " name=x type=1"),
            "error id=1538 msg=invalid\\sparameter");
  // A type that is not a number fails in the conversion with 1540. A number outside the permitted
  // types gives 1538, as the copy test at the end shows.
  EXPECT_EQ(admin->result("servergroupadd name=x type=y"), "error id=1540 msg=convert\\serror");

  // The server's default group and the instance's admin template.
  const std::string info = admin->reply("serverinfo");
  // Both protected groups are looked up through the server's own properties, so the refusals are
  // tested on the ids this instance really uses.
  const std::string defaultGroup = fieldOf(info, "virtualserver_default_server_group");
  EXPECT_EQ(admin->result("servergroupdel sgid=" + defaultGroup),
            "error id=2564 msg=access\\sto\\sdefault\\sgroup\\sis\\sforbidden");
  const std::string templates = admin->reply("instanceinfo");
  EXPECT_EQ(admin->result("servergroupdel sgid=" + fieldOf(templates, "serverinstance_template_serveradmin_group")),
            "error id=2571 msg=template\\sgroup\\sis\\scurrently\\sused");

  // A group with a member goes only when forced. The member is a client
  // entry of this server.
  const std::string entries = admin->reply("clientdblist");
  const std::string member = fieldOf(entries, "cldbid");
  ASSERT_NE(member, "<none>") << entries;
  // The steps below need a group that has a member, so a failure here ends the test instead of
  // producing misleading results later.
  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + group + " cldbid=" + member), kOk);
  EXPECT_EQ(admin->reply("servergroupclientlist sgid=" + group + " -names"),
            "cldbid=" + member + " client_nickname=" + fieldOf(entries, "client_nickname") +
                " client_unique_identifier=" + fieldOf(entries, "client_unique_identifier"));
  // The unforced attempt has to come first: it leaves the group in place for the forced one, which
  // removes it together with its membership.
  EXPECT_EQ(admin->result("servergroupdel sgid=" + group + " force=0"), "error id=2567 msg=group\\sis\\snot\\sempty");
  EXPECT_EQ(admin->result("servergroupdel sgid=" + group + " force=1"), kOk);
  // `recordOf` yields an empty string when no record carries the id, which is how the deletion
  // shows.
  EXPECT_EQ(recordOf(admin->reply("servergrouplist"), "sgid", group), "");
}

TEST_P(GroupsTest, NamesComeBackAsTheyWereGiven) {
  // The literals are escaped twice, once for C++ and once for ServerQuery. The first one is sent
  // as a\\'b, which stands for a\'b; the second stands for x\' OR 1=1 --. A statement pasted
  // together from such a name would end its string early.
  for (const std::string name : {"a\\\\'b", "x\\\\'\\sOR\\s1=1\\s--"}) {
    const std::string group = addServerGroup(name);
    ASSERT_NE(group, "<none>") << name;
    // The space after the name makes this a match on the whole value. Without it, a name that had
    // gained characters at its end would pass as well.
    EXPECT_NE(recordOf(admin->reply("servergrouplist"), "sgid", group).find(" name=" + name + " "), std::string::npos)
        << name;
    // The suffix keeps the new name different from the current one, because renaming a group to
    // its own name is refused as a duplicate.
    const std::string renamed = name + "2";
    EXPECT_EQ(admin->result("servergrouprename sgid=" + group + " name=" + renamed), kOk);
    EXPECT_NE(recordOf(admin->reply("servergrouplist"), "sgid", group).find(" name=" + renamed + " "),
              std::string::npos);
    // Channel groups get the same name, so their own add and list commands are covered for the
    // same characters.
    const std::string channelAnswer = admin->command("channelgroupadd name=" + name);
    const std::string channelGroup = fieldOf(channelAnswer, "cgid");
    ASSERT_NE(channelGroup, "<none>") << channelAnswer;
    EXPECT_NE(recordOf(admin->reply("channelgrouplist"), "cgid", channelGroup).find(" name=" + name + " "),
              std::string::npos);
  }
}

TEST_P(GroupsTest, GroupPermissionsAreSetListedAndDeleted) {
  const std::string group = addServerGroup("Perms");
  // Two entries travel in one command, separated by '|'. The first names its permission by
  // `permsid`, the second by the number 145, so both forms are accepted in the same list.
  EXPECT_EQ(admin->result("servergroupaddperm sgid=" + group +
                          " permsid=i_client_talk_power permvalue=42 permnegated=0 permskip=1|permid=145"
                          " permvalue=4294967295 permnegated=0 permskip=0"),
            kOk);
  const std::string byName = admin->reply("servergrouppermlist sgid=" + group + " -permsid");
  EXPECT_NE(byName.find("sgid=" + group + " permsid=i_client_talk_power permvalue=42 permnegated=0 permskip=1"),
            std::string::npos)
      << byName;
  // Permission 145 is listed under its name i_icon_id. The value sent was 4294967295, which is
  // 2^32 - 1, and it comes back as the signed 32-bit number -1.
  EXPECT_NE(byName.find("permsid=i_icon_id permvalue=-1 "), std::string::npos) << byName;
  // The icon permission also feeds the `iconid` column of the group list, so the same -1 has to
  // appear there.
  EXPECT_EQ(fieldOf(recordOf(admin->reply("servergrouplist"), "sgid", group), "iconid"), "-1");

  // Without the continue flag the bad second entry ends the list.
  EXPECT_EQ(admin->result("servergroupaddperm sgid=" + group + " permid=0 permvalue=1 permnegated=0 permskip=0"),
            "error id=2562 msg=invalid\\spermission\\sID");
  // `permskip` is left out on purpose: for server groups the flag is required, and its absence
  // gives 1539.
  EXPECT_EQ(admin->result("servergroupaddperm sgid=" + group + " permid=1 permvalue=1 permnegated=0"),
            "error id=1539 msg=parameter\\snot\\sfound");
  // Deletion takes a list as well, here with both entries given by name although one was added by
  // number.
  EXPECT_EQ(admin->result("servergroupdelperm sgid=" + group + " permsid=i_client_talk_power|permsid=i_icon_id"), kOk);
  // This listing omits -permsid, so permissions appear as numbers. The trailing space keeps 145
  // from matching a longer id that begins with the same digits.
  EXPECT_EQ(admin->reply("servergrouppermlist sgid=" + group).find("permid=145 "), std::string::npos);

  const std::string channelGroup = fieldOf(admin->command("channelgroupadd name=CG"), "cgid");
  // For channel groups neither flag is sent, unlike for server groups above. The listing below
  // then shows both of them as 0.
  EXPECT_EQ(admin->result("channelgroupaddperm cgid=" + channelGroup + " permsid=i_icon_id permvalue=7"), kOk);
  EXPECT_NE(admin->reply("channelgrouppermlist cgid=" + channelGroup + " -permsid")
                .find("cgid=" + channelGroup + " permsid=i_icon_id permvalue=7 permnegated=0 permskip=0"),
            std::string::npos);
  // Type 2 is accepted for server groups only, so the channel group command refuses it.
  EXPECT_EQ(admin->result("channelgroupadd name=C type=2"), "error id=1538 msg=invalid\\sparameter");
}

TEST_P(GroupsTest, AQueryGroupGainsMembersWithoutASelectedServer) {
  const std::string group = addServerGroup("Operators", " type=2");
  ASSERT_NE(group, "<none>");
  // This is a second session that selects no virtual server. `admin` cannot stand in for it, since
  // its commands run with a server selected.
  auto plain = adminSession("");
  EXPECT_EQ(plain->result("servergroupaddclient sgid=" + group + " cldbid=1"), kOk);
  EXPECT_EQ(plain->result("servergroupdelclient sgid=" + group + " cldbid=1"), kOk);
  // A regular group needs a selected server.
  EXPECT_EQ(plain->result("servergroupaddclient sgid=" + addServerGroup("Regular") + " cldbid=1"),
            "error id=1024 msg=invalid\\sserverID");
}

// The rollout picks groups by their i_group_auto_update_type value. A group that stores 3 there is
// reached by a command with sgtype=3.
TEST_P(GroupsTest, AutoPermissionsReachEveryMatchingGroupOnEveryServer) {
  EXPECT_EQ(admin->result("servergroupautoaddperm sgtype=3 permsid=nosuch permvalue=1 permnegated=0 permskip=0"),
            "error id=2562 msg=invalid\\spermission\\sID");
  const std::string created = admin->command("servercreate virtualserver_name=Second virtualserver_port=" +
                                             std::to_string(freeLoopbackPort(SOCK_DGRAM)));
  const std::string second = fieldOf(created, "sid");
  ASSERT_NE(second, "<none>") << created;
  // The second server is stopped so that the rollout has to deal with a server that is not
  // running. Its status is checked again afterwards.
  ASSERT_EQ(admin->result("serverstop sid=" + second), kOk);

  const std::string group = addServerGroup("Auto");
  // This permission is what makes the new group match, so it must be stored before the rollout
  // command is sent.
  ASSERT_EQ(admin->result("servergroupaddperm sgid=" + group +
                          " permsid=i_group_auto_update_type permvalue=3 permnegated=0 permskip=0"),
            kOk);
  EXPECT_EQ(admin->result("servergroupautoaddperm sgtype=3 permsid=i_client_talk_power permvalue=7 permnegated=0"
                          " permskip=0"),
            kOk);
  EXPECT_NE(
      admin->reply("servergrouppermlist sgid=" + group + " -permsid").find("permsid=i_client_talk_power permvalue=7 "),
      std::string::npos);
  const std::string list = admin->reply("serverlist");
  // The rollout must not have started the stopped server as a side effect.
  EXPECT_NE(recordOf(list, "virtualserver_id", second).find("virtualserver_status=offline"), std::string::npos) << list;
  EXPECT_EQ(admin->result("servergroupautodelperm sgtype=3 permsid=i_client_talk_power"), kOk);
  EXPECT_EQ(admin->reply("servergrouppermlist sgid=" + group + " -permsid").find("i_client_talk_power"),
            std::string::npos);
}

// A copy into a new group makes the group types an add makes and refuses
// the others as the add does (1538): template, regular and query server
// groups, template and regular channel groups. What is refused is stored
// nowhere.
TEST_P(GroupsTest, CopiesMakeOnlyTheGroupTypesAnAddMakes) {
  // The source names begin with a capital C, so the filter on "added" and "copied" further down
  // leaves them out of the comparison.
  const std::string source = addServerGroup("CopySource");
  const std::string channelSource = fieldOf(admin->command("channelgroupadd name=CopySource"), "cgid");
  ASSERT_NE(channelSource, "<none>");
  const std::string refused = "error id=1538 msg=invalid\\sparameter";
  // Each row holds a type and the result expected for server groups and for channel groups. Add
  // and copy share one column, because both must decide alike.
  const struct {
    std::string type;
    std::string serverGroup;
    std::string channelGroup;
  } rows[] = {
      {"0", kOk, kOk},         {"1", kOk, kOk},         {"2", kOk, refused},
      {"3", refused, refused}, {"9", refused, refused}, {"-1", refused, refused},
  };
  std::map<std::string, std::string> expectedServerGroups, expectedChannelGroups;
  for (const auto& row : rows) {
    SCOPED_TRACE("type " + row.type);
    // The tag becomes part of the group names, and "m1" keeps the minus sign of -1 out of them.
    const std::string tag = row.type == "-1" ? "m1" : row.type;
    const std::string type = " type=" + row.type;
    EXPECT_EQ(admin->result("servergroupadd name=added" + tag + type), row.serverGroup);
    // A target id of 0 asks for a new group, which is the form of the copy that uses `name` and
    // `type`.
    EXPECT_EQ(admin->result("servergroupcopy ssgid=" + source + " tsgid=0 name=copied" + tag + type), row.serverGroup);
    EXPECT_EQ(admin->result("channelgroupadd name=added" + tag + type), row.channelGroup);
    EXPECT_EQ(admin->result("channelgroupcopy scgid=" + channelSource + " tcgid=0 name=copied" + tag + type),
              row.channelGroup);
    for (const std::string name : {"added", "copied"}) {
      // Only accepted rows enter the expected maps. Type 2, for example, adds added2 and copied2
      // to the server groups and nothing to the channel groups.
      if (row.serverGroup == kOk) expectedServerGroups[name + tag] = row.type;
      if (row.channelGroup == kOk) expectedChannelGroups[name + tag] = row.type;
    }
  }
  // Reads the table directly, past the server's own listing. Each row arrives as name|type and is
  // split at the first '|', so "added0|0" becomes the pair added0 and 0.
  const auto stored = [&](const std::string& table) {
    std::map<std::string, std::string> types;
    for (const std::string& row : database->selectRows("SELECT name, type FROM " + table)) {
      const std::string name = row.substr(0, row.find('|'));
      if (name.rfind("added", 0) == 0 || name.rfind("copied", 0) == 0) types[name] = row.substr(row.find('|') + 1);
    }
    return types;
  };
  // Comparing whole maps finds both a missing group and one that was stored although its command
  // was refused.
  EXPECT_EQ(stored("groups_server"), expectedServerGroups);
  EXPECT_EQ(stored("groups_channel"), expectedChannelGroups);
}

KL3_ON_EVERY_DATABASE(GroupsTest);

}  // namespace
