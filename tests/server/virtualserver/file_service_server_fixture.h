#pragma once
// An initialised virtual server on a real database, owned by a manager that
// runs the file-transfer service on a free loopback port, with a stub voice
// port (no traffic) and clients that the tests put online with the rights
// they name.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ids/permission_ids.h"
#include "server/database/client_statements.h"
#include "server/manager/virtualservermanager.h"
#include "server/permissions/permission_manager.h"
#include "server/recording_receive.h"
#include "server/virtualserver_fixture.h"
#include "support/free_port.h"

namespace vstest {

class FileServiceServer : public VirtualServerDatabase {
 protected:
  void SetUp() override {
    VirtualServerDatabase::SetUp();
    if (!ready()) return;
    manager = std::make_unique<VirtualServerManager>(io);
    const uint64_t unlimited = ~uint64_t{0};
    ASSERT_EQ(manager->startFileManager(dir.str() + "/files", {"127.0.0.1"}, freeLoopbackPort(SOCK_STREAM), unlimited,
                                        unlimited),
              0u);
    Variables properties = initialProperties();
    properties.setVariableAsUInt(server_prop::virtualserver_maxclients, 32);
    server = VirtualServer::create(io, serverId, properties, manager.get(), port, loopbackHandler());
    server->setPauseFunction([](std::chrono::milliseconds) {});
    ASSERT_EQ(initStored(*server), ERROR_ok);
    channelId = server->chanClients()->getDefaultChannelID();
  }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    manager.reset();
    VirtualServerDatabase::TearDown();
  }

  // A ServerQuery client (or a voice client of the table) in the default
  // channel holding each named permission with value 1; its client id.
  uint16_t addClient(const std::vector<std::string>& permissions, bool isQuery = true) {
    const uint16_t clientId = nextClientId++;
    const std::string uid = "uid" + std::to_string(clientId) + "=";
    uint64_t databaseId = 0;
    EXPECT_EQ(dbInsertClient(serverId, databaseId, uid, uid), 0u);
    VirtualServerBase::OnlineClient client(databaseId, uid, channelId, isQuery);
    client.nickname = "client" + std::to_string(clientId);
    client.transmission = &receive;
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(clientId, client);
    for (const std::string& name : permissions) {
      const auto id = static_cast<int32_t>(getPermissionIdByName(name.c_str()));
      EXPECT_EQ(server->permissionManager().clientPerms().addClientPerm(databaseId, {id, 1, false, false}), 0u) << name;
    }
    return clientId;
  }

  // Outlives the server, which tells its clients it goes.
  RecordingReceive receive{false};
  std::unique_ptr<VirtualServerManager> manager;
  std::shared_ptr<VirtualServer> server;
  uint64_t channelId = 0;
  uint16_t nextClientId = 2;
};

}  // namespace vstest
