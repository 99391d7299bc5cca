// The HTTP query over a running Query_Manager with a small command layer:
// one session per key owner, the implicit login, queued requests when a
// session ends, and the guard against requests that never complete.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/net/http_query_services.h"
#include "query/http/query_http_session.h"
#include "query/query_server_fixture.h"

namespace {

// Keys "read-key" (owner 5, server 1) and "lost-key" (owner 6, whose login
// fails); one command scope for all.
class FakeHttpServices : public Http_Query_Services {
 public:
  std::optional<Http_Query_Key> verifyApiKey(const std::string& key) override {
    if (key == "read-key") return Http_Query_Key{1, 5, 1};
    if (key == "lost-key") return Http_Query_Key{1, 6, 1};
    return std::nullopt;
  }
  bool commandKnown(std::string_view line) override { return !line.starts_with("unknown"); }
  bool commandAllowed(std::string_view, int32_t) override { return true; }
  bool serverByPort(uint16_t, uint64_t&) override { return false; }
  bool serverOnline(uint64_t) override { return false; }
  // Gives nullopt until HttpCommands has accepted a login on that connection. Entries are never
  // removed, so a connection id stays logged in here for the whole test.
  std::optional<uint64_t> loginClientDbId(const TransmissionReceiveBase&, uint64_t connectionId) override {
    std::lock_guard lock(mutex);
    const auto it = logins.find(connectionId);
    if (it == logins.end()) return std::nullopt;
    return it->second;
  }
  std::string versionText() override { return "3.0.0 [Build: test]"; }

  // Guards logins. HttpCommands takes this same mutex from outside the class when it writes an
  // entry.
  std::mutex mutex;
  std::map<uint64_t, uint64_t> logins;  // connection id -> client db id
};

// Logs in owner 5 on server 1, refuses owner 6, holds "hold" unanswered and
// answers every other command with one record.
class HttpCommands : public SCBody {
 public:
  explicit HttpCommands(FakeHttpServices& services) : m_Services(services) {}
  void onVoiceWhisperPacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override {}
  void onVoicePacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override {}
  // Each line is recorded before it is answered, so a test that has read a reply finds the command
  // behind it in received().
  void onCommandPacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase& base, uint64_t, bool) override {
    auto& receiver = static_cast<Query_Transmission_Receive&>(base);
    const std::string text(reinterpret_cast<const char*>(packet->getPayload()), packet->getPayloadSize());
    const uint64_t id = packet->getConnectionId();
    {
      // The lock ends with this block, so no answer is sent while it is held.
      std::lock_guard lock(mutex);
      lines.push_back({text, packet->getCommandFlags()});
    }
    if (text.starts_with("dummy_")) return;
    if (text == "login cldbid=5 sid=1") {
      {
        // The login is entered before the answer goes out, so a loginClientDbId call made because
        // of that answer already finds 5.
        std::lock_guard lock(m_Services.mutex);
        m_Services.logins[id] = 5;
      }
      receiver.setServerID(1, id);
      TestCommands::answer(receiver, id, "error id=0 msg=ok");
    } else if (text.starts_with("login")) {
      // Any login text other than the exact line above ends here, which is how owner 6 is refused.
      TestCommands::answer(receiver, id, "error id=520 msg=invalid\\sloginname\\sor\\spassword");
    } else if (text == "hold") {
      // No answer is sent, so the command stays the running one and later requests of the same
      // session queue behind it.
      std::lock_guard lock(mutex);
      held = true;
      changed.notify_all();
    } else {
      // The name is the first word of the line, or the whole line if it has no space. The id is
      // the connection's, so two equal answers show that one session served both.
      TestCommands::answer(receiver, id, "name=" + text.substr(0, text.find(' ')) + " id=" + std::to_string(id));
      TestCommands::answer(receiver, id, "error id=0 msg=ok");
    }
  }
  bool waitHeld() {
    // The predicate also covers a "hold" that arrived before this call, whose notification nobody
    // was waiting for. False means that 20 seconds passed without one.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
  }
  std::vector<std::pair<std::string, uint32_t>> received() {
    std::lock_guard lock(mutex);
    return lines;
  }

  FakeHttpServices& m_Services;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, uint32_t>> lines;
  bool held = false;
};

// Polls every 5 ms for up to 20 seconds. The condition is tested before the clock, so one that
// already holds returns true without a sleep.
template <typename Condition>
bool waitUntil(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class HttpQuerySessionTest : public QueryServerTest {
 protected:
  void SetUp() override {
    QueryServerTest::SetUp();
    httpPort = freeLoopbackPort(SOCK_STREAM);
    parameters().setTextVariable(start_param::query_protocols, "http");
    parameters().setTextVariable(start_param::query_http_ip, "127.0.0.1");
    parameters().setVariableAsInt(start_param::query_http_port, httpPort);
    options.httpServices = services;
  }
  // Kept apart from SetUp because the manager is given the options here: a test that changes a
  // timeout has to do it before this call.
  void start() {
    manager = Query_Manager::create(httpCommands, 4, options);
    manager->start();
  }
  // The raw answer to a GET of `path` with `key`, read until the server
  // closes.
  std::string get(const std::string& path, const std::string& key) {
    TestClient client("127.0.0.1", httpPort);
    client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + key + "\r\n\r\n");
    client.waitClosed();
    return client.received;
  }
  static std::string bodyOf(const std::string& answer) {
    // The header ends at the first blank line, whose four bytes are skipped. An answer without one
    // is returned whole, so that a failed comparison shows what came.
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(end + 4);
  }

  // Declared before httpCommands, which is built from a reference to it. Members are initialised
  // in the order of declaration.
  std::shared_ptr<FakeHttpServices> services = std::make_shared<FakeHttpServices>();
  HttpCommands httpCommands{*services};
  uint16_t httpPort = 0;
};

TEST_F(HttpQuerySessionTest, OneLoginServesEveryRequestOfAnOwnerAndNoGreetingLeaks) {
  start();
  const std::string first = get("/whoami", "read-key");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  const std::string body = bodyOf(first);
  // The start and the end are matched separately because the connection id between them is not
  // known in advance. The id comes first in the JSON although the fake sends the name first.
  EXPECT_TRUE(body.starts_with(R"({"body":[{"id":")")) << body;
  EXPECT_TRUE(body.ends_with(R"(","name":"whoami"}],"status":{"code":0,"message":"ok"}})")) << body;
  EXPECT_EQ(bodyOf(get("/whoami", "read-key")), body) << "the same session answers";

  const auto lines = httpCommands.received();
  // Stops the test before the indexing below could run past the end. Further lines are allowed.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, "login cldbid=5 sid=1");
  // Made by the server: no ban check, no flood charge.
  EXPECT_EQ(lines[0].second, QueryCommandLine::kFlagServerMade);
  EXPECT_EQ(lines[1].first, "whoami");
  EXPECT_EQ(lines[1].second, QueryCommandLine::kFlagCheckLoginBan);
  EXPECT_EQ(lines[2].first, "whoami");
  // Two requests over two TCP connections have left a single session.
  EXPECT_EQ(manager->sessionCount(), 1u);
}

TEST_F(HttpQuerySessionTest, AFailedLoginCancelsTheRequestAndEndsTheSession) {
  start();
  const std::string answer = get("/whoami", "lost-key");
  // The client sees the cancellation of its own request, code 7, and not the login's error 520.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_EQ(bodyOf(answer), R"({"status":{"code":7,"message":"canceled"}})");
  // Polled, because the client can have its answer before the session is gone from the count.
  EXPECT_TRUE(waitUntil([&] { return manager->sessionCount() == 0; }));
  EXPECT_TRUE(get("/whoami", "read-key").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpQuerySessionTest, RequestsQueuedWhenTheSessionEndsAreCanceled) {
  options.stopWait = std::chrono::seconds(5);
  start();
  TestClient holding("127.0.0.1", httpPort);
  holding.send("GET /hold HTTP/1.1\r\nX-API-KEY: read-key\r\n\r\n");
  // Without this wait a "whoami" could reach the session first and be answered instead of queued.
  ASSERT_TRUE(httpCommands.waitHeld());
  std::vector<std::unique_ptr<TestClient>> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(std::make_unique<TestClient>("127.0.0.1", httpPort));
    queued.back()->send("GET /whoami HTTP/1.1\r\nX-API-KEY: read-key\r\n\r\n");
  }
  // Both requests wait in the session before it ends.
  auto session = manager->httpExecutor()->getSession(1, 5);
  // The held command is running and does not count as queued, so the two later requests make 2.
  ASSERT_TRUE(waitUntil([&] { return session->queuedCommands() == 2; }));
  // Drops the test's own reference, so that it does not keep the session alive through stop().
  session.reset();
  manager->stop();
  for (auto& client : queued) {
    client->waitClosed();
    EXPECT_EQ(bodyOf(client->received), R"({"status":{"code":7,"message":"canceled"}})") << client->received;
  }
  // The request that was running gets no reply; its connection closes.
  EXPECT_TRUE(holding.waitClosed());
  EXPECT_EQ(holding.received, "");
}

TEST_F(HttpQuerySessionTest, ARequestThatNeverCompletesIsDroppedByTheGuard) {
  options.httpRequestTimeout = std::chrono::milliseconds(300);
  start();
  // One client sends nothing at all and the other stops inside a header value, so the guard is
  // tried on both an idle and a half-read connection.
  TestClient silent("127.0.0.1", httpPort);
  TestClient partial("127.0.0.1", httpPort);
  partial.send("GET /whoami HTTP/1.1\r\nX-API-KEY: rea");
  // The 10 seconds only bound the test; the guard is set to 300 ms.
  EXPECT_TRUE(silent.waitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(partial.waitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(silent.received, "");
  EXPECT_EQ(partial.received, "");
  // A request split over several sends in time is still read and answered.
  TestClient split("127.0.0.1", httpPort);
  // The cuts fall inside the path and inside a header name, so the server has to join the pieces
  // before it can parse them.
  split.send("GET /who");
  split.send("ami HTTP/1.1\r\nX-API-");
  split.send("KEY: read-key\r\n\r\n");
  split.waitClosed();
  EXPECT_TRUE(split.received.starts_with("HTTP/1.1 200 OK\r\n")) << split.received;
}

}  // namespace
