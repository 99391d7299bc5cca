// End-to-end on each database back end: every write command meets a
// database that refuses the statements it needs, one table and one kind of
// statement (insert, update, delete) at a time. Each refused command answers
// the database's error, and neither what the server shows (its list and
// info answers) nor what the database holds (every row of every table) may
// change; after a restart the server shows what it showed before. On
// PostgreSQL each command also meets a refused commit: its statements pass
// and the transaction's end fails, so memory that changed before the commit
// shows.
//
// The cases come in groups of one domain, each on a server of its own with
// the same stored world (a client entry with memberships, permissions,
// complaints, custom values, an API key; channels, groups, a ban, a
// privilege key, a temporary password): a refused command changes nothing,
// so the world stays for the next case.

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "database_server_fixture.h"
#include "refusal_outcome.h"
#include "support/schema_tables.h"

namespace {

using dbserver::DatabaseServerTest;
using dbserver::fieldOf;
using dbserver::kOk;
using dbserver::resultLine;

const std::string kRefused = "error id=1280 msg=database\\serror\n\r";

// One write meeting one refusal. The command may name the world's objects:
// {entry} (a stored client that is not online), {entryuid}, {spare} (another
// one, in no group), {self} (the administrator's database id), {cid} (a
// permanent channel with a subchannel {child}), {other} (a second permanent
// channel), {sgid}, {cgid} (a server and a permanent channel group with the
// entry as member), {sgid2} (a second server group; both are rolled out to
// as auto-update type 30), {ban}, {token}, {apikey}, {otherport} (a free
// port).
struct SweepCase {
  const char* command;
  const char* table;
  const char* event;                // INSERT, UPDATE or DELETE
  const char* condition = "1 = 1";  // the rows refused, on NEW (OLD for a delete)
};

class RefusalSweep : public DatabaseServerTest {
 protected:
  void SetUp() override {
    DatabaseServerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(buildWorld());
  }

  void restart() {
    ASSERT_NO_FATAL_FAILURE(restartServer());
    ASSERT_EQ(admin->command("use sid=1"), kOk);
  }

  // The answer's value of `field`, the command answering ok.
  std::string made(const std::string& command, const std::string& field) {
    const std::string answer = admin->command(expand(command));
    EXPECT_EQ(resultLine(answer), kOk) << command << ": " << answer;
    return fieldOf(answer, field);
  }

  void ok(const std::string& command) {
    const std::string answer = admin->command(expand(command));
    EXPECT_EQ(resultLine(answer), kOk) << command << ": " << answer;
  }

  void buildWorld() {
    ASSERT_EQ(admin->command("use sid=1"), kOk);
    m_names["{self}"] = fieldOf(admin->command("whoami"), "client_database_id");
    const std::string now = std::to_string(std::time(nullptr));
    m_names["{entryuid}"] = "sweepEntry00000000000000000=";
    const std::string stored = database->run(
        "INSERT INTO clients (server_id, client_unique_id, client_nickname, client_created, client_lastconnected, "
        "client_lastip) VALUES (1, 'sweepEntry00000000000000000=', 'Sweeper', " +
        now + ", " + now + ", '192.0.2.77'), (1, 'sweepSpare00000000000000000=', 'Spare', " + now + ", " + now +
        ", '192.0.2.78');");
    ASSERT_TRUE(stored.empty()) << stored;
    // The two newest clients of the server, in the order they were stored.
    const std::vector<std::string> id =
        database->selectRows("SELECT client_id FROM clients WHERE server_id = 1 ORDER BY client_id DESC LIMIT 2");
    ASSERT_EQ(id.size(), 2u) << ::testing::PrintToString(id);
    m_names["{entry}"] = id[1];
    m_names["{spare}"] = id[0];
    const std::string complaints = database->run(
        "INSERT INTO complains (server_id, complain_from_client_id, complain_to_client_id, complain_message, "
        "complain_timestamp, complain_hash) VALUES (1, " +
        m_names["{self}"] + ", " + id[1] + ", 'about', " + now + ", 'h1'), (1, " + id[1] + ", " + m_names["{self}"] +
        ", 'by', " + now + ", 'h2');");
    ASSERT_TRUE(complaints.empty()) << complaints;
    ASSERT_NO_FATAL_FAILURE(restart());

    m_names["{cid}"] = made("channelcreate channel_name=Sweep channel_flag_permanent=1", "cid");
    m_names["{other}"] = made("channelcreate channel_name=Other channel_flag_permanent=1", "cid");
    m_names["{child}"] = made("channelcreate channel_name=Below channel_flag_permanent=1 cpid={cid}", "cid");
    m_names["{sgid}"] = made("servergroupadd name=SweepGroup", "sgid");
    ok("servergroupaddperm sgid={sgid} permsid=i_client_talk_power permvalue=5 permnegated=0 permskip=0");
    ok("servergroupaddclient sgid={sgid} cldbid={entry}");
    m_names["{sgid2}"] = made("servergroupadd name=SecondGroup", "sgid");
    for (const char* group : {"{sgid}", "{sgid2}"}) {
      ok(std::string("servergroupaddperm sgid=") + group +
         " permsid=i_group_auto_update_type permvalue=30 permnegated=0 permskip=0");
      ok(std::string("servergroupaddperm sgid=") + group +
         " permsid=i_client_max_avatar_filesize permvalue=100 permnegated=0 permskip=0");
    }
    m_names["{cgid}"] = made("channelgroupadd name=SweepChannelGroup", "cgid");
    ok("channelgroupaddperm cgid={cgid} permsid=b_group_is_permanent permvalue=1");
    ok("channelgroupaddperm cgid={cgid} permsid=i_channel_join_power permvalue=5");
    ok("setclientchannelgroup cid={cid} cldbid={entry} cgid={cgid}");
    ok("setclientchannelgroup cid={child} cldbid={entry} cgid={cgid}");
    ok("channeladdperm cid={cid} permsid=i_channel_needed_join_power permvalue=5");
    ok("channeladdperm cid={child} permsid=i_channel_needed_join_power permvalue=5");
    ok("clientaddperm cldbid={entry} permsid=i_client_talk_power permvalue=5 permskip=0");
    ok("channelclientaddperm cid={cid} cldbid={entry} permsid=i_client_talk_power permvalue=5");
    ok("channelclientaddperm cid={child} cldbid={entry} permsid=i_client_talk_power permvalue=5");
    m_names["{ban}"] = made("banadd ip=192.0.2.9 banreason=sweep", "banid");
    ok("customset cldbid={entry} ident=color value=red");
    ok("clientdbedit cldbid={entry} client_description=kept");
    m_names["{token}"] = made("privilegekeyadd tokentype=0 tokenid1={sgid} tokenid2=0", "token");
    m_names["{apikey}"] = made("apikeyadd scope=read cldbid={entry}", "id");
    ok("servertemppasswordadd pw=sweep desc=kept duration=3600");
    ok("messageadd cluid={entryuid} subject=kept message=kept");
    ok("queryloginadd client_login_name=sweeper cldbid={entry}");
    m_names["{otherport}"] =
        std::to_string(std::stoul(fieldOf(admin->command("serverinfo"), "virtualserver_port")) + 7);
  }

  std::string expand(const std::string& text) const { return query_answer::fillMarks(text, m_names); }

  // What the server shows of its state, without what changes by itself
  // (uptime, the sessions online, traffic, times left).
  std::string shownState() {
    static const std::vector<std::string> views = {
        "serverinfo",
        "instanceinfo",
        "channellist -topic -flags -voice -limits -icon",
        "channelinfo cid={cid}",
        "channelinfo cid={child}",
        "channelpermlist cid={cid} -permsid",
        "channelpermlist cid={child} -permsid",
        "channelclientpermlist cid={cid} cldbid={entry} -permsid",
        "clientpermlist cldbid={entry} -permsid",
        "servergrouplist",
        "servergrouppermlist sgid={sgid} -permsid",
        "servergrouppermlist sgid={sgid2} -permsid",
        "servergrouppermlist sgid=7 -permsid",
        "servergroupclientlist sgid={sgid}",
        "servergroupsbyclientid cldbid={entry}",
        "servergroupsbyclientid cldbid={spare}",
        "channelgrouplist",
        "channelgrouppermlist cgid={cgid} -permsid",
        "channelgroupclientlist cid={cid}",
        "channelgroupclientlist cid={child}",
        "clientdblist",
        "clientdbinfo cldbid={entry}",
        "custominfo cldbid={entry}",
        "banlist",
        "complainlist",
        "privilegekeylist",
        "servertemppasswordlist",
        "apikeylist cldbid=*",
        "queryloginlist",
    };
    static const std::regex changing(
        "(^| |\\|)(virtualserver_uptime|virtualserver_clientsonline|virtualserver_queryclientsonline|"
        "virtualserver_client_connections|virtualserver_query_client_connections|virtualserver_total_\\w+|"
        "connection_\\w+|total_clients\\w*|time_left|seconds_empty|serverinstance_filetransfer_port)(=[^ |\\n]*)?");
    std::string state;
    for (const std::string& view : views) {
      const std::string command = expand(view);
      state += command + "\n" + std::regex_replace(admin->command(command), changing, "$1") + "\n";
    }
    return state;
  }

  std::string storedState() const { return database->rowsOf(kSchemaTables); }

  // Runs each case: the refusal in place, the command answers the error,
  // and what is shown and stored stays as it was; a restart at the end
  // shows the same again. On PostgreSQL each case runs once more with the
  // commit refused.
  void sweep(const std::vector<SweepCase>& cases) {
    const bool commits = database->kind() == DatabaseKind::postgresql;
    std::string shown = shownState();
    std::string stored = storedState();
    for (const SweepCase& c : cases) {
      for (const char* event : {c.event, commits ? "COMMIT" : ""}) {
        if (*event == '\0') continue;
        const std::string command = expand(c.command);
        SCOPED_TRACE(command + " / " + event + " " + c.table);
        const std::string made = database->refuse("sweep_refusal", event, c.table, expand(c.condition), "server_id");
        ASSERT_TRUE(made.empty()) << made;
        const std::string answer = admin->command(command);
        const std::string dropped = database->allow("sweep_refusal", c.table);
        ASSERT_TRUE(dropped.empty()) << dropped;
        EXPECT_EQ(resultLine(answer), kRefused) << answer;
        // What a case changed is the next one's start.
        const std::string shownAfter = shownState();
        const std::string storedAfter = storedState();
        EXPECT_EQ(shownAfter, shown);
        EXPECT_EQ(storedAfter, stored);
        shown = shownAfter;
        stored = storedAfter;
      }
    }
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(shownState(), shown);
  }

  std::map<std::string, std::string> m_names;
};

TEST_P(RefusalSweep, ServerAndInstanceSettings) {
  sweep({
      {"serveredit virtualserver_name=Renamed", "server_properties", "INSERT"},
      {"serveredit virtualserver_name=Renamed", "server_properties", "DELETE"},
      {"serveredit virtualserver_port={otherport}", "servers", "UPDATE"},
      {"serveredit virtualserver_autostart=0", "servers", "UPDATE"},
      {"instanceedit serverinstance_serverquery_flood_commands=11", "instance_properties", "INSERT"},
      {"instanceedit serverinstance_serverquery_flood_commands=11", "instance_properties", "DELETE"},
  });
}

TEST_P(RefusalSweep, Channels) {
  sweep({
      {"channelcreate channel_name=New channel_flag_permanent=1", "channels", "INSERT"},
      {"channelcreate channel_name=New channel_flag_permanent=1", "channel_properties", "INSERT"},
      {"channelcreate channel_name=New channel_flag_permanent=1 channel_needed_talk_power=3", "perm_channel", "INSERT"},
      {"channelcreate channel_name=New channel_flag_permanent=1 channel_flag_default=1", "channel_properties",
       "DELETE"},
      {"channeledit cid={cid} channel_name=Renamed", "channel_properties", "INSERT"},
      {"channeledit cid={cid} channel_name=Renamed", "channel_properties", "DELETE"},
      {"channeledit cid={cid} channel_needed_talk_power=9", "perm_channel", "INSERT"},
      {"channeledit cid={cid} channel_flag_default=1", "channel_properties", "DELETE"},
      {"channelmove cid={child} cpid={other}", "channels", "UPDATE"},
      {"channelmove cid={child} cpid={other}", "channel_properties", "INSERT"},
      {"channeledit cid={other} channel_order={cid}", "channel_properties", "DELETE"},
      {"channeldelete cid={child} force=1", "channels", "DELETE"},
      {"channeldelete cid={child} force=1", "channel_properties", "DELETE"},
      {"channeldelete cid={child} force=1", "perm_channel", "DELETE"},
      {"channeldelete cid={child} force=1", "group_channel_to_client", "DELETE"},
      {"channeldelete cid={child} force=1", "perm_channel_clients", "DELETE"},
      {"channeldelete cid={cid} force=1", "channels", "DELETE"},
      {"channeladdperm cid={cid} permsid=i_channel_needed_join_power permvalue=9", "perm_channel", "INSERT"},
      {"channeladdperm cid={cid} permsid=i_channel_needed_join_power permvalue=9", "perm_channel", "DELETE"},
      {"channeldelperm cid={cid} permsid=i_channel_needed_join_power", "perm_channel", "DELETE"},
      {"channelclientaddperm cid={cid} cldbid={entry} permsid=i_client_talk_power permvalue=9", "perm_channel_clients",
       "INSERT"},
      {"channelclientdelperm cid={cid} cldbid={entry} permsid=i_client_talk_power", "perm_channel_clients", "DELETE"},
  });
}

TEST_P(RefusalSweep, GroupsAndPermissions) {
  sweep({
      {"servergroupadd name=Fresh", "groups_server", "INSERT"},
      {"servergroupdel sgid={sgid} force=1", "groups_server", "DELETE"},
      {"servergroupdel sgid={sgid} force=1", "perm_server_group", "DELETE"},
      {"servergroupdel sgid={sgid} force=1", "group_server_to_client", "DELETE"},
      {"servergroupcopy ssgid={sgid} tsgid=0 name=Copied type=1", "groups_server", "INSERT"},
      {"servergroupcopy ssgid={sgid} tsgid=0 name=Copied type=1", "perm_server_group", "INSERT"},
      {"servergroupcopy ssgid=7 tsgid={sgid} name=Ignored type=1", "perm_server_group", "DELETE"},
      {"servergroupcopy ssgid=7 tsgid={sgid} name=Ignored type=1", "perm_server_group", "INSERT"},
      {"servergrouprename sgid={sgid} name=Renamed", "groups_server", "UPDATE"},
      {"servergroupaddperm sgid={sgid} permsid=i_client_talk_power permvalue=9 permnegated=0 permskip=0",
       "perm_server_group", "INSERT"},
      {"servergroupdelperm sgid={sgid} permsid=i_client_talk_power", "perm_server_group", "DELETE"},
      // The roll-out reaches both groups; the second one's rows are refused.
      {"servergroupautoaddperm sgtype=30 permsid=i_client_talk_power permvalue=7 permnegated=0 permskip=0",
       "perm_server_group", "INSERT", "NEW.id1 = {sgid2}"},
      {"servergroupautodelperm sgtype=30 permsid=i_client_max_avatar_filesize", "perm_server_group", "DELETE",
       "OLD.id1 = {sgid2}"},
      {"servergroupaddclient sgid={sgid} cldbid={spare}", "group_server_to_client", "INSERT"},
      {"servergroupdelclient sgid={sgid} cldbid={entry}", "group_server_to_client", "DELETE"},
      {"channelgroupadd name=Fresh", "groups_channel", "INSERT"},
      {"channelgroupdel cgid={cgid} force=1", "groups_channel", "DELETE"},
      {"channelgroupdel cgid={cgid} force=1", "perm_channel_groups", "DELETE"},
      {"channelgroupdel cgid={cgid} force=1", "group_channel_to_client", "DELETE"},
      {"channelgroupcopy scgid={cgid} tcgid=0 name=Copied type=1", "groups_channel", "INSERT"},
      {"channelgroupcopy scgid={cgid} tcgid=0 name=Copied type=1", "perm_channel_groups", "INSERT"},
      {"channelgrouprename cgid={cgid} name=Renamed", "groups_channel", "UPDATE"},
      {"channelgroupaddperm cgid={cgid} permsid=i_channel_join_power permvalue=9", "perm_channel_groups", "INSERT"},
      {"channelgroupdelperm cgid={cgid} permsid=i_channel_join_power", "perm_channel_groups", "DELETE"},
      {"setclientchannelgroup cid={cid} cldbid={entry} cgid=8", "group_channel_to_client", "DELETE"},
      {"setclientchannelgroup cid={other} cldbid={entry} cgid={cgid}", "group_channel_to_client", "INSERT"},
      {"clientaddperm cldbid={entry} permsid=i_client_talk_power permvalue=9 permskip=0", "perm_client", "INSERT"},
      {"clientdelperm cldbid={entry} permsid=i_client_talk_power", "perm_client", "DELETE"},
  });
}

TEST_P(RefusalSweep, ClientRecords) {
  sweep({
      {"clientdbedit cldbid={entry} client_description=changed", "client_properties", "INSERT"},
      {"clientdbedit cldbid={entry} client_description=changed", "client_properties", "DELETE"},
      {"clientdbdelete cldbid={entry}", "clients", "DELETE"},
      {"clientdbdelete cldbid={entry}", "client_properties", "DELETE"},
      {"clientdbdelete cldbid={entry}", "custom_fields", "DELETE"},
      {"clientdbdelete cldbid={entry}", "group_server_to_client", "DELETE"},
      {"clientdbdelete cldbid={entry}", "group_channel_to_client", "DELETE"},
      {"clientdbdelete cldbid={entry}", "perm_client", "DELETE"},
      {"clientdbdelete cldbid={entry}", "perm_channel_clients", "DELETE"},
      {"clientdbdelete cldbid={entry}", "complains", "DELETE"},
      {"clientdbdelete cldbid={entry}", "api_keys", "DELETE"},
      {"customset cldbid={entry} ident=shape value=round", "custom_fields", "INSERT"},
      {"customset cldbid={entry} ident=color value=blue", "custom_fields", "UPDATE"},
      {"customdelete cldbid={entry} ident=color", "custom_fields", "DELETE"},
      {"queryloginadd client_login_name=another cldbid={entry}", "clients", "UPDATE"},
      {"querylogindel cldbid={entry}", "clients", "UPDATE"},
  });
}

TEST_P(RefusalSweep, BansComplaintsKeysAndPasswords) {
  sweep({
      {"banadd ip=192.0.2.10 banreason=fresh", "bans", "INSERT"},
      {"banclient cldbid={entry} banreason=fresh", "bans", "INSERT"},
      {"bandel banid={ban}", "bans", "DELETE"},
      {"bandelall", "bans", "DELETE"},
      {"complaindel tcldbid={entry} fcldbid={self}", "complains", "DELETE"},
      {"complaindelall tcldbid={entry}", "complains", "DELETE"},
      {"privilegekeyadd tokentype=0 tokenid1={sgid} tokenid2=0", "tokens", "INSERT"},
      {"privilegekeydelete token={token}", "tokens", "DELETE"},
      {"apikeyadd scope=read cldbid={entry}", "api_keys", "INSERT"},
      {"apikeydel id={apikey}", "api_keys", "DELETE"},
      {"servertemppasswordadd pw=fresh desc=fresh duration=600", "temporary_passwords", "INSERT"},
      {"servertemppassworddel pw=sweep", "temporary_passwords", "DELETE"},
      {"messageadd cluid={entryuid} subject=fresh message=fresh", "messages", "INSERT"},
  });
}

KL3_ON_EVERY_DATABASE(RefusalSweep);

}  // namespace
