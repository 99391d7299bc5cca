#include "query/http/tls_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "query/http/mbedtls_error_category.h"

#include <mbedtls/net_sockets.h>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool wouldBlock(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

Tls_Stream::Tls_Stream(tcp::socket socket)
    : m_Socket(std::move(socket)), m_Strand(asio::make_strand(m_Socket.get_executor())) {
  mbedtls_ssl_init(&m_Ssl);
  takeEndpoints(m_Socket);
}

Tls_Stream::~Tls_Stream() {
  mbedtls_ssl_free(&m_Ssl);
  boost::system::error_code ignored;
  m_Socket.close(ignored);
}

boost::system::error_code Tls_Stream::setup(const Tls_Config& config) {
  if (!m_Socket.is_open()) return asio::error::bad_descriptor;
  boost::system::error_code error;
  m_Socket.non_blocking(true, error);
  if (error) return error;
  m_Config = config.state();
  if (!m_Config) return asio::error::bad_descriptor;
  m_FinalExpiry = INT64_MIN;
  if (const int result = mbedtls_ssl_setup(&m_Ssl, &m_Config->config); result != 0) {
    return makeMbedTlsError(result);
  }
  mbedtls_ssl_set_timer_cb(&m_Ssl, this, setDelayHook, getDelayHook);
  mbedtls_ssl_set_bio(&m_Ssl, this, sendHook, receiveHook, nullptr);
  m_SslReady = true;
  return {};
}

int Tls_Stream::sendHook(void* context, const unsigned char* data, size_t length) {
  auto* self = static_cast<Tls_Stream*>(context);
  boost::system::error_code error;
  const std::size_t sent = self->m_Socket.send(asio::buffer(data, length), 0, error);
  if (wouldBlock(error)) return MBEDTLS_ERR_SSL_WANT_WRITE;
  // A failed send is an error, not "nothing sent": the library would take a
  // 0 for success and go on as if the record had left.
  if (error) return MBEDTLS_ERR_NET_SEND_FAILED;
  return static_cast<int>(sent);
}

int Tls_Stream::receiveHook(void* context, unsigned char* buffer, size_t length) {
  auto* self = static_cast<Tls_Stream*>(context);
  boost::system::error_code error;
  const std::size_t received = self->m_Socket.receive(asio::buffer(buffer, length), 0, error);
  if (wouldBlock(error)) return MBEDTLS_ERR_SSL_WANT_READ;
  if (error) return 0;  // end of file or a broken connection: the peer is gone
  return static_cast<int>(received);
}

void Tls_Stream::setDelayHook(void* context, uint32_t intermediateMs, uint32_t finalMs) {
  auto* self = static_cast<Tls_Stream*>(context);
  if (finalMs == 0) {
    self->m_FinalExpiry = INT64_MIN;
    return;
  }
  const int64_t now = steadyNanoseconds();
  self->m_IntermediateExpiry = now + int64_t{intermediateMs} * 1000000;
  self->m_FinalExpiry = now + int64_t{finalMs} * 1000000;
}

int Tls_Stream::getDelayHook(void* context) {
  auto* self = static_cast<Tls_Stream*>(context);
  if (self->m_FinalExpiry == INT64_MIN) return -1;
  const int64_t now = steadyNanoseconds();
  if (now >= self->m_FinalExpiry) return 2;
  if (now >= self->m_IntermediateExpiry) return 1;
  return 0;
}

void Tls_Stream::runStep(LibraryCall call, IoHandler done, bool handshakeStep) {
  if (!m_Strand.running_in_this_thread()) {
    asio::post(m_Strand, [self = std::static_pointer_cast<Tls_Stream>(shared_from_this()), call = std::move(call),
                          done = std::move(done), handshakeStep]() mutable {
      self->runStep(std::move(call), std::move(done), handshakeStep);
    });
    return;
  }
  if (!m_SslReady || !m_Socket.is_open()) {
    done(asio::error::bad_descriptor, 0);
    return;
  }
  const int result = call();
  if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) {
    const auto wait = result == MBEDTLS_ERR_SSL_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
    m_Socket.async_wait(wait, asio::bind_executor(
                                  m_Strand, [self = std::static_pointer_cast<Tls_Stream>(shared_from_this()),
                                             call = std::move(call), done = std::move(done),
                                             handshakeStep](const boost::system::error_code& error) mutable {
                                    if (error) {
                                      done(error, 0);
                                      return;
                                    }
                                    self->runStep(std::move(call), std::move(done), handshakeStep);
                                  }));
    return;
  }
  if (result < 0) {
    boost::system::error_code ignored;
    m_Socket.close(ignored);
    done(makeMbedTlsError(result), 0);
    return;
  }
  if (handshakeStep) {
    done({}, 1);
  } else if (result == 0) {
    done(asio::error::eof, 0);
  } else {
    done({}, static_cast<std::size_t>(result));
  }
}

void Tls_Stream::handshake(DoneHandler handler) {
  runStep([this] { return mbedtls_ssl_handshake(&m_Ssl); },
          [handler = std::move(handler)](const boost::system::error_code& error, std::size_t) { handler(error); },
          true);
}

void Tls_Stream::read_some(void* buffer, std::size_t capacity, IoHandler handler) {
  runStep([this, buffer, capacity] {
            return mbedtls_ssl_read(&m_Ssl, static_cast<unsigned char*>(buffer), capacity);
          },
          std::move(handler), false);
}

void Tls_Stream::write_some(const void* data, std::size_t size, IoHandler handler) {
  runStep([this, data, size] {
            return mbedtls_ssl_write(&m_Ssl, static_cast<const unsigned char*>(data), size);
          },
          std::move(handler), false);
}

boost::system::error_code Tls_Stream::shutdownNow() {
  // Flushes pending output if there is any, else sends close-notify when
  // the handshake is over; nothing before that. Failures do not matter here.
  if (m_SslReady) mbedtls_ssl_close_notify(&m_Ssl);
  boost::system::error_code error;
  m_Socket.shutdown(tcp::socket::shutdown_both, error);
  return error;
}

void Tls_Stream::shutdown() {
  asio::post(m_Strand, [self = std::static_pointer_cast<Tls_Stream>(shared_from_this())] { self->shutdownNow(); });
}

void Tls_Stream::close() {
  asio::post(m_Strand, [self = std::static_pointer_cast<Tls_Stream>(shared_from_this())] {
    boost::system::error_code ignored;
    self->m_Socket.cancel(ignored);
    self->m_Socket.close(ignored);
  });
}
