#pragma once
// A stored virtual server on a real database plug-in and schema, with the
// process crypto started, a UDP socket set and a free loopback port: tests
// build VirtualServer objects on it the way the manager does.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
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
#include "server/host/server_status.h"
#include "server/permissions/permission_statements.h"
#include "server/schema_fixture.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "support/stub_packet_handler.h"

namespace vstest {

// A client added to the server's channel tree in the channel: nickname
// `name`, unique identifier `uniqueId` ("uid-<name>" when empty), and the
// client type `type` (1: a ServerQuery client) set when given.
inline uint16_t addTreeClient(VirtualServer& server, uint64_t channelId, const std::string& name,
                              const std::string& uniqueId = "", std::optional<int32_t> type = std::nullopt) {
  Variables properties(clientPropertyPrototype());
  properties.setTextVariable(client_prop::client_unique_identifier, uniqueId.empty() ? "uid-" + name : uniqueId);
  properties.setTextVariable(client_prop::client_nickname, name);
  if (type) properties.setVariableAsInt(client_prop::client_type, *type);
  VirtualServerBase::ServerLock lock(server);
  uint32_t error = 0;
  const uint16_t id = server.chanClients()->addClient(channelId, properties, error);
  EXPECT_EQ(error, ERROR_ok);
  return id;
}

// A client added to the tree in the channel as addTreeClient() adds it
// (joining subscribes it to the channel); it receives through
// `transmission` when given.
inline uint16_t joinTreeClient(VirtualServer& server, uint64_t channelId, const std::string& name,
                               TransmissionReceiveBase* transmission, const std::string& uniqueId = "") {
  const uint16_t id = addTreeClient(server, channelId, name, uniqueId);
  VirtualServerBase::ServerLock lock(server);
  Client* client = server.chanClients()->getClient(id);
  if (transmission != nullptr) client->m_pTransmission = transmission;
  return id;
}

// The database id of a client of the tree.
inline uint64_t treeClientDatabaseId(VirtualServer& server, uint16_t clientId) {
  VirtualServerBase::ServerLock lock(server);
  return server.chanClients()->getClient(clientId)->getDatabaseID();
}

// A stub handler whose connections never go away.
class StuckPacketHandler : public StubServerPacketHandler {
 public:
  using StubServerPacketHandler::StubServerPacketHandler;
  size_t connectionCount() override { return open; }
  size_t open = 0;
};

class VirtualServerDatabase : public dbtest::CryptoSchemaDatabase {
 protected:
  // One stored channel of the tree `server` starts on (see startChannels()).
  struct StartChannel {
    uint64_t* id;                      // receives the channel's id
    const uint64_t* parent = nullptr;  // below this listed channel; null: at the top, after the top one before
    const char* name = nullptr;        // null: "c<id>"
  };

  // The channels SetUp starts `server` on, the first one the default
  // channel; none (the default): SetUp starts no server.
  virtual std::vector<StartChannel> startChannels() { return {}; }
  // The packet handler of that server; null: a stub on the loopback address.
  virtual std::unique_ptr<VirtualServerPacketHandler> startHandler() { return nullptr; }

  void SetUp() override {
    CryptoSchemaDatabase::SetUp();
    if (!ready()) return;
    ASSERT_NE(port, 0);
    ASSERT_EQ(dbInsertServer(true, port, dbtest::kMachineId, serverId), ERROR_ok);
    // The groups the manager copies into every new server.
    ASSERT_EQ(dbtest::copyTemplateGroups(serverId, "fixturetoken"), ERROR_ok);
    // The copy also stores the default groups as property rows; the tests
    // start from a server without rows and hand the groups in with
    // initialProperties().
    ASSERT_EQ(exec("DELETE FROM server_properties WHERE server_id = " + std::to_string(serverId) + ";"), ERROR_ok);
    const std::vector<StartChannel> layout = startChannels();
    if (!layout.empty()) {
      ASSERT_NO_FATAL_FAILURE(startOnChannels(layout, startHandler()));
    }
  }

  void TearDown() override {
    // Servers go while the database, the sockets and the fixture's
    // receivers still exist.
    server.reset();
    servers.clear();
    if (serverId != 0) removeServerStatus(serverId);
    CryptoSchemaDatabase::TearDown();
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
    return server.init(channels, {.passwordsHashed = true, .passwordsStoredForm = true});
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

  // A stored channel below `parent`, not the default one.
  KL3ChannelCreationParams storedChildChannel(uint64_t parent) {
    KL3ChannelCreationParams params = storedChannel(0);
    params.parentChannelId = parent;
    params.channelProperties->setVariableAsBool(channel_prop::channel_flag_default, false);
    return params;
  }

  // Makes `server` as the manager does (with `handler`, else one on the
  // loopback address) and starts it on the stored channels of `layout`.
  void startOnChannels(const std::vector<StartChannel>& layout,
                       std::unique_ptr<VirtualServerPacketHandler> handler = nullptr) {
    KL3ChannelCreationParamsList channels;
    uint64_t lastTop = 0;
    for (const StartChannel& place : layout) {
      channels.push_back(place.parent != nullptr ? storedChildChannel(*place.parent) : storedChannel(lastTop));
      *place.id = channels.back().channelId;
      if (place.parent == nullptr) lastTop = *place.id;
      if (place.name != nullptr)
        channels.back().channelProperties->setTextVariable(channel_prop::channel_name, place.name);
    }
    server = makeServer(initialProperties(), handler ? std::move(handler) : loopbackHandler());
    ASSERT_EQ(initStored(*server, channels), ERROR_ok);
  }

  // A channel of the running server below `parent` (0: at the top), stored
  // and made in its tree with the properties `describe` sets (it is given
  // the new channel's id).
  uint64_t addChannel(uint64_t parent, const std::function<void(Variables&, uint64_t)>& describe) {
    VirtualServerBase::ServerLock lock(*server);
    uint64_t id = 0;
    EXPECT_EQ(server->storeNewChannel(parent, id), ERROR_ok);
    Variables properties(channelPropertyPrototype());
    describe(properties, id);
    EXPECT_EQ(server->chanClients()->createChannel(id, parent, properties).error, ERROR_ok);
    return id;
  }
  // The same with a name and `flag`, a channel property, set unless 0.
  uint64_t addChannel(uint64_t parent, const std::string& name, uint32_t flag) {
    return addChannel(parent, [&](Variables& properties, uint64_t) {
      properties.setTextVariable(channel_prop::channel_name, name);
      if (flag != 0) properties.setVariableAsBool(flag, true);
    });
  }

  boost::asio::io_context io;
  UDPServer udp{1};
  uint16_t port = pickFreeUdpPort();
  uint64_t serverId = 0;
  std::vector<std::shared_ptr<VirtualServer>> servers;
  // The server startOnChannels() made (one of `servers`), or a derived fixture's.
  std::shared_ptr<VirtualServer> server;
};

}  // namespace vstest
