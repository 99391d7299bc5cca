/*
 * Drives one socket through connect, optional TLS handshake, writes and reads, and then back to
 * idle or disconnected, with m_state deciding what is allowed. connect() either revives an idle
 * connection at once or goes through the resolver, onResolved() and connectTo(), which tries the
 * addresses in turn. connect(), readSome() and write() consult terminalResult() when they start,
 * and their completions consult it again, because a timer or close() may have made the state final
 * in between. A request ends with release(), which either starts the idle timer or ends the reuse.
 */
#include "http/https_connection.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "thread/mutex.h"

namespace http {

namespace {

using boost::system::error_code;

// Cancelled timer waits and operations on a closed socket both end with this code.
bool aborted(const error_code& error) { return error == boost::asio::error::operation_aborted; }

// Ceilings for what release() accepts from the server; a smaller announced value wins.
constexpr uint32_t kMaxKeepAliveSeconds = 5;
constexpr uint32_t kMaxKeepAliveUses = 15;

}  // namespace

BoostHttpConnectionHTTPS::BoostHttpConnectionHTTPS(boost::asio::io_context& io, tls::TlsClientConfig* tls,
                                                   const RequestOptions& options,
                                                   const ConnectionIdentifier& identifier,
                                                   std::weak_ptr<BoostResolver> resolver)
    : m_io(io),
      m_identifier(identifier),
      m_resolver(std::move(resolver)),
      m_options(options),
      m_requestTimer(io),
      m_idleTimer(io),
      m_stream(io, tls) {}

BoostHttpConnectionHTTPS::~BoostHttpConnectionHTTPS() {  // NOLINT(bugprone-exception-escape): see the header
  m_requestTimer.cancel();
  m_idleTimer.cancel();
  // The stream closes its socket.
}

// The object must be owned by a shared_ptr, because shared_from_this() throws otherwise; this also
// rules out calls from the constructor.
std::weak_ptr<BoostHttpConnectionHTTPS> BoostHttpConnectionHTTPS::weakSelf() {
  return std::static_pointer_cast<BoostHttpConnectionHTTPS>(shared_from_this());
}

// Separates the three final states from the rest, so that an operation on a dead connection
// reports why it died. The states that are not final give OK, which means only that the step may
// go on.
IOResult BoostHttpConnectionHTTPS::terminalResult() const {
  switch (m_state) {
    case kClosed:
      return {CANCELED, ""};
    case kTimedOut:
      return {TIMEOUT, ""};
    case kTooLarge:
      return {RESPONSE_TOO_LARGE, ""};
    default:
      return {OK, ""};
  }
}

// Several callers hold m_lock. Posting keeps the handler off their stack, so it can call the
// connection again without taking the lock twice.
void BoostHttpConnectionHTTPS::post(ResultHandler handler, IOResult result) {
  boost::asio::post(m_io, [handler = std::move(handler), result = std::move(result)] { handler(result); });
}

void BoostHttpConnectionHTTPS::post(ReadHandler handler, size_t count, IOResult result) {
  boost::asio::post(m_io,
                    [handler = std::move(handler), count, result = std::move(result)] { handler(count, result); });
}

void BoostHttpConnectionHTTPS::setCloseHandler(std::function<void(HttpConnection*)> handler) {
  LockGuard<Mutex> lock(m_lock);
  m_closeHandler = std::move(handler);
}

void BoostHttpConnectionHTTPS::armRequestTimer() {
  if (m_options.timeoutSeconds <= 0) {
    // The timer may still run for an earlier request that had a limit.
    m_requestTimer.cancel();
    return;
  }
  // Setting a new expiry also aborts a wait that is still pending, so at most one deadline is
  // active.
  m_requestTimer.expires_after(std::chrono::seconds(m_options.timeoutSeconds));
  std::weak_ptr<BoostHttpConnectionHTTPS> weak = weakSelf();
  m_requestTimer.async_wait([weak](const error_code& error) {
    if (aborted(error)) return;
    if (auto self = weak.lock()) self->onRequestTimer();
  });
}

void BoostHttpConnectionHTTPS::connect(ResultHandler handler, const RequestOptions& options) {
  LockGuard<Mutex> lock(m_lock);
  if (IOResult final = terminalResult(); final.code != OK) return post(std::move(handler), final);
  m_options = options;
  if (m_state == kIdle) {
    // A kept-alive connection: nothing goes over the network.
    ++m_useCount;
    // The byte count restarts because maxResponseBytes applies to each request, not to the life of
    // the connection.
    m_state = kBusy;
    m_bytesReceived = 0;
    m_idleTimer.cancel();
    armRequestTimer();
    return post(std::move(handler), {OK, ""});
  }
  // Only kConnecting and kBusy get here: a second connect() during a request is a caller's error
  // and throws instead of reaching the handler.
  if (m_state != kDisconnected) throw std::runtime_error("invalid state");
  std::shared_ptr<BoostResolver> resolver = m_resolver.lock();
  if (!resolver) return post(std::move(handler), {CANCELED, ""});
  m_idleTimer.cancel();
  armRequestTimer();
  ++m_useCount;
  m_state = kConnecting;
  std::weak_ptr<BoostHttpConnectionHTTPS> weak = weakSelf();
  resolver->resolve(m_options, m_identifier.connectHost, m_identifier.connectPort,
                    [weak, handler](IOResult result, Endpoints endpoints) {
                      auto self = weak.lock();
                      // No lock is held here, so the handler can be called directly.
                      if (!self || result.code == CANCELED) return handler({CANCELED, ""});
                      self->onResolved(handler, std::move(result), std::move(endpoints));
                    });
}

void BoostHttpConnectionHTTPS::onResolved(ResultHandler handler, IOResult result, Endpoints endpoints) {
  LockGuard<Mutex> lock(m_lock);
  // The request timer or close() may have run during the lookup; the final state then takes
  // precedence over the resolver's result.
  if (IOResult final = terminalResult(); final.code != OK) return post(std::move(handler), final);
  if (result.code != OK) return post(std::move(handler), std::move(result));
  // A lookup can succeed and still leave nothing, when the address family filter drops all the
  // results.
  if (endpoints->empty()) return post(std::move(handler), {RESOLVE_ERROR, ""});
  connectTo(std::move(handler), std::move(endpoints), 0);
}

void BoostHttpConnectionHTTPS::connectTo(ResultHandler handler, Endpoints endpoints, size_t index) {
  auto& socket = m_stream.next_layer();
  error_code ignored;
  // The socket may be open from a failed attempt or from a connection released without keep-alive;
  // each attempt starts on a closed one.
  if (socket.is_open()) socket.close(ignored);
  const auto endpoint = (*endpoints)[index];
  std::weak_ptr<BoostHttpConnectionHTTPS> weak = weakSelf();
  socket.async_connect(
      endpoint, [weak, handler = std::move(handler), endpoints = std::move(endpoints), index](const error_code& error) {
        auto self = weak.lock();
        if (!self || aborted(error)) return handler({CANCELED, ""});
        LockGuard<Mutex> lock(self->m_lock);
        if (IOResult final = self->terminalResult(); final.code != OK) return self->post(handler, final);
        if (error) {
          // With two addresses, a failure at index 0 starts index 1, and a failure there reports
          // the error of that last attempt. The lock taken above stays held for the nested call,
          // as connectTo() requires.
          if (index + 1 >= endpoints->size()) return self->post(handler, {CONNECT_ERROR, error.message()});
          return self->connectTo(handler, endpoints, index + 1);
        }
        ++self->m_useCount;  // a fresh connection counts 2 after its first connect
        self->m_state = kBusy;
        self->m_bytesReceived = 0;
        self->post(handler, {OK, ""});
      });
}

// Call it after connect() has succeeded, and after the proxy has opened the tunnel if there is
// one.
void BoostHttpConnectionHTTPS::handshake(ResultHandler handler) {
  error_code error;
  m_stream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), error);
  if (error) return post(std::move(handler), {SSL_ERROR, "set_option: " + error.message()});
  // The stream gets the target's name, not connectHost, which names the proxy when one is used.
  m_stream.setTarget(m_identifier.targetHost, m_identifier.targetPort);
  std::weak_ptr<BoostHttpConnectionHTTPS> weak = weakSelf();
  m_stream.async_handshake([weak, handler](const error_code& error) {
    auto self = weak.lock();
    if (!self || aborted(error)) return handler({CANCELED, ""});
    LockGuard<Mutex> lock(self->m_lock);
    if (IOResult final = self->terminalResult(); final.code != OK) return self->post(handler, final);
    if (error) return self->post(handler, {SSL_ERROR, error.message()});
    // From here on readSome() and write() go through TLS. Until then they use the bare socket,
    // which lets the tunnel request to a proxy go out in plain text.
    self->m_secure = true;
    self->post(handler, {OK, ""});
  });
}

// The buffer must stay valid until the handler runs. A count of 0 with OK means that the peer
// ended the stream.
void BoostHttpConnectionHTTPS::readSome(char* buffer, size_t size, ReadHandler handler) {
  LockGuard<Mutex> lock(m_lock);
  if (IOResult final = terminalResult(); final.code != OK) return post(std::move(handler), 0, final);
  if (m_options.maxResponseBytes != 0) {
    // Reads are cut to what is left of the limit: with a limit of 10000 and a buffer of 8192, a
    // full first read leaves at most 1808 for the next. A response of exactly 10000 bytes passes
    // unless the caller reads again. The status line and headers count as well.
    if (m_bytesReceived >= m_options.maxResponseBytes) {
      m_state = kTooLarge;
      return post(std::move(handler), 0, {RESPONSE_TOO_LARGE, ""});
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, m_options.maxResponseBytes - m_bytesReceived));
  }
  std::weak_ptr<BoostHttpConnectionHTTPS> weak = weakSelf();
  auto done = [weak, handler](const error_code& error, size_t count) {
    auto self = weak.lock();
    if (!self) return handler(0, {CANCELED, ""});
    LockGuard<Mutex> lock(self->m_lock);
    // This check comes before the error: a timeout closes the socket and aborts the read, and the
    // caller then gets TIMEOUT instead of CANCELED.
    if (IOResult final = self->terminalResult(); final.code != OK) return self->post(handler, 0, final);
    if (error == boost::asio::error::eof) return self->post(handler, 0, {OK, ""});
    if (aborted(error)) return self->post(handler, 0, {CANCELED, ""});
    if (error) return self->post(handler, 0, {IO_ERROR, error.message()});
    self->m_bytesReceived += count;
    self->post(handler, count, {OK, ""});
  };
  if (m_secure) {
    m_stream.async_read_some(buffer, size, std::move(done));
  } else {
    m_stream.next_layer().async_read_some(boost::asio::buffer(buffer, size), std::move(done));
  }
}

// The data is not copied here, so the caller keeps it alive until the handler runs.
void BoostHttpConnectionHTTPS::write(const char* data, size_t size, ResultHandler handler) {
  LockGuard<Mutex> lock(m_lock);
  if (IOResult final = terminalResult(); final.code != OK) return post(std::move(handler), final);
  std::weak_ptr<BoostHttpConnectionHTTPS> weak = weakSelf();
  auto done = [weak, handler](const error_code& error, size_t) {
    auto self = weak.lock();
    if (!self || aborted(error)) return handler({CANCELED, ""});
    LockGuard<Mutex> lock(self->m_lock);
    if (IOResult final = self->terminalResult(); final.code != OK) return self->post(handler, final);
    if (error) return self->post(handler, {IO_ERROR, error.message()});
    self->post(handler, {OK, ""});
  };
  if (m_secure) {
    m_stream.async_write(data, size, std::move(done));
  } else {
    boost::asio::async_write(m_stream.next_layer(), boost::asio::buffer(data, size), std::move(done));
  }
}

void BoostHttpConnectionHTTPS::shutdown(int how, ResultHandler handler) {
  UniqueLock<Mutex> lock(m_lock);
  // With TLS the whole session is shut down and `how` has no effect. The lock is dropped first
  // because the stream is driven outside it.
  if (m_secure) {
    lock.unlock();
    m_stream.async_shutdown([handler](const error_code& error) {
      handler(error ? IOResult{IO_ERROR, error.message()} : IOResult{OK, ""});
    });
    return;
  }
  if (IOResult final = terminalResult(); final.code != OK) return post(std::move(handler), final);
  auto& socket = m_stream.next_layer();
  error_code error;
  if (!socket.is_open()) {
    error = boost::asio::error::bad_descriptor;
  } else {
    using Socket = boost::asio::ip::tcp::socket;
    socket.shutdown(how == 0   ? Socket::shutdown_receive
                    : how == 1 ? Socket::shutdown_send
                               : Socket::shutdown_both,
                    error);
  }
  post(std::move(handler), error ? IOResult{IO_ERROR, error.message()} : IOResult{OK, ""});
}

void BoostHttpConnectionHTTPS::close() {
  LockGuard<Mutex> lock(m_lock);
  m_idleTimer.cancel();
  m_requestTimer.cancel();
  // A timeout or an exceeded limit stays recorded, so later calls still report that reason and not
  // CANCELED.
  if (m_state != kTimedOut && m_state != kTooLarge) m_state = kClosed;
  error_code ignored;
  // Closing the socket is what ends a pending read, write or connect.
  if (m_stream.next_layer().is_open()) m_stream.next_layer().close(ignored);
}

bool BoostHttpConnectionHTTPS::isIdle() {
  LockGuard<Mutex> lock(m_lock);
  return m_state == kIdle;
}

uint32_t BoostHttpConnectionHTTPS::useCount() {
  LockGuard<Mutex> lock(m_lock);
  return m_useCount;
}

bool BoostHttpConnectionHTTPS::isSecure() {
  LockGuard<Mutex> lock(m_lock);
  return m_secure;
}

void BoostHttpConnectionHTTPS::release(bool keepAlive, uint32_t timeout, uint32_t max) {
  LockGuard<Mutex> lock(m_lock);
  // A request that timed out or was closed may still be released; its final state must not be
  // overwritten.
  if (m_state == kClosed || m_state == kTimedOut || m_state == kTooLarge) return;
  if (m_state != kBusy) throw std::runtime_error("state error in BoostHttpConnectionBase");
  if (keepAlive) {
    // Zero means nothing was announced and keeps the current value. An announced 60 becomes 5, and
    // an announced 2 stays 2.
    if (timeout != 0) m_keepAliveTimeout = std::min(timeout, kMaxKeepAliveSeconds);
    if (max != 0) m_keepAliveMax = std::min(max, kMaxKeepAliveUses);
    // The count is 2 after the first connect. With a maximum of 3, the first release goes idle,
    // the reuse raises the count to 3, and the second release fails the test and disconnects.
    if (m_useCount < m_keepAliveMax) {
      m_state = kIdle;
      // The request's deadline must not fire on a connection that is merely waiting.
      m_requestTimer.cancel();
      m_idleTimer.expires_after(std::chrono::seconds(m_keepAliveTimeout));
      std::weak_ptr<BoostHttpConnectionHTTPS> weak = weakSelf();
      m_idleTimer.async_wait([weak](const error_code& error) {
        if (aborted(error)) return;
        if (auto self = weak.lock()) self->onIdleTimer();
      });
      return;
    }
  }
  // The socket stays open until the connection connects again or goes.
  m_state = kDisconnected;
  m_requestTimer.cancel();
}

void BoostHttpConnectionHTTPS::onRequestTimer() {
  {
    LockGuard<Mutex> lock(m_lock);
    // Set before close(), which keeps kTimedOut but would turn kBusy into kClosed. The block ends
    // first because close() takes the lock itself.
    if (m_state == kConnecting || m_state == kBusy) m_state = kTimedOut;
  }
  close();
}

void BoostHttpConnectionHTTPS::onIdleTimer() {
  std::function<void(HttpConnection*)> handler;
  {
    LockGuard<Mutex> lock(m_lock);
    // connect() may have taken the connection after the timer expired but before this ran; it is
    // then in use and must be left alone.
    if (m_state != kIdle) return;
    handler = m_closeHandler;
  }
  // Called on a copy and outside the lock, so the handler may call back into the connection.
  if (handler) handler(this);
}

}  // namespace http
