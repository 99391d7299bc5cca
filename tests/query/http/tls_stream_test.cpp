// TLS for the HTTPS query: loading the certificate and key, and the stream's
// behaviour when a peer goes away mid-handshake or is shut down early.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "query/http/tls_config.h"
#include "query/http/tls_stream.h"
#include "support/temp_dir.h"
#include "tls/tls_error.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeCertificate("-noenc", "key.pem", "cert.pem"));
    ASSERT_EQ(config.load(file("cert.pem"), file("key.pem")), boost::system::error_code());
  }
  bool makeCertificate(const std::string& keyOptions, const std::string& key, const std::string& cert) {
    const std::string command = "openssl req -x509 -newkey rsa:2048 " + keyOptions + " -keyout '" + file(key) +
                                "' -out '" + file(cert) + "' -days 2 -subj /CN=localhost >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  std::string file(const std::string& name) { return dir.file(name); }

  // A connected pair: the server's accepted socket and the client socket.
  std::pair<tcp::socket, tcp::socket> connectedPair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server(io);
    acceptor.accept(server);
    return {std::move(server), std::move(client)};
  }

  TempDir dir;
  Tls_Config config;
  asio::io_context io;
};

TEST_F(TlsStreamTest, LoadRefusesBrokenChainsMissingKeysAndPasswords) {
  {
    std::ofstream chain(file("chain.pem"));
    std::ifstream good(file("cert.pem"));
    chain << good.rdbuf() << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  }
  ASSERT_TRUE(makeCertificate("-passout pass:secret", "locked.pem", "locked-cert.pem"));
  ASSERT_TRUE(makeCertificate("-noenc", "other-key.pem", "other-cert.pem"));
  using Part = Tls_Config::Part;
  const struct {
    std::string certificate;
    std::string key;
    std::vector<std::string> reasonTexts;  // one is part of the library's text of the cause
    Part part;                             // the file at fault
  } cases[] = {
      {"chain.pem", "key.pem", {"wrong tag"}, Part::certificate},
      {"absent.pem", "key.pem", {"No such file or directory"}, Part::certificate},
      {"cert.pem", "absent.pem", {"No such file or directory"}, Part::key},
      // Decrypting with no password usually fails the padding check; about
      // one key in 256 passes it by chance, and the decoder then finds no key
      // it can read in what came out.
      {"locked-cert.pem", "locked.pem", {"bad decrypt", "DECODER routines::unsupported"}, Part::key},
      // The key of another certificate.
      {"cert.pem", "other-key.pem", {"key values mismatch"}, Part::key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate + " " + c.key);
    Tls_Config loaded;
    Part failed = Part::context;
    const boost::system::error_code error = loaded.load(file(c.certificate), file(c.key), &failed);
    ASSERT_TRUE(error);
    EXPECT_EQ(failed, c.part);
    EXPECT_EQ(std::string(error.category().name()), "openssl");
    EXPECT_EQ(loaded.state(), nullptr);
    const std::string message = error.message();
    EXPECT_TRUE(std::any_of(c.reasonTexts.begin(), c.reasonTexts.end(), [&](const std::string& text) {
      return message.find(text) != std::string::npos;
    })) << message;

    // A pair that loaded before stays when a later load fails (a renewal
    // that went wrong), and a stream set up then uses it.
    const std::shared_ptr<Tls_Config::State> before = config.state();
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(config.load(file(c.certificate), file(c.key)));
    EXPECT_EQ(config.state(), before);
    auto [server, client] = connectedPair();
    EXPECT_EQ(std::make_shared<Tls_Stream>(std::move(server))->setup(config), boost::system::error_code());
  }
}

TEST_F(TlsStreamTest, LoadTakesADerCertificateAndKey) {
  const std::string command = "openssl x509 -in '" + file("cert.pem") + "' -outform DER -out '" + file("cert.der") +
                              "' && openssl pkey -in '" + file("key.pem") + "' -outform DER -out '" + file("key.der") +
                              "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Tls_Config der;
  EXPECT_EQ(der.load(file("cert.der"), file("key.der")), boost::system::error_code());
}

TEST_F(TlsStreamTest, APeerClosingMidHandshakeEndsItWithALibraryError) {
  auto [server, client] = connectedPair();
  auto stream = std::make_shared<Tls_Stream>(std::move(server));
  ASSERT_EQ(stream->setup(config), boost::system::error_code());
  std::promise<boost::system::error_code> done;
  stream->handshake([&done](const boost::system::error_code& error) { done.set_value(error); });
  // The start of a TLS record, then the peer is gone.
  const std::string partial("\x16\x03\x01\x00\x80\x01\x00", 7);
  asio::write(client, asio::buffer(partial));
  client.close();
  std::thread runner([this] { io.run(); });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const boost::system::error_code error = result.get();
  EXPECT_EQ(std::string(error.category().name()), "openssl") << error.message();
  EXPECT_NE(error.message().find("unexpected eof"), std::string::npos) << error.message();
  runner.join();
  // The socket is closed: a read fails at once.
  std::promise<boost::system::error_code> read;
  char buffer[16];
  stream->read_some(buffer, sizeof buffer,
                    [&read](const boost::system::error_code& e, std::size_t) { read.set_value(e); });
  io.restart();
  io.run();
  auto readResult = read.get_future();
  ASSERT_EQ(readResult.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(readResult.get(), asio::error::bad_descriptor);
}

TEST_F(TlsStreamTest, AShutdownBeforeTheHandshakeSendsNoAlert) {
  auto [server, client] = connectedPair();
  auto stream = std::make_shared<Tls_Stream>(std::move(server));
  ASSERT_EQ(stream->setup(config), boost::system::error_code());
  EXPECT_EQ(stream->shutdownNow(), boost::system::error_code());
  char buffer[64];
  boost::system::error_code error;
  const std::size_t got = client.read_some(asio::buffer(buffer), error);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(error, asio::error::eof);
}

// After the peer resets the connection, writes fail with an error and the
// process lives on: a write that raised SIGPIPE would end this test binary.
TEST_F(TlsStreamTest, WritesAfterThePeerResetFailWithoutASignal) {
  auto [server, client] = connectedPair();
  auto stream = std::make_shared<Tls_Stream>(std::move(server));
  ASSERT_EQ(stream->setup(config), boost::system::error_code());
  auto work = asio::make_work_guard(io);
  std::thread runner([this] { io.run(); });

  const int clientSocket = client.native_handle();
  std::thread tlsClient([clientSocket] {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, clientSocket);
    SSL_connect(ssl);
    SSL_free(ssl);
    SSL_CTX_free(context);
  });
  std::promise<boost::system::error_code> handshook;
  stream->handshake([&handshook](const boost::system::error_code& error) { handshook.set_value(error); });
  auto handshake = handshook.get_future();
  ASSERT_EQ(handshake.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(handshake.get(), boost::system::error_code());
  tlsClient.join();

  const linger reset{1, 0};
  ASSERT_EQ(setsockopt(clientSocket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.close();

  const std::string chunk(16384, 'x');
  boost::system::error_code failure;
  for (int i = 0; i < 1000 && !failure; ++i) {
    std::promise<boost::system::error_code> written;
    stream->write_some(chunk.data(), chunk.size(),
                       [&written](const boost::system::error_code& error, std::size_t) { written.set_value(error); });
    auto result = written.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    failure = result.get();
  }
  EXPECT_TRUE(failure);
  work.reset();
  runner.join();
}

TEST_F(TlsStreamTest, SetupNeedsAnOpenSocket) {
  auto stream = std::make_shared<Tls_Stream>(tcp::socket(io));
  EXPECT_EQ(stream->setup(config), asio::error::bad_descriptor);
}

}  // namespace
