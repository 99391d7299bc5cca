#include "http/tls_stream.h"

#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/tls_client_config.h"
#include "http/tls_errors.h"

namespace http::tls {

namespace {

using boost::system::error_code;

constexpr uint8_t kTlsMajor = 3;
constexpr uint8_t kTlsMinor = 3;  // TLS 1.2, the only version offered
constexpr uint8_t kFatal = 2;

// The alert the library sends when it rejects the server's certificate.
uint8_t alertForVerifyFlags(uint32_t flags) {
  if (flags & MBEDTLS_X509_BADCERT_OTHER) return MBEDTLS_SSL_ALERT_MSG_ACCESS_DENIED;
  if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) return MBEDTLS_SSL_ALERT_MSG_BAD_CERT;
  if (flags & (MBEDTLS_X509_BADCERT_KEY_USAGE | MBEDTLS_X509_BADCERT_EXT_KEY_USAGE | MBEDTLS_X509_BADCERT_NS_CERT_TYPE |
               MBEDTLS_X509_BADCERT_BAD_PK | MBEDTLS_X509_BADCERT_BAD_KEY))
    return MBEDTLS_SSL_ALERT_MSG_UNSUPPORTED_CERT;
  if (flags & MBEDTLS_X509_BADCERT_EXPIRED) return MBEDTLS_SSL_ALERT_MSG_CERT_EXPIRED;
  if (flags & MBEDTLS_X509_BADCERT_REVOKED) return MBEDTLS_SSL_ALERT_MSG_CERT_REVOKED;
  if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) return MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA;
  return MBEDTLS_SSL_ALERT_MSG_CERT_UNKNOWN;
}

}  // namespace

// The stream's state, shared with its pending operations.
class ssl_stream::Core : public std::enable_shared_from_this<ssl_stream::Core> {
 public:
  Core(boost::asio::io_context& io, TlsClientConfig* config) : m_io(io), m_socket(io), m_config(config) {
    mbedtls_ssl_init(&m_ssl);
  }
  ~Core() { mbedtls_ssl_free(&m_ssl); }

  boost::asio::ip::tcp::socket& socket() { return m_socket; }
  void setTarget(const std::string& host, uint16_t port) {
    m_host = host;
    m_port = port;
  }

  void handshake(Handler handler) {
    if (m_config == nullptr || !m_config->usable() || m_setUp) return complete(handler, makeSslError(kStateError));
    if (mbedtls_ssl_setup(&m_ssl, m_config->config()) != 0) return complete(handler, makeSslError(kOutOfMemory));
    m_setUp = true;
    if (m_host.find('\0') != std::string::npos || mbedtls_ssl_set_hostname(&m_ssl, m_host.c_str()) != 0)
      return complete(handler, makeSslError(kHostnameError));
    mbedtls_ssl_set_bio(&m_ssl, this, &Core::bioSend, &Core::bioReceive, nullptr);
    handshakeStep(std::move(handler));
  }

  void read(char* destination, size_t capacity, IoHandler handler) {
    if (!m_handshakeDone) return complete(handler, makeSslError(kStateError), 0);
    if (m_peerClosed) return readAfterClose(std::move(handler));
    const int got = mbedtls_ssl_read(&m_ssl, reinterpret_cast<unsigned char*>(destination), capacity);
    if (got > 0) return complete(handler, {}, static_cast<size_t>(got));
    if (got == 0 || got == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
      m_peerClosed = true;
      return complete(handler, {}, 0);
    }
    if (got != MBEDTLS_ERR_SSL_WANT_READ) {
      // A record that fails to decrypt is an error, never a quiet end of
      // the stream that would pass a cut-off body as complete.
      return complete(handler, error_code(got, sspiCategory()), 0);
    }
    // Alerts or handshake messages the library answered go out first.
    auto self = shared_from_this();
    flush([self, destination, capacity, handler](const error_code& error) {
      if (error) return self->complete(handler, error, 0);
      self->receive([self, destination, capacity, handler](const error_code& error, size_t count) {
        if (error == boost::asio::error::eof) return self->endOfSocket(handler);
        if (error) return self->complete(handler, error, 0);
        (void)count;
        self->read(destination, capacity, handler);
      });
    });
  }

  void write(const char* source, size_t size, IoHandler handler) {
    if (!m_handshakeDone) return complete(handler, makeSslError(kStateError), 0);
    size_t done = 0;
    while (done < size) {
      const int put = mbedtls_ssl_write(&m_ssl, reinterpret_cast<const unsigned char*>(source) + done, size - done);
      if (put == MBEDTLS_ERR_SSL_ALLOC_FAILED) return complete(handler, makeSslError(kOutOfMemory), 0);
      if (put <= 0) return complete(handler, makeSslError(kHighWriteError), 0);
      done += static_cast<size_t>(put);
    }
    auto self = shared_from_this();
    flush([self, size, handler](const error_code& error) { self->complete(handler, error, error ? 0 : size); });
  }

  void shutdown(Handler handler) {
    const int result = m_setUp ? mbedtls_ssl_close_notify(&m_ssl) : 0;
    if (result < 0 && result != MBEDTLS_ERR_SSL_WANT_WRITE)
      return complete(handler, error_code(result, sspiCategory()));
    auto self = shared_from_this();
    flush([self, handler](const error_code& error) { self->complete(handler, error); });
  }

 private:
  void handshakeStep(Handler handler) {
    const int result = mbedtls_ssl_handshake(&m_ssl);
    auto self = shared_from_this();
    if (result == 0) {
      m_handshakeDone = true;
      return flush([self, handler](const error_code& error) { self->complete(handler, error); });
    }
    if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) {
      return flush([self, handler](const error_code& error) {
        if (error) return self->complete(handler, error);
        self->receive([self, handler](const error_code& error, size_t) {
          if (error == boost::asio::error::eof) return self->complete(handler, makeSslError(kLowerReadError));
          if (error) return self->complete(handler, error);
          self->handshakeStep(handler);
        });
      });
    }
    // The alert the library queued goes out before the handshake fails.
    const error_code failure = handshakeError(result);
    flush([self, handler, failure](const error_code&) { self->complete(handler, failure); });
  }

  error_code handshakeError(int result) {
    const uint32_t flags = mbedtls_ssl_get_verify_result(&m_ssl);
    if (result == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != static_cast<uint32_t>(-1)) {
      const uint8_t alert = alertForVerifyFlags(flags);
      if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) return makeSslError(kCertificateCheckFailed, alert);
      return error_code(packAlert(kTlsMajor, kTlsMinor, kFatal, alert), tlsAlertCategory());
    }
    if (result == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE && m_ssl.in_msg != nullptr)
      return error_code(packAlert(kTlsMajor, kTlsMinor, kFatal, m_ssl.in_msg[1]), tlsAlertCategory());
    return error_code(result, sspiCategory());
  }

  void readAfterClose(IoHandler handler) {
    auto self = shared_from_this();
    receive([self, handler](const error_code& error, size_t) {
      if (error == boost::asio::error::eof) return self->endOfSocket(handler);
      self->complete(handler, error, 0);  // bytes after close_notify are dropped
    });
  }

  void endOfSocket(const IoHandler& handler) {
    if (!m_eofSeen) {
      m_eofSeen = true;
      return complete(handler, {}, 0);
    }
    complete(handler, boost::asio::error::eof, 0);
  }

  // Appends what the socket delivers next to the incoming bytes. A socket
  // that has ended stays ended: it is not asked again.
  void receive(std::function<void(const error_code&, size_t)> next) {
    auto self = shared_from_this();
    if (m_eofSeen) {
      boost::asio::post(m_io, [next] { next(boost::asio::error::eof, 0); });
      return;
    }
    m_socket.async_read_some(boost::asio::buffer(m_chunk), [self, next](const error_code& error, size_t count) {
      if (!error) self->m_incoming.append(self->m_chunk.data(), count);
      next(error, count);
    });
  }

  // Sends the records the library produced; calls `next` directly when
  // there are none.
  void flush(Handler next) {
    if (m_outgoing.empty()) return next({});
    auto data = std::make_shared<std::string>(std::move(m_outgoing));
    m_outgoing.clear();
    auto self = shared_from_this();
    boost::asio::async_write(m_socket, boost::asio::buffer(*data),
                             [self, data, next](const error_code& error, size_t written) {
                               if (!error && written != data->size()) return next(makeSslError(kLowerWriteError));
                               next(error);
                             });
  }

  void complete(const Handler& handler, const error_code& error) {
    boost::asio::post(m_io, [handler, error] { handler(error); });
  }
  void complete(const IoHandler& handler, const error_code& error, size_t count) {
    boost::asio::post(m_io, [handler, error, count] { handler(error, count); });
  }

  static int bioSend(void* context, const unsigned char* data, size_t size) {
    static_cast<Core*>(context)->m_outgoing.append(reinterpret_cast<const char*>(data), size);
    return static_cast<int>(size);
  }

  static int bioReceive(void* context, unsigned char* data, size_t size) {
    Core& core = *static_cast<Core*>(context);
    const size_t available = core.m_incoming.size() - core.m_incomingPos;
    if (available == 0) return MBEDTLS_ERR_SSL_WANT_READ;
    const size_t take = std::min(available, size);
    std::memcpy(data, core.m_incoming.data() + core.m_incomingPos, take);
    core.m_incomingPos += take;
    if (core.m_incomingPos == core.m_incoming.size()) {
      core.m_incoming.clear();
      core.m_incomingPos = 0;
    }
    return static_cast<int>(take);
  }

  boost::asio::io_context& m_io;
  boost::asio::ip::tcp::socket m_socket;
  TlsClientConfig* m_config;
  std::string m_host;
  uint16_t m_port = 0;
  mbedtls_ssl_context m_ssl;
  bool m_setUp = false;
  bool m_handshakeDone = false;
  bool m_peerClosed = false;  // close_notify received
  bool m_eofSeen = false;     // the socket ended once
  std::string m_incoming;     // encrypted bytes not yet taken by the library
  size_t m_incomingPos = 0;
  std::string m_outgoing;  // records waiting to be sent
  std::array<char, 16384> m_chunk{};
};

ssl_stream::ssl_stream(boost::asio::io_context& io, TlsClientConfig* config)
    : m_core(std::make_shared<Core>(io, config)) {}

ssl_stream::~ssl_stream() {
  boost::system::error_code ignored;
  m_core->socket().close(ignored);
}

boost::asio::ip::tcp::socket& ssl_stream::next_layer() { return m_core->socket(); }

void ssl_stream::setTarget(const std::string& host, uint16_t port) { m_core->setTarget(host, port); }

void ssl_stream::async_handshake(Handler handler) { m_core->handshake(std::move(handler)); }

void ssl_stream::async_read_some(char* destination, size_t capacity, IoHandler handler) {
  m_core->read(destination, capacity, std::move(handler));
}

void ssl_stream::async_write(const char* source, size_t size, IoHandler handler) {
  m_core->write(source, size, std::move(handler));
}

void ssl_stream::async_shutdown(Handler handler) { m_core->shutdown(std::move(handler)); }

}  // namespace http::tls
