// End-to-end: the real kl3server answers raw ServerQuery on its query port,
// with its listeners, address lists, flood buckets, bans, limits and logs,
// and brings up its default virtual server.

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/net/ipv6_support.h"
#include "server_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kGreeting =
    "KL3\n\rWelcome to the Korvalink 3 ServerQuery interface, type \"help\" for a list of commands and "
    "\"help <command>\" for information on a specific command.\n\r";
const std::string kNotFound = "error id=256 msg=command\\snot\\sfound\n\r";

// The logged lines whose text (after the level, channel and server columns)
// matches `pattern`, as whole lines.
std::vector<std::string> logLinesMatching(const fs::path& dir, const std::string& pattern) {
  const std::regex line("^[^|]*\\|[A-Z]+ *\\|[^|]*\\|[^|]*\\|" + pattern + "$");
  std::vector<std::string> found;
  std::istringstream all(serverLogs(dir));
  for (std::string text; std::getline(all, text);) {
    if (std::regex_match(text, line)) found.push_back(text);
  }
  return found;
}

bool waitForLog(const fs::path& dir, const std::string& pattern) {
  return ServerProcess::waitFor([&] { return !logLinesMatching(dir, pattern).empty(); });
}

// "<level>|<channel>" of a logged line, blanks removed.
std::string levelAndChannel(const std::string& line) {
  std::string columns = line.substr(line.find('|') + 1);
  columns = columns.substr(0, columns.find('|', columns.find('|') + 1));
  std::erase(columns, ' ');
  return columns;
}

std::string regexQuoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A TCP client of the query port on 127.0.0.1, connecting from a chosen
// loopback source address (each address has its own flood bucket, connection
// count and failed-login count in the server).
class QueryConnection {
 public:
  QueryConnection(uint16_t port, const std::string& source) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0;
  }
  ~QueryConnection() {
    if (m_fd >= 0) close(m_fd);
  }
  QueryConnection(const QueryConnection&) = delete;
  QueryConnection& operator=(const QueryConnection&) = delete;

  bool connected() const { return m_connected; }
  uint16_t localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  // False when the server closed the connection before all was sent.
  bool send(const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until `text` has arrived after `from`, the server closed or `limit`
  // passed; returns everything received from `from` on.
  std::string readUntil(const std::string& text, size_t from = 0,
                        std::chrono::milliseconds limit = ServerProcess::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received.find(text, from) == std::string::npos && !closed && std::chrono::steady_clock::now() < end) {
      readOnce();
    }
    return received.substr(std::min(from, received.size()));
  }
  // Sends one command line and reads its reply up to the closing "error"
  // line (or close, or the patience); returns the reply.
  std::string command(const std::string& line) {
    const size_t from = received.size();
    if (!send(line + "\n")) return {};
    auto complete = [&] {
      const size_t at = received.find("error id=", from);
      return at != std::string::npos && received.find("\n\r", at) != std::string::npos;
    };
    const auto end = std::chrono::steady_clock::now() + ServerProcess::kPatience;
    while (!complete() && !closed && std::chrono::steady_clock::now() < end) readOnce();
    return received.substr(from);
  }
  // Reads until `pattern` matches what arrived (or close, or `limit`).
  bool readUntilMatch(const std::regex& pattern, std::chrono::milliseconds limit = ServerProcess::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::regex_search(received, pattern) && !closed && std::chrono::steady_clock::now() < end) readOnce();
    return std::regex_search(received, pattern);
  }
  // True when the server closed the connection within `limit`.
  bool waitClosed(std::chrono::milliseconds limit = ServerProcess::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closed && std::chrono::steady_clock::now() < end) readOnce();
    return closed;
  }

  std::string received;
  bool closed = false;

 private:
  void readOnce() {
    pollfd ready{m_fd, POLLIN, 0};
    if (poll(&ready, 1, 100) != 1) return;
    char buffer[65536];
    const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
    } else {
      closed = true;
    }
  }

  int m_fd = -1;
  bool m_connected = false;
};

// The real program in a temporary directory (its own, or one shared by
// several runs).
struct RunningServer {
  explicit RunningServer(const std::vector<std::string>& args, const std::vector<std::string>& leaveUnset = {})
      : RunningServer(std::make_shared<TempDir>(), args, leaveUnset) {}
  RunningServer(std::shared_ptr<TempDir> directory, const std::vector<std::string>& args,
                const std::vector<std::string>& leaveUnset = {})
      : home(std::move(directory)),
        dir(*home),
        listeningBefore(logLinesMatching(dir.path(), kListening).size()),
        process(dir.path(), args, {}, leaveUnset) {}

  // Waits until this run has opened its query listener.
  ::testing::AssertionResult waitForQuery() {
    if (!process.waitUntilRunning()) return ::testing::AssertionFailure() << process.err();
    if (!ServerProcess::waitFor([&] { return logLines(kListening).size() > listeningBefore; }))
      return ::testing::AssertionFailure() << serverLogs(dir.path());
    return ::testing::AssertionSuccess();
  }
  std::unique_ptr<QueryConnection> connect(const std::string& source) {
    return std::make_unique<QueryConnection>(process.queryPort(), source);
  }
  std::vector<std::string> logLines(const std::string& pattern) { return logLinesMatching(dir.path(), pattern); }

  static constexpr const char* kListening = "listening for query on .*";

  std::shared_ptr<TempDir> home;
  TempDir& dir;
  size_t listeningBefore;
  ServerProcess process;
};

TEST(Kl3ServerQuery, GreetsAnswersAndLogsItsListenerAndCommands) {
  RunningServer server({"query_protocols=Raw,\\sHTTPS,foo", "logquerycommands=1"}, {"query_ip"});
  ASSERT_TRUE(server.waitForQuery());
  const std::string port = std::to_string(server.process.queryPort());

  auto client = server.connect("127.0.0.2");
  ASSERT_TRUE(client->connected());
  EXPECT_EQ(client->readUntil("command.\n\r"), kGreeting);
  // A line of blanks and "|" gets nothing; the next line gets its answer.
  ASSERT_TRUE(client->send("  | |\r\nfoo\r\n"));
  EXPECT_EQ(client->readUntil(kNotFound, kGreeting.size()), kNotFound);
  const size_t seen = client->received.size();
  const std::string longLine = "foo " + std::string(296, 'x');
  ASSERT_TRUE(client->send("  login serveradmin wrongsecret\n" + longLine + "\n"));
  client->readUntil(kNotFound, seen);

  // The listener on both families of the unspecified address.
  std::string listening = "0.0.0.0:" + port;
  if (isIpv6Supported()) listening += ", :::" + port;
  const auto listenLines = server.logLines("listening for query on " + regexQuoted(listening));
  ASSERT_EQ(listenLines.size(), 1u) << serverLogs(server.dir.path());
  EXPECT_EQ(levelAndChannel(listenLines[0]), "INFO|Query");
  const auto poolLines = server.logLines("Using a query thread pool size of 2");
  ASSERT_EQ(poolLines.size(), 1u);
  EXPECT_EQ(levelAndChannel(poolLines[0]), "INFO|Query");
  const auto protocolLines = server.logLines("invalid value .*");
  ASSERT_EQ(protocolLines.size(), 1u);
  EXPECT_NE(protocolLines[0].find("|invalid value 'foo' in query_protocols."), std::string::npos) << protocolLines[0];
  EXPECT_EQ(levelAndChannel(protocolLines[0]), "ERROR|Query");

  // The command log: two blanks after "from", the login line left out, a
  // long line cut to 200 bytes.
  const std::string from = "query from  \\d+ 127\\.0\\.0\\.2:" + std::to_string(client->localPort()) + " issued: ";
  ASSERT_TRUE(waitForLog(server.dir.path(), from + longLine.substr(0, 200)));
  EXPECT_EQ(server.logLines(from + "foo").size(), 1u);
  EXPECT_TRUE(server.logLines(from + ".*login.*").empty());
  EXPECT_EQ(serverLogs(server.dir.path()).find("wrongsecret"), std::string::npos);
  // Statistics are off by default.
  EXPECT_EQ(serverLogs(server.dir.path()).find("COMMAND STATISTICS"), std::string::npos);
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

TEST(Kl3ServerQuery, SizeLimitAndResultLinesOverTcp) {
  RunningServer server({});
  ASSERT_TRUE(server.waitForQuery());
  auto client = server.connect("127.0.0.6");
  client->readUntil("command.\n\r");
  struct Case {
    std::string word;
    size_t packetSize;  // the 13-byte command header included
    bool refused;
  };
  const Case cases[] = {
      {"clientlist", 9216, false},
      {"clientlist", 9217, true},
      {"servergroupautoaddperm", 9217, false},
  };
  for (const Case& c : cases) {
    std::string line = c.word + " x=";
    line.append(c.packetSize - 13 - line.size(), 'a');
    const std::string reply = client->command(line);
    EXPECT_EQ(reply == "error id=1541 msg=invalid\\sparameter\\ssize\n\r", c.refused)
        << c.word << " " << c.packetSize << ": " << reply;
    EXPECT_EQ(reply.rfind("error id=", 0), 0u) << reply;
  }

  // A success closes with "ok"; a permission refusal names the permission
  // after the return code.
  const std::string version = client->command("version");
  EXPECT_TRUE(std::regex_match(version, std::regex("version=\\S+ build=\\d+ platform=\\S+\n\rerror id=0 msg=ok\n\r")))
      << version;
  const std::string refusal = client->command("serverdelete sid=999 return_code=a\\sb");
  EXPECT_TRUE(std::regex_match(
      refusal, std::regex("error id=2568 msg=insufficient\\\\sclient\\\\spermissions return_code=a\\\\sb "
                          "failed_permid=[1-9]\\d*\n\r")))
      << refusal;
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

TEST(Kl3ServerQuery, PortTakenOnBothFamiliesEndsTheStart) {
  // Hold the port on the unspecified address of both families.
  int v4 = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr*>(&any4), sizeof(any4)), 0);
  ASSERT_EQ(listen(v4, 1), 0);
  socklen_t length = sizeof(any4);
  getsockname(v4, reinterpret_cast<sockaddr*>(&any4), &length);
  const uint16_t port = ntohs(any4.sin_port);
  std::string named = "0.0.0.0:" + std::to_string(port);
  int v6 = -1;
  if (isIpv6Supported()) {
    v6 = socket(AF_INET6, SOCK_STREAM, 0);
    int only = 1;
    setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(port);
    ASSERT_EQ(bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof(any6)), 0);
    ASSERT_EQ(listen(v6, 1), 0);
    named += ", [::]:" + std::to_string(port);
  }

  RunningServer server({"query_port=" + std::to_string(port)}, {"query_ip"});
  const int status = server.process.waitForExit();
  ASSERT_NE(status, -1) << "the server kept running";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto lines = server.logLines("bind failed on " + regexQuoted(named));
  ASSERT_EQ(lines.size(), 1u) << serverLogs(server.dir.path());
  EXPECT_EQ(levelAndChannel(lines[0]), "CRITICAL|Query");
  close(v4);
  if (v6 >= 0) close(v6);
}

TEST(Kl3ServerQuery, FirstStartWritesTheListFilesAndTheDenyListReloads) {
  RunningServer server({});
  ASSERT_TRUE(server.waitForQuery());
  const fs::path allow = server.dir.path() / "query_ip_allowlist.txt";
  const fs::path deny = server.dir.path() / "query_ip_denylist.txt";
  // The lists load right after the listener opens.
  const std::string defaults = isIpv6Supported() ? "127.0.0.1\n::1\n" : "127.0.0.1\n";
  ServerProcess::waitFor([&] { return readWholeFile(allow) == defaults; });
  EXPECT_EQ(readWholeFile(allow), defaults);
  ASSERT_TRUE(fs::exists(deny));
  EXPECT_EQ(readWholeFile(deny), "");

  std::ofstream(deny) << "127.0.0.5\n";
  // Housekeeping reloads the lists every 5 s.
  ASSERT_TRUE(waitForLog(server.dir.path(), regexQuoted("updated query_ip_denylist ips: 127.0.0.5/32, ")))
      << serverLogs(server.dir.path());
  const auto updated = server.logLines(regexQuoted("updated query_ip_denylist ips: 127.0.0.5/32, "));
  EXPECT_EQ(levelAndChannel(updated[0]), "INFO|CIDRManager");

  auto denied = server.connect("127.0.0.5");
  EXPECT_TRUE(denied->waitClosed());
  EXPECT_EQ(denied->received, "");
  auto other = server.connect("127.0.0.6");
  EXPECT_EQ(other->readUntil("command.\n\r"), kGreeting);
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

TEST(Kl3ServerQuery, FloodWaitThenBanAndConnectionLimitPerAddress) {
  // Defaults: 10 commands per 3 s, a ban of 600 s, 5 connections per address.
  RunningServer server({});
  ASSERT_TRUE(server.waitForQuery());
  auto client = server.connect("127.0.0.3");
  client->readUntil("command.\n\r");
  std::string burst;
  for (int i = 0; i < 12; ++i) burst += "foo\n";
  ASSERT_TRUE(client->send(burst));
  const std::regex twelveReplies("^(?:[^\n]*\n\r){14}");  // the greeting's two lines, then twelve
  ASSERT_TRUE(client->readUntilMatch(twelveReplies)) << client->received;
  const std::string replies = client->received.substr(kGreeting.size());
  const std::string wait1 = "error id=524 msg=client\\sis\\sflooding extra_msg=please\\swait\\s1\\sseconds\n\r";
  // The connection took one token, so nine commands get through; a tenth
  // only when the machine is so slow that a third of a second passes
  // before the last line is read.
  const size_t answered = countOf(replies, kNotFound);
  EXPECT_TRUE(answered == 9 || answered == 10) << replies;
  EXPECT_EQ(replies.rfind(std::string(kNotFound).append(kNotFound), 0), 0u) << replies;
  EXPECT_GE(countOf(replies, wait1), 1u) << replies;
  // The third refusal in a row blocks the address for the ban time.
  if (answered == 9) {
    EXPECT_TRUE(std::regex_search(
        replies, std::regex(regexQuoted(wait1 + wait1) +
                            "error id=524 msg=client\\\\sis\\\\sflooding extra_msg=please\\\\swait\\\\s60[01]"
                            "\\\\sseconds\n\r$")))
        << replies;
  }
  const size_t seen = client->received.size();
  ASSERT_TRUE(client->send("foo\n"));
  EXPECT_TRUE(std::regex_match(client->readUntil("\n\r", seen),
                               std::regex("error id=524 msg=client\\\\sis\\\\sflooding "
                                          "extra_msg=please\\\\swait\\\\s60[01]\\\\sseconds\n\r")))
      << client->received.substr(seen);

  // Six connections at once from one address: the sixth gets nothing.
  std::vector<std::unique_ptr<QueryConnection>> five;
  for (int i = 0; i < 5; ++i) five.push_back(server.connect("127.0.0.4"));
  for (auto& connection : five) EXPECT_EQ(connection->readUntil("command.\n\r"), kGreeting);
  auto sixth = server.connect("127.0.0.4");
  EXPECT_TRUE(sixth->waitClosed());
  EXPECT_EQ(sixth->received, "");
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

TEST(Kl3ServerQuery, ThreeFailedLoginsBanTheAddress) {
  // A first run makes the database; then the guest query group is allowed
  // to log in, so that wrong passwords are what fails.
  auto home = std::make_shared<TempDir>();
  {
    RunningServer first(home, {});
    ASSERT_TRUE(first.waitForQuery());
    ASSERT_EQ(first.process.stopWith(SIGTERM), 0) << first.process.err();
  }
  const std::string grant = "sqlite3 " + (home->path() / "kl3server.sqlitedb").string() +
                            " \"INSERT OR IGNORE INTO perm_server_group (server_id, id1, id2, perm_id, perm_value) "
                            "VALUES (0, 1, 0, 'b_serverquery_login', 1);\"";
  ASSERT_EQ(std::system(grant.c_str()), 0);
  RunningServer server(home, {});
  ASSERT_TRUE(server.waitForQuery());
  auto client = server.connect("127.0.0.2");
  client->readUntil("command.\n\r");
  for (int i = 0; i < 3; ++i) {
    const std::string reply = client->command("login serveradmin wrong" + std::to_string(i));
    EXPECT_EQ(reply.rfind("error id=", 0), 0u) << reply;
    EXPECT_EQ(reply.rfind("error id=0 ", 0), std::string::npos) << reply;
  }
  // Any command now: refused, and the session closes. The retry time counts
  // from the latest failure, so a second may have passed.
  const std::regex banned(
      "error id=3329 msg=connection\\\\sfailed,\\\\syou\\\\sare\\\\sbanned "
      "extra_msg=you\\\\smay\\\\sretry\\\\sin\\\\s(600|599)\\\\sseconds\n\r");
  size_t seen = client->received.size();
  ASSERT_TRUE(client->send("version\n"));
  EXPECT_TRUE(client->waitClosed());
  EXPECT_TRUE(std::regex_match(client->received.substr(seen), banned)) << client->received.substr(seen);

  // Another session from the same address shares the count; other
  // addresses are not affected.
  auto again = server.connect("127.0.0.2");
  again->readUntil("command.\n\r");
  seen = again->received.size();
  ASSERT_TRUE(again->send("quit\n"));
  EXPECT_TRUE(again->waitClosed());
  EXPECT_TRUE(std::regex_match(again->received.substr(seen), banned)) << again->received;
  auto other = server.connect("127.0.0.7");
  other->readUntil("command.\n\r");
  ASSERT_TRUE(other->send("version\n"));
  EXPECT_NE(other->readUntil("error id=0 msg=ok\n\r").find("error id=0 msg=ok\n\r"), std::string::npos);
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

TEST(Kl3ServerQuery, IdleTimeoutAndLineLimit) {
  RunningServer server({"query_timeout=3", "query_buffer_mb=1"});
  ASSERT_TRUE(server.waitForQuery());

  // One line, then silence: closed about 3 s later without a word.
  auto idle = server.connect("127.0.0.8");
  idle->readUntil("command.\n\r");
  ASSERT_TRUE(idle->send("foo\n"));
  idle->readUntil(kNotFound);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle->waitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 2s);
  EXPECT_EQ(idle->received, kGreeting + kNotFound);

  // The longest line a megabyte allows is delivered (and refused by the
  // command layer for its size); one byte more ends the session.
  auto fits = server.connect("127.0.0.9");
  fits->readUntil("command.\n\r");
  ASSERT_TRUE(fits->send(std::string(1048575, 'a') + "\n"));
  EXPECT_EQ(fits->readUntil("\n\r", kGreeting.size()), "error id=1541 msg=invalid\\sparameter\\ssize\n\r");
  auto tooLong = server.connect("127.0.0.10");
  tooLong->readUntil("command.\n\r");
  tooLong->send(std::string(1048576, 'a') + "\n");  // the server may close before it has read all
  EXPECT_TRUE(tooLong->waitClosed());
  EXPECT_EQ(tooLong->received, kGreeting);
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

TEST(Kl3ServerQuery, CommandStatisticsAreLoggedEveryInterval) {
  RunningServer server({"logquerytiminginterval=1"});
  ASSERT_TRUE(server.waitForQuery());
  auto client = server.connect("127.0.0.2");
  client->readUntil("command.\n\r");
  // The report comes with the first command a second after the last one;
  // two commands a second stay below the flood allowance.
  const bool reported = ServerProcess::waitFor([&] {
    if (!client->send("foo\n")) return true;
    std::this_thread::sleep_for(500ms);
    return !server.logLines("cmd: foo, calls: \\d+, time: .*").empty();
  });
  ASSERT_TRUE(reported) << serverLogs(server.dir.path());
  const std::string logs = serverLogs(server.dir.path());
  const std::regex block(
      "\\|begin------------------------------ COMMAND STATISTICS ------------------------------begin\n"
      "[^\n]*\\|cmd: foo, calls: \\d+, time: \\d+(, timePerCall: \\d+)?\n"
      "[^\n]*\\|end-------------------------------- COMMAND STATISTICS --------------------------------end\n");
  EXPECT_TRUE(std::regex_search(logs, block)) << logs;
  EXPECT_EQ(levelAndChannel(server.logLines("cmd: foo, .*")[0]), "INFO|ServerParser");
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
}

TEST(Kl3ServerQuery, StopEndsOpenSessions) {
  RunningServer server({});
  ASSERT_TRUE(server.waitForQuery());
  auto idle = server.connect("127.0.0.11");
  idle->readUntil("command.\n\r");
  // A session in the middle of a command burst, whose replies nobody reads.
  auto busy = server.connect("127.0.0.12");
  busy->readUntil("command.\n\r");
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += "version\n";
  ASSERT_TRUE(busy->send(burst));
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
  EXPECT_TRUE(idle->waitClosed());
  EXPECT_TRUE(busy->waitClosed());
}

TEST(Kl3ServerQuery, FreshDatabaseGetsOneDefaultServerAndARestartLoadsIt) {
  TempDir dir;
  const std::string select = "sqlite3 " + (dir.path() / "kl3server.sqlitedb").string() +
                             " \"SELECT server_id, server_autostart FROM servers;\" > " +
                             (dir.path() / "rows.txt").string();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ServerProcess server(dir.path(), {});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    // Loading is over once the query listener opens (each run logs to a new file).
    ASSERT_TRUE(ServerProcess::waitFor(
        [&] { return logLinesMatching(dir.path(), "listening for query on .*").size() == size_t(run) + 1; }));
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
    ASSERT_EQ(std::system(select.c_str()), 0);
    EXPECT_EQ(readWholeFile(dir.path() / "rows.txt"), "1|1\n");
  }
}

}  // namespace
