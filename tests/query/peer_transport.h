#pragma once
// A transport standing in for the peer of a terminal: what the peer types
// waits in `typed` and goes to the next receive; a write is held until the
// peer reads it (read()), or, with `reading` set, taken at once and completed
// inside the call, as an SSH write that fits the window completes. Window
// changes go to the handler the terminal registered; `chunk` bounds what one
// receive hands over (a peer typing key by key). Every call records how
// deep the stack is, so a test can see whether work queued up deepens it.

#include <algorithm>
#include <cstdint>
#include <string>

#include "query/query_transport.h"

class PeerTransport : public Query_Transport {
 public:
  explicit PeerTransport(boost::asio::io_context& context) : Query_Transport(context) {}

  void start(std::shared_ptr<Query_Client>, ReadyHandler ready) override {
    ready({}, {Query_Terminal_Kind::Pty, 80, 24});
  }
  void close() override { closed = true; }
  void read_some(void* buffer, std::size_t capacity, ReadHandler handler) override {
    noteDepth();
    if (m_ReadHandler) ++overlapping;
    m_ReadBuffer = static_cast<char*>(buffer);
    m_ReadCapacity = capacity;
    m_ReadHandler = std::move(handler);
    deliver();
  }
  void write(QueryBufferList buffers, WriteHandler handler) override {
    noteDepth();
    if (m_WriteHandler) ++overlapping;
    std::string joined;
    for (const auto& b : buffers) joined.append(static_cast<const char*>(b.data()), b.size());
    ++writes;
    largestWrite = std::max(largestWrite, joined.size());
    if (reading) {
      received += joined;
      handler({});
      return;
    }
    m_Held = std::move(joined);
    m_WriteHandler = std::move(handler);
  }
  void set_resize_handler(ResizeHandler handler) override { m_Resize = std::move(handler); }
  void shutdown() override {}
  boost::asio::ip::tcp::endpoint local_endpoint() const override { return {}; }
  boost::asio::ip::tcp::endpoint remote_endpoint() const override { return {}; }

  // The peer types: a waiting receive gets it at once, inside this call.
  void type(const std::string& bytes) {
    typed += bytes;
    deliver();
  }
  void resize(int width, int height) {
    if (m_Resize) m_Resize(width, height);
  }
  // The peer reads the write that is held; false when none is.
  bool read() {
    if (!m_WriteHandler) return false;
    received += m_Held;
    m_Held.clear();
    WriteHandler handler = std::move(m_WriteHandler);
    m_WriteHandler = nullptr;
    handler({});
    return true;
  }
  bool writeHeld() const { return static_cast<bool>(m_WriteHandler); }
  // Bytes between the shallowest and the deepest call seen.
  std::uintptr_t depthSpread() const { return m_Deepest == 0 ? 0 : m_Shallowest - m_Deepest; }

  bool reading = false;
  std::size_t chunk = SIZE_MAX;  // the most one receive hands over
  bool closed = false;
  std::string typed;     // typed, not yet received by the terminal
  std::string received;  // what the peer read
  int writes = 0;
  std::size_t largestWrite = 0;
  int overlapping = 0;  // a read or write started while the last one of its kind was out

 private:
  void deliver() {
    if (!m_ReadHandler || typed.empty()) return;
    const std::size_t n = std::min({m_ReadCapacity, typed.size(), chunk});
    typed.copy(m_ReadBuffer, n);
    typed.erase(0, n);
    ReadHandler handler = std::move(m_ReadHandler);
    m_ReadHandler = nullptr;
    handler({}, n);
  }
  void noteDepth() {
    const auto at = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (m_Deepest == 0 || at < m_Deepest) m_Deepest = at;
    if (at > m_Shallowest) m_Shallowest = at;
  }

  char* m_ReadBuffer = nullptr;
  std::size_t m_ReadCapacity = 0;
  ReadHandler m_ReadHandler;
  std::string m_Held;
  WriteHandler m_WriteHandler;
  ResizeHandler m_Resize;
  std::uintptr_t m_Deepest = 0;
  std::uintptr_t m_Shallowest = 0;
};
