#pragma once
// A stored virtual server on a real database plug-in and schema, with the
// process crypto started, a UDP socket set and a free loopback port: tests
// build VirtualServer objects on it the way the manager does.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/crypt/tomcrypt_test_registry.h"
#include "common/multipurposesingleton.h"
#include "common/net/udp_server.h"
#include "common/net/udp_test_support.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/instance_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "crypto/crypto_start.h"
#include "server/database/channel_statements.h"
#include "server/database/server_statements.h"
#include "server/instance/server_status.h"
#include "server/permissions/permission_statements.h"
#include "server/schema_fixture.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "support/stub_packet_handler.h"

namespace vstest {

// A client added to the server's channel tree in the channel: nickname
// `name`, unique identifier `uniqueId` ("uid-<name>" when empty).
inline uint16_t addTreeClient(VirtualServer& server, uint64_t channelId, const std::string& name,
                              const std::string& uniqueId = "") {
  Variables properties(clientPropertyPrototype());
  properties.setTextVariable(client_prop::client_unique_identifier, uniqueId.empty() ? "uid-" + name : uniqueId);
  properties.setTextVariable(client_prop::client_nickname, name);
  VirtualServerBase::ServerLock lock(server);
  uint32_t error = 0;
  const uint16_t id = server.chanClients()->addClient(channelId, properties, error);
  EXPECT_EQ(error, ERROR_ok);
  return id;
}

// A stub handler whose connections never go away.
class StuckPacketHandler : public StubServerPacketHandler {
 public:
  using StubServerPacketHandler::StubServerPacketHandler;
  size_t connectionCount() override { return open; }
  size_t open = 0;
};

class VirtualServerDatabase : public dbtest::SchemaDatabase {
 protected:

  void SetUp() override {
    SchemaDatabase::SetUp();
    if (!ready()) return;
    openWithSchema();
    if (!ready()) return;
    registerTomcryptForTests();
    startProcessCrypto(Cryptlib());
    m_cryptoStarted = true;
    ASSERT_NE(port, 0);
    ASSERT_EQ(dbInsertServer(true, port, dbtest::kMachineId, serverId), ERROR_ok);
    // The groups the manager copies into every new server.
    Variables& instance = MultiPurposeSingleton::instance().instanceProperties();
    ASSERT_EQ(copyDefaultPermissions(
                  serverId, instance.getVariableAsUInt64(instance_prop::serverinstance_template_serverdefault_group),
                  instance.getVariableAsUInt64(instance_prop::serverinstance_template_serveradmin_group),
                  instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeldefault_group),
                  instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeladmin_group),
                  "fixturetoken", false),
              ERROR_ok);
    // The copy also stores the default groups as property rows; the tests
    // start from a server without rows and hand the groups in with
    // initialProperties().
    ASSERT_EQ(exec("DELETE FROM server_properties WHERE server_id = " + std::to_string(serverId) + ";"), ERROR_ok);
  }

  void TearDown() override {
    // Servers go while the database and the sockets still exist.
    servers.clear();
    if (serverId != 0) removeServerStatus(serverId);
    if (m_cryptoStarted) stopProcessCrypto();
    SchemaDatabase::TearDown();
  }

  std::string fileBase() const { return dir.str() + "/files/virtualserver_" + std::to_string(serverId); }

  // What the manager hands a new server: defaults with its file base and
  // the default groups it made.
  Variables initialProperties() const {
    Variables properties(virtualServerPropertyPrototype());
    properties.setTextVariable(server_prop::virtualserver_filebase, fileBase());
    properties.setVariableAsUInt64(server_prop::virtualserver_default_server_group, 8);
    properties.setVariableAsUInt64(server_prop::virtualserver_default_channel_group, 8);
    properties.setVariableAsUInt64(server_prop::virtualserver_default_channel_admin_group, 5);
    return properties;
  }

  std::shared_ptr<VirtualServer> makeServer(const Variables& properties,
                                            std::unique_ptr<VirtualServerPacketHandler> handler) {
    auto server = VirtualServer::create(io, serverId, properties, nullptr, port, std::move(handler));
    server->setPauseFunction([](std::chrono::milliseconds) {});
    servers.push_back(server);
    return server;
  }

  std::unique_ptr<StubServerPacketHandler> loopbackHandler() {
    return std::make_unique<StubServerPacketHandler>(udp, std::vector<std::string>{"127.0.0.1"}, port);
  }

  std::shared_ptr<VirtualServer> makeServer() { return makeServer(initialProperties(), loopbackHandler()); }

  // init as the manager runs it for a stored server.
  static uint32_t initStored(VirtualServer& server, const KL3ChannelCreationParamsList& channels = {}) {
    return server.init(channels, true, true, false, false, "");
  }

  // A stored channel row and its creation entry at the top level, after
  // `previous` (0: first).
  KL3ChannelCreationParams storedChannel(uint64_t previous) {
    KL3ChannelCreationParams params;
    EXPECT_EQ(dbInsertChannel(serverId, params.channelId, 0), ERROR_ok);
    params.channelProperties = std::make_unique<Variables>(channelPropertyPrototype());
    params.channelProperties->setTextVariable(channel_prop::channel_name, "c" + std::to_string(params.channelId));
    params.channelProperties->setVariableAsBool(channel_prop::channel_flag_permanent, true);
    params.channelProperties->setVariableAsBool(channel_prop::channel_flag_default, previous == 0);
    params.channelProperties->setVariableAsUInt64(channel_prop::channel_order, previous);
    return params;
  }

  boost::asio::io_context io;
  UDPServer udp{1};
  uint16_t port = pickFreeUdpPort();
  uint64_t serverId = 0;
  std::vector<std::shared_ptr<VirtualServer>> servers;

 private:
  bool m_cryptoStarted = false;
};

}  // namespace vstest
