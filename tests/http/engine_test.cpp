// The engine and its connections against python3 servers on loopback: the
// keep-alive budget, the retry of a connection the server closed, the
// response size limit and the factory's shutdown.

#include <gtest/gtest.h>

#include <future>

#include "client_fixture.h"
#include "http/connection_factory.h"
#include "http/http_engine.h"
#include "test_servers.h"

namespace {

using http::HttpClient;
using http::Response;

class Engine {
 public:
  explicit Engine(boost::asio::io_context& io) {
    boost::system::error_code error;
    m_client = std::make_unique<HttpClient>(std::make_unique<http::BoostHttpConnectionFactory>(io, error));
  }
  // Runs one GET to its end.
  Response get(const std::string& url, http::RequestOptions options) {
    // The promise lives on this stack frame and the callback refers to it, which holds because the
    // get() below blocks until the callback has set it. The callback must come from another
    // thread, so calling this on the I/O thread would wait forever.
    std::promise<Response> done;
    m_client->get(http::parseUrl(url), {}, options,
                  [&done](std::shared_ptr<Response> response) { done.set_value(*response); });
    return done.get_future().get();
  }
  HttpClient& client() { return *m_client; }

 private:
  std::unique_ptr<HttpClient> m_client;
};

http::RequestOptions keepAlive() {
  http::RequestOptions options;
  options.keepAlive = true;
  options.timeoutSeconds = 10;
  return options;
}

// A missing header reads as "", so two missing headers compare equal; tests that expect equality
// need another check beside it.
std::string headerOf(const Response& response, const std::string& name) {
  const auto it = response.headers.find(name);
  return it == response.headers.end() ? "" : it->second;
}

}  // namespace

TEST(HttpEngine, AKeepAliveConnectionCarriesFourteenRequests) {
  PythonServer server({"origin"});
  IoThread io;
  Engine engine(io.io());
  // "timeout=30, max=100" is held to 5 s and 15 uses: 14 requests.
  std::vector<std::string> connections;
  // Sixteen requests go two past the budget: 0 to 13 share the first connection, 14 opens the
  // next, and 15 shows that the new one is kept as well.
  for (int i = 0; i < 16; ++i) {
    const Response response = engine.get(server.url("/keepalive"), keepAlive());
    ASSERT_EQ(response.error, http::OK) << response.errorMessage;
    connections.push_back(headerOf(response, "x-conn"));
  }
  for (int i = 1; i < 14; ++i) EXPECT_EQ(connections[i], connections[0]) << i;
  // Also fails when x-conn is missing altogether, since every entry would then be "" and the
  // equalities above would pass.
  EXPECT_NE(connections[14], connections[0]);
  EXPECT_EQ(connections[15], connections[14]);
}

TEST(HttpEngine, ARequestWithoutKeepAliveClosesItsSendingSideAndItsConnection) {
  PythonServer server({"origin"});
  IoThread io;
  Engine engine(io.io());
  http::RequestOptions options;
  const Response first = engine.get(server.url("/x"), options);
  ASSERT_EQ(first.error, http::OK) << first.errorMessage;
  // The server puts the request it received into the body, so searching the body shows what the
  // engine sent.
  EXPECT_NE(first.body.find("Connection: close\r\n"), std::string::npos);
  const Response second = engine.get(server.url("/x"), options);
  EXPECT_NE(headerOf(first, "x-conn"), headerOf(second, "x-conn"));
  // A connection used without keep-alive must not be left in the pool, where a later request could
  // pick it up.
  EXPECT_EQ(engine.client().pool().idleCount(), 0u);
}

TEST(HttpEngine, AConnectionTheServerClosedIsRetriedOnceOnANewOne) {
  PythonServer server({"origin"});
  IoThread io;
  Engine engine(io.io());
  const Response first = engine.get(server.url("/close-after"), keepAlive());
  ASSERT_EQ(first.error, http::OK) << first.errorMessage;
  // The pool still counts the connection as idle although the server closes it after this reply;
  // that is what makes the next request start on a dead connection.
  ASSERT_EQ(engine.client().pool().idleCount(), 1u);
  const Response second = engine.get(server.url("/again"), keepAlive());
  ASSERT_EQ(second.error, http::OK) << second.errorMessage;
  EXPECT_NE(headerOf(second, "x-conn"), headerOf(first, "x-conn"));
  // The server counts requests per connection, so "1" shows that the retry was the first request
  // on its new connection.
  EXPECT_EQ(headerOf(second, "x-req"), "1");
}

TEST(HttpEngine, MaxResponseBytesAllowsExactlyThatMany) {
  PythonServer server({"origin"});
  IoThread io;
  Engine engine(io.io());
  // The whole response of a first connection: status line, three headers, body.
  const std::string head = "HTTP/1.1 200 OK\r\nX-Conn: 1\r\nX-Req: 1\r\nContent-Length: 100\r\n\r\n";
  http::RequestOptions options = keepAlive();
  // The head is 61 bytes (17 + 11 + 10 + 21 + 2), so the limit is 161 and the response fits to the
  // last byte. The limit covers status line and headers too, not just the body.
  options.maxResponseBytes = head.size() + 100;
  const Response fits = engine.get(server.url("/big/100"), options);
  ASSERT_EQ(fits.error, http::OK) << fits.errorMessage;
  EXPECT_EQ(fits.body, std::string(100, 'b'));

  // A fresh server has a new port and counts from 1 again, so the engine must open a new
  // connection and the head is once more the one spelled out above.
  PythonServer other({"origin"});
  // Now 160, one byte short of the whole response.
  options.maxResponseBytes = head.size() + 99;
  const Response over = engine.get(other.url("/big/100"), options);
  EXPECT_EQ(over.error, http::RESPONSE_TOO_LARGE);
  // The status stays 0 even though the head alone is well within the limit: a refused response
  // gives no partial result.
  EXPECT_EQ(over.status, 0);
}

TEST(HttpEngine, FailuresOfTheConnectionLayer) {
  IoThread io;
  Engine engine(io.io());
  // Nothing listens on a port a server just gave back.
  uint16_t closedPort = 0;
  {
    // The inner scope destroys the server before the request below, which frees the port while its
    // number is kept.
    PythonServer gone({"origin"});
    closedPort = gone.port();
  }
  const Response refused = engine.get("http://127.0.0.1:" + std::to_string(closedPort) + "/", keepAlive());
  EXPECT_EQ(refused.error, http::CONNECT_ERROR);
  EXPECT_FALSE(refused.errorMessage.empty());

  http::RequestOptions ipv6Only = keepAlive();
  ipv6Only.addressFamilies = 1;
  // An IPv4 literal leaves no address to try under this family setting, so the failure is reported
  // as a resolve error and no connect error follows.
  EXPECT_EQ(engine.get("http://127.0.0.1:1/", ipv6Only).error, http::RESOLVE_ERROR);
  // The space makes the host invalid. The parsed URL is passed on unchecked, and the engine
  // reports the problem through the normal response.
  EXPECT_EQ(engine.get("http://bad host/", keepAlive()).error, http::INVALID_URL);
}

TEST(HttpConnectionFactory, ShutdownWithoutConnectionsReturnsAtOnceAndRefusesNewOnes) {
  IoThread io;
  boost::system::error_code error;
  http::BoostHttpConnectionFactory factory(io.io(), error);
  ASSERT_FALSE(error);
  const auto begin = std::chrono::steady_clock::now();
  factory.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
  // Even a refused creation has to call its callback, or the get() below would never return.
  std::promise<std::pair<bool, int32_t>> created;
  factory.createConnection({}, {}, [&](std::shared_ptr<http::HttpConnection> connection, http::IOResult result) {
    created.set_value({connection != nullptr, result.code});
  });
  const auto [made, code] = created.get_future().get();
  EXPECT_FALSE(made);
  EXPECT_EQ(code, http::STATE_ERROR);
}
