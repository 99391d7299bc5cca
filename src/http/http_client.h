#pragma once
// The asynchronous HTTP(S) request service the rest of the server uses: GET
// requests of URLs given as text, run one at a time in arrival order, each
// answered through the caller's callback with an Http_Reply on the I/O
// context the client was built with. The client has no threads of its own.
//
// Threads: request() and cancel() may be called from any thread. Replies are
// always posted to the I/O context, never run inside request() or cancel(),
// one at a time per client; a reply callback may call request() or cancel()
// on its own client. A reply that arrives after the client was destroyed is
// dropped. The destructor does not wait for a running request, but it shuts
// the connections down within a bounded wait, so it must not run on the only
// thread that runs the I/O context.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "http/tls_client_config.h"

namespace native_http {

// One answer: the failure (if any) and what was read.
class Http_Reply {
 public:
  virtual ~Http_Reply() = default;
  // The engine reported OK (an HTTP status of 4xx or 5xx included).
  virtual bool succeeded() const = 0;
  // "TIMEOUT", "PROTOCOL_ERROR: junk after message", ...
  virtual std::string error_message() const = 0;
  // 0 when no response was read.
  virtual int32_t status() const = 0;
  virtual std::string status_text() const = 0;
  // The value under exactly this (lower-case) name; repeated headers were
  // joined with ", ".
  virtual std::string header(const std::string& name) const = 0;
  virtual std::string body() const = 0;
  // The headers whose whole name matches the ECMAScript pattern, in name
  // order; a bad pattern throws std::regex_error.
  virtual std::vector<std::pair<std::string, std::string>> headers_matching(const std::string& pattern) const = 0;
};

class Http_Client {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  using ReplyCallback = std::function<void(const Http_Reply&)>;

  // Largest response a request may read.
  static constexpr uint64_t kMaxResponseBytes = 16 * 1024 * 1024;

  // A proxy is used when its host is not empty and its port not 0.
  // Throws std::system_error when the connection factory cannot be made.
  Http_Client(boost::asio::io_context& io, const std::string& proxyHost, uint16_t proxyPort, int32_t timeoutSeconds,
              const std::string& caFile = http::tls::kDefaultCaFile);
  ~Http_Client();
  Http_Client(const Http_Client&) = delete;
  Http_Client& operator=(const Http_Client&) = delete;

  // Queues a GET; false (and the callback never runs) when the URL does not
  // parse or the callback is empty. For a header named twice the first wins.
  bool request(const std::string& url, const HeaderList& headers, ReplyCallback callback);
  // Drops the waiting requests (their callbacks never run) and cancels the
  // running one, which answers CANCELED unless it had finished.
  void cancel();

  class Impl;

 private:
  std::shared_ptr<Impl> m_impl;
};

}  // namespace native_http
