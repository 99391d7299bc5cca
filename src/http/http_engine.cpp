/*
 * Builds the HTTP/1.1 request text and starts one exchange object for each request with a valid
 * URL. get() and post() both go through send(), which wraps the callback with the executor, has
 * requestText() compose the bytes and hands them to an HttpProtocol together with the shared pool.
 */
#include "http/http_engine.h"

namespace http {

HttpClient::HttpClient(std::unique_ptr<HttpConnectionFactory> factory) {
  // Fetched first, because the factory is moved into the pool on the next line.
  m_executor = factory->executor();
  m_pool = std::make_shared<HttpConnectionPool>(std::move(factory));
}

HttpClient::~HttpClient() {
  // An exchange inside start() can hold the pool for a moment, so dropping the pointer need not
  // destroy it; hence the explicit stop.
  m_pool->stop();
  m_executor.reset();
  m_pool.reset();
}

std::shared_ptr<HttpProtocol> HttpClient::get(const Url& url, const Headers& headers, const RequestOptions& options,
                                              HttpProtocol::Callback callback) {
  return send("GET", url, headers, options, {}, {}, std::move(callback));
}

std::shared_ptr<HttpProtocol> HttpClient::post(const Url& url, const Headers& headers, const RequestOptions& options,
                                               const std::string& body, const std::string& contentType,
                                               HttpProtocol::Callback callback) {
  return send("POST", url, headers, options, body, contentType, std::move(callback));
}

std::string HttpClient::requestText(const std::string& method, const Url& url, const Headers& headers,
                                    const RequestOptions& options, const std::string& body,
                                    const std::string& contentType) {
  std::string target;
  // For host h, port 8080, path /a and query b=1 the target is "/a?b=1" when sent directly;
  // through a proxy the scheme and "h:8080" go in front. HTTPS keeps the short form since its
  // request travels inside a CONNECT tunnel.
  if (!options.proxyHost.empty() && url.scheme != Url::Https) {
    // A plain request through a proxy names its whole destination.
    target = "http://";
    target += url.ipv6Literal ? "[" + url.host + "]" : url.host;
    if (url.port != 80) target += ":" + std::to_string(url.port);
  }
  target += url.path;
  if (!url.query.empty()) target += "?" + url.query;

  std::string text = method + " " + target + " HTTP/1.1\r\n";
  text += "Host: " + url.host + "\r\n";
  if (!options.userAgent.empty()) text += "User-Agent: " + options.userAgent + "\r\n";
  text += options.keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // A POST with an empty body still announces a Content-Length of 0.
  if (!body.empty() || method == "POST") {
    text += "Content-Type: " + contentType + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

std::shared_ptr<HttpProtocol> HttpClient::send(const std::string& method, const Url& url, const Headers& headers,
                                               const RequestOptions& options, const std::string& body,
                                               const std::string& contentType, HttpProtocol::Callback callback) {
  // Wrapped before the URL check so that the INVALID_URL answer takes the same path as the others.
  HttpProtocol::Callback wrapped = m_executor->wrap(std::move(callback));
  if (!url.valid) {
    auto response = std::make_shared<Response>();
    response->error = INVALID_URL;
    wrapped(response);
    return nullptr;
  }
  auto protocol = std::make_shared<HttpProtocol>(requestText(method, url, headers, options, body, contentType), url,
                                                 options, m_executor, m_pool, std::move(wrapped));
  // start() uses shared_from_this(), so it must follow make_shared; false permits a reused
  // connection.
  protocol->start(false);
  return protocol;
}

}  // namespace http
