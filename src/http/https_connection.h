#pragma once
// One TCP connection to a server (or to a proxy in front of it) that carries
// HTTP requests one after the other, optionally over TLS. It enforces a
// deadline per request, a limit on the response bytes per request and the
// keep-alive budget the server announced (at most 5 s idle, at most 15 uses
// counted from 2 after the first request, so 14 requests per connection).
//
// Threads: operations may come from any thread; completions run on the
// factory's I/O context, never inside the call that started them, and never
// while m_lock is held. m_lock guards every field below it but the stream,
// which the handshake, the writes, the reads and the TLS shutdown drive
// outside it (one request at a time), and the connect under it. Lock order:
// connection, then resolver. Pending work holds only a weak reference to the
// connection and reports CANCELED when it is gone.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/http_connection.h"
#include "http/resolver.h"
#include "http/tls_stream.h"
#include "thread/mutex.h"

namespace http {

class BoostHttpConnectionHTTPS : public HttpConnection {
 public:
  enum State : int32_t {
    kDisconnected = 0,  // created, or released without keep-alive
    kConnecting = 1,    // resolving or connecting
    kBusy = 2,          // carrying a request
    kIdle = 3,          // kept alive, waiting for reuse
    kClosed = 4,        // final
    kTimedOut = 5,      // final: the request timer fired
    kTooLarge = 6,      // final: the response exceeded maxResponseBytes
  };

  BoostHttpConnectionHTTPS(boost::asio::io_context& io, tls::TlsClientConfig* tls, const RequestOptions& options,
                           const ConnectionIdentifier& identifier, std::weak_ptr<BoostResolver> resolver);
  // The timers' cancel never reports an error, so nothing throws here.
  ~BoostHttpConnectionHTTPS() override;  // NOLINT(bugprone-exception-escape)

  void setCloseHandler(std::function<void(HttpConnection*)> handler) override;
  void connect(ResultHandler handler, const RequestOptions& options) override;
  void handshake(ResultHandler handler) override;
  void readSome(char* buffer, size_t size, ReadHandler handler) override;
  void write(const char* data, size_t size, ResultHandler handler) override;
  void shutdown(int how, ResultHandler handler) override;
  void close() override;
  bool isIdle() override;
  uint32_t useCount() override;
  void release(bool keepAlive, uint32_t timeout, uint32_t max) override;
  bool isSecure() override;

 private:
  using Endpoints = BoostResolver::Endpoints;

  // The result of a final state, or OK; callers hold m_lock.
  IOResult terminalResult() const REQUIRES(m_lock);
  void post(ResultHandler handler, IOResult result);
  void post(ReadHandler handler, size_t count, IOResult result);
  void armRequestTimer() REQUIRES(m_lock);
  void onResolved(ResultHandler handler, IOResult result, Endpoints endpoints);
  void connectTo(ResultHandler handler, Endpoints endpoints, size_t index) REQUIRES(m_lock);
  void onRequestTimer();
  void onIdleTimer();
  std::weak_ptr<BoostHttpConnectionHTTPS> weakSelf();

  boost::asio::io_context& m_io;
  const ConnectionIdentifier m_identifier;
  const std::weak_ptr<BoostResolver> m_resolver;
  Mutex m_lock;
  RequestOptions m_options GUARDED_BY(m_lock);
  boost::asio::steady_timer m_requestTimer GUARDED_BY(m_lock);
  boost::asio::steady_timer m_idleTimer GUARDED_BY(m_lock);
  uint32_t m_useCount GUARDED_BY(m_lock) = 0;
  uint32_t m_keepAliveTimeout GUARDED_BY(m_lock) = 5;
  uint32_t m_keepAliveMax GUARDED_BY(m_lock) = 15;
  uint64_t m_bytesReceived GUARDED_BY(m_lock) = 0;
  std::function<void(HttpConnection*)> m_closeHandler GUARDED_BY(m_lock);
  int32_t m_state GUARDED_BY(m_lock) = kDisconnected;
  bool m_secure GUARDED_BY(m_lock) = false;
  tls::ssl_stream m_stream;
};

}  // namespace http
