#pragma once
// A stored virtual server with its real packet handler on a loopback port,
// its strand run by a thread of the test, and protocol clients that connect
// from 127.0.0.x addresses of their own and log in with a version signed by
// a test version key. Voice from the handler goes to the server's routing;
// commands of logged-in clients are recorded.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypt/randomnumber.h"
#include "common/net/pending_connection_limiter.h"
#include "common/net/sc_body.h"
#include "common/ids/permission_ids.h"
#include "common/packet/incoming_packet.h"
#include "common/text/parameter_parser.h"
#include "common/encryption/cpu_aes.h"
#include "common/time/steady_clock.h"
#include "log/log.h"
#include "server/net/packet_limiter.h"
#include "server/net/server_packet_handler.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/admission/client_version_verifier.h"
#include "server/virtualserver_fixture.h"
#include "support/protocol_client_voice.h"
#include "support/test_random_slot.h"

namespace admission_test {

using protocol_test::ClientInitFields;
using protocol_test::ProtocolClient;
using protocol_test::VersionKey;
using protocol_test::VoiceClient;

// The unescaped value of `name` in a command line, "<none>" when it is absent.
inline std::string field(const std::string& command, const std::string& name) {
  ParameterParser p;
  p.parseString(command);
  return p.hasParameter(name) ? p.getStringOnce(name) : std::string("<none>");
}

// The fixture runs the handler's periodic step itself, on its own clock
// (advance). Started servers register their handler with the process timer
// thread; that thread's passes would run onTimer beside the test's, which no
// server ever does, so this handler stays off it.
class HandDrivenPacketHandler : public Server_Packet_Handler {
 public:
  using Server_Packet_Handler::Server_Packet_Handler;
  void startRunning() override {}
};

// Hands voice to the server's routing and a lost connection to the
// server's disconnect, as the command layer does, and keeps the commands of
// logged-in clients.
class RoutingReceiver : public SCBody {
 public:
  std::shared_ptr<VirtualServer> server;

  void onVoiceWhisperPacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase&, uint64_t) override {
    if (server) server->routeWhisperPacket(*packet);
  }
  void onVoicePacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase&, uint64_t) override {
    if (server) server->routeVoicePacket(*packet);
  }
  void onCommandPacket(CommandRequest request, TransmissionReceiveBase&, uint64_t, bool) override {
    std::string text = std::move(request.text);
    if (server && text.rfind("dummy_connectionlost", 0) == 0) {
      const uint16_t clientId = request.invoker.clientId;
      std::shared_ptr<VirtualServer> target = server;
      boost::asio::post(target->strand(), [target, clientId] {
        // A client the test already removed needs nothing.
        target->admission().clientDisconnect(3, "reasonmsg=connection\\slost", clientId, {.skipSelf = true}).ignore();
      });
    }
    std::lock_guard lock(m_Mutex);
    m_Commands.push_back(std::move(text));
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(m_Mutex);
    return m_Commands;
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::string> m_Commands;
};

// Guests of this server (the group a new identity lands in) get `value`
// of permission `name`.
inline void grantGuests(VirtualServer& server, const char* name, int32_t value) {
  VirtualServerBase::ServerLock lock(server);
  const uint64_t guests = server.getVariableAsUInt64(server_prop::virtualserver_default_server_group);
  ASSERT_EQ(server.permissionManager().serverGroupAddPerm(guests, getPermissionIdByName(name), value), ERROR_ok);
}

class AdmissionTest : public vstest::VirtualServerDatabase {
 protected:
  // The handshake's cookies need the processor's AES form of "rijndael",
  // registered before the plain one.
  static void SetUpTestSuite() { registerTomcryptForTests(rijndaelDescriptor()); }

  static RandomNumberSlot& randomSlot() { return testRandomSlot(); }
  PacketLimiter& limiter() { return *m_Limiter; }

  void SetUp() override {
    VirtualServerDatabase::SetUp();
    if (!ready() || HasFatalFailure()) return;
    versionKey = VersionKey::make();
    verifier = std::make_unique<ClientVersionVerifier>(versionKey.publicKey);
    udp.start();
    work.emplace(io.get_executor());
    ioThread = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "log of the failed test:\n" << log.all();
    clients.clear();
    if (server) server->stop();
    receiver.server.reset();
    server.reset();
    work.reset();
    io.stop();
    if (ioThread.joinable()) ioThread.join();
    VirtualServerDatabase::TearDown();
  }

  // The server with its packet handler, initialised and listening; the
  // properties are changed first by `edit`.
  template <typename Edit>
  void startServer(Edit edit) {
    ConnectionClock clock;
    clock.steadyMs = [this] { return nowMs.load(); };
    clock.wallSeconds = [this] { return static_cast<int64_t>(1700000000 + nowMs.load() / 1000); };
    auto handler =
        std::make_unique<HandDrivenPacketHandler>(&udp, &receiver, &pending, &limiter(), serverId,
                                                  std::vector<std::string>{"127.0.0.1"}, port, randomSlot(), clock);
    packetHandler = handler.get();
    Variables properties = initialProperties();
    properties.setVariableAsBool(server_prop::virtualserver_log_client, true);
    properties.setVariableAsUInt(server_prop::virtualserver_maxclients, 32);
    edit(properties);
    server = makeServer(properties, std::move(handler));
    server->admission().setClientVersionVerifier(verifier.get());
    receiver.server = server;
    ASSERT_EQ(initStored(*server), ERROR_ok);
  }
  void startServer() {
    startServer([](Variables&) {});
  }

  ProtocolClient& newClient(const std::string& address) {
    clients.push_back(std::make_unique<ProtocolClient>(address, "127.0.0.1", port, randomSlot()));
    return *clients.back();
  }

  std::string join(ProtocolClient& client, const ClientInitFields& fields) {
    return protocol_test::joinServer(client, versionKey, fields);
  }
  std::string join(ProtocolClient& client, const std::string& nickname) {
    ClientInitFields fields;
    fields.nickname = nickname;
    return join(client, fields);
  }

  // Moves the handler's clock in 100 ms steps, running its periodic step
  // each time (pings once a second, ends silent connections).
  void advance(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += 100) {
      nowMs += 100;
      packetHandler->onTimer(nowMs);
    }
  }

  // Voice clients of the tree.
  size_t treeClientCount() {
    VirtualServerBase::ServerLock lock(*server);
    std::vector<uint16_t> ids;
    server->chanClients()->getClientIDList(ids);
    return ids.size();
  }

  LockedLogSink log;
  // The test's own, declared after the log: its puzzle threads log as they
  // finish, so they are stopped before the log goes. A puzzle needs only the
  // small tables, ready within milliseconds.
  std::unique_ptr<PacketLimiter> m_Limiter = std::make_unique<PacketLimiter>(randomSlot(), false);
  VersionKey versionKey;
  std::unique_ptr<ClientVersionVerifier> verifier;
  RoutingReceiver receiver;
  Pending_Connection_Limiter pending{[](uint64_t) { return Pending_Connection_Limiter::kStatusOnline; }};
  Server_Packet_Handler* packetHandler = nullptr;  // owned by the server
  std::atomic<uint64_t> nowMs{1000000};
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread ioThread;
};

// An admission test whose steady clock (what the server's housekeeping and
// channels read) is `steadyMs`, which only the test moves.
class AdmissionOnTestClock : public AdmissionTest {
 protected:
  explicit AdmissionOnTestClock(uint64_t startMs) { steadyMs = startMs; }
  void SetUp() override {
    AdmissionTest::SetUp();
    setSteadyClockSource(readSteadyMs);
  }
  void TearDown() override {
    AdmissionTest::TearDown();
    setSteadyClockSource(nullptr);
  }

  static inline std::atomic<uint64_t> steadyMs{0};

 private:
  static uint64_t readSteadyMs() { return steadyMs.load(); }
};

}  // namespace admission_test
