// End-to-end, on every database back end: a refused command names the
// permission it lacked in failed_permid, family by family — the gates of
// channels and of actions on other clients (kick, move, poke, ban, text),
// group memberships and group changes, permission edits that need a grant
// power, file transfer, complaints, offline messages, temporary passwords,
// server settings, and the instance commands of a ServerQuery session that
// has neither a login nor a server. A voice client of the default "Guest"
// group sends what only voice clients do; a ServerQuery session without a
// login sends the instance commands. The refused commands change nothing.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query_answer.h"
#include "refusal_outcome.h"
#include "support/protocol_client_voice.h"
#include "voice_database_fixture.h"

namespace {

using query_answer::fieldOf;
using query_answer::fillMarks;
using query_answer::outcomeOf;

// One expected refusal. Each test walks a table of these, sends the command, reduces the answer to
// a short outcome text with outcomeOf and compares the two as strings. The shared state is read
// through the admin session before the first row and after the last, so a command that should have
// been refused but took effect also shows up there.
struct RefusalCase {
  // May hold marks in braces such as {CID}, because the ids behind them are known only once the
  // server runs; the voice test replaces them through expand before sending.
  std::string command;
  // The error id, a space and the name of the missing permission, so the row for banlist expects
  // "2568 b_client_ban_list".
  std::string outcome;
};

// Prepares one privileged client and one ordinary one, plus one stored item of each kind that the
// refused commands try to remove. The tests rely on this setup being finished before they take
// their first snapshot.
class RefusedPermission : public VoiceDatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base setup only returns from that function; the macro makes this
    // one return as well, before the admin session is used.
    ASSERT_NO_FATAL_FAILURE(VoiceDatabaseTest::SetUp());
    // A skip also returns only from the function that raised it, so without this check the joins
    // would run without a prepared server.
    if (IsSkipped()) return;
    boss = joinAs("127.0.0.2", "boss");
    guest = joinAs("127.0.0.3", "guest");
    // Both pointers are dereferenced from the next line on, so a failed join has to end the setup
    // here.
    ASSERT_TRUE(boss && guest);
    m_fills["{BOSS}"] = databaseIdOf(*boss);
    m_fills["{GUEST}"] = databaseIdOf(*guest);
    m_fills["{BOSSCLID}"] = std::to_string(boss->clientId());
    m_fills["{BOSSUID}"] = clientField(boss->clientId(), "client_unique_identifier");
    m_fills["{CID}"] = clientField(guest->clientId(), "cid");
    // The name is given in the query protocol's escaped form, where \s stands for a space; the
    // doubled backslash is C++ escaping.
    m_fills["{ADMINSG}"] = serverGroupNamed("Server\\sAdmin");
    m_fills["{GUESTSG}"] = serverGroupNamed("Guest");
    // Uses two marks filled above, so it has to follow them. From here on boss outranks guest,
    // which the rows that act on boss depend on.
    ASSERT_EQ(admin->result("servergroupaddclient sgid=" + m_fills["{ADMINSG}"] + " cldbid=" + m_fills["{BOSS}"]), kOk);
    // A second channel besides the one guest is in, used as target for edits, moves and deletion.
    // It is permanent because nobody joins it and a temporary channel would not last while empty.
    const std::string made = admin->command("channelcreate channel_name=elsewhere channel_flag_permanent=1");
    ASSERT_EQ(query_answer::resultLine(made), kOk + "\n\r") << made;
    m_fills["{OTHER}"] = fieldOf(made, "cid");
    // This password and the complaint and ban below give the delete commands something to remove.
    // With empty lists, a wrongly accepted bandelall would leave the snapshot unchanged.
    ASSERT_EQ(admin->result("servertemppasswordadd pw=kept desc=kept duration=3600"), kOk);
    ASSERT_EQ(admin->result("complainadd tcldbid=" + m_fills["{GUEST}"] + " message=kept"), kOk);
    ASSERT_EQ(admin->result("banadd ip=192.0.2.9 banreason=kept"), kOk);
  }

  std::string expand(const std::string& text) const { return fillMarks(text, m_fills); }

  // What the refusals must leave as it was.
  std::string shownState() {
    // Joins the answers of several list commands into one text, read through admin because guest
    // may not see most of them. Two snapshots are equal only if every view kept both its content
    // and its order.
    std::string state;
    // Group 2 is listed by its members because the session without a login tries to add and remove
    // a member of exactly that group.
    for (const char* view : {"serverinfo", "channellist", "servergrouplist", "channelgrouplist", "banlist",
                             "complainlist", "servertemppasswordlist", "clientlist", "servergroupclientlist sgid=2"}) {
      std::string answer = admin->command(view);
      // The full answer contains values that move on their own, such as the uptime, so only the
      // two properties that guest's serveredit rows try to change are kept.
      if (std::string(view) == "serverinfo") {
        answer = fieldOf(answer, "virtualserver_name") + " " + fieldOf(answer, "virtualserver_welcomemessage");
      }
      if (std::string(view) == "servertemppasswordlist") answer = fieldOf(answer, "pw_clear");
      // The view's name precedes its answer, so a failed comparison shows which list differs.
      state += std::string(view) + "\n" + answer + "\n";
    }
    return state;
  }

  // The fixture owns both clients, so they stay connected through the whole test body and appear
  // in the clientlist of both snapshots.
  std::unique_ptr<protocol_test::ProtocolClient> boss;   // in "Server Admin"
  std::unique_ptr<protocol_test::ProtocolClient> guest;  // in "Guest" only
  // Maps each mark, braces included, to its value on this server. It is filled in SetUp and only
  // read afterwards.
  std::map<std::string, std::string> m_fills;
};

TEST_P(RefusedPermission, AVoiceGuestsRefusalNamesThePermissionItLacked) {
  // The permission named depends on the command's arguments as well as its name: clientkick with
  // reasonid=4 expects the channel kick power, with reasonid=5 the server kick power. Since no row
  // may take effect, no row depends on an earlier one.
  const RefusalCase table[] = {
      // Channels.
      {"channeledit cid={OTHER} channel_name=renamed", "2568 b_channel_modify_name"},
      {"channelmove cid={OTHER} cpid={CID}", "2568 b_channel_create_child"},
      {"channeldelete cid={OTHER} force=1", "2568 b_channel_delete_flag_force"},
      {"channelcreate channel_name=below cpid={OTHER} channel_flag_permanent=1", "2568 b_channel_create_child"},
      // Actions on another client.
      {"clientkick clid={BOSSCLID} reasonid=4", "2568 i_client_needed_kick_from_channel_power"},
      {"clientkick clid={BOSSCLID} reasonid=5", "2568 i_client_needed_kick_from_server_power"},
      {"clientmove clid={BOSSCLID} cid={OTHER}", "2568 i_client_move_power"},
      {"clientpoke clid={BOSSCLID} msg=hello", "2568 i_client_needed_poke_power"},
      {"clientedit clid={BOSSCLID} client_description=set", "2568 b_client_modify_own_description"},
      {"banclient clid={BOSSCLID} time=60", "2568 b_client_ignore_bans"},
      {"banadd ip=192.0.2.1 banreason=no", "2568 b_client_ban_create"},
      {"bandelall", "2568 b_client_ban_delete"},
      {"banlist", "2568 b_client_ban_list"},
      {"clientdbdelete cldbid={BOSS}", "2568 b_client_delete_dbproperties"},
      // Groups and their members.
      {"servergroupaddclient sgid={ADMINSG} cldbid={GUEST}", "2568 i_group_needed_member_add_power"},
      {"servergroupdelclient sgid={ADMINSG} cldbid={BOSS}", "2568 i_group_needed_member_remove_power"},
      {"setclientchannelgroup cgid=5 cid={CID} cldbid={GUEST}", "2568 i_group_member_remove_power"},
      {"servergroupadd name=mine", "2568 b_virtualserver_servergroup_create"},
      {"servergroupdel sgid={ADMINSG} force=1", "2568 b_virtualserver_servergroup_delete"},
      {"servergrouprename sgid={ADMINSG} name=mine", "2568 i_group_modify_power"},
      {"channelgroupadd name=mine", "2568 b_virtualserver_channelgroup_create"},
      // Permission edits that need a grant or modify power.
      {"servergroupaddperm sgid={GUESTSG} permsid=i_client_talk_power permvalue=1 permnegated=0 permskip=0",
       "2568 i_group_needed_modify_power"},
      {"servergroupdelperm sgid={ADMINSG} permsid=i_client_talk_power", "2568 i_group_needed_modify_power"},
      {"clientaddperm cldbid={GUEST} permsid=i_client_talk_power permvalue=1 permskip=0",
       "2568 i_client_needed_permission_modify_power"},
      {"channelgroupaddperm cgid=5 permsid=i_client_talk_power permvalue=1", "2568 i_group_needed_modify_power"},
      {"channelclientaddperm cid={CID} cldbid={GUEST} permsid=i_client_talk_power permvalue=1",
       "2568 i_client_needed_permission_modify_power"},
      {"permreset", "2568 b_virtualserver_permission_reset"},
      // File transfer.
      {"ftdeletefile cid={CID} cpw= name=/nothing", "2568 i_ft_needed_file_delete_power"},
      {"ftcreatedir cid={OTHER} cpw= dirname=/made", "2568 i_ft_needed_directory_create_power"},
      {"ftrenamefile cid={CID} cpw= oldname=/a newname=/b", "2568 i_ft_needed_file_rename_power"},
      // Complaints and offline messages.
      {"complainlist", "2568 b_client_complain_list"},
      {"complaindel tcldbid={GUEST} fcldbid=1", "2568 b_client_complain_delete"},
      {"complaindelall tcldbid={GUEST}", "2568 b_client_complain_delete_own"},
      {"messageadd cluid={BOSSUID} subject=s message=m", "2568 b_client_offline_textmessage_send"},
      // Temporary passwords and the server's settings.
      {"servertemppasswordadd pw=mine desc=mine duration=60", "2568 b_virtualserver_modify_temporary_passwords_own"},
      {"servertemppassworddel pw=kept", "2568 b_virtualserver_modify_temporary_passwords_own"},
      {"servertemppasswordlist", "2568 b_virtualserver_modify_temporary_passwords_own"},
      {"serveredit virtualserver_name=renamed", "2568 b_virtualserver_modify_name"},
      {"serveredit virtualserver_welcomemessage=changed", "2568 b_virtualserver_modify_welcomemessage"},
      {"serverstop sid=1", "2568 b_virtualserver_stop_any"},
  };
  // Taken after SetUp has stored its items, so that they count as part of the state to preserve.
  const std::string before = shownState();
  for (const RefusalCase& row : table) {
    const std::string command = expand(row.command);
    // A non-fatal check, so one wrong row does not hide the rest; the message prints the command
    // with its marks already replaced.
    EXPECT_EQ(outcomeOf(voiceResult(*guest, command)), row.outcome) << command;
  }
  EXPECT_EQ(shownState(), before);
}

TEST_P(RefusedPermission, AnInstanceCommandWithoutLoginNamesThePermissionItLacked) {
  // Sends neither a login nor a server selection. It is opened before the first snapshot and lives
  // past the second, so its own connection cannot make them differ.
  auto anonymous = std::make_unique<QuerySession>(server->queryPort());
  // These rows use fixed ids and no marks, so they are sent unexpanded. The same command can lack
  // a different permission here than for guest: editing virtualserver_name expects
  // b_virtualserver_change_template, because no server is selected, instead of
  // b_virtualserver_modify_name.
  const RefusalCase table[] = {
      {"serverlist", "2568 b_serverinstance_virtualserver_list"},
      {"instanceinfo", "2568 b_serverinstance_info_view"},
      {"hostinfo", "2568 b_serverinstance_info_view"},
      {"instanceedit serverinstance_guest_serverquery_group=1", "2568 b_serverinstance_modify_settings"},
      {"serveredit virtualserver_name=template", "2568 b_virtualserver_change_template"},
      {"servercreate virtualserver_name=made", "2568 b_virtualserver_create"},
      {"serverstop sid=1", "2568 b_virtualserver_stop_any"},
      {"serverstart sid=1", "2568 b_virtualserver_start_any"},
      {"serverdelete sid=1", "2568 b_virtualserver_delete"},
      {"serveridgetbyport virtualserver_port=1", "2568 b_serverinstance_virtualserver_list"},
      {"gm msg=hello", "2568 b_serverinstance_textmessage_send"},
      {"logview lines=5", "2568 b_virtualserver_log_view"},
      {"bindinglist", "2568 b_serverinstance_binding_list"},
      {"queryloginlist", "2568 b_serverquery_login_list"},
      {"permidgetbyname permsid=b_client_info_view", "2568 b_serverinstance_permission_list"},
      {"permfind permsid=b_client_info_view", "2568 b_serverinstance_permission_find"},
      {"servergroupaddclient sgid=2 cldbid=1", "2568 i_group_member_add_power"},
      {"servergroupdelclient sgid=2 cldbid=1", "2568 i_group_member_remove_power"},
      {"servergroupautoaddperm sgtype=10 permsid=i_client_talk_power permvalue=5 permnegated=0 permskip=0",
       "2568 b_permission_modify_power_ignore"},
      {"serversnapshotdeploy", "2568 b_virtualserver_snapshot_deploy"},
  };
  const std::string before = shownState();
  for (const RefusalCase& row : table) {
    EXPECT_EQ(outcomeOf(anonymous->command(row.command)), row.outcome) << row.command;
  }
  // Compared once after the whole table, so a difference tells that some row took effect but not
  // which; the outcome checks above narrow it down.
  EXPECT_EQ(shownState(), before);
}

// The TEST_P bodies above are only patterns; they run once this line instantiates them with the
// database kinds.
KL3_ON_EVERY_DATABASE(RefusedPermission);

}  // namespace
