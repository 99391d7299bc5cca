#pragma once
// The ServerQuery handlers on a real parser, a real SQLite database with the
// shipped schema (serveradmin's password "secret") and sessions whose
// selected server and client id are kept per connection, as the query
// receive side keeps them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/sha1_base64.h"
#include "common/ids/permission_ids.h"
#include "common/variables/virtual_server_properties.h"
#include "server/commands/register_query_commands.h"
#include "server/database/plugin_database.h"
#include "server/database/schema.h"
#include "server/db_test_support.h"
#include "server/host/server_status.h"
#include "server/parser/serverparser_fixture.h"
#include "server/permissions/permission_manager.h"

class SessionReceive : public RecordingReceive {
 public:
  SessionReceive() : RecordingReceive(false) {}
  void setServerID(uint64_t serverId, uint64_t connectionId) override {
    std::lock_guard<std::mutex> lock(mutex);
    servers[connectionId] = serverId;
  }
  void setClientID(uint16_t clientId, uint64_t connectionId) override {
    std::lock_guard<std::mutex> lock(mutex);
    clients[connectionId] = clientId;
  }
  uint64_t getServerID(uint64_t connectionId) override {
    std::lock_guard<std::mutex> lock(mutex);
    return servers[connectionId];
  }
  uint16_t getClientID(uint64_t connectionId) override {
    std::lock_guard<std::mutex> lock(mutex);
    return clients[connectionId];
  }
  // Packets addressed by server and client id go to the session holding
  // that client.
  void sendPacket(std::unique_ptr<OutgoingPacket> packet, uint64_t serverId) override {
    RecordingReceive::sendPacket(std::move(packet), serverId);
    std::lock_guard<std::mutex> lock(mutex);
    Sent& added = sent.back();
    if (added.connectionId != 0) return;
    for (const auto& [connection, id] : clients)
      if (id == added.clientId && servers[connection] == serverId) added.connectionId = connection;
  }
  // Texts sent to one session, in order.
  std::vector<std::string> textsOf(uint64_t connectionId) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const Sent& s : sent)
      if (s.connectionId == connectionId) out.push_back(s.text);
    return out;
  }

  std::map<uint64_t, uint64_t> servers;
  std::map<uint64_t, uint16_t> clients;
};

class QueryCommandsTest : public ServerParserTest {
 protected:
  static constexpr const char* kAdminPassword = "secret";

  void SetUp() override {
    ASSERT_TRUE(registerSha1Hash());
    // The base fixture's database holds the schema; the parser's
    // permission manager was loaded from it.
    db = database.database();
    ASSERT_NE(db, nullptr);
    exec("UPDATE clients SET client_login_password = '" + sha1Base64(kAdminPassword) + "' WHERE client_id = 1;");
    clearQueryGroupRights();
    registerQueryCommands(*parser, services);
  }

  void TearDown() override {
    for (uint64_t id : statusesSet) removeServerStatus(id);
  }

  void exec(const std::string& sql) {
    int32_t affected = 0;
    uint64_t insertId = 0;
    ASSERT_EQ(db->db_exec(sql, "", affected, insertId, true), 0u) << sql;
  }

  // One line from session `connection`, dispatched as the query session
  // sends it: with its selected server and client id.
  void say(const std::string& text, uint64_t connection = 42, uint32_t flags = 0,
           const std::string& address = "127.0.0.2", uint16_t port = 5000) {
    const uint64_t serverId = session.getServerID(connection);
    auto p = request(text, session.getClientID(connection), flags, address, port, connection);
    parser->onCommandPacket(std::move(p), session, serverId, true);
    io.restart();
    io.poll();
  }
  std::string last(uint64_t connection = 42) {
    auto texts = session.textsOf(connection);
    return texts.empty() ? "<none>" : texts.back();
  }
  // The reply before the result line.
  std::string reply(uint64_t connection = 42) {
    auto texts = session.textsOf(connection);
    return texts.size() < 2 ? "<none>" : texts[texts.size() - 2];
  }

  // Says each line of (line, result line) cases in turn and checks the
  // result line it gets.
  template <typename Cases>
  void expectResults(const Cases& cases) {
    for (const auto& [line, expected] : cases) {
      say(line);
      EXPECT_EQ(last(), expected) << line;
    }
  }

  // The shipped rights of the query groups go: each test grants what it
  // needs.
  void clearQueryGroupRights() {
    LockGuard<RecursiveMutex> lock(parser->instancePermissionLock);
    for (uint32_t id = nextPermissionId(0); id != kInvalidPermissionId; id = nextPermissionId(id))
      for (uint64_t group : {1, 2}) {
        // Most ids are not set on the groups: their 1283 is expected.
        parser->instancePermissions().serverGroupDelPerm(group, static_cast<int32_t>(id)).ignore();
      }
  }

  // For guests and for serveradmin.
  void grant(const char* permission) {
    grantGuest(permission);
    grantClient(1, permission);
  }
  void grantGuest(const char* permission) {
    LockGuard<RecursiveMutex> lock(parser->instancePermissionLock);
    ASSERT_EQ(parser->instancePermissions().serverGroupAddPerm(1, getPermissionIdByName(permission), 1), 0u)
        << permission;
  }
  void grantClient(uint64_t databaseId, const char* permission) {
    LockGuard<RecursiveMutex> lock(parser->instancePermissionLock);
    ASSERT_EQ(parser->instancePermissions().clientPerms().addClientPerm(
                  databaseId, PermissionItem{static_cast<int32_t>(getPermissionIdByName(permission)), 1}),
              0u)
        << permission;
  }
  // An online server with room for `maxClients` query clients.
  std::shared_ptr<VirtualServer> onlineServer(uint64_t id, uint64_t maxClients = 32) {
    auto server = addServer(id);
    server->setVariableAsUInt64(server_prop::virtualserver_maxclients, maxClients);
    setServerStatus(id, SERVER_STATUS_ONLINE);
    statusesSet.push_back(id);
    return server;
  }

  dbtest::TempDir dir;
  dbtest::LogCapture log;
  PluginDatabase* db = nullptr;
  QueryCommandServices services;
  SessionReceive session;
  std::vector<uint64_t> statusesSet;
};
