#include "http/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/tls_client_config.h"
#include "http/tls_errors.h"

namespace http::tls {

namespace {

using boost::system::error_code;

constexpr uint8_t kFatal = 2;

// The alert a rejected server certificate stands for.
uint8_t alertForVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return SSL_AD_CERTIFICATE_EXPIRED;
    case X509_V_ERR_CERT_REVOKED:
      return SSL_AD_CERTIFICATE_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return SSL_AD_UNKNOWN_CA;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_CA:
      return SSL_AD_UNSUPPORTED_CERTIFICATE;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return SSL_AD_BAD_CERTIFICATE;
    default:
      return SSL_AD_CERTIFICATE_UNKNOWN;
  }
}

bool isIpAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

// The stream's state, shared with its pending operations.
class ssl_stream::Core : public std::enable_shared_from_this<ssl_stream::Core> {
 public:
  Core(boost::asio::io_context& io, TlsClientConfig* config) : m_io(io), m_socket(io), m_config(config) {}
  ~Core() { SSL_free(m_ssl); }

  boost::asio::ip::tcp::socket& socket() { return m_socket; }
  void setTarget(const std::string& host, uint16_t port) {
    m_host = host;
    m_port = port;
  }

  void handshake(Handler handler) {
    if (m_config == nullptr || !m_config->usable() || m_ssl != nullptr)
      return complete(handler, makeSslError(kStateError));
    ERR_clear_error();
    m_ssl = SSL_new(m_config->context());
    BIO* incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    if (m_ssl == nullptr || incoming == nullptr || outgoing == nullptr) {
      BIO_free(incoming);
      BIO_free(outgoing);
      ERR_clear_error();
      return complete(handler, makeSslError(kOutOfMemory));
    }
    // An empty incoming buffer means "more to come", not the end.
    BIO_set_mem_eof_return(incoming, -1);
    SSL_set_bio(m_ssl, incoming, outgoing);
    m_outgoingBio = outgoing;
    SSL_set_connect_state(m_ssl);
    if (!setHostCheck()) {
      ERR_clear_error();
      return complete(handler, makeSslError(kHostnameError));
    }
    handshakeStep(std::move(handler));
  }

  void read(char* destination, size_t capacity, IoHandler handler) {
    if (!m_handshakeDone) return complete(handler, makeSslError(kStateError), 0);
    if (m_peerClosed) return readAfterClose(std::move(handler));
    ERR_clear_error();
    size_t got = 0;
    const int result = SSL_read_ex(m_ssl, destination, capacity, &got);
    const int status = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, result);
    auto self = shared_from_this();
    if (status == SSL_ERROR_NONE) {
      // What the library answered meanwhile (a refused renegotiation, a key
      // update) goes out first.
      return flush([self, handler, got](const error_code& error) { self->complete(handler, error, error ? 0 : got); });
    }
    if (status == SSL_ERROR_ZERO_RETURN) {
      m_peerClosed = true;
      return complete(handler, {}, 0);
    }
    if (status != SSL_ERROR_WANT_READ) {
      // A record that fails to decrypt is an error, never a quiet end of
      // the stream that would pass a cut-off body as complete.
      return complete(handler, libraryError(), 0);
    }
    flush([self, destination, capacity, handler](const error_code& error) {
      if (error) return self->complete(handler, error, 0);
      self->receive([self, destination, capacity, handler](const error_code& error) {
        if (error == boost::asio::error::eof) return self->endOfSocket(handler);
        if (error) return self->complete(handler, error, 0);
        self->read(destination, capacity, handler);
      });
    });
  }

  void write(const char* source, size_t size, IoHandler handler) {
    if (!m_handshakeDone) return complete(handler, makeSslError(kStateError), 0);
    if (size > 0) {
      ERR_clear_error();
      // The memory buffer takes everything: one call writes it all.
      size_t put = 0;
      if (SSL_write_ex(m_ssl, source, size, &put) != 1 || put != size) {
        ERR_clear_error();
        return complete(handler, makeSslError(kHighWriteError), 0);
      }
    }
    auto self = shared_from_this();
    flush([self, size, handler = std::move(handler)](const error_code& error) {
      self->complete(handler, error, error ? 0 : size);
    });
  }

  void shutdown(Handler handler) {
    if (m_ssl != nullptr && m_handshakeDone) {
      ERR_clear_error();
      SSL_shutdown(m_ssl);  // queues close_notify; the peer's answer is not awaited
      ERR_clear_error();
    }
    auto self = shared_from_this();
    flush([self, handler = std::move(handler)](const error_code& error) { self->complete(handler, error); });
  }

 private:
  // An address is checked against the certificate's IP entries, a name
  // against its DNS names and sent as SNI. The subject's common name never
  // stands in for missing DNS names, and a wildcard covers one whole label.
  bool setHostCheck() {
    if (m_host.empty() || m_host.find('\0') != std::string::npos) return false;
    if (isIpAddress(m_host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), m_host.c_str()) == 1;
    SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return SSL_set1_host(m_ssl, m_host.c_str()) == 1 && SSL_set_tlsext_host_name(m_ssl, m_host.c_str()) == 1;
  }

  void handshakeStep(Handler handler) {
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    auto self = shared_from_this();
    if (result == 1) {
      m_handshakeDone = true;
      return flush([self, handler = std::move(handler)](const error_code& error) { self->complete(handler, error); });
    }
    if (SSL_get_error(m_ssl, result) == SSL_ERROR_WANT_READ) {
      return flush([self, handler = std::move(handler)](const error_code& error) {
        if (error) return self->complete(handler, error);
        self->receive([self, handler](const error_code& error) {
          if (error == boost::asio::error::eof) return self->complete(handler, makeSslError(kLowerReadError));
          if (error) return self->complete(handler, error);
          self->handshakeStep(handler);
        });
      });
    }
    // The alert the library queued goes out before the handshake fails.
    const error_code failure = handshakeError();
    flush([self, handler = std::move(handler), failure](const error_code&) { self->complete(handler, failure); });
  }

  // A packed alert of the negotiated version.
  error_code alertError(uint8_t level, uint8_t description) const {
    const int version = SSL_version(m_ssl);
    return error_code(
        packAlert(static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version & 0xFF), level, description),
        tlsAlertCategory());
  }

  error_code handshakeError() {
    const long verified = SSL_get_verify_result(m_ssl);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      const uint8_t alert = alertForVerifyResult(verified);
      if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return makeSslError(kCertificateCheckFailed, alert);
      return alertError(kFatal, alert);
    }
    return libraryError();
  }

  // The first error the library queued on this thread: an alert the peer
  // sent is a packed alert, anything else the library's code.
  error_code libraryError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const int reason = ERR_GET_REASON(code);
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
      return alertError(kFatal, static_cast<uint8_t>(reason - SSL_AD_REASON_OFFSET));
    if (code == 0) return makeSslError(kHighReadError);
    // All 32 bits: the top one marks a system error.
    return error_code(static_cast<int>(static_cast<uint32_t>(code)), sspiCategory());
  }

  void readAfterClose(IoHandler handler) {
    auto self = shared_from_this();
    receive([self, handler = std::move(handler)](const error_code& error) {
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

  // Hands what the socket delivers next to the library. A socket that has
  // ended stays ended: it is not asked again.
  void receive(std::function<void(const error_code&)> next) {
    auto self = shared_from_this();
    if (m_eofSeen) {
      boost::asio::post(m_io, [next = std::move(next)] { next(boost::asio::error::eof); });
      return;
    }
    m_socket.async_read_some(
        boost::asio::buffer(m_chunk), [self, next = std::move(next)](const error_code& error, size_t count) {
          if (!error && !self->m_peerClosed &&
              BIO_write(SSL_get_rbio(self->m_ssl), self->m_chunk.data(), static_cast<int>(count)) !=
                  static_cast<int>(count))
            return next(makeSslError(kOutOfMemory));
          next(error);
        });
  }

  // Sends the records the library produced; calls `next` directly when
  // there are none.
  void flush(Handler next) {
    const size_t pending = m_outgoingBio == nullptr ? 0 : BIO_ctrl_pending(m_outgoingBio);
    if (pending == 0) return next({});
    auto data = std::make_shared<std::string>(pending, '\0');
    const int taken = BIO_read(m_outgoingBio, data->data(), static_cast<int>(pending));
    data->resize(taken > 0 ? static_cast<size_t>(taken) : 0);
    auto self = shared_from_this();
    boost::asio::async_write(m_socket, boost::asio::buffer(*data),
                             [self, data, next = std::move(next)](const error_code& error, size_t written) {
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

  boost::asio::io_context& m_io;
  boost::asio::ip::tcp::socket m_socket;
  TlsClientConfig* m_config;
  std::string m_host;
  uint16_t m_port = 0;
  SSL* m_ssl = nullptr;          // owns both memory buffers
  BIO* m_outgoingBio = nullptr;  // records waiting to be sent
  bool m_handshakeDone = false;
  bool m_peerClosed = false;  // close_notify received
  bool m_eofSeen = false;     // the socket ended once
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
