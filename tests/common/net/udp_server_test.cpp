#include "common/net/udp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "common/net/delivery_scope.h"
#include "common/net/ipv6_support.h"
#include "common/packet/outgoing_packet.h"
#include "support/stderr_sink.h"
#include "common/net/udp_test_support.h"

namespace {
using boost::asio::ip::udp;

bool canBind(const std::string& address, uint16_t port) {
  boost::asio::io_context context;
  udp::socket socket(context);
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(address);
  socket.open(a.is_v6() ? udp::v6() : udp::v4(), ec);
  if (a.is_v6()) socket.set_option(boost::asio::ip::v6_only(true), ec);
  socket.bind({a, port}, ec);
  return !ec;
}

bool hasIpv6Loopback() { return isIpv6Supported() && canBind("::1", 0); }

// An outgoing datagram of exactly the given bytes.
class RawOutgoingPacket : public OutgoingPacket {
 public:
  explicit RawOutgoingPacket(const uint8_t* bytes, uint32_t size) : OutgoingPacket(0, false) {
    m_Data.assign(bytes, bytes + size);
    m_DataSize = size;
  }
};

// Sends each datagram back to its sender from the address it arrived on.
class EchoReceiver : public RecordingReceiver {
 public:
  explicit EchoReceiver(UDPServer& server) : m_Server(server) {}
  void onDatagramReceived(std::unique_ptr<IncomingPacket> packet) override {
    auto reply = std::make_unique<RawOutgoingPacket>(packet->data(), packet->getPacketSize());
    reply->setSourceAddress(packet->getLocalInfo());
    m_Server.send(std::move(reply), packet->getSocketData(), packet->getPeer());
    RecordingReceiver::onDatagramReceived(std::move(packet));
  }

 private:
  UDPServer& m_Server;
};

// Stops the I/O threads before the receivers declared ahead of it go away.
struct StopAtEnd {
  UDPServer& server;
  ~StopAtEnd() { server.shutdown(); }
};

class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { port = pickFreeUdpPort(); }
  LockedLogSink log;
  UDPServer server{2};
  uint16_t port = 0;
};

TEST_F(UdpServerTest, DefaultAddressesBindBothFamiliesAsSeparateSockets) {
  RecordingReceiver receiver;
  StopAtEnd stop{server};
  server.start();
  ASSERT_EQ(server.bindPort(&receiver, {}, port, false), UDPServer::BIND_OK);
  const std::string p = std::to_string(port);
  if (!isIpv6Supported()) {
    EXPECT_EQ(server.getBindingsForPort(0), (std::vector<std::string>{"0.0.0.0:" + p}));
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  EXPECT_EQ(server.getBindingsForPort(0), (std::vector<std::string>{"0.0.0.0:" + p, ":::" + p}));
  EXPECT_EQ(server.getBindingsForPort(port), server.getBindingsForPort(0));
  EXPECT_TRUE(server.getBindingsForPort(static_cast<uint16_t>(port + 1)).empty());
  EXPECT_EQ(server.getBindings(), (std::vector<std::string>{"0.0.0.0", "::"}));

  TestUdpClient v4client;
  v4client.sendTo("127.0.0.1", port, "four");
  ASSERT_TRUE(receiver.waitFor(1));
  if (hasIpv6Loopback()) {
    TestUdpClient v6client("::1");
    v6client.sendTo("::1", port, "six");
    ASSERT_TRUE(receiver.waitFor(2));
    auto v4 = receiver.take(0);
    auto v6 = receiver.take(1);
    EXPECT_EQ(v4->getSocketData()->get_protocol(), 2);
    EXPECT_EQ(v6->getSocketData()->get_protocol(), 23);
    EXPECT_NE(v4->getSocketId(), 0u);
    EXPECT_NE(v6->getSocketId(), 0u);
    EXPECT_NE(v4->getSocketId(), v6->getSocketId());
    EXPECT_EQ(v6->getPeer(), v6client.local());
  }
}

TEST_F(UdpServerTest, PortHeldElsewhereLeavesNothingBound) {
  if (!isIpv6Supported()) GTEST_SKIP() << "needs the IPv6 socket to be bound before the IPv4 one fails";
  boost::asio::io_context context;
  udp::socket holder(context, {udp::v4(), port});  // another owner of the IPv4 port
  RecordingReceiver receiver;
  StopAtEnd stop{server};
  // "::" binds first and must be released again when "0.0.0.0" is taken.
  EXPECT_EQ(server.bindPort(&receiver, {"::", "0.0.0.0"}, port, false), UDPServer::BIND_ADDRESS_IN_USE);
  EXPECT_TRUE(server.getBindings().empty());
  EXPECT_TRUE(canBind("::", port));
  EXPECT_EQ(log.lines().size(), 0u);
  // Looking for the next port goes on working.
  const uint16_t next = pickFreeUdpPort();
  EXPECT_EQ(server.bindPort(nullptr, {}, next, true), UDPServer::BIND_OK);
}

TEST_F(UdpServerTest, AddressThatIsNotNumericFails) {
  RecordingReceiver receiver;
  StopAtEnd stop{server};
  EXPECT_EQ(server.bindPort(&receiver, {"127.0.0.1", "localhost"}, port, false), UDPServer::BIND_FAILED);
  const std::string prefix = "UDPServers|1|could not bind localhost port " + std::to_string(port) + " error code";
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind(prefix, 0), 0u) << log.lines()[0];
  EXPECT_TRUE(server.getBindings().empty());
  EXPECT_TRUE(canBind("127.0.0.1", port));  // the first address was released
}

TEST_F(UdpServerTest, TestBindRegistersNothingAndFreesThePort) {
  RecordingReceiver receiver;
  StopAtEnd stop{server};
  server.start();
  EXPECT_EQ(server.bindPort(&receiver, {"127.0.0.1"}, port, true), UDPServer::BIND_OK);
  EXPECT_TRUE(server.getBindings().empty());
  EXPECT_TRUE(canBind("127.0.0.1", port));
}

TEST_F(UdpServerTest, EmptyDatagramIsSkippedAndTheSocketGoesOn) {
  RecordingReceiver receiver;
  StopAtEnd stop{server};
  ASSERT_EQ(server.bindPort(&receiver, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  server.start();  // sockets bound before the start begin receiving now
  TestUdpClient client;
  client.sendTo("127.0.0.1", port, "");
  client.sendTo("127.0.0.1", port, "after");
  ASSERT_TRUE(receiver.waitFor(1));
  EXPECT_EQ(receiver.text(0), "after");
  auto packet = receiver.take(0);
  EXPECT_EQ(packet->getPeer(), client.local());
  EXPECT_EQ(packet->getState(), IncomingPacket::ENCRYPTED);
}

TEST_F(UdpServerTest, OversizedDatagramIsDroppedWithAnError) {
  RecordingReceiver receiver;
  StopAtEnd stop{server};
  server.start();
  ASSERT_EQ(server.bindPort(&receiver, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  TestUdpClient client;
  client.sendTo("127.0.0.1", port, std::string(2049, 'x'));
  client.sendTo("127.0.0.1", port, std::string(2048, 'y'));
  ASSERT_TRUE(receiver.waitFor(1));
  EXPECT_EQ(receiver.text(0), std::string(2048, 'y'));
  EXPECT_EQ(log.count("UDPServers|1|"), 1u);
}

// Notes which socket and which thread each datagram came through.
class ThreadNotingReceiver : public RecordingReceiver {
 public:
  struct Seen {
    std::string text;
    uint16_t peerPort;
    uint64_t socketId;
    std::thread::id thread;
  };
  void onDatagramReceived(std::unique_ptr<IncomingPacket> packet) override {
    {
      std::lock_guard lock(m_SeenMutex);
      m_Seen.push_back({std::string(reinterpret_cast<const char*>(packet->data()), packet->getPacketSize()),
                        packet->getPeer().port(), packet->getSocketId(), std::this_thread::get_id()});
    }
    RecordingReceiver::onDatagramReceived(std::move(packet));
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(m_SeenMutex);
    return m_Seen;
  }

 private:
  std::mutex m_SeenMutex;
  std::vector<Seen> m_Seen;
};

TEST_F(UdpServerTest, OnePortIsReadByEveryThreadAndEachPeerStaysOnOne) {
  ThreadNotingReceiver receiver;
  StopAtEnd stop{server};
  server.start();
  ASSERT_EQ(server.bindPort(&receiver, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  // One socket per thread, listed once.
  EXPECT_EQ(server.getBindingsForPort(port), (std::vector<std::string>{"127.0.0.1:" + std::to_string(port)}));

  // The kernel spreads peers over the sockets by their addresses: with 32
  // peers all landing on one of the two sockets is a 1 in 2^31 chance.
  constexpr int kPeers = 32;
  constexpr int kEach = 4;
  std::vector<std::unique_ptr<TestUdpClient>> peers;
  for (int p = 0; p < kPeers; ++p) peers.push_back(std::make_unique<TestUdpClient>());
  for (int i = 0; i < kEach; ++i) {
    for (auto& peer : peers) peer->sendTo("127.0.0.1", port, std::to_string(i));
  }
  ASSERT_TRUE(receiver.waitFor(kPeers * kEach));

  std::map<uint16_t, std::vector<ThreadNotingReceiver::Seen>> byPeer;
  std::map<uint64_t, std::set<std::thread::id>> threadsOfSocket;
  for (const auto& seen : receiver.seen()) {
    byPeer[seen.peerPort].push_back(seen);
    threadsOfSocket[seen.socketId].insert(seen.thread);
  }
  ASSERT_EQ(byPeer.size(), static_cast<size_t>(kPeers));
  for (const auto& [peerPort, list] : byPeer) {
    ASSERT_EQ(list.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(list[i].text, std::to_string(i)) << "peer " << peerPort << " out of order";
      EXPECT_EQ(list[i].socketId, list[0].socketId) << "peer " << peerPort << " moved to another socket";
    }
  }
  ASSERT_EQ(threadsOfSocket.size(), 2u);
  std::set<std::thread::id> threads;
  for (const auto& [socketId, ids] : threadsOfSocket) {
    EXPECT_EQ(ids.size(), 1u) << "socket " << socketId << " read by more than one thread";
    threads.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(threads.size(), 2u);
}

TEST_F(UdpServerTest, APortInUseHereOrElsewhereIsRefusedEvenWhereTheKernelWouldShare) {
  struct Case {
    const char* what;
    std::vector<std::string> held;    // bound by a first receiver of this set
    bool foreignShared;               // a socket outside the set offers to share the port
    std::vector<std::string> wanted;  // asked for by a second receiver
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"same address", {"127.0.0.1"}, false, {"127.0.0.1"}, UDPServer::BIND_ADDRESS_IN_USE},
      {"any address over one", {"127.0.0.1"}, false, {"0.0.0.0"}, UDPServer::BIND_ADDRESS_IN_USE},
      {"one address under any", {"0.0.0.0"}, false, {"127.0.0.1"}, UDPServer::BIND_ADDRESS_IN_USE},
      {"one of two addresses", {"127.0.0.1"}, false, {"127.0.0.2", "127.0.0.1"}, UDPServer::BIND_ADDRESS_IN_USE},
      {"another address", {"127.0.0.1"}, false, {"127.0.0.2"}, UDPServer::BIND_OK},
      {"held by a sharing socket elsewhere", {}, true, {"127.0.0.1"}, UDPServer::BIND_ADDRESS_IN_USE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UDPServer set{3};
    StopAtEnd stop{set};
    set.start();
    const uint16_t casePort = pickFreeUdpPort();
    RecordingReceiver first;
    RecordingReceiver second;
    if (!c.held.empty()) {
      ASSERT_EQ(set.bindPort(&first, c.held, casePort, false), UDPServer::BIND_OK);
    }
    boost::asio::io_context context;
    udp::socket foreign(context);
    if (c.foreignShared) {
      foreign.open(udp::v4());
      const int on = 1;
      ASSERT_EQ(::setsockopt(foreign.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
      foreign.bind({boost::asio::ip::make_address("127.0.0.1"), casePort});
    }
    const size_t before = set.getBindingsForPort(casePort).size();
    EXPECT_EQ(set.bindPort(nullptr, c.wanted, casePort, true), c.expected) << "test bind";
    EXPECT_EQ(set.bindPort(&second, c.wanted, casePort, false), c.expected);
    if (c.expected != UDPServer::BIND_OK) {
      EXPECT_EQ(set.getBindingsForPort(casePort).size(), before);  // nothing of the refused bind stays
      continue;
    }
    // Each receiver gets what is sent to its own address.
    TestUdpClient client;
    client.sendTo(c.wanted[0], casePort, "second");
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(second.text(0), "second");
    EXPECT_EQ(first.count(), 0u);
  }
  // Once the first receiver lets go, the port is free for another.
  RecordingReceiver first;
  RecordingReceiver second;
  StopAtEnd stopFixture{server};
  server.start();
  ASSERT_EQ(server.bindPort(&first, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  server.detachReceiver(&first);
  EXPECT_EQ(server.bindPort(&second, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
}

// Holds the first delivery until the test lets it go.
class BlockingReceiver : public RecordingReceiver {
 public:
  void onDatagramReceived(std::unique_ptr<IncomingPacket> packet) override {
    {
      std::unique_lock lock(m_Mutex);
      m_Entered = true;
      m_Changed.notify_all();
      m_Changed.wait(lock, [&] { return m_Released; });
    }
    RecordingReceiver::onDatagramReceived(std::move(packet));
  }
  void waitEntered() {
    std::unique_lock lock(m_Mutex);
    m_Changed.wait(lock, [&] { return m_Entered; });
  }
  void release() {
    std::lock_guard lock(m_Mutex);
    m_Released = true;
    m_Changed.notify_all();
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_Entered = false;
  bool m_Released = false;
};

TEST_F(UdpServerTest, DetachWaitsForTheDeliveryInProgressAndStopsTheRest) {
  BlockingReceiver first;
  RecordingReceiver second;
  StopAtEnd stop{server};
  server.start();
  ASSERT_EQ(server.bindPort(&first, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  TestUdpClient client;
  client.sendTo("127.0.0.1", port, "one");
  first.waitEntered();

  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    server.detachReceiver(&first);
    detached = true;
  });
  client.sendTo("127.0.0.1", port, "maybe");  // may still reach `first` while the detach runs
  EXPECT_FALSE(detached.load());              // cannot return while "one" is being delivered
  first.release();
  detacher.join();
  const size_t delivered = first.count();
  EXPECT_GE(delivered, 1u);
  EXPECT_TRUE(server.getBindings().empty());

  // The port is free again; a new receiver gets the next datagram, the old none.
  ASSERT_EQ(server.bindPort(&second, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  client.sendTo("127.0.0.1", port, "two");
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(second.text(0), "two");
  EXPECT_EQ(first.count(), delivered);
}

// Hands work that must not hold up a UDP thread (stopping a server: its
// detach waits for deliveries) to other threads, from inside a delivery.
class HandOffReceiver : public RecordingReceiver {
 public:
  HandOffReceiver(UDPServer& server, boost::asio::io_context& workers) : m_Server(server), m_Workers(workers) {}
  void onDatagramReceived(std::unique_ptr<IncomingPacket> packet) override {
    {
      std::lock_guard lock(m_Mutex);
      m_DeliveredOn = std::this_thread::get_id();
    }
    // Detaching waits for this very delivery: run inside it, it never ends.
    runOffUdpThread(m_Workers, [this] {
      m_Server.detachReceiver(this);
      std::lock_guard lock(m_Mutex);
      m_WorkRanOn = std::this_thread::get_id();
      m_Changed.notify_all();
    });
    RecordingReceiver::onDatagramReceived(std::move(packet));
  }
  // The threads of the delivery and of the work, once the work ran.
  bool waitForWork(std::thread::id& deliveredOn, std::thread::id& ranOn) {
    std::unique_lock lock(m_Mutex);
    const bool ran =
        m_Changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_WorkRanOn != std::thread::id(); });
    deliveredOn = m_DeliveredOn;
    ranOn = m_WorkRanOn;
    return ran;
  }

 private:
  UDPServer& m_Server;
  boost::asio::io_context& m_Workers;
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::thread::id m_DeliveredOn;
  std::thread::id m_WorkRanOn;
};

TEST_F(UdpServerTest, WorkHandedOffAUdpThreadRunsOnTheWorkersOrOnceTheDeliveryIsOver) {
  struct Case {
    const char* name;
    bool workersRun;  // false: their context has stopped already
  };
  for (const Case& c : {Case{"workers running", true}, Case{"workers stopped", false}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context workers;
    auto work = boost::asio::make_work_guard(workers);
    std::thread worker;
    if (c.workersRun) {
      worker = std::thread([&] { workers.run(); });
    } else {
      workers.stop();
    }
    UDPServer single{1};
    HandOffReceiver receiver(single, workers);
    {
      StopAtEnd stop{single};
      single.start();
      const uint16_t free = pickFreeUdpPort();
      ASSERT_EQ(single.bindPort(&receiver, {"127.0.0.1"}, free, false), UDPServer::BIND_OK);
      TestUdpClient client;
      client.sendTo("127.0.0.1", free, "stop me");
      std::thread::id deliveredOn;
      std::thread::id ranOn;
      EXPECT_TRUE(receiver.waitForWork(deliveredOn, ranOn)) << "the work waits inside the delivery";
      EXPECT_NE(deliveredOn, std::this_thread::get_id());
      if (c.workersRun) {
        EXPECT_EQ(ranOn, worker.get_id());
      } else {
        EXPECT_EQ(ranOn, deliveredOn);
      }
      EXPECT_TRUE(single.getBindings().empty());
    }
    work.reset();
    if (worker.joinable()) worker.join();
  }
  // Off the UDP threads the work runs at once, on the caller's thread.
  boost::asio::io_context unused;
  std::thread::id ranOn;
  runOffUdpThread(unused, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// The readiness of a datagram that arrives while the one before it is
// delivered is reported before the next wait is queued; the socket is read
// again anyway, instead of waiting for a later datagram to wake it.
TEST_F(UdpServerTest, ADatagramThatArrivesDuringADeliveryIsDeliveredWithoutAnotherBehindIt) {
  UDPServer single{1};
  BlockingReceiver receiver;
  StopAtEnd stop{single};
  single.start();
  ASSERT_EQ(single.bindPort(&receiver, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  TestUdpClient client;
  client.sendTo("127.0.0.1", port, "one");
  receiver.waitEntered();
  // Loopback queues a datagram at the socket within the send.
  client.sendTo("127.0.0.1", port, "two");
  receiver.release();
  ASSERT_TRUE(receiver.waitFor(2));
  EXPECT_EQ(receiver.text(1), "two");
}

TEST_F(UdpServerTest, ReplyLeavesFromTheAddressTheClientUsed) {
  EchoReceiver echo(server);
  StopAtEnd stop{server};
  server.start();
  ASSERT_EQ(server.bindPort(&echo, {"0.0.0.0"}, port, false), UDPServer::BIND_OK);
  TestUdpClient client;
  for (const std::string target : {"127.0.0.2", "127.0.0.1", "127.0.0.3"}) {
    client.sendTo(target, port, "ping " + target);
    udp::endpoint from;
    EXPECT_EQ(client.receive(from), "ping " + target);
    EXPECT_EQ(from, udp::endpoint(boost::asio::ip::make_address(target), port));
  }
}

TEST_F(UdpServerTest, SocketBoundToOneAddressRepliesFromIt) {
  EchoReceiver echo(server);
  StopAtEnd stop{server};
  server.start();
  ASSERT_EQ(server.bindPort(&echo, {"127.0.0.4"}, port, false), UDPServer::BIND_OK);
  EXPECT_EQ(server.getBindings(), (std::vector<std::string>{"127.0.0.4"}));
  TestUdpClient client;
  client.sendTo("127.0.0.4", port, "x");
  udp::endpoint from;
  EXPECT_EQ(client.receive(from), "x");
  EXPECT_EQ(from, udp::endpoint(boost::asio::ip::make_address("127.0.0.4"), port));
}

TEST_F(UdpServerTest, HooksSeeAndMayChangeEveryDatagram) {
  std::atomic<int> received{0};
  UDPServer hooked(
      1,
      [&](uint8_t**, uint32_t* length) {
        ++received;
        if (*length > 1) --*length;
      },
      [](uint8_t** data, uint32_t*) { (*data)[0] = 'Z'; });
  EchoReceiver echo(hooked);
  StopAtEnd stop{hooked};
  hooked.start();
  ASSERT_EQ(hooked.bindPort(&echo, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  TestUdpClient client;
  client.sendTo("127.0.0.1", port, "abc!");
  udp::endpoint from;
  EXPECT_EQ(client.receive(from), "Zbc");  // the receive hook cut the last byte, the send hook the first
  EXPECT_EQ(received.load(), 1);
}

TEST_F(UdpServerTest, SendErrorIsLoggedAndThePacketDropped) {
  RecordingReceiver receiver;
  StopAtEnd stop{server};
  ASSERT_EQ(server.bindPort(&receiver, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  TestUdpClient client;
  client.sendTo("127.0.0.1", port, "x");
  server.start();
  ASSERT_TRUE(receiver.waitFor(1));
  auto packet = receiver.take(0);
  server.detachReceiver(&receiver);  // closes the socket the packet still refers to
  server.send(std::make_unique<RawOutgoingPacket>(reinterpret_cast<const uint8_t*>("x"), 1), packet->getSocketData(),
              packet->getPeer());
  EXPECT_EQ(log.count("UDPServers|2|UDP packet send returned error : "), 1u);
}

TEST_F(UdpServerTest, TheSocketsOfOneEndpointSendTheirShareOfABatchTogetherInItsOrder) {
  std::vector<std::string> handedOver;
  UDPServer hooked(2, {}, [&](uint8_t** data, uint32_t* length) {
    handedOver.emplace_back(reinterpret_cast<const char*>(*data), *length);
  });
  RecordingReceiver receiver;
  StopAtEnd stop{hooked};
  ASSERT_EQ(hooked.bindPort(&receiver, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  hooked.start();
  // The port's two sockets (one per thread), each met through a peer the
  // kernel gave it: with 64 peers all on one socket is a 1 in 2^63 chance.
  std::vector<std::unique_ptr<TestUdpClient>> peers;
  std::vector<std::unique_ptr<IncomingPacket>> via;  // one packet per socket
  std::vector<size_t> peerOf;                        // the peer of each
  for (size_t p = 0; p < 64 && via.size() < 2; ++p) {
    peers.push_back(std::make_unique<TestUdpClient>());
    peers.back()->sendTo("127.0.0.1", port, "hello");
    ASSERT_TRUE(receiver.waitFor(p + 1));
    std::unique_ptr<IncomingPacket> packet = receiver.take(p);
    if (!via.empty() && via[0]->getSocketId() == packet->getSocketId()) continue;
    via.push_back(std::move(packet));
    peerOf.push_back(p);
  }
  ASSERT_EQ(via.size(), 2u);

  // Datagrams that alternate between the two sockets leave in the order
  // given: one run, not one per socket.
  std::vector<std::unique_ptr<OutgoingPacket>> packets;
  std::vector<OutgoingDatagram> batch;
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) {
    for (size_t s = 0; s < 2; ++s) {
      texts.push_back(std::string(1, static_cast<char>('a' + s)) + std::to_string(i));
      packets.push_back(std::make_unique<RawOutgoingPacket>(reinterpret_cast<const uint8_t*>(texts.back().data()),
                                                            static_cast<uint32_t>(texts.back().size())));
      batch.push_back({packets.back().get(), via[s]->getSocketData().get(), &via[s]->getPeer()});
    }
  }
  hooked.sendBatch(batch.data(), batch.size());
  EXPECT_EQ(handedOver, texts);
  for (size_t s = 0; s < 2; ++s) {
    for (int i = 0; i < 10; ++i) {
      udp::endpoint from;
      EXPECT_EQ(peers[peerOf[s]]->receive(from), std::string(1, static_cast<char>('a' + s)) + std::to_string(i));
      EXPECT_EQ(from, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
  }
}

TEST_F(UdpServerTest, BatchLeavesGroupedByEndpointInOrderThroughEachAndADatagramThatFailsIsLoggedAlone) {
  // The send hook sees the datagrams in the order they are handed to the
  // kernel (on this thread).
  std::vector<std::string> handedOver;
  UDPServer hooked(2, {}, [&](uint8_t** data, uint32_t* length) {
    handedOver.emplace_back(reinterpret_cast<const char*>(*data), std::min<uint32_t>(*length, 8));
  });
  RecordingReceiver receiver;
  StopAtEnd stop{hooked};
  ASSERT_EQ(hooked.bindPort(&receiver, {"127.0.0.1", "127.0.0.5"}, port, false), UDPServer::BIND_OK);
  hooked.start();
  TestUdpClient client;
  client.sendTo("127.0.0.1", port, "a");
  ASSERT_TRUE(receiver.waitFor(1));
  client.sendTo("127.0.0.5", port, "b");
  ASSERT_TRUE(receiver.waitFor(2));
  const auto viaOne = receiver.take(0);
  const auto viaFive = receiver.take(1);

  // Runs through either socket, datagrams that alternate between the
  // sockets, and one datagram too long for UDP amid them.
  struct Run {
    const char* names;  // one letter per datagram: o through 127.0.0.1, f through 127.0.0.5
    int repeat;
  };
  const Run runs[] = {{"o", 30}, {"f", 70}, {"o", 5}, {"of", 12}};
  std::vector<std::unique_ptr<OutgoingPacket>> packets;
  std::vector<OutgoingDatagram> batch;
  std::map<std::string, std::vector<std::string>> expected;  // source address: texts in order
  int serial = 0;
  auto add = [&](const IncomingPacket& via, const std::string& text) {
    packets.push_back(std::make_unique<RawOutgoingPacket>(reinterpret_cast<const uint8_t*>(text.data()),
                                                          static_cast<uint32_t>(text.size())));
    batch.push_back({packets.back().get(), via.getSocketData().get(), &via.getPeer()});
  };
  for (const Run& run : runs) {
    for (int i = 0; i < run.repeat; ++i) {
      for (const char* name = run.names; *name != 0; ++name) {
        const bool one = *name == 'o';
        const std::string text = std::string(1, *name) + std::to_string(serial++);
        add(one ? *viaOne : *viaFive, text);
        expected[one ? "127.0.0.1" : "127.0.0.5"].push_back(text);
      }
    }
    if (run.repeat == 30) add(*viaOne, std::string(70000, 'x'));
  }
  hooked.sendBatch(batch.data(), batch.size());

  std::map<std::string, std::vector<std::string>> arrived;
  for (size_t i = 0; i < batch.size() - 1; ++i) {
    udp::endpoint from;
    const std::string text = client.receive(from);
    arrived[from.address().to_string()].push_back(text);
  }
  EXPECT_EQ(arrived, expected);
  EXPECT_EQ(log.count("UDPServers|2|UDP packet send returned error : "), 1u);

  // Every endpoint's datagrams were handed over together, the first
  // endpoint's first.
  ASSERT_EQ(handedOver.size(), batch.size());
  std::set<char> finished;
  char current = 0;
  for (size_t i = 0; i < handedOver.size(); ++i) {
    const char socket = handedOver[i][0] == 'x' ? 'o' : handedOver[i][0];
    if (socket == current) continue;
    EXPECT_FALSE(finished.count(socket)) << "datagram " << i << " " << handedOver[i];
    if (current != 0) finished.insert(current);
    current = socket;
  }
  EXPECT_EQ(handedOver.front()[0], 'o');
}

// A receiver that takes an outside lock while a datagram is delivered (as
// the server manager's lock is taken when a packet looks up its server), and
// code that lists the endpoints under that lock (the manager's search for a
// free port): detaching must not wait for deliveries while it holds the
// socket table, or the three locks form a cycle that can deadlock. Under
// ThreadSanitizer each edge once is enough for the report.
TEST_F(UdpServerTest, DeliveriesMayTakeALockUnderWhichTheTableIsRead) {
  struct LockingReceiver : RecordingReceiver {
    explicit LockingReceiver(std::mutex& outside) : outside(outside) {}
    void onDatagramReceived(std::unique_ptr<IncomingPacket> packet) override {
      std::lock_guard lock(outside);
      RecordingReceiver::onDatagramReceived(std::move(packet));
    }
    std::mutex& outside;
  };
  std::mutex outside;
  LockingReceiver receiver(outside);
  StopAtEnd stop{server};
  ASSERT_EQ(server.bindPort(&receiver, {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  server.start();
  TestUdpClient client;
  client.sendTo("127.0.0.1", port, "x");
  ASSERT_TRUE(receiver.waitFor(1));  // a socket's receiver lock, then the outside lock
  {
    std::lock_guard lock(outside);  // the outside lock, then the table
    EXPECT_EQ(server.getBindingsForPort(port).size(), 1u);
  }
  server.detachReceiver(&receiver);  // the table, then (no longer) a receiver lock
  EXPECT_TRUE(server.getBindingsForPort(port).empty());
}

TEST(UdpServerDeathTest, ThreadCountOutsideOneToThirtyEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int32_t count : {0, 31}) {
    EXPECT_EXIT(
        {
          StderrSink log;
          UDPServer server(count);
        },
        ::testing::ExitedWithCode(1), "thread_pool_size > 0 && thread_pool_size < 31")
        << count;
  }
}

TEST(UdpServerDeathTest, SendWithoutSocketDataEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StderrSink log;
        UDPServer server(1);
        server.send(std::make_unique<OutgoingPacket>(1, true), nullptr, PeerEndpoint());
      },
      ::testing::ExitedWithCode(1), "socketData != 0");
}
}  // namespace
