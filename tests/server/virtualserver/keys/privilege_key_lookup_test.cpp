// A key a client gives (at join or with privilegekeyuse) reaches the key
// table only as a bound value, on every database plug-in: text that would
// change the statement finds no key and leaves the stored ones alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;

class PrivilegeKeyLookup : public VirtualServerDatabase {};

TEST_P(PrivilegeKeyLookup, QuotesInAKeyAreDataNotStatement) {
  if (!ready()) return;
  auto server = makeServer();
  ASSERT_EQ(initStored(*server), ERROR_ok);
  VirtualServerBase::ServerLock lock(*server);
  PermissionManager& permissions = server->permissionManager();
  std::string key;
  ASSERT_EQ(permissions.addToken(0, 0, key, 6, 0, "", ""), ERROR_ok);

  const std::vector<std::string> attempts = {"\\' OR '1'='1", "' OR '1'='1", "x' OR token_key <> 'x", key + "' --"};
  for (const std::string& given : attempts) {
    int32_t type = -1;
    uint64_t id1 = 0;
    uint64_t id2 = 0;
    std::string customSet;
    EXPECT_EQ(permissions.useToken(given, type, id1, id2, customSet), ERROR_invalid_privilege_key) << given;
    EXPECT_EQ(id1, 0u) << given;
  }
  int32_t type = -1;
  uint64_t id1 = 0;
  uint64_t id2 = 0;
  std::string customSet;
  EXPECT_EQ(permissions.useToken(key, type, id1, id2, customSet), ERROR_ok);
  EXPECT_EQ(id1, 6u);
}

INSTANTIATE_TEST_SUITE_P(Plugins, PrivilegeKeyLookup, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
