#pragma once
// A Server_Packet_Handler on a real loopback UDP port, with a command
// receiver that records what reaches it, a clientinit callback the test
// steers, a hand-driven clock and a test-driven onTimer. Clients are
// ProtocolClients on 127.0.0.x sources of their own.
//
// The packet limiter's puzzle tables take about two seconds to compute, so
// the process builds one limiter on first use and every test shares it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypt/key_manager.h"
#include "common/crypt/randomnumber.h"
#include "support/test_random_slot.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/multipurposesingleton.h"
#include "common/net/pending_connection_limiter.h"
#include "common/net/sc_body.h"
#include "common/net/udp_server.h"
#include "common/net/udp_test_support.h"
#include "common/packet/incoming_packet.h"
#include "common/text/parameter_parser.h"
#include "common/variables/instance_properties.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "server/net/packet_limiter.h"
#include "server/net/server_packet_handler.h"
#include "support/protocol_client.h"
#include "support/test_patience.h"

// Everything the handler hands to the command layer.
class RecordingCommandReceiver : public SCBody {
 public:
  struct Command {
    std::string text;
    uint16_t clientId;
    uint32_t flags;
  };

  void onVoiceWhisperPacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override {
    ++whispers;
  }
  void onVoicePacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override { ++voices; }
  void onCommandPacket(CommandRequest request, TransmissionReceiveBase&, uint64_t serverId, bool queryMarker) override {
    // Commands of one connection must come one at a time.
    if (m_Busy.exchange(true)) overlapped = true;
    EXPECT_EQ(serverId, 1u);
    EXPECT_FALSE(queryMarker);
    {
      std::lock_guard lock(m_Mutex);
      m_Commands.push_back({std::move(request.text), request.invoker.clientId, request.invoker.flags});
    }
    m_Busy = false;
    m_Changed.notify_all();
  }

  std::vector<Command> commands() {
    std::lock_guard lock(m_Mutex);
    return m_Commands;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Command& c : commands()) out.push_back(c.text);
    return out;
  }
  bool waitForCount(size_t count, int timeoutMs = 3000) {
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_Commands.size() >= count; });
  }

  std::atomic<int> voices{0};
  std::atomic<int> whispers{0};
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<bool> m_Busy{false};
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<Command> m_Commands;
};

// The UDP server, noting the size of every batch that the thread which
// asked for the notes sends through it.
class BatchNotingUdpServer : public UDPServer {
 public:
  using UDPServer::UDPServer;
  void sendBatch(const OutgoingDatagram* datagrams, size_t count) override {
    if (std::this_thread::get_id() == m_NotingThread.load()) m_Noted.push_back(count);
    UDPServer::sendBatch(datagrams, count);
  }
  // Forgets what was noted and notes the batches of the calling thread.
  void noteBatchesOfThisThread() {
    m_Noted.clear();
    m_NotingThread = std::this_thread::get_id();
  }
  // Read by the noting thread.
  const std::vector<size_t>& noted() const { return m_Noted; }

 private:
  std::atomic<std::thread::id> m_NotingThread{};
  std::vector<size_t> m_Noted;  // written only by the noting thread
};

class PacketHandlerTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kServerId = 1;

  static void SetUpTestSuite() {
    registerTomcryptForTests(rijndaelDescriptor());
    startProcessCrypto(Cryptlib());
  }
  static void TearDownTestSuite() { stopProcessCrypto(); }

  static RandomNumberSlot& randomSlot() { return testRandomSlot(); }
  PacketLimiter& limiter() { return *m_Limiter; }

  void SetUp() override { start(1); }
  void TearDown() override {
    handler->stop();
    udp->shutdown();
    releaseLoopbackPort(port);  // its socket is closed: a test process runs many of these fixtures
    setPendingCap(0);
  }

  // (Re)starts the handler with `threads` UDP I/O threads. The callbacks and
  // the handshake key are set before the port is bound, as a virtual server
  // does; `keysMade` is what making the key must give.
  void start(int threads, bool keysMade = true) {
    if (handler) {
      TearDown();
      handler.reset();  // before the UDP server it detaches from
    }
    port = pickFreeUdpPort();
    ASSERT_NE(port, 0) << "no free test port";
    udp = std::make_unique<BatchNotingUdpServer>(threads);
    handler =
        std::make_unique<Server_Packet_Handler>(udp.get(), &receiver, &pending, &limiter(), kServerId,
                                                std::vector<std::string>{"127.0.0.1"}, port, randomSlot(), clock());
    serverKeys = std::make_unique<KeyManager>(getThreadRandomNumber(randomSlot()));
    ASSERT_EQ(
        handler->setCallbacks(serverKeys.get(), Cryptlib(),
                              [this](const std::shared_ptr<Connection>& connection, ParameterParser& command,
                                     uint16_t packetId, int32_t, Server_Packet_Handler::ClientInitCompletion done) {
                                onClientInit(connection, command, packetId, std::move(done));
                              }),
        keysMade);
    udp->start();
    ASSERT_EQ(udp->bindPort(handler.get(), {"127.0.0.1"}, port, false), UDPServer::BIND_OK);
  }

  ConnectionClock clock() {
    ConnectionClock c;
    c.steadyMs = [this] { return nowMs.load(); };
    c.wallSeconds = [this] { return static_cast<int64_t>(1700000000 + nowMs.load() / 1000); };
    return c;
  }
  // Advances the clock in 100 ms steps, running the handler's step each time.
  void advance(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += 100) {
      nowMs += 100;
      handler->onTimer(nowMs);
    }
  }

  std::unique_ptr<protocol_test::ProtocolClient> client(const std::string& address) {
    return std::make_unique<protocol_test::ProtocolClient>(address, "127.0.0.1", port, randomSlot());
  }
  // A client through the handshake and clientinit, admitted under `clientId`.
  std::unique_ptr<protocol_test::ProtocolClient> loggedIn(const std::string& address, uint16_t clientId) {
    admitAs = clientId;
    auto c = client(address);
    EXPECT_TRUE(c->handshake());
    c->sendCommand("clientinit client_nickname=test");
    c->pump(200);
    EXPECT_EQ(admitted.load(), clientId);
    c->setClientId(clientId);
    return c;
  }

  // Whether the handler took in, within the test's patience, an
  // acknowledgement for everything it sent to `clientId`. A step that counts
  // what the windows let go starts from here: an acknowledgement the UDP
  // thread takes in meanwhile opens the window and lets more go at once.
  bool waitUntilAllAcknowledged(uint16_t clientId) {
    const std::shared_ptr<Connection> connection = handler->findConnection(clientId);
    if (!connection) return false;
    const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::seconds(3));
    while (connection->pendingResends() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  static void setPendingCap(uint64_t cap) {
    MultiPurposeSingleton::instance().instanceProperties().setVariableAsUInt64(
        instance_prop::serverinstance_pending_connections_per_ip, cap);
  }

  // The clientinit callback: records the call, then admits the client under
  // admitAs (0: reports `refuseWith` instead).
  void onClientInit(const std::shared_ptr<Connection>& connection, ParameterParser& command, uint16_t packetId,
                    Server_Packet_Handler::ClientInitCompletion done) {
    {
      std::lock_guard lock(clientInitsMutex);
      clientInits.push_back({std::string(command.getText()), packetId, connection->getHandshakeStep()});
    }
    const uint16_t clientId = admitAs;
    if (clientId != 0) {
      const ResultCode error = handler->assignClientId(connection->getPeerAddress(), clientId, connection,
                                                       {.compression = admitCompressed.load()});
      if (error == 0) admitted = clientId;
      done({error});
    } else {
      // ERROR_ok_4 stands for a refusal admission has told the client itself.
      done({refuseWith.load(), 0, refuseWith.load() == ERROR_ok_4});
    }
  }

  struct ClientInitCall {
    std::string text;
    uint16_t packetId;
    int32_t handshakeStep;
  };

  LockedLogSink log;
  // The test's own, declared after the log: its puzzle threads log as they
  // finish, so they are stopped before the log goes.
  std::unique_ptr<PacketLimiter> m_Limiter = std::make_unique<PacketLimiter>(randomSlot(), false);
  std::atomic<uint64_t> nowMs{1000000};
  RecordingCommandReceiver receiver;
  std::atomic<int32_t> serverStatus{Pending_Connection_Limiter::kStatusOnline};
  Pending_Connection_Limiter pending{[this](uint64_t) { return serverStatus.load(); }};
  uint16_t port = 0;
  std::unique_ptr<BatchNotingUdpServer> udp;
  std::unique_ptr<KeyManager> serverKeys;
  std::unique_ptr<Server_Packet_Handler> handler;
  std::mutex clientInitsMutex;  // the callback runs on the UDP thread
  std::vector<ClientInitCall> clientInits;
  size_t clientInitCount() {
    std::lock_guard lock(clientInitsMutex);
    return clientInits.size();
  }
  // Set by the test, read by the callback on the UDP thread.
  std::atomic<uint16_t> admitAs{0};
  std::atomic<bool> admitCompressed{false};  // the client admitted takes compressed commands
  std::atomic<uint32_t> refuseWith{0};
  std::atomic<uint16_t> admitted{0};
};
