// HTTPS through the facade against python3 ssl servers with certificates
// made by `openssl req`: both protocol versions, the chain and name checks
// (names against DNS entries, addresses against IP entries), where trust
// comes from, the proxy tunnel, and the close_notify of an idle connection
// that goes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client_fixture.h"
#include "http/http_client.h"
#include "support/temp_dir.h"
#include "test_servers.h"

namespace {

using native_http::Http_Client;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeCertificates(m_dir.path(), "good-", "127.0.0.1"));
    ASSERT_TRUE(makeCertificates(m_dir.path(), "other-", "other.test"));
  }
  std::string file(const std::string& name) const { return m_dir.file(name); }
  std::vector<std::string> tlsOrigin(const std::string& prefix, const std::string& version = "") const {
    std::vector<std::string> args{
        "origin", "--cert",          file(prefix + "server.crt"), "--key", file(prefix + "server.key"),
        "--log",  file("origin.log")};
    if (!version.empty()) args.insert(args.end(), {"--tls", version});
    return args;
  }
  CapturedReply getOnce(const std::string& url, const std::string& caFile, const std::string& proxyHost = "",
                        uint16_t proxyPort = 0) {
    IoThread io;
    Http_Client client(io.io(), proxyHost, proxyPort, 10, caFile);
    ReplyLog log;
    EXPECT_TRUE(client.request(url, {}, log.callback()));
    EXPECT_TRUE(log.wait(1));
    return log.at(0);
  }

  TempDir m_dir;
};

}  // namespace

TEST_F(HttpsTest, AServerWhoseChainLeadsToTheConfiguredCaAnswers) {
  PythonServer server(tlsOrigin("good-"));
  const CapturedReply reply = getOnce(server.url("/secure?x=1", "https"), file("good-ca.crt"));
  ASSERT_TRUE(reply.succeeded) << reply.error;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.rfind("GET /secure?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u) << reply.body;
}

TEST_F(HttpsTest, CertificateFailuresNameWhatFailed) {
  {
    PythonServer otherName(tlsOrigin("other-"));
    const CapturedReply reply = getOnce(otherName.url("/", "https"), file("other-ca.crt"));
    EXPECT_FALSE(reply.succeeded);
    EXPECT_EQ(reply.error.rfind("SSL_ERROR: SNI or certificate check failed", 0), 0u) << reply.error;
    EXPECT_EQ(reply.status, 0);
  }
  // A chain to another CA, in the version the server spoke.
  for (const auto& [version, text] :
       {std::pair<std::string, std::string>{"1.2", "TLS 1.2"}, {"1.3", "unknown TLS version(3,4)"}}) {
    PythonServer unknownCa(tlsOrigin("good-", version));
    const CapturedReply reply = getOnce(unknownCa.url("/", "https"), file("other-ca.crt"));
    EXPECT_EQ(reply.error, "SSL_ERROR: Alert on protocol: " + text + " level: fatal error: unknown_ca (48)");
  }
  {
    // Without a loadable CA file no handshake can succeed.
    PythonServer server(tlsOrigin("good-"));
    const CapturedReply reply = getOnce(server.url("/", "https"), file("missing-ca.crt"));
    EXPECT_EQ(reply.error, "SSL_ERROR: SSL/TLS state error");
  }
}

TEST_F(HttpsTest, BothProtocolVersionsAreSpoken) {
  for (const std::string version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    PythonServer server(tlsOrigin("good-", version));
    const CapturedReply reply = getOnce(server.url("/v", "https"), file("good-ca.crt"));
    ASSERT_TRUE(reply.succeeded) << reply.error;
    EXPECT_EQ(reply.body.rfind("GET /v HTTP/1.1\r\n", 0), 0u) << reply.body;
  }
}

TEST_F(HttpsTest, NamesMatchDnsEntriesAndAddressesMatchIpEntries) {
  const struct {
    const char* what;
    std::string host;
    std::string altName;
    bool accepted;
  } cases[] = {
      {"address in an IP entry", "127.0.0.1", "IP:127.0.0.1", true},
      {"address only as a DNS entry", "127.0.0.1", "DNS:127.0.0.1", false},
      {"name in a DNS entry", "localhost", "DNS:localhost", true},
      {"name only in the subject, beside an IP entry", "localhost", "IP:127.0.0.1", false},
      {"another name", "localhost", "DNS:other.test", false},
      {"wildcard over the whole name", "localhost", "DNS:*", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "case" + std::to_string(index++) + "-";
    ASSERT_TRUE(makeCertificates(m_dir.path(), prefix, c.host, c.altName));
    PythonServer server(tlsOrigin(prefix));
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/";
    const CapturedReply reply = getOnce(url, file(prefix + "ca.crt"));
    EXPECT_EQ(reply.succeeded, c.accepted) << reply.error;
    if (!c.accepted) {
      EXPECT_EQ(reply.error, "SSL_ERROR: SNI or certificate check failed: bad_certificate (42)");
    }
  }
}

// With no CA file the system's default store decides (here pointed at the
// test CA through SSL_CERT_FILE); a CA file, when named, is the only trust.
TEST_F(HttpsTest, TheCaFileWhenNamedElseTheSystemStore) {
  PythonServer server(tlsOrigin("good-"));
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::string saved = before != nullptr ? before : "";
  ASSERT_EQ(setenv("SSL_CERT_FILE", file("good-ca.crt").c_str(), 1), 0);
  const CapturedReply fromStore = getOnce(server.url("/", "https"), "");
  const CapturedReply fromFile = getOnce(server.url("/", "https"), file("other-ca.crt"));
  if (before != nullptr) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_TRUE(fromStore.succeeded) << fromStore.error;
  EXPECT_FALSE(fromFile.succeeded);
  EXPECT_NE(fromFile.error.find("unknown_ca (48)"), std::string::npos) << fromFile.error;
}

TEST_F(HttpsTest, HttpsGoesThroughAProxyTunnel) {
  PythonServer origin(tlsOrigin("good-"));
  PythonServer proxy({"proxy", "--log", file("proxy.log")});
  const CapturedReply reply =
      getOnce(origin.url("/tunnelled", "https"), file("good-ca.crt"), "127.0.0.1", proxy.port());
  ASSERT_TRUE(reply.succeeded) << reply.error;
  EXPECT_EQ(reply.body.rfind("GET /tunnelled HTTP/1.1\r\n", 0), 0u) << reply.body;
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());
  EXPECT_EQ(fileText(file("proxy.log")),
            "CONNECT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: KorvHttp/1.1\r\n\r\n");
}

TEST_F(HttpsTest, AProxyThatRefusesTheTunnelGivesProxyError) {
  PythonServer origin(tlsOrigin("good-"));
  PythonServer proxy({"proxy", "--log", file("proxy.log"), "--refuse", "407"});
  const CapturedReply reply = getOnce(origin.url("/", "https"), file("good-ca.crt"), "127.0.0.1", proxy.port());
  EXPECT_FALSE(reply.succeeded);
  EXPECT_EQ(reply.error, "PROXY_ERROR");
  EXPECT_EQ(reply.status, 407);
  EXPECT_EQ(reply.body, "denied");
}

TEST_F(HttpsTest, AnIdleTlsConnectionSendsCloseNotifyWhenItGoes) {
  PythonServer server(tlsOrigin("good-"));
  {
    IoThread io;
    {
      Http_Client client(io.io(), "", 0, 10, file("good-ca.crt"));
      ReplyLog log;
      ASSERT_TRUE(client.request(server.url("/", "https"), {}, log.callback()));
      ASSERT_TRUE(log.wait(1));
      ASSERT_TRUE(log.at(0).succeeded) << log.at(0).error;
    }  // the client goes: its idle connection is closed politely
  }
  // The server logs how each connection ended.
  for (int i = 0; i < 100 && fileText(file("origin.log")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fileText(file("origin.log")), "close_notify\n");
}

// The owner drops its client while the reply callback still runs on the I/O
// thread: the teardown must still happen on the owner's thread. Torn down on
// the I/O thread it blocks that thread in the bounded wait for the closing
// connection, which needs that very thread, and when the context stops
// meanwhile the connection is never freed (a leak the sanitizer build sees).
TEST_F(HttpsTest, AClientDroppedDuringItsReplyIsTornDownByItsOwner) {
  PythonServer server(tlsOrigin("good-"));
  IoThread io;
  auto client = std::make_unique<Http_Client>(io.io(), "", 0, 10, file("good-ca.crt"));
  std::mutex lock;
  std::condition_variable changed;
  bool answered = false;
  bool dropping = false;
  bool succeeded = false;
  ASSERT_TRUE(client->request(server.url("/", "https"), {}, [&](const native_http::Http_Reply& reply) {
    std::unique_lock<std::mutex> held(lock);
    answered = true;
    succeeded = reply.succeeded();
    changed.notify_all();
    changed.wait_for(held, std::chrono::seconds(20), [&] { return dropping; });
  }));
  {
    std::unique_lock<std::mutex> held(lock);
    changed.wait_for(held, std::chrono::seconds(20), [&] { return answered; });
    dropping = true;
    changed.notify_all();
  }
  ASSERT_TRUE(succeeded);
  client.reset();
  for (int i = 0; i < 100 && fileText(file("origin.log")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fileText(file("origin.log")), "close_notify\n");
}
