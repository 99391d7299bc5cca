/*
 * These tests hold the permission tables to one numbering: base ids run from 1 to 248, and each
 * has a grant whose id is the base id with bit 0x8000 set. Fixed rows pin chosen names,
 * descriptions and iteration steps. Two walks, one driven by the iterator and one by the enum's
 * source list, then check that id, name, enum value and grant agree in both directions.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "common/ids/permission_ids.h"

TEST(PermissionIds, NamesAndDescriptionsByIdIncludingInvalidIds) {
  struct Case {
    uint32_t id;
    const char* name;
    const char* description;
  };
  // The rows sit at the edges of the two valid ranges, 1 to 248 and 0x8001 to 0x80f8. A grant has
  // a name but an empty description, while an invalid id gets fallback text for both. 0x10001 must
  // not be cut to 16 bits, where it would become the valid id 1.
  const Case cases[] = {
      {1, "b_serverinstance_help_view", "Retrieve information about ServerQuery commands"},
      {5, "b_serverinstance_permission_list", "List permissions available available on the server instance"},
      {40, "b_virtualserver_token_use", "Use a privilege keys to gain access to groups"},
      {185, "b_client_use_reserved_slot", "Use an reserved slot"},
      {248, "i_ft_quota_mb_upload_per_client", "Upload quota per client in MByte"},
      {0x8001, "i_needed_modify_power_serverinstance_help_view", ""},
      {0x8093, "i_needed_modify_power_icon_manage", ""},
      {0x80f8, "i_needed_modify_power_ft_quota_mb_upload_per_client", ""},
      {0, "unknown error code", "unknown permissionID"},
      {0x8000, "unknown error code", "unknown permissionID"},
      {249, "unknown error code", "unknown permissionID"},
      {0x7fff, "unknown error code", "unknown permissionID"},
      {0x80f9, "unknown error code", "unknown permissionID"},
      {0x10001, "unknown error code", "unknown permissionID"},
      {0xFFFFFFFF, "unknown error code", "unknown permissionID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getPermissionName(c.id), c.name) << std::hex << c.id;
    EXPECT_EQ(getPermissionDescription(c.id), c.description) << std::hex << c.id;
  }
}

TEST(PermissionIds, LookupByNameIsExact) {
  EXPECT_EQ(getPermissionIdByName("i_needed_modify_power_icon_manage"), 0x8093u);
  EXPECT_EQ(getPermissionIdByName("b_icon_manage"), 147u);
  // Each text is one small step from a real name: other case, a space at either end, a missing
  // last letter or a missing prefix. None may match, and the empty text must not either.
  for (const char* near : {"I_needed_modify_power_icon_manage", "b_Icon_manage", " b_icon_manage", "b_icon_manage ",
                           "b_icon_manag", "", "icon_manage"}) {
    EXPECT_EQ(getPermissionIdByName(near), kInvalidPermissionId) << '"' << near << '"';
  }
}

TEST(PermissionIds, IteratorStepsAndEnd) {
  // The start need not be a valid id: the step goes to the next valid id above it. So 248 and 1000
  // both lead to 0x8001, across the gap between base ids and grants, and from 0x80f8 on the walk
  // ends.
  const std::pair<uint32_t, uint32_t> steps[] = {
      {0, 1},
      {247, 248},
      {248, 0x8001},
      {1000, 0x8001},
      {0x8000, 0x8001},
      {0x80f7, 0x80f8},
      {0x80f8, kInvalidPermissionId},
      {0x9000, kInvalidPermissionId},
  };
  for (const auto& [from, to] : steps) EXPECT_EQ(nextPermissionId(from), to) << std::hex << from;
}

// Walking every id checks the tables against each other: names are distinct,
// each round-trips through the index, grants derive from their base.
TEST(PermissionIds, WalkVisitsEveryIdOnceAndNamesRoundTrip) {
  std::set<std::string> names;
  int count = 0;
  for (uint32_t id = nextPermissionId(0); id != kInvalidPermissionId; id = nextPermissionId(id)) {
    ++count;
    // An iterator that ran in a circle would never reach the end value. ASSERT leaves the test at
    // the 497th step, where EXPECT would let the loop go on.
    ASSERT_LE(count, 496);
    const std::string name = getPermissionName(id);
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(getPermissionIdByName(name), id) << name;
    if (id & 0x8000) {
      // substr(2) drops the "b_" or "i_" of the base name, so id 0x8093 takes "b_icon_manage" from
      // id 147 and expects "i_needed_modify_power_icon_manage".
      EXPECT_EQ(name, "i_needed_modify_power_" + getPermissionName(id & 0x7fff).substr(2));
    } else {
      EXPECT_TRUE(name.starts_with("b_") || name.starts_with("i_")) << name;
      EXPECT_FALSE(getPermissionDescription(id).empty()) << id;
    }
  }
  EXPECT_EQ(count, 496);
}

TEST(PermissionIds, NeededListOrderAndDefaults) {
  const auto& list = getNeededPermissionsList();
  ASSERT_EQ(list.size(), 128u);
  EXPECT_EQ(list.front().id, 182u);
  EXPECT_EQ(list.back().id, 127u);
  const uint32_t tempDeleteDelay = getPermissionIdByName("i_channel_create_modify_with_temp_delete_delay");
  std::set<uint32_t> seen;
  for (const NeededPermission& p : list) {
    EXPECT_TRUE(seen.insert(p.id).second) << p.id;
    EXPECT_NE(getPermissionName(p.id), "unknown error code") << p.id;
    // The id 106, looked up by name, is the one entry whose default may be -1; the others must
    // have 0.
    EXPECT_EQ(p.defaultValue, p.id == tempDeleteDelay ? -1 : 0) << p.id;
  }
  // Both calls must return the same object, not an equal copy.
  EXPECT_EQ(&list, &getNeededPermissionsList());
}

// The enum is made from the same list as the name table; every value must
// name the permission of its id, and its grant the grant of that id.
static_assert(idOf(PermissionId::b_serverinstance_help_view) == 1);
static_assert(idOf(PermissionId::b_icon_manage) == 147);
static_assert(idOf(PermissionId::i_channel_create_modify_with_temp_delete_delay) == 106);
static_assert(idOf(PermissionId::i_ft_quota_mb_upload_per_client) == 248);
// 147 is 0x93, so its grant is 0x8000 | 0x93 = 0x8093.
static_assert(idOf(grantOf(PermissionId::b_icon_manage)) == 0x8093);

TEST(PermissionIds, EnumValuesAndTheirGrantsRoundTripThroughTheNameTable) {
  struct Entry {
    PermissionId permission;
    const char* name;
  };
  // The list file is expanded with a local macro that turns each entry into an enum value and its
  // text. Kind b and rest icon_manage give PermissionId::b_icon_manage and "b_icon_manage". Id and
  // description are dropped, so the ids checked below come from the enum and not from the list.
  const Entry entries[] = {
#define KL3_PERMISSION(id, kind, rest, description) {PermissionId::kind##_##rest, #kind "_" #rest},
#include "common/ids/permission_list.inc"
#undef KL3_PERMISSION
  };
  ASSERT_EQ(std::size(entries), 248u);
  std::set<uint32_t> seen;
  for (const Entry& e : entries) {
    const uint32_t id = idOf(e.permission);
    const uint32_t grant = idOf(grantOf(e.permission));
    EXPECT_TRUE(seen.insert(id).second) << e.name;
    EXPECT_EQ(getPermissionName(id), e.name);
    EXPECT_EQ(getPermissionIdByName(e.name), id) << e.name;
    EXPECT_EQ(grant, id | 0x8000u) << e.name;
    const std::string grantName = "i_needed_modify_power_" + std::string(e.name).substr(2);
    EXPECT_EQ(getPermissionName(grant), grantName);
    EXPECT_EQ(getPermissionIdByName(grantName), grant) << grantName;
    // A refusal carries the base id, not the grant id, whether it is built from the enum value or
    // from the name.
    EXPECT_EQ(refusal(e.permission).refusedPermission(), id) << e.name;
    EXPECT_EQ(refusalOf(e.name).refusedPermission(), id) << e.name;
  }
  EXPECT_EQ(seen.size(), 248u);
}
