#pragma once
// Helpers of the UDP socket tests: a receiver that records what the socket
// set hands it, a plain client socket on loopback and a log sink that may be
// written from the I/O threads.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "log/log.h"
#include "support/free_port.h"
#include "support/quiet_transmission.h"

// Collects delivered datagrams; waits for them with a generous bound so a
// slow machine never fails a test while a broken one does not hang it.
// The command layer's side of the interface does nothing; the socket set
// never calls it.
class RecordingReceiver : public QuietTransmission {
 public:
  void onDatagramReceived(std::unique_ptr<IncomingPacket> packet) override {
    std::lock_guard lock(m_Mutex);
    m_Packets.push_back(std::move(packet));
    m_Changed.notify_all();
  }

  bool waitFor(size_t count) {
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_Packets.size() >= count; });
  }
  size_t count() {
    std::lock_guard lock(m_Mutex);
    return m_Packets.size();
  }
  std::string text(size_t index) {
    std::lock_guard lock(m_Mutex);
    const auto& p = m_Packets.at(index);
    return std::string(reinterpret_cast<const char*>(p->data()), p->getPacketSize());
  }
  std::unique_ptr<IncomingPacket> take(size_t index) {
    std::lock_guard lock(m_Mutex);
    return std::move(m_Packets.at(index));
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<std::unique_ptr<IncomingPacket>> m_Packets;
};

// A blocking loopback client with a receive time-out.
class TestUdpClient {
 public:
  explicit TestUdpClient(const std::string& localAddress = "127.0.0.1") : m_Socket(m_Context) {
    const auto address = boost::asio::ip::make_address(localAddress);
    m_Socket.open(address.is_v6() ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4());
    m_Socket.bind({address, 0});
    timeval timeout{10, 0};
    ::setsockopt(m_Socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  void sendTo(const std::string& address, uint16_t port, const std::string& bytes) {
    m_Socket.send_to(boost::asio::buffer(bytes), {boost::asio::ip::make_address(address), port});
  }
  // Empty on time-out; `from` gets the sender.
  std::string receive(boost::asio::ip::udp::endpoint& from) {
    std::vector<char> buffer(4096);
    boost::system::error_code ec;
    const size_t n = m_Socket.receive_from(boost::asio::buffer(buffer), from, 0, ec);
    return ec ? std::string() : std::string(buffer.data(), n);
  }
  boost::asio::ip::udp::endpoint local() const { return m_Socket.local_endpoint(); }

 private:
  boost::asio::io_context m_Context;
  boost::asio::ip::udp::socket m_Socket;
};

// A free UDP port on every address family, reserved for this test process
// below the ephemeral range (support/free_port.h). A port the kernel hands
// out and takes back at once may go to another test's client socket before
// the server binds it.
inline uint16_t pickFreeUdpPort() { return freeLoopbackPort(SOCK_DGRAM); }

// Records log lines from any thread.
class LockedLogSink : public LogBase {
 public:
  LockedLogSink() { joinLog(); }
  ~LockedLogSink() override { leaveLog(); }
  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, LogLevel level, const std::string& channel, uint64_t, const std::string&,
             const std::string&) override {
    std::lock_guard lock(m_Mutex);
    m_Lines.push_back(channel + "|" + std::to_string(logLevelNumber(level)) + "|" + text);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_Mutex);
    return m_Lines;
  }
  size_t count(const std::string& needle) {
    size_t n = 0;
    for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  // The first line holding `needle`, empty when none does.
  std::string find(const std::string& needle) {
    for (const auto& line : lines())
      if (line.find(needle) != std::string::npos) return line;
    return "";
  }
  // Every line, for the report of a failed test.
  std::string all() {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::string> m_Lines;
};
