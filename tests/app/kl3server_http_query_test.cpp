// End-to-end: the real kl3server answers ServerQuery over HTTP and HTTPS
// with API keys, JSON bodies and JSON replies, called with curl.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "common/net/ipv6_support.h"
#include "http_query_client.h"
#include "query_line.h"
#include "server_process.h"
#include "support/command_output.h"

namespace fs = std::filesystem;

namespace {

// The complete JSON body sent for a request without a key. The tests compare it byte for byte, so
// the order of its members matters.
const std::string kMissingKey =
    R"({"status":{"code":5124,"extra_message":"api key missing","message":"missing apikey"}})";

// Puts an argument in single quotes for the shell, which keeps '?', '&' and JSON quotes intact.
// The text itself must not contain a single quote, since that would end the argument.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// True once the server logged `text` at `level` on channel "Query": as the
// whole message, or with `prefix` as its beginning (the library's words of a
// cause follow).
bool waitForQueryLog(const fs::path& dir, const std::string& level, const std::string& text, bool prefix = false) {
  // The log is read again on every poll, because the line may not have been written yet when the
  // caller asks.
  return ServerProcess::waitFor([&] {
    for (const std::string& line : serverLogLines(dir, text)) {
      // The level is part of the pattern, while the message is captured and compared as plain
      // text. That way the dots, brackets and quotes in expected messages need no escaping. The "
      // *" after the level and the channel allows for the padding of the columns.
      const std::regex form("^[^|]*\\|" + level + " *\\|Query *\\|[^|]*\\|(.*)$");
      std::smatch found;
      if (std::regex_match(line, found, form) && (prefix ? found[1].str().starts_with(text) : found[1] == text))
        return true;
    }
    return false;
  });
}

// A started kl3server with its first-start credentials.
class HttpQueryServer {
 public:
  // The directory is held through a shared pointer so that two servers can use it one after the
  // other: a test creates it, passes it to both, and the database outlives the first process.
  // Without the argument each server gets a fresh one.
  explicit HttpQueryServer(std::vector<std::string> args, std::vector<std::string> leaveUnset = {},
                           std::shared_ptr<TempDir> home = std::make_shared<TempDir>())
      : m_Home(std::move(home)), process(m_Home->path(), args, {}, leaveUnset) {}

  // Meant for a first start with the HTTP listener enabled: it waits for the password and the API
  // key of that start, and then until the port accepts connections. Tests that reuse a directory
  // or run only HTTPS wait on `process` themselves.
  bool start() {
    if (!process.waitUntilRunning()) return false;
    password = process.waitForAdminPassword();
    adminKey = process.waitForAdminApiKey();
    return !password.empty() && !adminKey.empty() &&
           ServerProcess::waitFor([&] { return tcpPortAccepts(process.httpPort()); });
  }

  // The result is already quoted for the shell. A query string therefore has to be part of `path`,
  // since text appended afterwards would land outside the quotes.
  std::string url(const std::string& path) const {
    return quoted("http://127.0.0.1:" + std::to_string(process.httpPort()) + path);
  }
  HttpReply get(const std::string& path, const std::string& key) const {
    return curlCall("-H " + quoted("X-API-KEY: " + key) + " " + url(path));
  }
  // `--data-binary` sends the body unchanged. Because of the quoting, a body must not contain a
  // single quote.
  HttpReply post(const std::string& path, const std::string& key, const std::string& body) const {
    return curlCall("-X POST -H " + quoted("X-API-KEY: " + key) + " --data-binary " + quoted(body) + " " + url(path));
  }

  // A new key of `scope` made by serveradmin on server 1, over one raw
  // session kept for every key the test makes.
  std::string addKey(const std::string& scope) {
    // The session is opened with the first key and then kept, so login and server selection happen
    // once. The selected server is the one the new key belongs to.
    if (!admin) {
      admin = std::make_unique<QueryLine>(process.queryPort());
      admin->command("login serveradmin " + password);
      admin->command("use 1");
    }
    const std::string reply = admin->command("apikeyadd scope=" + scope);
    std::smatch found;
    // An empty string tells the caller that no key came back, for instance because the login had
    // failed.
    if (!std::regex_search(reply, found, std::regex("apikey=(\\S+)"))) return "";
    return found[1];
  }

  fs::path dir() const { return m_Home->path(); }

  // Has to stay declared before `process`: members are initialized in this order, and the process
  // is built from the path of this directory.
  std::shared_ptr<TempDir> m_Home;
  ServerProcess process;
  // Declared after `process` and so destroyed before it, which closes the session while the server
  // object still exists. It stays null until `addKey` is called.
  std::unique_ptr<QueryLine> admin;
  std::string password;
  std::string adminKey;
};

// Runs on the built-in address and port, so port 10080 has to be free on the machine that runs
// this test.
TEST(Kl3ServerHttpQuery, TheDefaultListenerRefusesARequestWithoutKey) {
  // The two names in the second list are left unset, which makes the server fall back to its
  // defaults for them.
  HttpQueryServer server({}, {"query_http_ip", "query_http_port"});
  ASSERT_TRUE(server.process.waitUntilRunning()) << server.process.err();
  std::string listening = "listening for http query on 0.0.0.0:10080";
  // The IPv6 address is part of the log line only where the system supports it, so the expected
  // text is built to suit the machine.
  if (isIpv6Supported()) listening += ", :::10080";
  ASSERT_TRUE(waitForQueryLog(server.dir(), "INFO", listening)) << serverLogs(server.dir());
  ASSERT_TRUE(ServerProcess::waitFor([] { return tcpPortAccepts(10080); }));

  const HttpReply reply = curlCall("http://127.0.0.1:10080/version");
  EXPECT_EQ(reply.status, 401) << reply.head;
  EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply.head;
  // Every field is searched between two line ends, which rules out a match inside a longer line.
  // One more line end is added to the head so that its last field can match too.
  for (const std::string field : {"Connection: close", "Content-Type: application/json", "Cache-Control: no-store"}) {
    EXPECT_NE((reply.head + "\r\n").find("\r\n" + field + "\r\n"), std::string::npos) << field << "\n" << reply.head;
  }
  EXPECT_TRUE(std::regex_search(reply.head, std::regex("\r\nServer: Korvalink Server 3\\.\\d+\\.\\d+ [^\r]*\r\n")))
      << reply.head;
  EXPECT_TRUE(
      std::regex_search(reply.head, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} "
                                               "\\d\\d:\\d\\d:\\d\\d GMT(\r\n|$)")))
      << reply.head;
  // The reply has no length field. Its body ends where the server closes the connection, as the
  // Connection field announced.
  EXPECT_EQ(reply.head.find("Content-Length"), std::string::npos) << reply.head;
  EXPECT_EQ(reply.body, kMissingKey);
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// Covers what a key permits, in both forms of passing it, and how a refusal differs from a command
// that runs and fails.
TEST(Kl3ServerHttpQuery, KeysAreCheckedForScopeAndServer) {
  // With command logging on, the search for key text at the end also covers the lines written for
  // the commands themselves.
  HttpQueryServer server({"logquerycommands=1"});
  ASSERT_TRUE(server.start()) << server.process.err();
  const std::string readKey = server.addKey("read");
  ASSERT_FALSE(readKey.empty());

  const HttpReply whoami = server.get("/whoami", readKey);
  EXPECT_EQ(whoami.status, 200) << whoami.head;
  EXPECT_TRUE(std::regex_match(whoami.body, std::regex(R"(\{"body":\[\{("[a-z_]+":"[^"]*",?)+\}\],)"
                                                       R"("status":\{"code":0,"message":"ok"\}\})")))
      << whoami.body;
  // The path names no server, so the id 1 comes from the key, which was made while server 1 was
  // selected.
  EXPECT_NE(whoami.body.find(R"("virtualserver_id":"1")"), std::string::npos) << whoami.body;
  // The query item form of the key works alike.
  EXPECT_EQ(curlCall(server.url("/whoami?api-key=" + readKey)).status, 200);

  // One character is exchanged for a different one, so the altered key keeps its length and form
  // and must fail on its content. If position 5 holds 'A' it becomes 'B', anything else becomes
  // 'A'.
  std::string altered = readKey;
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  // The cases lead to different replies: a command outside the scope, a command that is unknown, a
  // key that is not valid, and a valid key used for another server.
  const struct {
    std::string path;
    std::string key;
    int status;
    std::string body;
  } refusals[] = {
      {"/serverlist", readKey, 401,
       R"({"status":{"code":5120,"extra_message":"command not in api key scope","message":"out of scope"}})"},
      {"/clientmute", readKey, 400,
       R"({"status":{"code":1538,"extra_message":"unknown command","message":"invalid parameter"}})"},
      {"/whoami", altered, 401,
       R"({"status":{"code":5122,"extra_message":"invalid api key","message":"invalid apikey"}})"},
      {"/byid/2/whoami", readKey, 401,
       R"({"status":{"code":5122,"extra_message":"access to virtual server not allowed","message":"invalid apikey"}})"},
  };
  for (const auto& r : refusals) {
    // The body is compared as a whole, because several refusals share status 401 and differ only
    // in code and text.
    const HttpReply reply = server.get(r.path, r.key);
    EXPECT_EQ(reply.status, r.status) << r.path;
    EXPECT_EQ(reply.body, r.body) << r.path;
  }
  // A failing command is still a 200 reply.
  const HttpReply failing = server.get("/byid/1/clientinfo?clid=9999", server.adminKey);
  EXPECT_EQ(failing.status, 200);
  // A code starting with 1 to 9 excludes 0, so this matches only a failure. The pattern also
  // requires that no "body" member precedes the status.
  EXPECT_TRUE(std::regex_match(failing.body, std::regex(R"(\{"status":\{"code":[1-9]\d*,"message":"[^"]+"\}\})")))
      << failing.body;

  // No key text ever reaches a log.
  const std::string logs = serverLogs(server.dir());
  EXPECT_EQ(logs.find(readKey), std::string::npos);
  EXPECT_EQ(logs.find(server.adminKey), std::string::npos);
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// Checks the translation of a request into a command line through the command log, then the
// messages for requests that cannot be translated, and last the addressing of a server by port.
TEST(Kl3ServerHttpQuery, RequestsBecomeCommandLinesOrNameTheirFault) {
  HttpQueryServer server({"logquerycommands=1"});
  ASSERT_TRUE(server.start()) << server.process.err();
  const std::string& key = server.adminKey;

  // The items of the query string come first on the command line, followed by the JSON members.
  // The array [1,2] turns into the list clid=1|clid=2, and the space in the message is escaped as
  // \s.
  const HttpReply poke = server.post("/byid/1/clientpoke?return_code=7", key, R"({"msg":"hello world","clid":[1,2]})");
  EXPECT_EQ(poke.status, 200) << poke.head;
  EXPECT_NE(poke.body.find(R"("return_code":"7")"), std::string::npos) << poke.body;
  // The log shows the line as it was issued, so the test does not depend on whether clients 1 and
  // 2 exist.
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    return !serverLogLines(server.dir(), "issued: clientpoke return_code=7 msg=hello\\sworld clid=1|clid=2").empty();
  })) << serverLogs(server.dir());

  // Each entry holds everything curl needs except the key header, which the loop adds. The entries
  // with a body have no verb of their own; curl sends POST as soon as data is given.
  const struct {
    std::string arguments;
    std::string message;
  } faults[] = {
      {"-X PUT " + server.url("/whoami"), "invalid verb, only GET and POST are allowed."},
      {server.url("/foo/1/clientlist"), "expected first part of path as byid or byport"},
      {server.url("/clientlist/"), "invalid stoull argument"},
      {server.url("/whoami?api-key=" + key), "api key has been specified more then once"},
      {"--data-binary " + quoted(R"({"a":true})") + " " + server.url("/whoami"), "failed to parse json"},
      {"--data-binary x " + server.url("/whoami"), "invalid json"},
  };
  for (const auto& f : faults) {
    // The header goes out with every call, so the entry with api-key in its query string passes
    // the key twice, and that is the mistake it tests.
    const HttpReply reply = curlCall("-H " + quoted("X-API-KEY: " + key) + " " + f.arguments);
    EXPECT_EQ(reply.status, 400) << f.arguments;
    // The raw literal ends with a quote that opens the JSON string, and the one behind the message
    // begins with the quote that closes it.
    EXPECT_EQ(reply.body,
              R"({"status":{"code":1538,"extra_message":")" + f.message + R"(","message":"invalid parameter"}})")
        << f.arguments;
  }

  // Only the low 16 bits of a port count.
  const uint16_t voicePort = server.process.voicePort();
  // Adding 65536 leaves the low 16 bits unchanged: 5000 becomes 70536, and 70536 - 65536 is 5000
  // again. The sum is computed as an int, so it does not wrap before it is turned into text.
  const HttpReply byPort = server.get("/byport/" + std::to_string(voicePort + 65536) + "/serverinfo", key);
  EXPECT_EQ(byPort.status, 200);
  EXPECT_NE(byPort.body.find(R"("virtualserver_port":")" + std::to_string(voicePort) + "\""), std::string::npos)
      << byPort.body;
  // No virtual server of this instance listens on port 1, so the lookup fails before any command
  // runs.
  const HttpReply unknownPort = server.get("/byport/1/serverinfo", key);
  EXPECT_EQ(
      unknownPort.body,
      R"({"status":{"code":1538,"extra_message":"could not map requested port to server","message":"invalid parameter"}})");
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// The client id shows which session served a request, so equal ids in all replies mean that the
// requests shared a single login.
TEST(Kl3ServerHttpQuery, ConcurrentRequestsOfOneKeyShareOneSession) {
  HttpQueryServer server({});
  ASSERT_TRUE(server.start()) << server.process.err();
  HttpReply replies[4];
  std::vector<std::thread> calls;
  for (HttpReply& reply : replies) {
    // Each thread writes to its own array element, and the results are read only after the joins,
    // so no lock is needed.
    calls.emplace_back([&server, &reply] { reply = server.get("/byid/1/whoami", server.adminKey); });
  }
  for (std::thread& call : calls) call.join();
  const std::regex clientId(R"re("client_id":"(\d+)")re");
  std::set<std::string> ids;
  for (const HttpReply& reply : replies) {
    std::smatch found;
    ASSERT_TRUE(std::regex_search(reply.body, found, clientId)) << reply.body;
    // A set keeps equal ids once, so its size is the number of different sessions.
    ids.insert(found[1]);
  }
  EXPECT_EQ(ids.size(), 1u) << "one session, one login";
  std::smatch later;
  // The body is copied into a string of its own because `later` refers to the searched text and
  // must not outlive it.
  const std::string again = server.get("/byid/1/whoami", server.adminKey).body;
  ASSERT_TRUE(std::regex_search(again, later, clientId)) << again;
  EXPECT_EQ(ids.count(later[1]), 1u) << "reused";
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// Goes further than the test before it: the replies differ, so one that is handed to the wrong
// request can be recognized.
TEST(Kl3ServerHttpQuery, ManyConcurrentRequestsOfOneKeyAreEachAnsweredWithTheirOwnReply) {
  HttpQueryServer server({});
  ASSERT_TRUE(server.start()) << server.process.err();
  // Commands whose replies differ in kind and size, all at once through the
  // key's one session: each reply must be its own command's.
  struct Call {
    std::string path;
    std::string mustHold;  // in the JSON body
    HttpReply reply;
  };
  constexpr int kCalls = 48;
  // The list is complete before the first thread starts. The threads keep references to its
  // elements, which would become invalid if the vector still grew.
  std::vector<Call> calls;
  for (int i = 0; i < kCalls; ++i) {
    // The remainder spreads the 48 calls evenly, twelve of each kind. `mustHold` is a piece of
    // text that fits the reply of that kind only.
    switch (i % 4) {
      case 0:
        calls.push_back(
            {"/byid/1/channelcreate?channel_flag_permanent=1&channel_name=made" + std::to_string(i), R"("cid":)", {}});
        break;
      case 1:
        calls.push_back({"/byid/1/channellist", R"("channel_name":"Default Channel")", {}});
        break;
      case 2:
        calls.push_back({"/byid/1/whoami", R"("client_unique_identifier":"serveradmin")", {}});
        break;
      default:
        // The channel does not exist, so this kind fails with code 768. Its HTTP status is still
        // 200, which the common check below relies on.
        calls.push_back({"/byid/1/channelinfo?cid=99999", R"("code":768)", {}});
        break;
    }
  }
  std::vector<std::thread> threads;
  for (Call& call : calls) {
    threads.emplace_back([&server, &call] { call.reply = server.get(call.path, server.adminKey); });
  }
  for (std::thread& thread : threads) thread.join();
  const std::regex madeId(R"re("cid":"(\d+)")re");
  const std::regex clientId(R"re("client_id":"(\d+)")re");
  std::set<std::string> sessions;
  std::map<std::string, std::string> madeCids;  // channel name -> the cid its own reply named
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    SCOPED_TRACE(call.path);
    EXPECT_EQ(call.reply.status, 200) << call.reply.body;
    EXPECT_NE(call.reply.body.find(call.mustHold), std::string::npos) << call.reply.body;
    std::smatch found;
    // Remainder 0 marks the creations and 2 the whoami calls, as in the switch above. The two have
    // to be changed together.
    if (i % 4 == 0 && std::regex_search(call.reply.body, found, madeId))
      madeCids["made" + std::to_string(i)] = found[1];
    if (i % 4 == 2 && std::regex_search(call.reply.body, found, clientId)) sessions.insert(found[1]);
  }
  EXPECT_EQ(sessions.size(), 1u) << "one session, one login";
  // Each creation's reply named the channel it made, not another's.
  ASSERT_EQ(madeCids.size(), static_cast<size_t>(kCalls / 4));
  const std::string list = server.get("/byid/1/channellist", server.adminKey).body;
  for (const auto& [name, cid] : madeCids) {
    // The quotes on both sides keep a cid of 1 from being found in 12.
    const size_t at = list.find(R"("cid":")" + cid + "\"");
    ASSERT_NE(at, std::string::npos) << cid << ": " << list;
    // Cuts the channel's own record out of the list, from the last '{' before the id to the next
    // '}' after it. This works because the records are flat objects with no braces inside.
    const size_t from = list.rfind('{', at);
    const std::string record = list.substr(from, list.find('}', at) - from);
    // The closing quote matters here, since made4 is also the beginning of made40 and made44.
    EXPECT_NE(record.find(R"("channel_name":")" + name + "\""), std::string::npos) << name << " is not " << record;
  }
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// Two servers share one directory: the first makes the keys, then the owner of one is changed in
// the database, and the second server is asked with both keys.
TEST(Kl3ServerHttpQuery, AKeyWhoseOwnerIsGoneIsCanceledAndOthersKeepWorking) {
  auto home = std::make_shared<TempDir>();
  std::string readKey;
  std::string adminKey;
  {
    HttpQueryServer first({}, {}, home);
    ASSERT_TRUE(first.start()) << first.process.err();
    // Both keys are copied out because `first` is gone after this scope, and the second server is
    // not asked for its credentials again.
    readKey = first.addKey("read");
    adminKey = first.adminKey;
    ASSERT_EQ(first.process.stopWith(SIGTERM), 0);
  }
  // The read key now belongs to a client that does not exist.
  sqliteQuery(home->path(), "UPDATE api_keys SET api_key_owner_dbid=4242 WHERE api_key_owner_dbid=1 AND server_id=1;");
  HttpQueryServer server({}, {}, home);
  // `start()` is not used here, because it waits for the credentials of a first start. The admin
  // key from the earlier run is used instead.
  ASSERT_TRUE(server.process.waitUntilRunning()) << server.process.err();
  ASSERT_TRUE(ServerProcess::waitFor([&] { return tcpPortAccepts(server.process.httpPort()); }));
  // More failed implicit logins than the failed-login ban allows: none counts.
  for (int i = 0; i < 4; ++i) {
    // The reply must be the same in every round. If these attempts counted as failed logins, a
    // later round or the request with the admin key would be met by a ban.
    const HttpReply canceled = server.get("/whoami", readKey);
    EXPECT_EQ(canceled.status, 400);
    EXPECT_EQ(canceled.body, R"({"status":{"code":7,"message":"canceled"}})");
  }
  const HttpReply other = server.get("/byid/1/whoami", adminKey);
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_NE(other.body.find(R"("code":0)"), std::string::npos) << other.body;
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// A request that is too large gets no error reply at all, so an empty answer is the expected
// result for both the head and the body.
TEST(Kl3ServerHttpQuery, OversizedRequestsAreClosedWithoutReply) {
  HttpQueryServer server({});
  ASSERT_TRUE(server.start()) << server.process.err();
  const uint16_t port = server.process.httpPort();
  // The padding alone is longer than the 8192 bytes allowed for a head.
  const std::string bigHead = "GET /whoami HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(rawHttpExchange(port, bigHead), "");
  // 1048577 is one byte more than 1 MiB, and the announced length agrees with what is sent, so
  // only the size can be the reason for the refusal.
  const std::string bigBody =
      "POST /whoami HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" + std::string(1048577, '{');
  EXPECT_EQ(rawHttpExchange(port, bigBody), "");
  // HTTP/1.0 is answered in kind, without a keep-alive token.
  const std::string old = rawHttpExchange(port, "GET /version HTTP/1.0\r\n\r\n");
  // The status line repeats the version of the request. That a key is missing is reported just as
  // for HTTP/1.1.
  EXPECT_TRUE(old.starts_with("HTTP/1.0 401 Unauthorized\r\n")) << old;
  EXPECT_TRUE(old.ends_with(kMissingKey)) << old;
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// A GET of /version whose head (request line, fields, blank line) is
// exactly `size` bytes.
std::string headOfSize(size_t size) {
  // The fixed parts take 39 and 4 bytes, so a size of 8192 leaves 8149 bytes of padding. The size
  // has to be at least 43, because the unsigned subtraction would wrap below that.
  const std::string start = "GET /version HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST(Kl3ServerHttpQuery, TheHeadLimitIsExactlyItsDocumentedSize) {
  HttpQueryServer server({});
  ASSERT_TRUE(server.start()) << server.process.err();
  const uint16_t port = server.process.httpPort();
  // A head of exactly 8192 bytes is still parsed, and the 401 proves it: the server got far enough
  // to notice the missing key. One byte more closes the connection without a reply.
  const std::string atLimit = rawHttpExchange(port, headOfSize(8192));
  EXPECT_TRUE(atLimit.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << atLimit.substr(0, 200);
  EXPECT_TRUE(atLimit.ends_with(kMissingKey)) << atLimit.substr(0, 200);
  EXPECT_EQ(rawHttpExchange(port, headOfSize(8193)), "");
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

TEST(Kl3ServerHttpQuery, KeyAndHeadAreJudgedBeforeTheBodyIsRead) {
  HttpQueryServer server({});
  ASSERT_TRUE(server.start()) << server.process.err();
  const uint16_t port = server.process.httpPort();
  // Heads that announce a 1 MiB body of which none, or only the start of a
  // deeply nested one, is sent: the answer comes from the head, without
  // waiting for (or parsing) the body.
  const std::string announced = "Content-Length: 1048576\r\n\r\n";
  // The expected bodies tell apart which check answered: no key, no key with part of a body
  // already sent, an unknown key, and a valid key on a path that is not understood.
  const struct {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"POST /whoami HTTP/1.1\r\nHost: x\r\n" + announced, "HTTP/1.1 401 Unauthorized", kMissingKey},
      {"POST /whoami HTTP/1.1\r\nHost: x\r\n" + announced + std::string(200000, '['), "HTTP/1.1 401 Unauthorized",
       kMissingKey},
      {"POST /whoami HTTP/1.1\r\nHost: x\r\nX-API-KEY: not-a-key\r\n" + announced, "HTTP/1.1 401 Unauthorized",
       R"({"status":{"code":5122,"extra_message":"invalid api key","message":"invalid apikey"}})"},
      {"POST /foo/1/whoami HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + server.adminKey + "\r\n" + announced,
       "HTTP/1.1 400 Bad Request",
       R"({"status":{"code":1538,"extra_message":"expected first part of path as byid or byport","message":"invalid parameter"}})"},
  };
  // The announced body is never completed. A server that waited for the rest could not give these
  // answers.
  for (const auto& c : cases) {
    const std::string answer = rawHttpExchange(port, c.request);
    EXPECT_TRUE(answer.starts_with(c.status + "\r\n")) << c.request.substr(0, 80) << "\n" << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with(c.body)) << c.request.substr(0, 80) << "\n" << answer;
  }

  // With a valid key the body is read, and one nested past the limit is
  // refused by name; one at the limit runs.
  const std::string deep(33, '[');
  // 33 nested arrays are one more than permitted. The brackets are balanced, so the depth is the
  // only thing wrong with the body.
  const HttpReply tooDeep = server.post("/whoami", server.adminKey, deep + std::string(33, ']'));
  EXPECT_EQ(tooDeep.status, 400) << tooDeep.head;
  EXPECT_EQ(tooDeep.body,
            R"({"status":{"code":1538,"extra_message":"json nested too deep","message":"invalid parameter"}})");
  // 32 levels of empty arrays are accepted, and they add nothing that keeps whoami from
  // succeeding.
  const HttpReply atLimit = server.post("/whoami", server.adminKey, std::string(32, '[') + std::string(32, ']'));
  EXPECT_EQ(atLimit.status, 200) << atLimit.head << atLimit.body;
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// A self-signed certificate and its key, made with openssl in `dir`.
bool makeCertificate(const fs::path& dir, const std::string& keyOptions = "-noenc") {
  // By default the key is written without encryption, so that the server can load it with no
  // passphrase. `keyOptions` takes the place of that option and goes into the command unquoted.
  const std::string command = "openssl req -x509 -newkey rsa:2048 " + keyOptions + " -keyout '" +
                              (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                              "' -days 2 -subj /CN=localhost >/dev/null 2>&1";
  // openssl's output is discarded, so its exit status is the only sign of failure. A caller has to
  // check the result before using the files.
  return std::system(command.c_str()) == 0;
}

// The private key readable by everyone (a copy that lost its mode) still
// serves, with a WARNING naming it; a key of mode 0600 passes without one
// (HttpsSpeaksTls12And13...).
TEST(Kl3ServerHttpQuery, HttpsAnswersLikeHttp) {
  TempDir certificates;
  ASSERT_TRUE(makeCertificate(certificates.path()));
  const std::string keyFile = (certificates.path() / "key.pem").string();
  // The wider mode is set before the server starts, since the warning belongs to the loading of
  // the key at start-up.
  fs::permissions(keyFile, fs::perms(0644));
  // HTTP is not among the protocols here, so `start()` would wait in vain for its port. The
  // address is left unset, which is why the log line below shows the default addresses.
  HttpQueryServer server(
      {"query_protocols=raw,https", "query_https_certificate_file=" + (certificates.path() / "cert.pem").string(),
       "query_https_private_key_file=" + keyFile},
      {"query_https_ip"});
  ASSERT_TRUE(server.process.waitUntilRunning()) << server.process.err();
  const std::string port = std::to_string(server.process.httpsPort());
  std::string listening = "listening for https query on 0.0.0.0:" + port;
  if (isIpv6Supported()) listening += ", :::" + port;
  ASSERT_TRUE(waitForQueryLog(server.dir(), "INFO", listening)) << serverLogs(server.dir());
  // The complete message is compared, so it must name the file, the parameter and the mode exactly
  // as given here.
  EXPECT_TRUE(waitForQueryLog(server.dir(), "WARNING",
                              "the private key file \"" + keyFile +
                                  "\" (query_https_private_key_file) can be read by other users (mode 0644); make it "
                                  "readable by its owner alone: chmod 600"))
      << serverLogs(server.dir());
  server.password = server.process.waitForAdminPassword();
  std::smatch found;
  // Standard error is copied first because the match refers to this string. The admin key is taken
  // from it directly, as `start()` was not called.
  const std::string err = server.process.err();
  ASSERT_TRUE(std::regex_search(err, found, std::regex("apikey= \"([^\"]+)\"")));
  const std::string key = found[1];
  // -k makes curl accept the self-signed certificate, which no authority vouches for.
  const HttpReply reply =
      curlCall("-k -H " + quoted("X-API-KEY: " + key) + " https://127.0.0.1:" + port + "/byid/1/whoami");
  EXPECT_EQ(reply.status, 200) << reply.head;
  EXPECT_TRUE(reply.body.starts_with(R"({"body":[{)")) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(R"("status":{"code":0,"message":"ok"}})")) << reply.body;
  EXPECT_EQ(curlCall("-k https://127.0.0.1:" + port + "/whoami").body, kMissingKey);
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(rawHttpExchange(server.process.httpsPort(), "GET /whoami HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// What `openssl s_client` with `options` prints after sending `request` to
// the HTTPS query at `port`, up to the server's close.
std::string sClientExchange(uint16_t port, const std::string& options, const std::string& request,
                            const fs::path& dir) {
  // The request is passed as a file and redirected into openssl, so its line ends and any quotes
  // do not have to survive the shell.
  const fs::path input = dir / "request.txt";
  {
    // Binary mode writes the \r\n pairs untouched. The scope closes the file, so its contents are
    // complete before the command reads it.
    std::ofstream out(input, std::ios::binary);
    out << request;
  }
  // -quiet suppresses the session details and also keeps s_client running at the end of its input.
  // Without it the client could quit before the reply has arrived.
  const std::string command = "openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " " + options +
                              " < '" + input.string() + "' 2>/dev/null";
  return commandOutput(command);
}

// A TLS 1.2 client of libssl asks for a renegotiation; the result of that
// handshake and the library's reason when it fails.
std::pair<int, int> renegotiateOnce(uint16_t port) {
  // The first value is -2 when no connection was made and -3 when the first handshake or the
  // request for a new one failed. Otherwise it is what the second handshake returned. In the two
  // early cases the reason stays 0.
  const int fd = connectLoopback(port);
  if (fd < 0) return {-2, 0};
  const timeval bound{20, 0};  // a server that never answers fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // TLS 1.3 has no renegotiation, so the client is held to 1.2, where it can ask for one.
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  std::pair<int, int> outcome{-3, 0};
  // The error queue belongs to the thread and may hold entries from earlier calls. It is emptied
  // so that the reason read below comes from this handshake.
  ERR_clear_error();
  if (SSL_connect(ssl) == 1 && SSL_renegotiate(ssl) == 1) {
    // `SSL_renegotiate` only schedules the new handshake; this call carries it out and meets the
    // server's refusal.
    outcome.first = SSL_do_handshake(ssl);
    outcome.second = ERR_GET_REASON(ERR_peek_error());
  }
  ERR_clear_error();
  // `SSL_set_fd` leaves the descriptor with the caller, so freeing the session does not close it
  // and the `close` below is needed.
  SSL_free(ssl);
  SSL_CTX_free(context);
  close(fd);
  return outcome;
}

// Tries the accepted and refused protocol versions and cipher suites with curl, repeats the
// accepted versions with openssl's own client, and ends with a renegotiation that must be
// declined.
TEST(Kl3ServerHttpQuery, HttpsSpeaksTls12And13WithModernSuitesAndRefusesRenegotiation) {
  TempDir certificates;
  ASSERT_TRUE(makeCertificate(certificates.path()));
  HttpQueryServer server({"query_protocols=raw,https",
                          "query_https_certificate_file=" + (certificates.path() / "cert.pem").string(),
                          "query_https_private_key_file=" + (certificates.path() / "key.pem").string()});
  ASSERT_TRUE(server.process.waitUntilRunning()) << server.process.err();
  const uint16_t port = server.process.httpsPort();
  // Makes sure openssl created the key readable by its owner alone, because the absence of the
  // warning below means something only under that mode.
  ASSERT_EQ(fs::status(certificates.path() / "key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Once the port accepts connections the key has been loaded, so a warning about its mode would
  // have been logged by then.
  ASSERT_TRUE(ServerProcess::waitFor([&] { return tcpPortAccepts(port); })) << serverLogs(server.dir());
  EXPECT_TRUE(serverLogLines(server.dir(), "can be read by other users").empty()) << serverLogs(server.dir());
  server.password = server.process.waitForAdminPassword();
  std::smatch found;
  const std::string err = server.process.err();
  ASSERT_TRUE(std::regex_search(err, found, std::regex("apikey= \"([^\"]+)\"")));
  const std::string key = found[1];
  const std::string url = quoted("https://127.0.0.1:" + std::to_string(port) + "/byid/1/whoami");

  // Status 0 stands for a handshake that failed, so that curl never saw an HTTP reply. In the TLS
  // 1.1 case SECLEVEL=0 lowers the client's own limits, which leaves the refusal to the server.
  const struct {
    const char* what;
    std::string options;
    int status;  // 0: no TLS session
  } curlCases[] = {
      {"TLS 1.3", "--tlsv1.3", 200},
      {"TLS 1.2", "--tlsv1.2 --tls-max 1.2", 200},
      {"TLS 1.2 with an AES-GCM suite", "--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-RSA-AES256-GCM-SHA384", 200},
      {"TLS 1.2 with a CBC suite", "--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-RSA-AES128-SHA", 0},
      {"TLS 1.2 without forward secrecy", "--tlsv1.2 --tls-max 1.2 --ciphers AES128-GCM-SHA256", 0},
      {"TLS 1.1", "--tlsv1.1 --tls-max 1.1 --ciphers DEFAULT@SECLEVEL=0", 0},
  };
  for (const auto& c : curlCases) {
    SCOPED_TRACE(c.what);
    const HttpReply reply = curlCall("-k " + c.options + " -H " + quoted("X-API-KEY: " + key) + " " + url);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    // Without a session there is no body to look at, so only the cases that should succeed go on
    // to this check.
    if (c.status == 200) {
      EXPECT_TRUE(reply.body.ends_with(R"("status":{"code":0,"message":"ok"}})")) << reply.body;
    }
  }

  // Written out by hand because s_client sends its input as it is. The empty line at the end
  // completes the head.
  const std::string request = "GET /byid/1/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: " + key + "\r\n\r\n";
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::string answer = sClientExchange(port, version, request, certificates.path());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with(R"("status":{"code":0,"message":"ok"}})")) << answer;
  }

  // The server declines with a no_renegotiation alert, which the client
  // takes as the end of its renegotiation.
  const auto [result, reason] = renegotiateOnce(port);
  // The early exits of `renegotiateOnce` are negative as well and would pass this line. The check
  // of the reason catches them, because they report 0.
  EXPECT_LE(result, 0);
  EXPECT_EQ(reason, SSL_R_NO_RENEGOTIATION);
  // The listener goes on serving.
  EXPECT_EQ(curlCall("-k -H " + quoted("X-API-KEY: " + key) + " " + url).status, 200);
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

// A fault in the HTTPS settings disables that listener alone: the server still starts, reports the
// cause and answers on the raw query port.
TEST(Kl3ServerHttpQuery, HttpsWithoutUsableCertificateLeavesTheOthersRunning) {
  TempDir certificates;
  // This file is never created, which gives the case of a path that leads nowhere.
  const std::string missing = (certificates.path() / "absent.pem").string();
  // A certificate and key that load, a file that is neither, and the key of
  // another certificate: the line names the file at fault.
  TempDir other;
  ASSERT_TRUE(makeCertificate(certificates.path()));
  ASSERT_TRUE(makeCertificate(other.path()));
  const std::string certificate = (certificates.path() / "cert.pem").string();
  const std::string key = (certificates.path() / "key.pem").string();
  const std::string otherKey = (other.path() / "key.pem").string();
  const std::string notPem = (certificates.path() / "notes.txt").string();
  // The stream is a temporary, so the file is written and closed by the end of this statement.
  std::ofstream(notPem) << "not a certificate\n";
  // The cases follow the settings in order: nothing given, a path that does not exist, an
  // unreadable certificate, an unreadable key, and a readable key that does not belong to the
  // certificate.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "to use https 'query_https_certificate_file' and 'query_https_private_key_file' must be specified"},
      {{"query_https_certificate_file=" + missing, "query_https_private_key_file=" + missing},
       "file not found: '" + missing + "'(query_https_certificate_file)"},
      {{"query_https_certificate_file=" + notPem, "query_https_private_key_file=" + key},
       "failed to load https query certificate file '" + notPem + "' (query_https_certificate_file): "},
      {{"query_https_certificate_file=" + certificate, "query_https_private_key_file=" + notPem},
       "failed to load https query private key file '" + notPem + "' (query_https_private_key_file): "},
      {{"query_https_certificate_file=" + certificate, "query_https_private_key_file=" + otherKey},
       "failed to load https query private key file '" + otherKey + "' (query_https_private_key_file): "},
  };
  for (const auto& c : cases) {
    // Every case needs the protocol list, so it is placed in front of the case's own arguments.
    std::vector<std::string> args{"query_protocols=raw,https"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HttpQueryServer server(args);
    ASSERT_TRUE(server.process.waitUntilRunning()) << server.process.err();
    // Messages that end with ": " are followed by the TLS library's explanation, whose wording is
    // left open. For those only the beginning is compared, for the others the whole message.
    EXPECT_TRUE(waitForQueryLog(server.dir(), "ERROR", c.error, c.error.ends_with(": "))) << serverLogs(server.dir());
    // An answer on the raw port proves that the server is in service, and only then does the
    // closed HTTPS port show that this one listener was left out.
    QueryLine query(server.process.queryPort());
    const std::string version = query.command("version");
    EXPECT_NE(version.find("error id=0 msg=ok"), std::string::npos) << version;
    EXPECT_FALSE(tcpPortAccepts(server.process.httpsPort()));
    EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
  }
}

}  // namespace
