/*
 * Runs a real query server inside the test process and records each command packet it delivers. A
 * client's bytes travel over a loopback socket to the manager, which calls the command receiver
 * from its own threads; the receiver stores the line under its mutex, wakes waiters and answers
 * through the object that delivered the packet. Tests set parameters and options before starting
 * the server, then watch the client's bytes, the recorded lines and the log. The manager must be
 * stopped before settings are restored or the command receiver is destroyed.
 */
#pragma once
// A running Query_Manager on a loopback port with a small command receiver,
// and blocking test clients that connect from a chosen 127.0.0.x address.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/multipurposesingleton.h"
#include "common/net/sc_body.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/parameter_parser.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "query/locked_log_sink.h"
#include "query/query_client.h"
#include "query/query_manager.h"
#include "query/query_transmission_receive.h"
#include "support/free_port.h"
#include "support/ssh_host_key.h"
#include "support/temp_dir.h"

// One command packet as the command layer received it.
struct QueryCommandLine {
  static constexpr uint32_t kFlagCheckLoginBan = IncomingPacket::kFlagCheckLoginBan;
  static constexpr uint32_t kFlagServerMade = IncomingPacket::kFlagServerMade;
  std::string text;
  uint64_t connectionId = 0;
  uint64_t serverId = 0;
  uint16_t clientId = 0;
  boost::asio::ip::tcp::endpoint source;
  uint32_t flags = 0;
};

// Answers like the command layer does for words it does not know; a few
// words drive the connection table the way real handlers would.
class TestCommands : public SCBody {
 public:
  void onVoiceWhisperPacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override {}
  void onVoicePacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override {}
  void onCommandPacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase& base, uint64_t serverId,
                       bool queryMarker) override {
    EXPECT_TRUE(queryMarker);
    EXPECT_EQ(packet->getOriginKind(), IncomingPacket::ORIGIN_QUERY);
    EXPECT_EQ(packet->getType(), 2);
    EXPECT_EQ(packet->getPacketSize(), 13 + packet->getPayloadSize());
    QueryCommandLine line;
    line.text.assign(reinterpret_cast<const char*>(packet->getPayload()), packet->getPayloadSize());
    line.connectionId = packet->getConnectionId();
    line.serverId = serverId;
    line.clientId = packet->getClientId();
    line.source = {packet->getPeer().address(), packet->getPeer().port()};
    line.flags = packet->getCommandFlags();
    // The cast is unchecked: it relies on the caller being the query receiver, which the origin
    // check above expects.
    onQueryCommand(std::move(line), static_cast<Query_Transmission_Receive&>(base));
  }

  void onQueryCommand(QueryCommandLine line, Query_Transmission_Receive& receiver) {
    const uint64_t id = line.connectionId;
    // Without a space find() gives npos and substr() takes the whole line. A line with leading
    // spaces gives an empty word and ends in the unknown-command branch.
    const std::string word = line.text.substr(0, line.text.find(' '));
    {
      // The scope ends before the calls into the receiver below, so they run without this lock and
      // a woken waiter can take it.
      std::lock_guard lock(mutex);
      lines.push_back(line);
      m_Receiver = &receiver;
      if (word == "hold") held = id;  // known once a waiter sees the line
    }
    changed.notify_all();
    // The session is already over, so there is no one to answer.
    if (word == "dummy_connectionlost") return;
    if (word == "quit") {
      // The close comes before the answer, so a test can see that a closing session still writes
      // the reply of its running command.
      receiver.closeSession(id);
      answer(receiver, id, "error id=0 msg=ok");
    } else if (word == "use") {  // selects server 7, client id 3
      receiver.setServerID(7, id);
      receiver.setClientID(3, id);
      answer(receiver, id, "error id=0 msg=ok");
    } else if (word == "login" && line.text.ends_with(" client_login_password=good")) {
      // Succeeds only when the line ends in this parameter; every other login takes the 520 branch
      // below.
      answer(receiver, id, "error id=0 msg=ok");
    } else if (word == "login") {
      answer(receiver, id, "error id=520 msg=invalid\\sloginname\\sor\\spassword extra_msg=try\\sagain");
    } else if (word == "hold") {  // answered later by the test
    } else {
      answer(receiver, id, "error id=256 msg=command\\snot\\sfound");
    }
  }

  // As the command layer answers, addressed by connection id: a result line
  // ("error id=..") as the dispatcher's typed result, any other line as a
  // handler's command packet.
  static void answer(Query_Transmission_Receive& receiver, uint64_t id, const std::string& text) {
    // Only id and extra_msg are carried over, the msg text is not. "error id=520 msg=..
    // extra_msg=try\sagain" becomes code 520 with the extra message "try again".
    if (text.starts_with("error ")) {
      ParameterParser line;
      line.parseString(text);
      CommandReply result;
      uint32_t cursor = 0;
      result.code = line.getUInt32("id", cursor);
      cursor = 0;
      if (line.hasParameter("extra_msg")) result.extraMessage = line.getString("extra_msg", cursor);
      // {0, id, {}} leaves the client id at 0 and names the connection. Tests that send a
      // notification do the reverse, as in {3, 0, {}} with server 7.
      receiver.sendCommandResult(result, {0, id, {}}, false, 0);
      return;
    }
    auto packet = std::make_unique<OutgoingCommandPacket>(text, 0);
    packet->m_ConnectionId = id;
    receiver.sendPacket(std::move(packet), 0);
  }

  // Waits until a line with this text arrived.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    // The predicate searches all lines recorded so far, so one that arrived before the call counts
    // at once. False means the limit passed without it.
    return changed.wait_for(lock, limit, [&] {
      for (auto& l : lines)
        if (l.text == text) return true;
      return false;
    });
  }
  // Meaningful after waitFor("hold"), because the id is set under the same lock that records the
  // line; 0 before the first hold.
  uint64_t heldId() {
    std::lock_guard lock(mutex);
    return held;
  }
  // Returns a copy, so the caller can walk it while further lines arrive.
  std::vector<QueryCommandLine> received() {
    std::lock_guard lock(mutex);
    return lines;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QueryCommandLine> lines;
  Query_Transmission_Receive* m_Receiver = nullptr;
  uint64_t held = 0;
};

// A blocking client bound to a chosen loopback source address.
class TestClient {
 public:
  TestClient(const std::string& source, uint16_t port) : socket(io) {
    using boost::asio::ip::tcp;
    socket.open(tcp::v4());
    // Port 0 takes a free local port. The address decides which per-address limits and list
    // entries apply to this client.
    socket.bind(tcp::endpoint(boost::asio::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // recv() gives up after 200 ms so that the read loops can look at their deadline; a limit may
    // be overrun by about that much.
    timeval tv{0, 200000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(const std::string& text) { boost::asio::write(socket, boost::asio::buffer(text)); }

  // Reads until `text` appears, the peer closes or `limit` passes.
  std::string readUntil(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The result is cumulative: it holds everything received since the connect, and a text that is
    // already there returns without reading.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received.find(text) == std::string::npos && !closed && std::chrono::steady_clock::now() < end) {
      readOnce();
    }
    return received;
  }
  // Reads until the peer closes (or `limit`); true when it closed.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closed && std::chrono::steady_clock::now() < end) readOnce();
    return closed;
  }
  uint16_t localPort() const { return socket.local_endpoint().port(); }

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket;
  std::string received;
  bool closed = false;

 private:
  void readOnce() {
    char buffer[65536];
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // Reached on an orderly end (0) and on errors such as a reset. A receive timeout or an
      // interrupted call leaves the connection open.
      closed = true;
    }
  }
};

// Protocol lines end in \n\r, not in \r\n.
inline const std::string kGreetingBytes = std::string("KL3\n\r") + Query_Client::kWelcome + "\n\r";

class QueryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Variables& p = MultiPurposeSingleton::instance().startParameters();
    port = freeLoopbackPort(SOCK_STREAM);
    p.setTextVariable(start_param::query_ip, "127.0.0.1");
    p.setVariableAsInt(start_param::query_port, port);
    // Raw only; a test that wants other listeners, or none, overrides this before the start. It is
    // set anew for each test, so TearDown does not restore it.
    p.setTextVariable(start_param::query_protocols, "raw");
    sshPort = freeLoopbackPort(SOCK_STREAM);
    p.setTextVariable(start_param::query_ssh_ip, "127.0.0.1");
    p.setVariableAsInt(start_param::query_ssh_port, sshPort);
    p.setTextVariable(start_param::query_ssh_rsa_host_key, sshHostKeyFixture().string());
    // Only the paths are set here; the files appear when a test writes them or the server starts.
    p.setTextVariable(start_param::query_ip_allowlist, allowFile);
    p.setTextVariable(start_param::query_ip_denylist, denyFile);
  }
  void TearDown() override {
    if (manager) manager->stop();
    manager.reset();
    // Settings the tests change, back to their defaults once no session reads them.
    parameters().setVariableAsUInt(start_param::query_timeout, 300);
    parameters().setVariableAsUInt(start_param::query_buffer_mb, 20);
    parameters().setVariableAsBool(start_param::logquerycommands, false);
    parameters().setVariableAsBool(start_param::query_skipbruteforcecheck, false);
  }

  void startServer(uint32_t poolSize = 2) {
    manager = Query_Manager::create(commands, poolSize, options);
    manager->start();
  }

  static Variables& parameters() { return MultiPurposeSingleton::instance().startParameters(); }
  static Variables& instance() { return MultiPurposeSingleton::instance().instanceProperties(); }

  LockedLogSink log;
  TempDir dir;
  // Initialised from dir, which must stay declared above it.
  std::string allowFile = dir.file("query_ip_allowlist.txt");
  std::string denyFile = dir.file("query_ip_denylist.txt");
  uint16_t port = 0;
  uint16_t sshPort = 0;
  TestCommands commands;
  Query_Manager_Options options;
  // Declared after commands and therefore destroyed before the receiver it was given.
  std::shared_ptr<Query_Manager> manager;
};
