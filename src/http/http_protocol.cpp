/*
 * Carries one request over a connection and parses the answer. Control runs as a chain of
 * completions: start() asks the pool, onConnection() connects, onConnected() adds a TLS handshake
 * or a CONNECT tunnel where needed, sendRequest() writes, and onRead() feeds http_parser until the
 * message is complete. check() ends the chain on failure or cancel, and complete() delivers a
 * single answer. Pending handlers hold a shared pointer that keeps the exchange alive. m_lock
 * guards the connection and the flags that cancel() shares with the chain.
 */
#include "http/http_protocol.h"

#include <algorithm>

#include "http/header_value_list.h"
#include "thread/mutex.h"

namespace http {

namespace {

HttpProtocol* exchangeOf(http_parser* parser) { return static_cast<HttpProtocol*>(parser->data); }

std::shared_ptr<Response> failure(const IOResult& result) {
  auto response = std::make_shared<Response>();
  response->error = result.code;
  response->errorMessage = result.message;
  return response;
}

}  // namespace

HttpProtocol::HttpProtocol(std::string requestText, const Url& url, const RequestOptions& options,
                           std::shared_ptr<ExecutorInterface> executor, std::weak_ptr<HttpConnectionPool> pool,
                           Callback callback)
    : m_requestText(std::move(requestText)),
      m_url(url),
      m_options(options),
      m_executor(std::move(executor)),
      m_pool(std::move(pool)),
      m_callback(std::move(callback)) {
  m_settings.on_status = &HttpProtocol::onStatus;
  m_settings.on_header_field = &HttpProtocol::onHeaderField;
  m_settings.on_header_value = &HttpProtocol::onHeaderValue;
  m_settings.on_headers_complete = &HttpProtocol::onHeadersComplete;
  m_settings.on_body = &HttpProtocol::onBody;
  m_settings.on_message_complete = &HttpProtocol::onMessageComplete;
}

std::shared_ptr<HttpConnection> HttpProtocol::connection() {
  LockGuard<Mutex> lock(m_lock);
  return m_info ? m_info->connection : nullptr;
}

void HttpProtocol::start(bool forceNew) {
  std::shared_ptr<HttpConnectionPool> pool = m_pool.lock();
  if (!pool) return cancel();
  std::shared_ptr<HttpProtocol> self = shared_from_this();
  pool->getConnection(m_url.host, m_url.port, m_url.scheme == Url::Https, forceNew, m_options,
                      [self](std::shared_ptr<HttpConnectionInfo> info, IOResult result) {
                        self->onConnection(std::move(info), std::move(result));
                      });
}

void HttpProtocol::onConnection(std::shared_ptr<HttpConnectionInfo> info, IOResult result) {
  {
    LockGuard<Mutex> lock(m_lock);
    if (!m_cancelled && result.code == OK) m_info = std::move(info);
    m_waitingForConnection = false;
  }
  info.reset();  // a connection that came after a cancel is dropped here
  if (!check(std::move(result))) return;
  std::shared_ptr<HttpConnection> held = connection();
  if (!held) return;
  std::shared_ptr<HttpProtocol> self = shared_from_this();
  held->connect([self](IOResult result) { self->onConnected(std::move(result)); }, m_options);
}

void HttpProtocol::onConnected(IOResult result) {
  if (!check(std::move(result))) return;
  std::shared_ptr<HttpConnection> held = connection();
  if (!held) return;
  if (m_url.scheme == Url::Https && !held->isSecure()) {
    if (!m_options.proxyHost.empty()) return sendConnect();
    std::shared_ptr<HttpProtocol> self = shared_from_this();
    return held->handshake([self](IOResult result) { self->sendRequest(std::move(result)); });
  }
  sendRequest({OK, ""});
}

void HttpProtocol::sendConnect() {
  std::shared_ptr<HttpConnection> held = connection();
  if (!held) return;
  const std::string target = m_url.host + ":" + std::to_string(m_url.port);
  // For host h and port 443 the first line is "CONNECT h:443 HTTP/1.1". The write handler shares
  // the text because the buffer must last until the write completes.
  auto text = std::make_shared<std::string>("CONNECT " + target + " HTTP/1.1\r\nHost: " + m_url.host + "\r\n");
  if (!m_options.userAgent.empty()) *text += "User-Agent: " + m_options.userAgent + "\r\n";
  *text += "\r\n";
  m_connectPhase = true;
  std::shared_ptr<HttpProtocol> self = shared_from_this();
  held->write(text->data(), text->size(), [self, text](IOResult result) { self->onWritten(std::move(result)); });
}

void HttpProtocol::sendRequest(IOResult result) {
  if (!check(std::move(result))) return;
  std::shared_ptr<HttpConnection> held = connection();
  if (!held) return;
  std::shared_ptr<HttpProtocol> self = shared_from_this();
  // The text is a member kept alive by `self`, and it stays unchanged so that a retry can send it
  // again.
  held->write(m_requestText.data(), m_requestText.size(),
              [self](IOResult result) { self->onWritten(std::move(result)); });
}

// Restarts the exchange once when a reused connection turns out to be dead. On a connection's
// first use useCount() is 1 and there is no retry; from 2 on, an IO_ERROR or SSL_ERROR leads to
// one. True means a new attempt has taken over, so the caller must return at once.
bool HttpProtocol::retryOnNewConnection(const IOResult& result) {
  {
    LockGuard<Mutex> lock(m_lock);
    if (m_cancelled || m_retried != 0 || !m_info || m_info->connection->useCount() <= 1) return false;
    if (result.code != IO_ERROR && result.code != SSL_ERROR) return false;
    m_retried = 1;
    m_info.reset();  // not idle, so it does not go back to the pool
    // Lets cancel() answer by itself, as there is now no connection whose I/O could fail.
    m_waitingForConnection = true;
  }
  m_connectPhase = false;
  // Called outside the lock, since start() may call cancel(), which takes m_lock.
  start(true);
  return true;
}

void HttpProtocol::onWritten(IOResult result) {
  // Must come before check(), which would drop the connection and deliver the failure.
  if (retryOnNewConnection(result)) return;
  if (!check(std::move(result))) return;
  beginResponse();
}

// Resets the parser state because this can run more than once: for the CONNECT answer, for the
// real one and after a retry.
void HttpProtocol::beginResponse() {
  m_messageComplete = false;
  m_headersComplete = false;
  m_responseStarted = false;
  m_headerName.clear();
  m_headerValue.clear();
  m_headerState = 0;
  m_statusText.clear();
  http_parser_init(&m_parser, HTTP_RESPONSE);
  m_parser.data = this;
  m_response = std::make_shared<Response>();
  // Without keep-alive the sending side is shut down before reading, but not during CONNECT,
  // because the real request has yet to be sent.
  if (m_options.keepAlive || m_connectPhase) return readMore();
  std::shared_ptr<HttpConnection> held = connection();
  if (!held) return;
  std::shared_ptr<HttpProtocol> self = shared_from_this();
  held->shutdown(1, [self](IOResult result) {
    if (self->check(std::move(result))) self->readMore();
  });
}

void HttpProtocol::readMore() {
  std::shared_ptr<HttpConnection> held = connection();
  if (!held) return;
  std::shared_ptr<HttpProtocol> self = shared_from_this();
  held->readSome(m_readBuffer.data(), m_readBuffer.size(),
                 [self](size_t count, IOResult result) { self->onRead(count, std::move(result)); });
}

void HttpProtocol::onRead(size_t count, IOResult result) {
  // A kept-alive connection the server closed shows when the answer fails
  // to come: it ends (or is reset) before the response's first byte.
  if (!m_responseStarted && !m_connectPhase) {
    // The end of the stream reports OK with 0 bytes; it becomes IO_ERROR so that
    // retryOnNewConnection() accepts it.
    if (result.code == OK && count == 0) result = {IO_ERROR, "connection closed before the response"};
    if (result.code != OK && retryOnNewConnection(result)) return;
  }
  if (!check(result)) return;
  if (count > 0) m_responseStarted = true;
  // A count of 0 is passed on too: it tells http_parser that the stream ended, which completes a
  // body delimited by the close.
  if (!check(parse(count))) return;
  if (!m_messageComplete) {
    // The stream ended and the parser still waits: the response was cut off.
    if (count == 0) check({IO_ERROR, "connection closed before the response was complete"});
    else readMore();
    return;
  }
  if (m_connectPhase) return finishConnect();
  // Gives the connection up before the answer goes out, so that a follow-up request can reuse it.
  // It reads the response headers, so it must precede the move of m_response.
  finish();
  m_response->error = OK;
  m_response->errorMessage.clear();
  complete(std::move(m_response));
}

// onMessageComplete() pauses the parser, so HPE_PAUSED with the whole buffer consumed is a
// success. If a 120-byte read holds a 100-byte message, parsed is 100 and the result is "junk
// after message".
IOResult HttpProtocol::parse(size_t count) {
  const size_t parsed = http_parser_execute(&m_parser, &m_settings, m_readBuffer.data(), count);
  const auto error = static_cast<http_errno>(m_parser.http_errno);
  if (m_parser.upgrade) return {PROTOCOL_ERROR, "upgrade not supported"};
  if (parsed == count && (error == HPE_OK || error == HPE_PAUSED)) return {OK, ""};
  if (error == HPE_PAUSED) return {PROTOCOL_ERROR, "junk after message"};
  return {PROTOCOL_ERROR, http_errno_description(error)};
}

void HttpProtocol::finish() {
  bool keepAlive = m_options.keepAlive && http_should_keep_alive(&m_parser) != 0;
  uint32_t timeout = 0;
  uint32_t max = 0;
  if (keepAlive) {
    const auto it = m_response->headers.find("keep-alive");
    if (it != m_response->headers.end()) {
      const HeaderValueList list(it->second);
      if (!list.broken()) {
        const auto clamp = [](std::optional<int64_t> value) -> uint32_t {
          // A missing, zero or negative value gives 0, meaning not announced; 5000000000 is capped
          // to 4294967295.
          if (!value || *value <= 0) return 0;
          return static_cast<uint32_t>(std::min<int64_t>(*value, UINT32_MAX));
        };
        timeout = clamp(list.intParameter("timeout"));
        max = clamp(list.intParameter("max"));
      }
    }
  }
  std::shared_ptr<HttpConnectionInfo> info;
  {
    LockGuard<Mutex> lock(m_lock);
    info = std::move(m_info);
  }
  if (info) info->connection->release(keepAlive, timeout, max);
  // The pool takes the connection back when `info` goes and it is idle.
}

// After a 200 the same connection does its TLS handshake with the target and then carries the real
// request. With another status, such as 407, the proxy's response is delivered as PROXY_ERROR, its
// status and headers kept.
void HttpProtocol::finishConnect() {
  m_connectPhase = false;
  if (m_response->status == 200) {
    std::shared_ptr<HttpConnection> held = connection();
    if (!held) return;
    std::shared_ptr<HttpProtocol> self = shared_from_this();
    return held->handshake([self](IOResult result) { self->sendRequest(std::move(result)); });
  }
  {
    LockGuard<Mutex> lock(m_lock);
    m_info.reset();
  }
  m_response->error = PROXY_ERROR;
  m_response->errorMessage.clear();
  complete(std::move(m_response));
}

// True lets the chain go on. A cancel wins over the step's own result, even over OK. On false the
// exchange has been answered, so the caller must return.
bool HttpProtocol::check(IOResult result) {
  std::shared_ptr<HttpConnectionInfo> dropped;
  {
    LockGuard<Mutex> lock(m_lock);
    if (result.code == OK && !m_cancelled) return true;
    if (m_cancelled) result = {CANCELED, ""};
    dropped = std::move(m_info);  // never released: it does not go back
  }
  dropped.reset();
  complete(failure(result));
  return false;
}

void HttpProtocol::complete(std::shared_ptr<Response> response) {
  {
    LockGuard<Mutex> lock(m_lock);
    if (m_completionDelivered) return;
    m_completionDelivered = true;
  }
  m_callback(std::move(response));
}

// While a connection is awaited there is no I/O to fail, so the answer is delivered here. Once
// finish() has given the connection up, neither branch applies and the normal answer stands.
void HttpProtocol::cancel() {
  std::shared_ptr<HttpConnection> toClose;
  bool deliverNow = false;
  {
    LockGuard<Mutex> lock(m_lock);
    if (m_cancelled) return;
    m_cancelled = true;
    if (m_waitingForConnection && !m_completionDelivered) {
      m_completionDelivered = true;
      deliverNow = true;
    }
    if (m_info) toClose = m_info->connection;
  }
  // Pending I/O fails and check() turns that into CANCELED.
  if (toClose) toClose->close();
  if (deliverNow) m_callback(failure({CANCELED, ""}));
}

// --- http-parser callbacks -------------------------------------------------

int HttpProtocol::onStatus(http_parser* parser, const char* at, size_t length) {
  exchangeOf(parser)->m_statusText.append(at, length);
  return 0;
}

int HttpProtocol::onHeaderField(http_parser* parser, const char* at, size_t length) {
  HttpProtocol& self = *exchangeOf(parser);
  // State 0 is nothing, 1 a name and 2 a value in progress; a name piece after a value means the
  // previous header is whole. The pieces "Con", "tent-Type" and "text/html" thus gather into one
  // header, committed when the next name begins.
  if (self.m_headerState == 2) self.commitHeader();
  self.m_headerName.append(at, length);
  self.m_headerState = 1;
  return 0;
}

int HttpProtocol::onHeaderValue(http_parser* parser, const char* at, size_t length) {
  HttpProtocol& self = *exchangeOf(parser);
  self.m_headerValue.append(at, length);
  self.m_headerState = 2;
  return 0;
}

int HttpProtocol::onHeadersComplete(http_parser* parser) {
  HttpProtocol& self = *exchangeOf(parser);
  self.m_response->status = static_cast<int32_t>(parser->status_code);  // three digits
  self.m_response->statusText = std::move(self.m_statusText);
  self.m_statusText.clear();
  // No name follows the last header, so it is committed here.
  if (self.m_headerState != 0) self.commitHeader();
  self.m_headerState = 0;
  self.m_headersComplete = true;
  // Room for the announced body, but never more than a bounded amount: a
  // header alone must not claim the memory.
  const uint64_t announced = parser->content_length;
  // http_parser marks an unannounced length with the largest 64-bit value, which the upper bound
  // leaves out.
  if (announced >= 1 && announced <= UINT64_MAX - 2)
    self.m_response->body.reserve(static_cast<size_t>(std::min(announced, kMaxBodyReservation)));
  // Returning 1 tells http_parser to expect no body; after a 200 to CONNECT it would otherwise
  // wait for the stream to end.
  return self.m_connectPhase && parser->status_code == 200 ? 1 : 0;
}

int HttpProtocol::onBody(http_parser* parser, const char* at, size_t length) {
  exchangeOf(parser)->m_response->body.append(at, length);
  return 0;
}

int HttpProtocol::onMessageComplete(http_parser* parser) {
  HttpProtocol& self = *exchangeOf(parser);
  // Trailers of a chunked body arrive after the headers were completed, so the last one is
  // committed here.
  if (self.m_headerState != 0) self.commitHeader();
  self.m_headerState = 0;
  self.m_messageComplete = true;
  // Bytes after the message make parse() fail.
  http_parser_pause(parser, 1);
  return 0;
}

void HttpProtocol::commitHeader() {
  for (char& c : m_headerName)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  m_response->addHeader(m_headerName, m_headerValue);
  m_headerName.clear();
  m_headerValue.clear();
}

}  // namespace http
