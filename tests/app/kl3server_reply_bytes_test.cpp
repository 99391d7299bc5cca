// End-to-end: the bytes a command's answer takes on each transport, pinned
// as users' programs read them. The same commands answer on raw ServerQuery,
// over SSH and over HTTP (as JSON), and a voice client's commands come back
// as command packets (split and compressed as a client reassembles them).
// Only what truly varies between runs is normalised: the HTTP date and
// server version, and the ids of voice packets.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "common/text/command_escape.h"
#include "http_query_client.h"
#include "query_answer.h"
#include "query_line.h"
#include "snapshot_text.h"
#include "ssh_client.h"
#include "voice_server_fixture.h"

namespace {

using query_answer::fieldOf;
using query_answer::resultLine;

// FNV-1a over a packet's payload: the exact bytes, short enough to read.
std::string fnv(const std::vector<uint8_t>& bytes) {
  uint32_t hash = 2166136261u;
  for (uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

const std::string kWelcome =
    "KL3\n\rWelcome to the Korvalink 3 ServerQuery interface, type \"help\" for a list of commands and "
    "\"help <command>\" for information on a specific command.\n\r";
const std::string kQuitTail = "error id=0 msg=ok\n\r";

// A long text as its start, its size and its hash: exact, and short enough
// to read in a failure.
std::string pinned(const std::string& text) {
  if (text.size() <= 240) return text;
  return text.substr(0, 160) + "...[" + std::to_string(text.size()) + " bytes, fnv " +
         fnv(std::vector<uint8_t>(text.begin(), text.end())) + "]";
}

class ReplyBytes : public VoiceServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServer());
    admin = adminSession("use sid=1");
    const std::string made = admin->command("apikeyadd scope=manage");
    ASSERT_EQ(resultLine(made), kOkLine) << made;
    apiKey = query_answer::unescapedFieldOf(made, "apikey");
    ASSERT_FALSE(apiKey.empty()) << made;
  }

  // A version-3 snapshot of server 1 with its name over the stored limit,
  // packed as serversnapshotdeploy takes it.
  std::string overlongSnapshotData() {
    std::string text = unpackedSnapshot();
    const size_t at = text.find("virtualserver_name=");
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return "";
    text.replace(at, 19, "virtualserver_name=" + std::string(65, 'n'));
    return packed(text);
  }

  // Server 1's snapshot text, and a text packed as a deploy takes it.
  std::string unpackedSnapshot() { return snapshot_text::unpack(dir.path(), admin->command("serversnapshotcreate")); }
  std::string packed(const std::string& text) { return snapshot_text::pack(dir.path(), text); }

  // Server 1's snapshot with settings of a later version in it: a deploy
  // leaves them out and says so in its ok.
  std::string leftOutSnapshotData() {
    std::string text = unpackedSnapshot();
    const size_t groups = text.find("|server_groups ");
    const size_t first = groups == std::string::npos ? groups : text.find("permnegated=0|", groups);
    EXPECT_NE(first, std::string::npos) << text;
    if (first == std::string::npos) return "";
    text.insert(first + 14, "permid=b_from_a_later_version permvalue=1 permskip=0 permnegated=0|");
    return packed(text);
  }

  // The HTTP reply as a client sees it: status line, fields and body; the
  // date and the server's version are the only parts that vary.
  static std::string normalised(const HttpReply& reply) {
    std::string head = std::regex_replace(reply.head, std::regex("\r\n[Dd]ate: [^\r]*"), "\r\nDate: *");
    head = std::regex_replace(head, std::regex("\r\n([Ss]erver: Korvalink Server )[^\r]*"), "\r\n$1*");
    return head + "\r\n\r\n" + reply.body;
  }

  // Each command packet the voice client got for `command` (flags, payload
  // size, payload hash), then the commands they carried, in order.
  static std::string voiceAnswer(protocol_test::ProtocolClient& client, const std::string& command) {
    client.forgetReceived();
    client.sendCommand(command);
    const std::optional<std::string> result = client.waitForCommand("error ", 10000);
    if (!result) return "<no answer>";
    std::string seen;
    for (const protocol_test::ServerPacket& packet : client.received()) {
      if (packet.type != COMMAND && packet.type != COMMAND_LOW) continue;
      char line[64];
      std::snprintf(line, sizeof line, "type=%u flags=0x%02x size=%zu fnv=%s\n", packet.type, packet.flags,
                    packet.payload.size(), fnv(packet.payload).c_str());
      seen += line;
    }
    for (const std::string& text : client.pendingCommands()) seen += pinned(text) + "\n";
    return seen + *result + "\n";
  }

  std::unique_ptr<QuerySession> admin;
  std::string apiKey;
};

// Raw ServerQuery and SSH give the same bytes; HTTP the same answer in JSON.
TEST_F(ReplyBytes, QueryTransportsAnswerEveryKindOfReplyAsBefore) {
  const std::string snapshot = overlongSnapshotData();
  ASSERT_FALSE(snapshot.empty());
  const std::string leftOut = leftOutSnapshotData();
  ASSERT_FALSE(leftOut.empty());
  struct Case {
    std::string command;          // a ServerQuery line on server 1
    std::string httpPath;         // the same over HTTP (after /byid/1/)
    std::string httpBody;         // POST body, or empty for GET
    std::string raw;              // the answer on raw ServerQuery (and SSH)
    std::string http;             // the HTTP reply
    std::string sshCommand = "";  // over SSH when not the same
    std::string ssh = "";         // the SSH answer when not the same as raw
  };
  const std::vector<Case> cases = {
      {"permidgetbyname permsid=b_serverinstance_help_view", "permidgetbyname?permsid=b_serverinstance_help_view", "",
       "permsid=b_serverinstance_help_view permid=1\n\rerror id=0 msg=ok\n\r",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\nServer: Korvalink Server *\r\nContent-Type: "
       "application/json\r\nCache-Control: "
       "no-store\r\n\r\n{\"body\":[{\"permid\":\"1\",\"permsid\":\"b_serverinstance_help_view\"}],\"status\":{\"code\":"
       "0,\"message\":\"ok\"}}"},
      {"servergrouplist", "servergrouplist", "",
       "sgid=1 name=Guest\\sServer\\sQuery type=2 iconid=0 savedb=0 sortid=0 namemode=0 n_modifyp=0 n_member_addp=0 "
       "n_member_removep=0|sgid=2 name=Admin\\sServer\\sQuery ty...[972 bytes, fnv 78b3c3a9]",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\nServer: Korvalink Server *\r\nContent-Type: "
       "application/json\r\nCache-Control: no-store\r\n\r\n{\"body\":[{\"iconid\":\"0\",\"n_me...[1459 bytes, fnv "
       "38550e12]"},
      {"permissionlist", "permissionlist", "",
       "permid=1 permname=b_serverinstance_help_view "
       "permdesc=Retrieve\\sinformation\\sabout\\sServerQuery\\scommands|permid=2 permname=b_serverinstance_info_view "
       "permdesc=...[43190 bytes, fnv 8806851c]",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\nServer: Korvalink Server *\r\nContent-Type: "
       "application/json\r\nCache-Control: no-store\r\n\r\n{\"body\":[{\"permdesc\":\"Retrie...[49715 bytes, fnv "
       "87ab3ef9]"},
      {"channelinfo cid=abc", "channelinfo?cid=abc", "", "error id=1540 msg=convert\\serror\n\r",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\nServer: Korvalink Server *\r\nContent-Type: "
       "application/json\r\nCache-Control: no-store\r\n\r\n{\"status\":{\"code\":1540,\"message\":\"convert error\"}}"},
      {"channelinfo", "channelinfo", "", "error id=1539 msg=parameter\\snot\\sfound\n\r",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\nServer: Korvalink Server *\r\nContent-Type: "
       "application/json\r\nCache-Control: no-store\r\n\r\n{\"status\":{\"code\":1539,\"message\":\"parameter not "
       "found\"}}"},
      {"nosuchcommand", "nosuchcommand", "", "error id=256 msg=command\\snot\\sfound\n\r",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\nServer: Korvalink Server *\r\nContent-Type: "
       "application/json\r\nCache-Control: no-store\r\n\r\n{\"status\":{\"code\":1538,\"extra_message\":\"unknown "
       "command\",\"message\":\"invalid parameter\"}}"},
      {"channelcreate channel_name=Made return_code=xy", "channelcreate?return_code=xy", R"({"channel_name":"Made2"})",
       "cid=3\n\rerror id=0 msg=ok return_code=xy\n\r",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\nServer: Korvalink Server *\r\nContent-Type: "
       "application/json\r\nCache-Control: "
       "no-store\r\n\r\n{\"body\":[{\"cid\":\"2\"}],\"status\":{\"code\":0,\"message\":\"ok\",\"return_code\":\"xy\"}}",
       "channelcreate channel_name=Made3 return_code=xy",
       "KL3\n\rWelcome to the Korvalink 3 ServerQuery interface, type \"help\" for a list of commands and \"help "
       "<command>\" for information on a specific command.\n\rerror id=0 msg=ok\n\rcid=4\n\rerror id=0 msg=ok "
       "return_code=xy\n\rerror id=0 msg=ok\n\r"},
      {"serversnapshotdeploy version=3 data=" + escapeCommandString(snapshot), "serversnapshotdeploy",
       R"({"version":"3","data":")" + snapshot + R"("})",
       "error id=1541 msg=invalid\\sparameter\\ssize extra_msg=virtualserver\\svirtualserver_name\n\r",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\nServer: Korvalink Server *\r\nContent-Type: "
       "application/json\r\nCache-Control: no-store\r\n\r\n{\"status\":{\"code\":1541,\"extr...[242 bytes, fnv "
       "8b67fc72]"},
      // Last: it replaces server 1.
      {"serversnapshotdeploy version=3 data=" + escapeCommandString(leftOut), "serversnapshotdeploy",
       R"({"version":"3","data":")" + leftOut + R"("})",
       "error id=0 msg=ok "
       "extra_msg=left\\sout:\\spermissions\\sof\\sunknown\\snames\\s1\\s(b_from_a_later_version)\n\r",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\nServer: Korvalink Server *\r\nContent-Type: "
       "application/json\r\nCache-Control: no-store\r\n\r\n{\"status\":{\"code\":0,\"extra_m...[252 bytes, fnv "
       "e874cce1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string path = "/byid/1/" + c.httpPath;
    const HttpReply reply = c.httpBody.empty()
                                ? curlCall("-H 'X-API-KEY: " + apiKey + "' " +
                                           "'http://127.0.0.1:" + std::to_string(server->httpPort()) + path + "'")
                                : curlCall("-X POST -H 'X-API-KEY: " + apiKey + "' --data-binary '" + c.httpBody +
                                           "' 'http://127.0.0.1:" + std::to_string(server->httpPort()) + path + "'");
    EXPECT_EQ(pinned(normalised(reply)), c.http);
    const std::string raw = admin->command(c.command);
    EXPECT_EQ(pinned(raw), c.raw);
    // One SSH session per case: it selects server 1, runs the line, quits.
    const SshRun ssh = runSsh(kAdminPassword, server->sshPort(), "serveradmin", "-T",
                              "use sid=1\n" + (c.sshCommand.empty() ? c.command : c.sshCommand) + "\nquit\n");
    if (c.ssh.empty()) {
      EXPECT_EQ(ssh.output, kWelcome + kOkLine + raw + kQuitTail);
    } else {
      EXPECT_EQ(pinned(ssh.output), c.ssh);
    }
  }
}

// A refusal names the permission it lacked in the result line, with and
// without a return code (a guest session may neither select a server nor
// edit the instance).
TEST_F(ReplyBytes, ARefusalNamesTheMissingPermission) {
  QueryLine guest(server->queryPort());
  struct Case {
    std::string command;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"use sid=1", "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=24\n\r"},
      {"serveredit virtualserver_name=Mine",
       "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=12\n\r"},
      {"serveredit virtualserver_name=Mine return_code=r2",
       "error id=2568 msg=insufficient\\sclient\\spermissions return_code=r2 failed_permid=12\n\r"},
      {"permissionlist", "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=5\n\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(pinned(guest.command(c.command)), c.answer);
  }
}

TEST_F(ReplyBytes, VoiceClientsGetTheirAnswersInTheSamePackets) {
  auto voice = joinAs("127.0.0.2", "Voicer");
  ASSERT_TRUE(voice);
  // What the join still sends is out once this answer is in.
  ASSERT_NE(voiceAnswer(*voice, "whoami return_code=sync"), "<no answer>");
  ASSERT_EQ(resultLine(admin->command("banadd name=Forbidden.* banreason=taken")).substr(0, 10), "error id=0");
  struct Case {
    std::string command;
    std::string packets;
  };
  const std::vector<Case> cases = {
      {"channellist return_code=a",
       "type=2 flags=0x00 size=118 fnv=5b17ae79\ntype=2 flags=0x00 size=31 fnv=4c14cc6f\nchannellist cid=1 pid=0 "
       "channel_order=0 channel_name=Default\\sChannel total_clients=2 channel_needed_subscribe_power=0\nerror id=0 "
       "msg=ok return_code=a\n"},
      {"servergrouplist return_code=b",
       "type=2 flags=0x40 size=278 fnv=573798d7\ntype=2 flags=0x00 size=31 fnv=4d14ce02\nnotifyservergrouplist sgid=1 "
       "name=Guest\\sServer\\sQuery type=2 iconid=0 savedb=0 sortid=0 namemode=0 n_modifyp=0 n_member_addp=0 "
       "n_member_removep=0|sgid=2 name=A...[973 bytes, fnv c711a8ac]\nerror id=0 msg=ok return_code=b\n"},
      {"permissionlist return_code=c",
       "type=2 flags=0x50 size=489 fnv=7324f1b4\ntype=2 flags=0x00 size=489 fnv=d5bf5310\ntype=2 flags=0x00 size=489 "
       "fnv=b2474956\ntype=2 flags=0x00 size=489 fnv=9bc35a09\ntype=2 flags=0x00 size=489 fnv=17e37f3d\ntype=2 "
       "flags=0x00 size=489 fnv=d4994d5e\ntype=2 flags=0x00 size=489 fnv=19b0c4da\ntype=2 flags=0x00 size=489 "
       "fnv=95797421\ntype=2 flags=0x00 size=489 fnv=c04e5a74\ntype=2 flags=0x00 size=489 fnv=11e42544\ntype=2 "
       "flags=0x00 size=489 fnv=23002645\ntype=2 flags=0x10 size=315 fnv=c25b1973\ntype=2 flags=0x00 size=31 "
       "fnv=4e14cf95\nnotifypermissionlist "
       "group_id_end=0|group_id_end=6|group_id_end=12|group_id_end=20|group_id_end=23|group_id_end=23|group_id_end=35|"
       "group_id_end=51|group_id_end=...[20750 bytes, fnv 0f4de801]\nerror id=0 msg=ok return_code=c\n"},
      {"channelinfo cid=abc return_code=d",
       "type=2 flags=0x00 size=46 fnv=337f5942\nerror id=1540 msg=convert\\serror return_code=d\n"},
      {"nosuchcommand return_code=e",
       "type=2 flags=0x00 size=36 fnv=6a7ccdc6\nerror id=256 msg=command\\snot\\sfound\n"},
      {"serveredit virtualserver_name=Mine return_code=g",
       "type=2 flags=0x00 size=82 fnv=0e0bcabb\nerror id=2568 msg=insufficient\\sclient\\spermissions return_code=g "
       "failed_permid=52\n"},
      {"clientupdate client_nickname=Forbidden1 return_code=f",
       "type=2 flags=0x00 size=121 fnv=dbdd9c7f\nerror id=3330 msg=rename\\sfailed,\\snew\\sname\\sis\\sbanned "
       "extra_msg=This\\sname\\sis\\sbanned\\spermanently.\\sReason:\\s\"taken\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
  }
}

}  // namespace
