// End-to-end: the real kl3server with an external HTTP file service instead
// of its own file-transfer port, and the monthly clean-up at start.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <utility>

#include "query_line.h"
#include "server_process.h"
#include "support/command_output.h"
#include "support/settings_file.h"

namespace fs = std::filesystem;

namespace {

// `QueryLine` hands over the raw reply, so the protocol's line ending, \n followed by \r, is part
// of the expected text.
const char* const kOk = "error id=0 msg=ok\n\r";

// One set of valid settings serves all cases. The bad variants are built by appending a line to it
// or by leaving its section out.
const std::string kGoodSettings = httpFileServiceSettings();

// Starts the server once so the database exists, then stores a monthly
// timestamp of 2 January 1970 in the working row (the row of the defaults
// stays 0): the next start sees an older month.
void prepareOlderMonth(const fs::path& dir) {
  {
    // The inner scope ends this process before the database is edited, and the clean stop lets it
    // finish its own writes first.
    ServerProcess first(dir, {});
    ASSERT_TRUE(first.waitUntilRunning()) << first.err();
    ASSERT_EQ(first.stopWith(SIGTERM), 0) << first.err();
  }
  sqliteQuery(dir,
              "UPDATE instance_properties SET value = '86400' WHERE ident = 'serverinstance_monthly_timestamp' "
              "AND value <> '0';");
  // Exactly one row may carry the new value. A count of 0 would mean there was no working row to
  // change, and the tests built on this would then prove nothing.
  ASSERT_EQ(sqliteQuery(dir, "SELECT count(*) FROM instance_properties WHERE value = '86400';"), "1\n");
  // The logs of the first run are dropped, so later searches see only lines written by the next
  // start.
  fs::remove_all(dir / "logs");
}

// Uses the external service for the whole run and looks at its three visible effects: the
// capability is announced, the port stays closed and no file manager writes to the log.
TEST(Kl3ServerHttpFileTransfer, ReadableSettingsOpenNoPortAndAnnounceTheCapability) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(writeSettingsFile(dir.path() / "http_ft.ini", kGoodSettings));
  ServerProcess server(dir.path(), {"http_file_transfer_settings_file=http_ft.ini"});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  const std::string password = server.waitForAdminPassword();
  ASSERT_FALSE(password.empty()) << server.err();

  QueryLine query(server.queryPort());
  ASSERT_EQ(query.command("login serveradmin " + password), kOk);
  ASSERT_EQ(query.command("use 1"), kOk);
  const std::string info = query.command("serverinfo");
  std::smatch capabilities;
  // The value is captured up to the next white space, so the check below can test how the list
  // ends without fixing the entries before it.
  ASSERT_TRUE(std::regex_search(info, capabilities, std::regex("virtualserver_capability_extensions=(\\S*)"))) << info;
  EXPECT_TRUE(capabilities[1].str().ends_with("HTTPFT")) << capabilities[1];

  // The query port answers, so start-up is over: the file-transfer port was never opened.
  EXPECT_FALSE(tcpPortAccepts(server.fileTransferPort()));
  // The leading '|' ties the match to the channel column of a log line, so the word inside a
  // message does not count.
  EXPECT_EQ(serverLogs(dir.path()).find("|FileManager"), std::string::npos) << serverLogs(dir.path());
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

// Settings that cannot be used end the start with a non-zero status; the server does not fall back
// to its own file-transfer port.
TEST(Kl3ServerHttpFileTransfer, BadOrMissingSettingsFailTheStart) {
  const struct {
    const char* what;
    std::string contents;  // empty: the file does not exist
    std::string reason;    // after the file's name on the line that ends the start
  } cases[] = {
      {"missing file", "", "No such file or directory"},
      {"no settings section", "[default]\nchannel store = 1\n", "No such node (settings.api url)"},
      {"value below -1", kGoodSettings + "channel store = -2\n",
       "invalid value (key: default.channel store) (Value: \"-2\")"},
  };
  // Every case gets a directory of its own, so no settings file or log line carries over from the
  // case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // For the first case nothing is written, and the start parameter then names a file that does
    // not exist.
    if (!c.contents.empty()) {
      ASSERT_NO_FATAL_FAILURE(writeSettingsFile(dir.path() / "http_ft.ini", c.contents));
    }
    ServerProcess server(dir.path(), {"http_file_transfer_settings_file=http_ft.ini"});
    const int status = server.waitForExit();
    // A process ended by a signal has no exit status, so this has to hold before the status is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    // One line on standard error names the setting, the file and what is wrong.
    const std::string line =
        "|CRITICAL|VirtualSvrMgr |   |Could not read http file transfer settings file "
        "\"http_ft.ini\": " +
        c.reason + " (start parameter http_file_transfer_settings_file)\n";
    const std::string err = server.err();
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // Counting the line ends proves that the message above is the only output on standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The reader's own line comes first in the log when it read the file.
    const std::string logs = serverLogs(dir.path());
    const size_t manager = logs.find("Could not read http file transfer settings");
    ASSERT_NE(manager, std::string::npos) << logs;
    // Without a file the reader has nothing to report, so the order of the two log lines is
    // checked only when a file was written.
    if (!c.contents.empty()) {
      const size_t reader = logs.find("|HttpFtSettings|");
      ASSERT_NE(reader, std::string::npos) << logs;
      EXPECT_LT(reader, manager);
    }
  }
}

// Two starts on one directory: the first finds the older month and runs the clean-up, the second
// must find the month already updated.
TEST(Kl3ServerHttpFileTransfer, AnOlderStoredMonthRunsTheMonthlyCleanUpOnce) {
  TempDir dir;
  prepareOlderMonth(dir.path());
  {
    ServerProcess server(dir.path(), {});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    // The clean-up may run after the server reports that it is running, so its line is awaited.
    EXPECT_TRUE(ServerProcess::waitFor([&] {
      return serverLogs(dir.path()).find("executing monthly interval") != std::string::npos;
    })) << serverLogs(dir.path());
    // The stop comes before the logs are removed and the second server starts, so the two
    // processes never share the database or the log directory.
    ASSERT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  }
  // The month is now the current one: the next start has nothing to do.
  fs::remove_all(dir.path() / "logs");
  ServerProcess again(dir.path(), {});
  ASSERT_TRUE(again.waitUntilRunning()) << again.err();
  // Stopping first completes the log, which makes the absence of the line below meaningful.
  ASSERT_EQ(again.stopWith(SIGTERM), 0) << again.err();
  EXPECT_EQ(serverLogs(dir.path()).find("executing monthly interval"), std::string::npos) << serverLogs(dir.path());
}

TEST(Kl3ServerHttpFileTransfer, WithTheHttpServiceAnOlderMonthOnlyMovesTheTimestamp) {
  TempDir dir;
  prepareOlderMonth(dir.path());
  ASSERT_NO_FATAL_FAILURE(writeSettingsFile(dir.path() / "http_ft.ini", kGoodSettings));
  ServerProcess server(dir.path(), {"http_file_transfer_settings_file=http_ft.ini"});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  ASSERT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  // The older month would have triggered the clean-up without the settings file, as the test
  // before this one shows.
  EXPECT_EQ(serverLogs(dir.path()).find("executing monthly interval"), std::string::npos) << serverLogs(dir.path());
  const std::string stored = sqliteQuery(
      dir.path(), "SELECT value FROM instance_properties WHERE ident = 'serverinstance_monthly_timestamp';");
  // The prepared value must be gone from every row. A row that still held it would let a later
  // start without the service see an older month.
  EXPECT_EQ(stored.find("86400\n"), std::string::npos) << stored;
}

// Checks tokens as the file service would, with python3's own hmac and
// uuid: prints "ok" or what failed. Arguments: key (base64), key name,
// server unique id, token duration, then the tokens.
const char* const kTokenCheck = R"PY(
import base64, hashlib, hmac, json, sys, uuid
key = base64.b64decode(sys.argv[1])
kid, server_uid, duration = sys.argv[2], sys.argv[3], int(sys.argv[4])
ns = uuid.UUID("f3613e24-459b-4348-8bb3-aa27034c4abf")
def part(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
subs = []
for token in sys.argv[5:]:
    h, c, s = token.split(".")
    header = part(h).decode()
    assert header == '{"typ":"JWT","alg":"HS512","kid":"%s"}' % kid, header
    mac = hmac.new(key, (h + "." + c).encode(), hashlib.sha512).digest()
    assert hmac.compare_digest(mac, part(s)), "bad signature"
    claims = json.loads(part(c))
    assert claims["aud"] == "Korvalink Filetransfer", claims
    assert claims["exp"] - claims["iat"] == duration, claims
    sub = claims["sub"].split(",")
    assert uuid.UUID(sub[0]).version == 5 and sub[0] == str(uuid.uuid5(ns, server_uid)), sub
    subs.append(sub[0])
assert len(set(subs)) == 1, subs
print("ok")
)PY";

std::string unescapeSlashes(std::string text) {
  // Each pass erases one backslash and continues at the same index, which now holds the slash.
  // With "a\/b" the match is at 1, the text becomes "a/b", and the search from 1 finds nothing
  // more.
  for (size_t at = text.find("\\/"); at != std::string::npos; at = text.find("\\/", at)) text.erase(at, 1);
  return text;
}

// Follows a token from refusal to verification: first without a storage class, then with bad
// arguments, then two accepted requests whose tokens a separate script checks.
TEST(Kl3ServerHttpFileTransfer, ChannelTokensNeedAStorageClassAndVerifyUnderTheKey) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(writeSettingsFile(dir.path() / "http_ft.ini", kGoodSettings));
  // The script is stored next to the server's files and run only after both tokens have been
  // collected.
  writeFile(dir.file("check_token.py"), kTokenCheck);
  ServerProcess server(dir.path(), {"http_file_transfer_settings_file=http_ft.ini"});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  const std::string password = server.waitForAdminPassword();
  QueryLine query(server.queryPort());
  ASSERT_EQ(query.command("login serveradmin " + password), kOk);
  ASSERT_EQ(query.command("use 1"), kOk);
  std::smatch found;
  const std::string channels = query.command("channellist");
  ASSERT_TRUE(std::regex_search(channels, found, std::regex("cid=(\\d+)"))) << channels;
  // The id is copied out because `found` is reused by later searches, and a match refers to the
  // searched text instead of owning it.
  const std::string cid = found[1];

  // The server names no storage class yet.
  EXPECT_EQ(query.command("ftgetchannelfilehttptoken cid=" + cid),
            "error id=2072 msg=file\\stransfer\\sstorage\\sclass\\sinvalid\n\r");
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    return serverLogs(dir.path()).find("Storage Class \"\" is not defined") != std::string::npos;
  })) << serverLogs(dir.path());

  // The refusals below concern the arguments, so the storage class has to be valid first;
  // otherwise 2072 could hide them.
  ASSERT_EQ(query.command("serveredit virtualserver_file_storage_class=default"), kOk);
  // The four cases separate an invalid `scid`, a missing id, an id that is not a number and a
  // channel that does not exist.
  const struct {
    std::string command, answer;
  } refusals[] = {
      {"ftgetchannelfilehttptoken scid=3", "error id=1538 msg=invalid\\sparameter\n\r"},
      {"ftgetchannelfilehttptoken", "error id=1539 msg=parameter\\snot\\sfound\n\r"},
      {"ftgetchannelfilehttptoken cid=abc", "error id=1540 msg=convert\\serror\n\r"},
      {"ftgetchannelfilehttptoken cid=99999", "error id=768 msg=invalid\\schannelID\n\r"},
  };
  for (const auto& refusal : refusals) EXPECT_EQ(query.command(refusal.command), refusal.answer) << refusal.command;

  std::vector<std::string> tokens;
  // The channel is addressed once by `cid` and once by `scid`. The first request also carries a
  // return code, which has to be echoed ahead of the id.
  for (const std::string& request : {"cid=" + cid + " return_code=r1", std::string("scid=1")}) {
    const std::string reply = query.command("ftgetchannelfilehttptoken " + request);
    const std::string head = request.starts_with("cid") ? "return_code=r1 cid=" + cid : std::string("scid=1");
    // `regex_match` has to cover the complete reply, so the record and its status line must be all
    // there is. The status line may go on after "ok", which leaves room for the return code.
    const std::regex shape(head + " jwt=(\\S+) url=(\\S+)\n\rerror id=0 msg=ok[^\n]*\n\r");
    ASSERT_TRUE(std::regex_match(reply, found, shape)) << reply;
    EXPECT_EQ(unescapeSlashes(found[2]), "https://files.example.test/api");
    tokens.push_back(found[1]);
  }
  const std::string info = query.command("serverinfo");
  ASSERT_TRUE(std::regex_search(info, found, std::regex("virtualserver_unique_identifier=(\\S+)"))) << info;
  // The script derives a UUID from the plain identifier, so the protocol's escaped slashes have to
  // be undone before it is passed on.
  const std::string serverUid = unescapeSlashes(found[1]);
  // Both tokens go into one call because the script also requires them to have the same subject.
  // Redirecting standard error brings a failed assertion into `check`, where the comparison prints
  // it.
  const std::string check =
      commandOutput("python3 " + (dir.path() / "check_token.py").string() + " c2VjcmV0LWtleQ== key-1 '" + serverUid +
                    "' 3600 " + tokens[0] + " " + tokens[1] + " 2>&1");
  EXPECT_EQ(check, "ok\n");
  // The signing key never reaches the log.
  EXPECT_EQ(serverLogs(dir.path()).find("c2VjcmV0LWtleQ"), std::string::npos);
  EXPECT_EQ(serverLogs(dir.path()).find("secret-key"), std::string::npos);
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

}  // namespace
