// The TLS client stream straight over a socket to a python3 ssl server:
// a handshake whose server bytes arrive one at a time, a small read that
// leaves the rest pending, and the end of the stream after close_notify.

#include "http/tls_stream.h"

#include <gtest/gtest.h>

#include <future>

#include "client_fixture.h"
#include "http/tls_client_config.h"
#include "support/temp_dir.h"
#include "test_servers.h"

namespace {

using boost::system::error_code;

struct ReadResult {
  error_code error;
  std::string data;
};

class StreamSession {
 public:
  StreamSession(boost::asio::io_context& io, http::tls::TlsClientConfig& config, uint16_t port)
      : m_stream(io, &config) {
    m_stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, m_connectError);
    m_stream.setTarget("127.0.0.1", port);
  }
  error_code connectError() const { return m_connectError; }
  error_code handshake() {
    std::promise<error_code> done;
    m_stream.async_handshake([&](const error_code& error) { done.set_value(error); });
    return done.get_future().get();
  }
  ReadResult read(size_t capacity) {
    std::promise<ReadResult> done;
    m_buffer.assign(capacity, '\0');
    m_stream.async_read_some(m_buffer.data(), capacity, [&](const error_code& error, size_t count) {
      done.set_value({error, m_buffer.substr(0, count)});
    });
    return done.get_future().get();
  }

 private:
  http::tls::ssl_stream m_stream;
  error_code m_connectError;
  std::string m_buffer;
};

}  // namespace

TEST(TlsStream, SplitHandshakePendingBytesAndTheEndOfTheStream) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir.path(), "", "127.0.0.1"));
  PythonServer server({"tlsdata", "--cert", dir.file("server.crt"), "--key", dir.file("server.key")});
  // The server's bytes reach the client one per segment.
  PythonServer dribble({"dribble", "--target", std::to_string(server.port())});
  http::tls::TlsClientConfig config(dir.file("ca.crt"));
  ASSERT_TRUE(config.usable());
  IoThread io;

  for (uint16_t port : {server.port(), dribble.port()}) {
    SCOPED_TRACE(port);
    StreamSession session(io.io(), config, port);
    ASSERT_FALSE(session.connectError());
    ASSERT_FALSE(session.handshake());
    // 100 bytes pending: a read of 10 keeps 90.
    const ReadResult first = session.read(10);
    ASSERT_FALSE(first.error) << first.error.message();
    EXPECT_EQ(first.data, std::string(10, 'd'));
    std::string rest;
    while (rest.size() < 90) {
      const ReadResult more = session.read(1000);
      ASSERT_FALSE(more.error) << more.error.message();
      ASSERT_FALSE(more.data.empty());
      rest += more.data;
    }
    EXPECT_EQ(rest, std::string(90, 'd'));
    // close_notify, then the first end of the socket: 0 bytes each; the
    // next end of the socket is an error.
    const ReadResult closeNotify = session.read(100);
    EXPECT_FALSE(closeNotify.error);
    EXPECT_TRUE(closeNotify.data.empty());
    const ReadResult firstEnd = session.read(100);
    EXPECT_FALSE(firstEnd.error);
    EXPECT_TRUE(firstEnd.data.empty());
    const ReadResult secondEnd = session.read(100);
    EXPECT_EQ(secondEnd.error, boost::asio::error::eof);
  }
}
