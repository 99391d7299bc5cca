#pragma once
// One HTTP/1.1 exchange: gets a connection from the pool, opens it (through
// a proxy tunnel and TLS where needed), writes the request, parses the
// response and hands the connection back with its keep-alive decision. It
// completes exactly once, through a callback the executor carries onto the
// I/O context. A write that fails on a used connection, or a connection that
// ends before the first response byte, is retried once on a new connection.
//
// Threads: m_lock guards the connection reference and the flags; callbacks
// run outside it. cancel() may come from any thread; the I/O steps run on
// the I/O context one after the other, so the parser state and the read
// buffer need no lock.

#include <http_parser.h>

#include <array>
#include <memory>
#include <string>

#include "http/connection_pool.h"
#include "http/executor.h"
#include "http/http_types.h"
#include "http/url.h"
#include "thread/mutex.h"

namespace http {

// The most body room reserved in advance from an announced Content-Length.
inline constexpr uint64_t kMaxBodyReservation = 1024 * 1024;

class HttpProtocol : public std::enable_shared_from_this<HttpProtocol> {
 public:
  using Callback = std::function<void(std::shared_ptr<Response>)>;

  HttpProtocol(std::string requestText, const Url& url, const RequestOptions& options,
               std::shared_ptr<ExecutorInterface> executor, std::weak_ptr<HttpConnectionPool> pool, Callback callback);
  virtual ~HttpProtocol() = default;

  virtual void start(bool forceNew);
  void cancel();

 private:
  void onConnection(std::shared_ptr<HttpConnectionInfo> info, IOResult result);
  void onConnected(IOResult result);
  void sendConnect();
  void sendRequest(IOResult result);
  void onWritten(IOResult result);
  void beginResponse();
  void readMore();
  void onRead(size_t count, IOResult result);
  IOResult parse(size_t count);
  void finish();
  void finishConnect();
  // False (after completing with the failure) unless the step may go on.
  bool check(IOResult result);
  // The second try on a new connection; false when it was made already.
  bool retryOnNewConnection(const IOResult& result);
  void complete(std::shared_ptr<Response> response);
  std::shared_ptr<HttpConnection> connection();

  // http-parser callbacks; the parser's data points to the exchange.
  static int onStatus(http_parser* parser, const char* at, size_t length);
  static int onHeaderField(http_parser* parser, const char* at, size_t length);
  static int onHeaderValue(http_parser* parser, const char* at, size_t length);
  static int onHeadersComplete(http_parser* parser);
  static int onBody(http_parser* parser, const char* at, size_t length);
  static int onMessageComplete(http_parser* parser);
  void commitHeader();

  const std::string m_requestText;
  const Url m_url;
  const RequestOptions m_options;
  const std::shared_ptr<ExecutorInterface> m_executor;
  const std::weak_ptr<HttpConnectionPool> m_pool;
  const Callback m_callback;

  Mutex m_lock;
  std::shared_ptr<HttpConnectionInfo> m_info GUARDED_BY(m_lock);
  bool m_cancelled GUARDED_BY(m_lock) = false;
  bool m_waitingForConnection GUARDED_BY(m_lock) = true;
  bool m_completionDelivered GUARDED_BY(m_lock) = false;
  uint32_t m_retried GUARDED_BY(m_lock) = 0;

  // Owned by the I/O steps.
  bool m_connectPhase = false;
  std::array<char, 8192> m_readBuffer{};
  std::shared_ptr<Response> m_response;
  http_parser m_parser{};
  http_parser_settings m_settings{};
  std::string m_headerName;
  std::string m_headerValue;
  int32_t m_headerState = 0;  // 0 none, 1 in a name, 2 in a value
  std::string m_statusText;
  bool m_messageComplete = false;
  bool m_headersComplete = false;
  bool m_responseStarted = false;  // a byte of the response arrived
};

}  // namespace http
