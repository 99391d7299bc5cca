#pragma once
// A transport whose receives return prepared chunks, one chunk per receive,
// so tests can place the boundaries between receives exactly (a TCP socket
// may merge or split them). Writes are recorded as one string per call.

#include <algorithm>
#include <deque>
#include <string>

#include "query/query_transport.h"

class ScriptedTransport : public Query_Transport {
 public:
  explicit ScriptedTransport(boost::asio::io_context& context) : Query_Transport(context) {}

  void start(std::shared_ptr<Query_Client>, ReadyHandler ready) override {
    ready({}, {Query_Terminal_Kind::Raw, 0, 0});
  }
  void close() override { closed = true; }
  void read_some(void* buffer, std::size_t capacity, ReadHandler handler) override {
    ++receives;
    if (chunks.empty()) {
      handler(boost::asio::error::eof, 0);
      return;
    }
    // A chunk larger than the receive is handed out in pieces.
    const std::string& chunk = chunks.front();
    const std::size_t n = std::min(capacity, chunk.size() - offset);
    chunk.copy(static_cast<char*>(buffer), n, offset);
    offset += n;
    if (offset == chunk.size()) {
      chunks.pop_front();
      offset = 0;
    }
    handler({}, n);
  }
  void write(QueryBufferList buffers, WriteHandler handler) override {
    std::string joined;
    for (const auto& b : buffers) joined.append(static_cast<const char*>(b.data()), b.size());
    writes.push_back(joined);
    bufferCounts.push_back(buffers.size());
    handler({});
  }
  void set_resize_handler(ResizeHandler) override {}
  void shutdown() override {}
  boost::asio::ip::tcp::endpoint local_endpoint() const override { return {}; }
  boost::asio::ip::tcp::endpoint remote_endpoint() const override { return {}; }

  std::deque<std::string> chunks;
  std::vector<std::string> writes;
  std::vector<std::size_t> bufferCounts;
  std::size_t offset = 0;  // into chunks.front()
  int receives = 0;
  bool closed = false;
};
