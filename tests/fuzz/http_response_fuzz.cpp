// The HTTP client's response reader: what a server, or a proxy before it,
// sends back, cut into receives as the input's records say. The first
// record's first byte picks the options: bit 0 keep-alive, bit 1 an https
// target through a proxy (the stream then starts with the proxy's answer to
// CONNECT). Up to three GETs run one after the other through the real engine
// and pool, so a kept-alive connection and the retry on a new connection read
// on in the same stream. Each request must complete exactly once, and a
// response taken as whole holds no more body than the stream had bytes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "http/http_engine.h"

namespace {

// The server's side of every connection: one byte stream, shared, so a new
// connection reads on where the last one stopped.
struct ResponseStream {
  std::deque<std::vector<uint8_t>> chunks;
  size_t total = 0;
};

// Serves reads from the stream; writes and handshakes succeed. Every
// completion goes through the I/O context, as a socket's would.
class StreamConnection : public http::HttpConnection {
 public:
  StreamConnection(boost::asio::io_context& io, std::shared_ptr<ResponseStream> stream)
      : m_io(io), m_stream(std::move(stream)) {}

  void setCloseHandler(std::function<void(HttpConnection*)>) override {}
  void connect(http::ResultHandler handler, const http::RequestOptions&) override {
    ++m_uses;
    m_released = false;
    done(std::move(handler));
  }
  void handshake(http::ResultHandler handler) override {
    m_secure = true;
    done(std::move(handler));
  }
  void readSome(char* buffer, size_t size, http::ReadHandler handler) override {
    if (m_closed) return post([handler] { handler(0, {http::IO_ERROR, "closed"}); });
    size_t n = 0;
    if (!m_stream->chunks.empty()) {
      std::vector<uint8_t>& chunk = m_stream->chunks.front();
      n = std::min(size, chunk.size());
      std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), buffer);
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (chunk.empty()) m_stream->chunks.pop_front();
    }
    post([handler, n] { handler(n, {http::OK, ""}); });
  }
  void write(const char*, size_t, http::ResultHandler handler) override { done(std::move(handler)); }
  void shutdown(int, http::ResultHandler handler) override { done(std::move(handler)); }
  void close() override { m_closed = true; }
  bool isIdle() override { return m_released && m_keepAlive && !m_closed; }
  uint32_t useCount() override { return m_uses; }
  void release(bool keepAlive, uint32_t, uint32_t) override {
    m_released = true;
    m_keepAlive = keepAlive;
  }
  bool isSecure() override { return m_secure; }

 private:
  void post(std::function<void()> work) { boost::asio::post(m_io, std::move(work)); }
  void done(http::ResultHandler handler) {
    const http::IOResult result = m_closed ? http::IOResult{http::IO_ERROR, "closed"} : http::IOResult{};
    post([handler = std::move(handler), result] { handler(result); });
  }

  boost::asio::io_context& m_io;
  std::shared_ptr<ResponseStream> m_stream;
  uint32_t m_uses = 0;
  bool m_released = false;
  bool m_keepAlive = false;
  bool m_closed = false;
  bool m_secure = false;
};

class StreamConnectionFactory : public http::HttpConnectionFactory {
 public:
  StreamConnectionFactory(boost::asio::io_context& io, std::shared_ptr<ResponseStream> stream)
      : m_io(io), m_stream(std::move(stream)), m_executor(std::make_shared<http::BoostExecutorInterface>(io)) {}

  void createConnection(const http::RequestOptions&, const http::ConnectionIdentifier&,
                        CreatedHandler handler) override {
    auto connection = std::make_shared<StreamConnection>(m_io, m_stream);
    boost::asio::post(m_io, [handler = std::move(handler), connection] { handler(connection, {}); });
  }
  std::shared_ptr<http::ExecutorInterface> executor() override { return m_executor; }
  void shutdown() override {}

 private:
  boost::asio::io_context& m_io;
  std::shared_ptr<ResponseStream> m_stream;
  std::shared_ptr<http::ExecutorInterface> m_executor;
};

constexpr int kRequests = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  auto stream = std::make_shared<ResponseStream>();
  FuzzRecords records(data + 1, size - 1);
  while (!records.done()) {
    std::vector<uint8_t> chunk = records.next();
    stream->total += chunk.size();
    if (!chunk.empty()) stream->chunks.push_back(std::move(chunk));
  }

  http::RequestOptions options;
  options.keepAlive = (choice & 1) != 0;
  const bool tunnelled = (choice & 2) != 0;
  if (tunnelled) {
    options.proxyHost = "127.0.0.1";
    options.proxyPort = 3128;
  }
  static const http::Url direct = http::parseUrl("http://127.0.0.1:8080/list");
  static const http::Url throughProxy = http::parseUrl("https://127.0.0.1:8443/list");
  const http::Url& url = tunnelled ? throughProxy : direct;

  boost::asio::io_context io;
  {
    http::HttpClient client(std::make_unique<StreamConnectionFactory>(io, stream));
    int started = 0;
    int completed = 0;
    std::function<void()> next = [&] {
      const int request = started++;
      client.get(url, {}, options, [&, request](std::shared_ptr<http::Response> response) {
        if (request != completed++) std::abort();  // a second completion, or one out of turn
        if (response->error == http::OK && response->body.size() > stream->total) std::abort();
        if (started < kRequests) next();
      });
    };
    next();
    io.run();
    if (completed != started) std::abort();
  }
  return 0;
}
