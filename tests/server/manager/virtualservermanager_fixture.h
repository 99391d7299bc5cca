#pragma once
// A full virtual server manager with its command dispatcher on a fresh
// SQLite database, with one worker thread, no registered tick (tests call
// onTimer), the process crypto started, real servers with their packet
// handlers on loopback voice ports, and an assembly that records the tick's
// calls into its servers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypt/tomcrypt_test_registry.h"
#include "common/net/udp_server.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "crypto/crypto_start.h"
#include "server/database/server_statements.h"
#include "server/host/server_status.h"
#include "server/instance/dispatcher_assembly.h"
#include "server/manager/virtualservermanager.h"
#include "server/permissions/permission_statements.h"
#include "server/schema_fixture.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "support/free_port.h"

namespace vsmtest {

// Records the periodic steps and delivered transfer ends; the rest goes to
// the core.
class RecordingAssembly : public VirtualServerAssembly {
 public:
  explicit RecordingAssembly(VirtualServerManager& manager) : m_Core(makeCoreAssembly(manager)) {}
  std::shared_ptr<VirtualServer> create(uint64_t id, uint16_t port, const Variables& properties,
                                        const std::vector<std::string>& addresses) override {
    return m_Core->create(id, port, properties, addresses);
  }
  ResultCode init(VirtualServer& server, KL3ChannelCreationParamsList channels,
                  const VirtualServerInitFlags& flags) override {
    return m_Core->init(server, std::move(channels), flags);
  }
  ResultCode start(VirtualServer& server, const std::vector<std::string>& addresses) override {
    return m_Core->start(server, addresses);
  }
  void printServerAdminToken(VirtualServer& server, const std::string& token) override {
    tokens.push_back(token);
    m_Core->printServerAdminToken(server, token);
  }
  void setShutdownMessage(VirtualServer& server, const std::string& text) override {
    if (whileSettingShutdownMessage) whileSettingShutdownMessage();  // the manager holds its registry here
    m_Core->setShutdownMessage(server, text);
  }
  void runPeriodicSteps(VirtualServer& server, int64_t nowMs) override {
    record("steps " + std::to_string(server.getServerID()) + " at " + std::to_string(nowMs));
  }
  void handleFileTransferEnd(VirtualServer& server, const FileTransferEvent& event) override {
    record("transfer " + std::to_string(server.getServerID()) + " #" + std::to_string(event.clientTransferId) + " " +
           event.message);
  }
  bool pruneClient(VirtualServer& server, uint64_t id) override { return m_Core->pruneClient(server, id); }
  void resetMonthlyTraffic(VirtualServer& server) override {
    record("monthly reset " + std::to_string(server.getServerID()));
    m_Core->resetMonthlyTraffic(server);
  }

  std::vector<std::string> takeEvents() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::exchange(m_Events, {});
  }
  std::vector<std::string> tokens;
  std::function<void()> whileSettingShutdownMessage;

 private:
  void record(std::string text) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Events.push_back(std::move(text));
  }
  std::unique_ptr<VirtualServerAssembly> m_Core;
  std::mutex m_Mutex;
  std::vector<std::string> m_Events;
};

class ManagerTest : public dbtest::CryptoSchemaDatabase {
 protected:
  void SetUp() override {
    CryptoSchemaDatabase::SetUp();
    if (!ready()) return;
    // New servers keep their files in the test's folder.
    ASSERT_EQ(exec("INSERT INTO server_properties (server_id, id, ident, value) VALUES (0, 0, "
                   "'virtualserver_filebase', '" +
                   dir.str() + "/files');"),
              0u);
    setStartParameter(start_param::voice_ip, "127.0.0.1");
    setStartParameter(start_param::default_voice_port, std::to_string(freeLoopbackPort(SOCK_DGRAM)));
    setStartParameter(start_param::query_pool_size, "2");
    setStartParameter(start_param::create_default_virtualserver, "1");
  }

  void TearDown() override {
    manager.reset();
    CryptoSchemaDatabase::TearDown();
  }

  // Builds the manager; `result` is what its construction reported.
  VirtualServerManager& build(VirtualServerManagerOptions options = {}, uint32_t expected = 0,
                              const KL3ServerCallbacks& callbacks = {}) {
    options.workerThreads = 1;
    options.registerTick = false;
    options.fileTransfer = false;
    options.prunePause = [] {};
    options.makeAssembly = [this](VirtualServerManager& m) {
      auto recording = std::make_unique<RecordingAssembly>(m);
      assembly = recording.get();
      return std::unique_ptr<VirtualServerAssembly>(std::move(recording));
    };
    ResultCode result = 99;
    manager = std::make_unique<VirtualServerManager>(&udp, callbacks, nullptr, result, std::move(options));
    EXPECT_EQ(result, expected);
    // As the start does: the dispatcher goes in before any server comes up.
    if (result == ERROR_ok) attachCommandDispatcher(*manager);
    return *manager;
  }

  // A stored server of this machine on a free loopback port, with the
  // default groups every server gets when it is created.
  uint64_t storeServer(bool autostart = true, uint16_t port = 0) {
    uint64_t id = 0;
    EXPECT_EQ(dbInsertServer(autostart, port != 0 ? port : freeLoopbackPort(SOCK_DGRAM), dbtest::kMachineId, id), 0u);
    EXPECT_EQ(dbtest::copyTemplateGroups(id, "storedtoken"), 0u);
    return id;
  }

  // Runs on the UDP thread inside each delivery, before the receiver; set it
  // before udp.start().
  std::function<void()> onDatagram;
  UDPServer udp{1, [this](uint8_t**, uint32_t*) {
                  if (onDatagram) onDatagram();
                }};
  RecordingAssembly* assembly = nullptr;
  std::unique_ptr<VirtualServerManager> manager;
};

}  // namespace vsmtest
