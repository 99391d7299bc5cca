#pragma once
// The two interfaces a connection implementation fulfils for the engine: a
// factory that makes connections, and one connection that carries requests
// one after the other.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/executor.h"
#include "http/http_types.h"

namespace http {

using ResultHandler = std::function<void(IOResult)>;
using ReadHandler = std::function<void(size_t, IOResult)>;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  virtual ~HttpConnection() = default;
  // Called when the keep-alive idle time of a waiting connection ran out.
  virtual void setCloseHandler(std::function<void(HttpConnection*)> handler) = 0;
  // Ready for one request: a new connection resolves and connects; an idle
  // one is taken into use at once. Each call counts one more use.
  virtual void connect(ResultHandler handler, const RequestOptions& options) = 0;
  // TLS with the target host over the open connection.
  virtual void handshake(ResultHandler handler) = 0;
  // 1 to `size` bytes; the end of the stream completes with 0 bytes and OK.
  virtual void readSome(char* buffer, size_t size, ReadHandler handler) = 0;
  virtual void write(const char* data, size_t size, ResultHandler handler) = 0;
  // 0 receiving side, 1 sending side, else both (TLS: close_notify).
  virtual void shutdown(int how, ResultHandler handler) = 0;
  // At once; pending operations complete with a failure.
  virtual void close() = 0;
  virtual bool isIdle() = 0;
  virtual uint32_t useCount() = 0;
  // Ends the current request; the server's keep-alive timeout and maximum
  // (0 = not announced).
  virtual void release(bool keepAlive, uint32_t timeout, uint32_t max) = 0;
  virtual bool isSecure() = 0;
};

class HttpConnectionFactory {
 public:
  using CreatedHandler = std::function<void(std::shared_ptr<HttpConnection>, IOResult)>;

  virtual ~HttpConnectionFactory() = default;
  // Completes once, on the I/O context, with an unopened connection (empty
  // on failure).
  virtual void createConnection(const RequestOptions& options, const ConnectionIdentifier& identifier,
                                CreatedHandler handler) = 0;
  virtual std::shared_ptr<ExecutorInterface> executor() = 0;
  // From now on createConnection completes with STATE_ERROR; existing
  // connections are closed within a bounded wait.
  virtual void shutdown() = 0;
};

}  // namespace http
