#pragma once
// A fresh database per plug-in with helpers that store groups, clients and
// permissions of one virtual server before its permission manager loads them.

#include <memory>
#include <string>
#include <vector>

#include "common/crypt/tomcrypt_test_registry.h"
#include "common/ids/permission_ids.h"
#include "server/database/client_statements.h"
#include "server/permissions/permission_manager.h"
#include "server/schema_fixture.h"

namespace permtest {

using dbtest::OpenSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

constexpr uint64_t kServer = 4;

inline int32_t perm(const char* name) { return static_cast<int32_t>(getPermissionIdByName(name)); }

class PermissionManagerDb : public OpenSchemaDatabase {
 protected:
  void SetUp() override {
    registerTomcryptForTests();  // keys and stored passwords
    OpenSchemaDatabase::SetUp();
    if (!ready()) return;
  }

  uint64_t client(const std::string& uid) {
    uint64_t id = 0;
    EXPECT_EQ(dbInsertClient(kServer, id, uid, uid), 0u);
    return id;
  }

  // A stored group of server kServer with (permission, value, negated, skip).
  uint64_t group(PermGroupMgr& store, const std::string& name, std::vector<PermissionItem> perms = {}) {
    uint64_t gid = 0;
    EXPECT_EQ(store.addGroup(name, GroupType::Regular, gid, true), 0u) << name;
    for (const PermissionItem& item : perms)
      EXPECT_EQ(store.addPerm(gid, item.permissionId, item.value, item.flags(), true), 0u);
    return gid;
  }

  std::unique_ptr<PermissionManager> load(uint64_t dsg, uint64_t dcg, uint64_t dcag, uint32_t expected = 0) {
    ResultCode error = 99;
    auto manager = std::make_unique<PermissionManager>(kServer, 0, dsg, dcg, dcag, error);
    EXPECT_EQ(error, expected);
    return manager;
  }

  PermGroupMgr serverStore{kServer, true};
  PermGroupMgr channelStore{kServer, false};
};

}  // namespace permtest
