#include <gtest/gtest.h>

#include <optional>

#include "common/ids/error_codes.h"
#include "server/parser/serverparser_fixture.h"
#include "server/permissions/permission_manager.h"

namespace {

constexpr uint32_t kPermission = 9;

class InvokerTest : public ServerParserTest {
 protected:
  void logIn(uint64_t connectionId, uint64_t databaseId) {
    UniqueLock<SharedMutex> lock(parser->sessionLock);
    parser->queryLogins[{&query, connectionId}] = QueryLoginRecord{databaseId, "uid", "admin", "admin", 0};
  }
};

TEST_F(InvokerTest, PermissionValueBySessionAndServer) {
  {
    LockGuard<RecursiveMutex> lock(parser->instancePermissionLock);
    ASSERT_EQ(parser->instancePermissions().serverGroupAddPerm(parser->guestQueryGroup(), kPermission, 3), 0u);
    // Client 1 (serveradmin) is a member of the instance's admin query group 2.
    ASSERT_EQ(parser->instancePermissions().serverGroupAddPerm(2, kPermission, 40), 0u);
  }
  auto server = addServer(1);
  server->addClient(5, {70, "uid5", 1, true});   // the logged-in session joined the server
  server->addClient(6, {80, "uid6", 1, false});  // a voice client
  ASSERT_EQ(server->permissionManager().clientPerms().addClientPerm(80, {kPermission, 75, false, false}), 0u);
  logIn(42, 1);

  // Not logged in, outside a server: the guest group's value.
  EXPECT_EQ(parser->invokerPermission(nullptr, request("x", 0, 0, "127.0.0.1", 5000, 43).invoker, query, kPermission),
            3);
  // Logged in: the instance value, and on the server the resolution starts from it.
  EXPECT_EQ(parser->invokerPermission(nullptr, request("x").invoker, query, kPermission), 40);
  EXPECT_EQ(parser->invokerPermission(server.get(), request("x", 5).invoker, query, kPermission), 40);
  // A voice client gets its server's value.
  EXPECT_EQ(parser->invokerPermission(server.get(), request("x", 6).invoker, voice, kPermission), 75);
}

TEST_F(InvokerTest, DatabaseIdsAndClientPresence) {
  auto server = addServer(1);
  server->addClient(6, {80, "uid6", 1, false});
  logIn(42, 1);
  EXPECT_EQ(parser->getInstanceClientDbId(request("x").invoker, query), 1u);
  EXPECT_EQ(parser->getInstanceClientDbId(request("x").invoker, voice), 0u);  // another receive side
  EXPECT_EQ(parser->getInvokerDbId(request("x").invoker, query, 0), 1u);
  EXPECT_EQ(parser->getInvokerDbId(request("x", 6).invoker, voice, 1), 80u);
  EXPECT_EQ(parser->getInvokerDbId(request("x", 7).invoker, voice, 1), 0u);
  EXPECT_EQ(parser->getInvokerDbId(request("x", 6).invoker, voice, 2), 0u);  // no such server loaded
  // What the HTTP query and the SSH prompt ask, through the manager's view of the dispatcher.
  CommandDispatcher& dispatcher = *parser;
  const std::optional<QuerySessionLogin> login = dispatcher.queryLoginOf(query, 42);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->clientDatabaseId, 1u);
  EXPECT_EQ(login->loginName, "admin");
  EXPECT_FALSE(dispatcher.queryLoginOf(voice, 42).has_value());  // another receive side
  EXPECT_FALSE(dispatcher.queryLoginOf(query, 43).has_value());  // another session

  EXPECT_EQ(checkInvokerClientId(nullptr, request("x", 6).invoker), ERROR_ok);
  EXPECT_EQ(checkInvokerClientId(server.get(), request("x", 6).invoker), ERROR_ok);
  {
    VirtualServerBase::ServerLock lock(*server);
    server->removeClient(6);
  }
  EXPECT_EQ(checkInvokerClientId(server.get(), request("x", 6).invoker), ERROR_invalid_clientid);
}

}  // namespace
