/*
 * Runs queued GET requests one after the other on an HTTP engine and hands each answer to its
 * callback as a reply object. request() parses the URL, queues the request and calls startNext(),
 * which passes the front entry to the engine if nothing is running. The engine's completion leads
 * to complete(), which runs the callback and then starts the next entry. The queue, the engine and
 * the current request share one lock; stop() and cancel() take what they need under it and act on
 * it after letting go.
 */
#include "http/http_client.h"

#include <deque>
#include <regex>

#include "http/connection_factory.h"
#include "http/http_engine.h"
#include "http/http_errors.h"
#include "http/url.h"
#include "thread/mutex.h"

namespace native_http {

namespace {

struct Error {
  std::error_code code;
  std::string detail;
};

class Http_Reply_Impl : public Http_Reply {
 public:
  Http_Reply_Impl(Error error, http::Response&& response)
      : m_error(std::move(error)), m_response(std::move(response)) {}

  // The code and the condition belong to different categories; they compare equal because the
  // engine's category maps OK to NoError. A response with status 404 and engine result OK
  // therefore counts as a success.
  bool succeeded() const override { return m_error.code == makeHttpErrorCondition(NoError); }
  std::string error_message() const override {
    std::string text = m_error.code.message();
    if (!m_error.detail.empty()) text += ": " + m_error.detail;
    return text;
  }
  int32_t status() const override { return m_response.status; }
  std::string status_text() const override { return m_response.statusText; }
  std::string header(const std::string& name) const override {
    const auto it = m_response.headers.find(name);
    return it == m_response.headers.end() ? std::string() : it->second;
  }
  std::string body() const override { return m_response.body; }
  std::vector<std::pair<std::string, std::string>> headers_matching(const std::string& pattern) const override {
    const std::regex expression(pattern, std::regex::ECMAScript);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& [name, value] : m_response.headers)
      if (std::regex_match(name, expression)) found.emplace_back(name, value);
    return found;
  }

 private:
  Error m_error;
  http::Response m_response;
};

}  // namespace

// Threads: m_lock guards the queue and the current request. The engine's
// get runs under it (a reused connection may be handed out at once, but
// every completion is posted); reply callbacks run outside it.
class Http_Client::Impl : public std::enable_shared_from_this<Http_Client::Impl> {
 public:
  struct Request {
    // Weak because the exchange holds the completion callback, which holds this request; a shared
    // pointer back would form a cycle that keeps both alive.
    std::weak_ptr<http::HttpProtocol> transaction;  // empty until started
    ReplyCallback callback;
    http::Url url;
    HeaderList headers;
  };

  Impl(boost::asio::io_context& io, const std::string& proxyHost, uint16_t proxyPort, int32_t timeoutSeconds,
       const std::string& caFile)
      : m_timeoutSeconds(timeoutSeconds), m_proxyHost(proxyHost), m_proxyPort(proxyPort) {
    boost::system::error_code error;
    auto factory = std::make_unique<http::BoostHttpConnectionFactory>(io, error, caFile);
    if (error)
      throw std::system_error(std::error_code(error.value(), std::generic_category()),
                              "Error creating HTTP connection factory");
    m_engine = std::make_unique<http::HttpClient>(std::move(factory));
  }

  // Runs on the owner's thread when the client goes. A reply callback may
  // still hold the last reference for a moment; tearing the engine down here
  // keeps its bounded wait for closing connections off the I/O thread, which
  // those connections need to finish.
  void stop() {
    // Declared before the locked block so that the engine and the dropped callbacks are destroyed
    // after m_lock is released.
    std::unique_ptr<http::HttpClient> engine;
    std::deque<std::shared_ptr<Request>> dropped;
    std::shared_ptr<Request> running;
    {
      LockGuard<Mutex> lock(m_lock);
      engine = std::move(m_engine);
      dropped.swap(m_queue);
      running = std::move(m_current);
    }
    // Completions still under way find no current request and no engine.
    engine.reset();
  }

  bool request(const std::string& text, const HeaderList& headers, ReplyCallback callback) {
    http::Url url = http::parseUrl(text);
    if (!url.valid || !callback) return false;
    auto request = std::make_shared<Request>();
    request->callback = std::move(callback);
    request->url = std::move(url);
    request->headers = headers;
    LockGuard<Mutex> lock(m_lock);
    m_queue.push_back(std::move(request));
    startNext();
    return true;
  }

  // m_current stays set here: the cancelled exchange still answers through complete(), which
  // clears it and starts whatever was queued after the swap.
  void cancel() {
    std::deque<std::shared_ptr<Request>> dropped;
    std::shared_ptr<http::HttpProtocol> running;
    {
      LockGuard<Mutex> lock(m_lock);
      dropped.swap(m_queue);
      if (m_current) running = m_current->transaction.lock();
    }
    // Its CANCELED answer is posted, never run in here.
    if (running) running->cancel();
  }

 private:
  // Callers hold m_lock.
  void startNext() REQUIRES(m_lock) {
    // Returning while m_current is set keeps one request running at a time; an empty m_engine
    // means stop() has run and nothing may start.
    if (m_current || !m_engine) return;
    if (m_queue.empty()) return;
    m_current = std::move(m_queue.front());
    m_queue.pop_front();

    http::RequestOptions options;
    http::HttpClient::Headers headers;
    for (const auto& [name, value] : m_current->headers) headers.emplace(name, value);  // the first wins
    options.keepAlive = true;
    options.timeoutSeconds = m_timeoutSeconds;
    options.maxResponseBytes = kMaxResponseBytes;
    options.addressFamilies = 2;
    if (!m_proxyHost.empty() && m_proxyPort != 0) {
      options.proxyHost = m_proxyHost;
      options.proxyPort = m_proxyPort;
    }
    // The weak pointer lets the Impl go while a request is under way, and its answer is then
    // dropped. Holding `started` in the callback lets complete() tell this request from a later
    // one.
    std::weak_ptr<Impl> weak = weak_from_this();
    std::shared_ptr<Request> started = m_current;
    m_current->transaction = m_engine->get(m_current->url, headers, options,
                                           [weak, started](const std::shared_ptr<http::Response>& response) {
                                             if (auto self = weak.lock()) self->complete(started, response);
                                           });
  }

  // The callback runs while m_current is still set, so a request() made from inside it just
  // queues; the reset and startNext() afterwards take it up. If stop() ran meanwhile, m_engine is
  // empty and startNext() does nothing.
  void complete(const std::shared_ptr<Request>& request, const std::shared_ptr<http::Response>& response) {
    {
      LockGuard<Mutex> lock(m_lock);
      if (m_current != request) return;
    }
    // Copies the message before the next line moves the response away.
    Error error{makeKorvHttpError(response->error), response->errorMessage};
    const Http_Reply_Impl reply(std::move(error), std::move(*response));
    request->callback(reply);
    LockGuard<Mutex> lock(m_lock);
    m_current.reset();
    startNext();
  }

  Mutex m_lock;
  std::deque<std::shared_ptr<Request>> m_queue GUARDED_BY(m_lock);
  std::unique_ptr<http::HttpClient> m_engine GUARDED_BY(m_lock);  // null once stopped
  std::shared_ptr<Request> m_current GUARDED_BY(m_lock);
  // Fixed at construction, so these three need no guard.
  const int32_t m_timeoutSeconds;
  const std::string m_proxyHost;
  const uint16_t m_proxyPort;
};

Http_Client::Http_Client(boost::asio::io_context& io, const std::string& proxyHost, uint16_t proxyPort,
                         int32_t timeoutSeconds, const std::string& caFile)
    : m_impl(std::make_shared<Impl>(io, proxyHost, proxyPort, timeoutSeconds, caFile)) {}

Http_Client::~Http_Client() { m_impl->stop(); }

bool Http_Client::request(const std::string& url, const HeaderList& headers, ReplyCallback callback) {
  return m_impl->request(url, headers, std::move(callback));
}

void Http_Client::cancel() { m_impl->cancel(); }

}  // namespace native_http
