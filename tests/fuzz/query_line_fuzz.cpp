// The raw ServerQuery terminal's line reader: the bytes of a TCP stream, cut
// into receives as the input's records say, read line by line until the
// stream ends. Lines never hold a line feed, carriage return or NUL and are
// never empty.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "query/query_raw_terminal.h"

namespace {
// Hands out the records one receive each, through the I/O context as a
// socket would, so reads never nest.
class RecordTransport : public Query_Transport {
 public:
  explicit RecordTransport(boost::asio::io_context& context) : Query_Transport(context), m_context(context) {}

  void start(std::shared_ptr<Query_Client>, ReadyHandler ready) override {
    ready({}, {Query_Terminal_Kind::Raw, 0, 0});
  }
  void close() override {}
  void read_some(void* buffer, std::size_t capacity, ReadHandler handler) override {
    std::size_t n = 0;
    if (!chunks.empty()) {
      std::vector<uint8_t>& chunk = chunks.front();
      n = std::min(capacity, chunk.size());
      std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), static_cast<uint8_t*>(buffer));
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (chunk.empty()) chunks.pop_front();
    }
    const bool ended = n == 0 && chunks.empty();
    boost::asio::post(m_context, [handler = std::move(handler), n, ended] {
      handler(ended ? boost::system::error_code(boost::asio::error::eof) : boost::system::error_code(), n);
    });
  }
  void write(QueryBufferList, WriteHandler handler) override { handler({}); }
  void set_resize_handler(ResizeHandler) override {}
  void shutdown() override {}
  boost::asio::ip::tcp::endpoint local_endpoint() const override { return {}; }
  boost::asio::ip::tcp::endpoint remote_endpoint() const override { return {}; }

  std::deque<std::vector<uint8_t>> chunks;

 private:
  boost::asio::io_context& m_context;
};

void readNext(const std::shared_ptr<Query_Raw_Terminal>& terminal) {
  terminal->read_line([terminal](boost::system::error_code error, std::string line, Packet_Flags) {
    if (error) return;
    if (line.empty() || line.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) std::abort();
    readNext(terminal);
  });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context context;
  auto transport = std::make_shared<RecordTransport>(context);
  FuzzRecords records(data, size);
  while (!records.done()) {
    std::vector<uint8_t> chunk = records.next();
    if (!chunk.empty()) transport->chunks.push_back(std::move(chunk));
  }
  auto terminal = std::make_shared<Query_Raw_Terminal>(transport);
  readNext(terminal);
  context.run();
  return 0;
}
