#pragma once
// The entry of the HTTP client engine: owns the connection pool and the
// executor, turns a URL, a header map and options into HTTP/1.1 request
// text and starts one exchange per request.
//
// Threads: get and post may be called from any thread; completions run on
// the factory's I/O context. The destructor stops the pool and shuts the
// factory down (a bounded wait), so it must not run on a thread the I/O
// context needs to finish closing connections.

#include <map>
#include <memory>
#include <string>

#include "http/connection_pool.h"
#include "http/http_protocol.h"

namespace http {

class HttpClient {
 public:
  using Headers = std::map<std::string, std::string>;

  explicit HttpClient(std::unique_ptr<HttpConnectionFactory> factory);
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The started exchange; empty when the URL is not valid (the callback then
  // gets INVALID_URL).
  std::shared_ptr<HttpProtocol> get(const Url& url, const Headers& headers, const RequestOptions& options,
                                    HttpProtocol::Callback callback);
  std::shared_ptr<HttpProtocol> post(const Url& url, const Headers& headers, const RequestOptions& options,
                                     const std::string& body, const std::string& contentType,
                                     HttpProtocol::Callback callback);

  // The request text as it goes over the wire.
  static std::string requestText(const std::string& method, const Url& url, const Headers& headers,
                                 const RequestOptions& options, const std::string& body,
                                 const std::string& contentType);

  HttpConnectionPool& pool() { return *m_pool; }

 private:
  std::shared_ptr<HttpProtocol> send(const std::string& method, const Url& url, const Headers& headers,
                                     const RequestOptions& options, const std::string& body,
                                     const std::string& contentType, HttpProtocol::Callback callback);

  std::shared_ptr<HttpConnectionPool> m_pool;
  std::shared_ptr<ExecutorInterface> m_executor;
};

}  // namespace http
