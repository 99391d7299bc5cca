/*
 * Runs the server side of TLS over a non-blocking socket. setup must succeed first, or each step
 * ends with bad_descriptor. handshake, read_some and write_some each wrap one libssl call in a
 * closure and give it to runStep, which repeats it until it finishes or fails. The closures hold
 * bare pointers to the stream and the caller's buffer, so the buffer must live until the handler
 * is called; runStep's waits hold the reference that keeps the stream alive.
 */
#include "query/http/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "tls/socket_bio.h"
#include "tls/tls_error.h"

namespace asio = boost::asio;
using asio::ip::tcp;

Tls_Stream::Tls_Stream(tcp::socket socket)
    : m_Socket(std::move(socket)), m_Strand(asio::make_strand(m_Socket.get_executor())) {
  takeEndpoints(m_Socket);
}

Tls_Stream::~Tls_Stream() {
  // SSL_free takes null, which m_Ssl is when setup never ran or failed.
  SSL_free(m_Ssl);
  boost::system::error_code ignored;
  m_Socket.close(ignored);
}

boost::system::error_code Tls_Stream::setup(const Tls_Config& config) {
  if (!m_Socket.is_open()) return asio::error::bad_descriptor;
  boost::system::error_code error;
  m_Socket.non_blocking(true, error);
  if (error) return error;
  m_Config = config.state();
  if (!m_Config || m_Config->context == nullptr) return asio::error::bad_descriptor;
  ERR_clear_error();
  m_Ssl = SSL_new(m_Config->context);
  if (m_Ssl == nullptr) return kl3tls::takeOpenSslError(asio::error::no_memory);
  // The library reads and writes the socket itself; it never blocks, as the
  // socket is non-blocking.
  BIO* bio = kl3tls::newSocketBio(static_cast<int>(m_Socket.native_handle()));
  // SSL_set_bio has not run, so only the session is to be freed; the null makes runStep refuse and
  // keeps the destructor from freeing it again.
  if (bio == nullptr) {
    const auto failure = kl3tls::takeOpenSslError(asio::error::no_memory);
    SSL_free(m_Ssl);
    m_Ssl = nullptr;
    return failure;
  }
  SSL_set_bio(m_Ssl, bio, bio);  // the session owns the BIO
  SSL_set_accept_state(m_Ssl);
  return {};
}

void Tls_Stream::runStep(LibraryCall call, IoHandler done) {
  // On the strand the step runs at once, so `done` may be called before this function returns.
  if (!m_Strand.running_in_this_thread()) {
    asio::post(m_Strand, [self = std::static_pointer_cast<Tls_Stream>(shared_from_this()), call = std::move(call),
                          done = std::move(done)]() mutable { self->runStep(std::move(call), std::move(done)); });
    return;
  }
  if (m_Ssl == nullptr || !m_Socket.is_open()) {
    done(asio::error::bad_descriptor, 0);
    return;
  }
  // SSL_get_error reads this thread's error queue as well as the result, so what an earlier call
  // left there would count as this one's failure. errno is cleared for the check after
  // SSL_ERROR_SYSCALL.
  ERR_clear_error();
  errno = 0;
  const CallResult result = call();
  if (result.status == SSL_ERROR_WANT_READ || result.status == SSL_ERROR_WANT_WRITE) {
    // The wait follows the status, not the kind of call: a TLS read may need to write first.
    const auto wait = result.status == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
    m_Socket.async_wait(
        wait, asio::bind_executor(
                  m_Strand, [self = std::static_pointer_cast<Tls_Stream>(shared_from_this()), call = std::move(call),
                             done = std::move(done)](const boost::system::error_code& error) mutable {
                    if (error) {
                      done(error, 0);
                      return;
                    }
                    // The same call with the same buffer runs again, as libssl requires of a
                    // repeated write.
                    self->runStep(std::move(call), std::move(done));
                  }));
    return;
  }
  if (result.status == SSL_ERROR_NONE) {
    done({}, result.bytes);
    return;
  }
  // The peer's close-notify ends the stream like the end of a socket.
  boost::system::error_code failure = asio::error::eof;
  // A system error keeps its errno, a close-notify stays eof, and the rest, a SYSCALL with errno 0
  // among them, goes to the library's error queue.
  if (result.status == SSL_ERROR_SYSCALL && errno != 0) {
    failure = boost::system::error_code(errno, boost::system::system_category());
    ERR_clear_error();
  } else if (result.status != SSL_ERROR_ZERO_RETURN) {
    failure = kl3tls::takeOpenSslError(asio::error::eof);
  }
  boost::system::error_code ignored;
  // Closed before `done` runs, so a step started from there ends with bad_descriptor.
  m_Socket.close(ignored);
  done(failure, 0);
}

void Tls_Stream::handshake(DoneHandler handler) {
  runStep(
      [this]() -> CallResult {
        const int result = SSL_do_handshake(m_Ssl);
        return {result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_Ssl, result), 1};
      },
      [handler = std::move(handler)](const boost::system::error_code& error, std::size_t) { handler(error); });
}

void Tls_Stream::read_some(void* buffer, std::size_t capacity, IoHandler handler) {
  runStep(
      [this, buffer, capacity]() -> CallResult {
        std::size_t got = 0;
        const int result = SSL_read_ex(m_Ssl, buffer, capacity, &got);
        return {result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_Ssl, result), got};
      },
      std::move(handler));
}

void Tls_Stream::write_some(const void* data, std::size_t size, IoHandler handler) {
  runStep(
      [this, data, size]() -> CallResult {
        std::size_t put = 0;
        const int result = SSL_write_ex(m_Ssl, data, size, &put);
        return {result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_Ssl, result), put};
      },
      std::move(handler));
}

boost::system::error_code Tls_Stream::shutdownNow() {
  // A close-notify only after a finished handshake; whether the socket takes
  // it does not matter here.
  if (m_Ssl != nullptr && SSL_is_init_finished(m_Ssl)) {
    // One call only sends the close-notify; the peer's answer is not awaited.
    SSL_shutdown(m_Ssl);
    ERR_clear_error();
  }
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
