/*
 * Keeps the groups of one virtual server, with their permissions and members, in memory and in the
 * database; each object handles either server groups or channel groups, fixed at construction.
 * Loading fills names and types first, then permissions, then members, because a member row is
 * accepted only for a known group. Reads come from the in-memory maps, and m_names alone decides
 * whether a group exists. The editing methods write to the database first where they write at all,
 * then change the maps and hand undoOnRollback a step that puts the old state back. copyGroup
 * differs: it writes rows only, so its result reaches memory through a later load.
 */
#include "server/permissions/perm_group_mgr.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <tuple>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/utf8.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/database_transaction.h"
#include "server/database/wrapper_support.h"
#include "server/permissions/permission_statements.h"

namespace {

// Compared with the count from utf8_length, not with the byte size, so a name with multi-byte
// characters can take more than 30 bytes and still pass.
constexpr uint64_t kMaxGroupNameLength = 30;

// The id is worked out at compile time. removeClient uses it to tell groups whose memberships have
// database rows from those held only in memory.
int32_t groupIsPermanentId() {
  constexpr int32_t id = storedIdOf(PermissionId::b_group_is_permanent);
  return id;
}

// Packs both flags into one number for collectPermissions: 0 for neither, 1 for negated, 2 for
// skip, 3 for both.
uint32_t flags(const PermissionItem& item) { return (item.negated ? 1u : 0u) | (item.skip ? 2u : 0u); }

}  // namespace

// The one bool picks all three tables together, so group, permission and member rows cannot come
// from different kinds of group. The methods below test m_serverGroups again where the two kinds
// follow different rules.
PermGroupMgr::PermGroupMgr(uint64_t serverId, bool serverGroups)
    : m_serverId(serverId),
      m_serverGroups(serverGroups),
      m_groupTable(serverGroups ? perm_table::kServerGroups : perm_table::kChannelGroups),
      m_permTable(serverGroups ? perm_table::kServerGroupPerms : perm_table::kChannelGroupPerms),
      m_memberTable(serverGroups ? perm_table::kServerGroupMembers : perm_table::kChannelGroupMembers) {}

void PermGroupMgr::log(const std::string& text, LogLevel level) const {
  logMessage(text, level, "PermGroupMgr", m_serverId);
}

// Accepts lengths 1 to 30; 0 and 31 both give ERROR_invalid_parameter_size. Text that utf8_length
// rejects gives ERROR_convert_error, and that test comes first because the length means nothing
// then.
ResultCode PermGroupMgr::checkGroupName(const std::string& name) {
  std::error_code ec;
  const size_t length = strings::utf8_length(name.data(), name.size(), ec);
  if (ec) return ERROR_convert_error;
  if (length == 0 || length > kMaxGroupNameLength) return ERROR_invalid_parameter_size;
  return ERROR_ok;
}

bool PermGroupMgr::hasGroup(uint64_t gid) const { return m_names.contains(gid); }

std::string PermGroupMgr::getGroupName(uint64_t gid) const {
  const auto it = m_names.find(gid);
  return it == m_names.end() ? std::string() : it->second;
}

GroupType PermGroupMgr::getGroupType(uint64_t gid) const {
  const auto it = m_types.find(gid);
  return it == m_types.end() ? GroupType::Unknown : it->second;
}

// Adds to the caller's map without clearing it; an entry with the same group id is overwritten.
void PermGroupMgr::listGroups(std::map<uint64_t, std::string>& groups) const {
  for (const auto& [gid, name] : m_names) groups[gid] = name;
}

// ERROR_ok with a null perms is a valid answer: the group exists but has no permission map, so
// callers must test the pointer. The pointer leads into m_perms and is not a copy, so it ends with
// the group's entry, for example in deleteGroup or reloadGroup.
ResultCode PermGroupMgr::getGroupPerms(uint64_t gid, const PermissionMap*& perms) const {
  perms = nullptr;
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  const auto it = m_perms.find(gid);
  if (it != m_perms.end()) perms = &it->second;
  return ERROR_ok;
}

// Gives 0 both for a permission that is missing and for one held with value 0; use findPerm or
// hasPerm where the difference matters.
int32_t PermGroupMgr::getPermValue(uint64_t gid, int32_t permissionId) const {
  const auto group = m_perms.find(gid);
  if (group == m_perms.end()) return 0;
  const auto item = group->second.find(permissionId);
  return item == group->second.end() ? 0 : item->second->value;
}

// The item stays owned by m_perms. addPerm for the same permission replaces the object and
// deletePerm destroys it, so the pointer must not be kept across either call.
const PermissionItem* PermGroupMgr::findPerm(uint64_t gid, int32_t permissionId) const {
  const auto group = m_perms.find(gid);
  if (group == m_perms.end()) return nullptr;
  const auto item = group->second.find(permissionId);
  return item == group->second.end() ? nullptr : item->second.get();
}

bool PermGroupMgr::hasPerm(uint64_t gid, int32_t permissionId) const { return findPerm(gid, permissionId) != nullptr; }

// Value and both flags must match exactly: an item with value 75 and skip set does not match a
// question for 75 without skip.
bool PermGroupMgr::hasPermSetTo(uint64_t gid, int32_t permissionId, int32_t value, PermissionFlags flags) const {
  const PermissionItem* held = findPerm(gid, permissionId);
  return held && held->value == value && held->negated == flags.negated && held->skip == flags.skip;
}

// Scans every index, since members are keyed by index and client, not by group. Results are
// appended to the caller's vector, and a client in the group under two indexes appears twice.
ResultCode PermGroupMgr::getMembers(uint64_t gid, std::vector<std::pair<uint64_t, uint64_t>>& members) const {
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  for (const auto& [indexId, clients] : m_members)
    for (const auto& [cldbid, held] : clients)
      if (held == gid) members.emplace_back(indexId, cldbid);
  return ERROR_ok;
}

// A client can hold several groups under one index, hence the range. A membership whose group is
// not in m_names is logged and left out of the result, but stays in memory.
void PermGroupMgr::getClientGroups(uint64_t indexId, uint64_t cldbid, std::set<uint64_t>& gids) const {
  const auto index = m_members.find(indexId);
  if (index == m_members.end()) return;
  const auto [from, to] = index->second.equal_range(cldbid);
  for (auto it = from; it != to; ++it) {
    if (hasGroup(it->second)) {
      gids.insert(it->second);
    } else {
      log("clientDBID: " + std::to_string(cldbid) + " belongs to unknown group: " + std::to_string(it->second),
          LOG_ERROR);
    }
  }
}

std::vector<uint64_t> PermGroupMgr::listIndexIds() const {
  std::vector<uint64_t> ids;
  for (const auto& entry : m_members) ids.push_back(entry.first);
  return ids;
}

// lists[i] belongs to ids[i] and receives one (value, flags) pair for each group that holds that
// permission, in ascending group id. Values are appended, so a caller can gather from several
// calls with the same ids into the same lists.
void PermGroupMgr::collectPermissions(const std::vector<int32_t>& ids, const std::set<uint64_t>& gids,
                                      std::vector<CollectedValues>& lists) const {
  // Only ever grows the vector, so lists filled by an earlier call survive and lists[i] is in
  // range for every id.
  lists.resize(std::max(lists.size(), ids.size()));
  for (uint64_t gid : gids) {
    if (!hasGroup(gid)) {
      // The word is assembled from pieces: server id 0 logs "Unknown instanceGroup: 6", any other
      // server "Unknown group: 6".
      log(std::string("Unknown ") + (m_serverId == 0 ? "instanceG" : "g") + "roup: " + std::to_string(gid) +
              " requested, error: " + getErrorMessageText(ERROR_invalid_group_id),
          LOG_CRITICAL);
      continue;
    }
    const auto group = m_perms.find(gid);
    if (group == m_perms.end()) continue;
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto item = group->second.find(ids[i]);
      if (item != group->second.end()) lists[i].emplace_back(item->second->value, flags(*item->second));
    }
  }
}

// gid is an output when writeToDatabase is set, taking the id of the new row, and an input
// otherwise, when the caller must supply the id. A failure leaves it unchanged.
ResultCode PermGroupMgr::addGroup(const std::string& name, GroupType type, uint64_t& gid, bool writeToDatabase) {
  ResultCode code = checkGroupName(name);
  if (code.failed()) return code;
  if (!isStorableGroupType(type, m_serverGroups)) return ERROR_invalid_parameter;
  if (writeToDatabase) {
    uint64_t newGid = 0;
    code = dbInsertGroup(m_groupTable, m_serverId, name, type, newGid);
    if (code.failed()) return code;
    if (newGid == 0) return ERROR_database_no_modifications;
    gid = newGid;
  }
  const auto oldType = m_types.find(gid);
  std::optional<GroupType> previousType;
  if (oldType != m_types.end()) previousType = oldType->second;
  // emplace keeps a name that is already there, while the type below is overwritten. The undo step
  // follows the same split: it erases the name only if this call added it, and restores the
  // earlier type if there was one.
  const bool named = m_names.emplace(gid, name).second;
  m_types[gid] = type;
  undoOnRollback([this, id = gid, previousType, named] {
    if (named) m_names.erase(id);
    if (previousType) m_types[id] = *previousType;
    else m_types.erase(id);
  });
  return ERROR_ok;
}

ResultCode PermGroupMgr::renameGroup(uint64_t gid, const std::string& name) {
  ResultCode code = checkGroupName(name);
  if (code.failed()) return code;
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  code = dbRenameGroup(m_groupTable, m_serverId, gid, name);
  if (code.failed()) return code;
  // The capture copies the old name when the step is created, so this must come before the
  // assignment below.
  undoOnRollback([this, gid, previous = m_names[gid]] { m_names[gid] = previous; });
  m_names[gid] = name;
  return ERROR_ok;
}

// getMembers also serves as the existence check, failing with ERROR_invalid_group_id for an
// unknown group. A group with members is refused with ERROR_group_is_not_empty unless force is
// set.
ResultCode PermGroupMgr::deleteGroup(uint64_t gid, bool force) {
  std::vector<std::pair<uint64_t, uint64_t>> members;
  ResultCode code = getMembers(gid, members);
  if (code.failed()) return code;
  if (!members.empty() && !force) return ERROR_group_is_not_empty;
  // One script removes the group with its permission and member rows, all
  // or nothing; memory follows once it is gone.
  code = dbDeleteGroup(m_groupTable, m_permTable, m_memberTable, gid);
  // No modified rows means the database had nothing left to delete, so memory is still cleared.
  if (code.failed() && code != ERROR_database_no_modifications) return code;
  // The items are copied by value because m_perms owns them through unique_ptr and forgetGroup
  // destroys them. The optional keeps a group without a permission map apart from one with an
  // empty map, so undo creates a map only where there was one.
  std::optional<std::vector<PermissionItem>> perms;
  if (const auto held = m_perms.find(gid); held != m_perms.end()) {
    perms.emplace();
    for (const auto& entry : held->second) perms->push_back(*entry.second);
  }
  undoOnRollback([this, gid, members, perms, name = m_names[gid], type = m_types[gid]] {
    m_names[gid] = name;
    m_types[gid] = type;
    if (perms) {
      PermissionMap& map = m_perms[gid];
      for (const PermissionItem& item : *perms) map[item.permissionId] = std::make_unique<PermissionItem>(item);
    }
    for (const auto& [indexId, cldbid] : members) m_members[indexId].emplace(cldbid, gid);
  });
  forgetGroup(gid);
  return ERROR_ok;
}

// A nonzero targetGid replaces that group's permissions; 0 creates a new group with the given name
// and type. The name is checked in both cases, though only a new group uses it. Members are not
// copied, and outGid is set only after the commit.
ResultCode PermGroupMgr::copyGroup(uint64_t targetServerId, uint64_t sourceGid, GroupType type, uint64_t targetGid,
                                   const std::string& name, uint64_t& outGid) {
  if (!hasGroup(sourceGid)) return ERROR_invalid_group_id;
  ResultCode code = checkGroupName(name);
  if (code.failed()) return code;
  // Only this server's groups are known here, so a target on another server is not checked for
  // existence.
  if (targetGid != 0 && targetServerId == m_serverId && !hasGroup(targetGid)) return ERROR_invalid_group_id;
  if (targetGid == 0 && !isStorableGroupType(type, m_serverGroups)) return ERROR_invalid_parameter;
  // The target's old permissions (or the new group) and the copied ones in
  // one transaction: a failure leaves the target as it was, or no group.
  DatabaseTransaction transaction;
  if ((code = transaction.opened()).failed()) return code;
  uint64_t target = targetGid;
  if (targetGid != 0) {
    code = dbDeletePermissionsByGroupId(m_permTable, targetServerId, targetGid);
    if (code.failed() && code != ERROR_database_no_modifications) return code;
  } else {
    code = dbInsertGroup(m_groupTable, targetServerId, name, type, target);
    if (code.failed()) return code;
    if (target == 0) return ERROR_database_no_modifications;
  }
  if (const auto source = m_perms.find(sourceGid); source != m_perms.end()) {
    auto next = source->second.begin();
    const auto end = source->second.end();
    // The callback yields one row per call and ends with nullopt. It moves through the source's
    // map by reference, so that map must not change until the insert returns.
    code = dbInsertPermissionsBulk(m_permTable, targetServerId, [&]() -> std::optional<PermissionRow> {
      if (next == end) return std::nullopt;
      return PermissionRow{target, 0, *(next++)->second};
    });
    if (code.failed()) return code;
  }
  if ((code = transaction.commit()).failed()) return code;
  outGid = target;
  return ERROR_ok;
}

// gid 0 loads everything and requires that no group is loaded yet; any other gid loads just that
// group and requires that it is unknown. Otherwise the result is ERROR_invalid_parameter and
// nothing changes. Rows for the wanted group that data lacks are no error.
ResultCode PermGroupMgr::loadGroups(const GroupLoadData& data, uint64_t gid) {
  if (gid == 0 ? !m_names.empty() : hasGroup(gid)) return ERROR_invalid_parameter;
  for (const GroupLoadData::GroupRow& row : m_serverGroups ? data.serverGroups : data.channelGroups) {
    if (gid != 0 && row.gid != gid) continue;
    m_names.emplace(row.gid, row.name);
    m_types[row.gid] = row.type;
  }
  loadGroupPermissions(data, gid);
  loadGroupToClients(data, gid);
  return ERROR_ok;
}

// The group is dropped first because loadGroups refuses a known gid. Memberships held only in
// memory are lost unless data lists them, and no undo step is registered.
ResultCode PermGroupMgr::reloadGroup(const GroupLoadData& data, uint64_t gid) {
  if (hasGroup(gid)) forgetGroup(gid);
  return loadGroups(data, gid);
}

void PermGroupMgr::loadGroupPermissions(const GroupLoadData& data, uint64_t gid) {
  std::vector<GroupLoadData::GroupPermissionRow> duplicates;
  for (const auto& row : m_serverGroups ? data.serverGroupPerms : data.channelGroupPerms) {
    if (gid != 0 && row.gid != gid) continue;
    // The map is created before the id is tested, so a row with permission id -1 adds no
    // permission but still gives the group a map. getGroupPerms then returns a non-null pointer,
    // and deletePerm finds the group.
    PermissionMap& perms = m_perms[row.gid];
    if (row.item.permissionId == -1) continue;
    if (!perms.contains(row.item.permissionId)) {
      perms.emplace(row.item.permissionId, std::make_unique<PermissionItem>(row.item));
      continue;
    }
    duplicates.push_back(row);
    log("permsid: (" + std::to_string(row.item.permissionId) +
            (m_serverGroups ? "), double assigned to sgid: " : "), double assigned to cgid: ") +
            std::to_string(row.gid) + ", removing!",
        LOG_WARNING);
  }
  // Each repair replaces the rows of one group and permission by one row
  // with the last duplicate's values, whole or not at all; a failure is
  // logged and the rows wait for the next load.
  for (const auto& row : duplicates) {
    const uint32_t permissionId = static_cast<uint32_t>(row.item.permissionId);
    DatabaseTransaction transaction;
    // Follows the step under way for the log; a failed commit is reported with the reinsert text.
    const char* failed = "failed to remove double assigned permid: ";
    ResultCode code = transaction.opened();
    if (code.ok()) code = dbDeletePermissionById(m_permTable, m_serverId, row.gid, 0, permissionId);
    if (code.ok()) {
      failed = "failed to reinsert double assigned permid: ";
      code =
          dbInsertPermissionById(m_permTable, m_serverId, row.gid, 0, permissionId, row.item.value, row.item.flags());
    }
    if (code.ok()) code = transaction.commit();
    if (code.failed())
      log(failed + std::to_string(row.item.permissionId) + " for groupID: " + std::to_string(row.gid) +
              " and indexID: 0 error: " + code.message(),
          LOG_ERROR);
  }
}

bool PermGroupMgr::holds(uint64_t indexId, uint64_t cldbid, uint64_t gid) const {
  const auto index = m_members.find(indexId);
  if (index == m_members.end()) return false;
  const auto [from, to] = index->second.equal_range(cldbid);
  return std::any_of(from, to, [gid](const auto& entry) { return entry.second == gid; });
}

// Must run after the names are loaded, because rows of unknown groups are skipped. The first row
// read wins in memory; later duplicates are collected and repaired after the loop, when memory
// holds the final state that repairMemberRows writes back.
void PermGroupMgr::loadGroupToClients(const GroupLoadData& data, uint64_t gid) {
  std::vector<GroupLoadData::GroupMemberRow> duplicates;
  for (const auto& row : m_serverGroups ? data.serverGroupMembers : data.channelGroupMembers) {
    if (gid != 0 && row.gid != gid) continue;
    if (!hasGroup(row.gid)) {
      log("cldbid: " + std::to_string(row.cldbid) + ", assigned to unknown gid: " + std::to_string(row.gid) +
              ", ignoring!",
          LOG_WARNING);
      continue;
    }
    Members& members = m_members[row.channelId];
    // For server groups only the same client and group twice is a duplicate, as a client may be in
    // several. For channel groups a second group in the same channel counts too: after client 7
    // gets group 5 in channel 3, a row giving it group 9 there is set aside and 5 stays.
    if (m_serverGroups) {
      if (holds(row.channelId, row.cldbid, row.gid)) {
        log("cldbid: " + std::to_string(row.cldbid) + ", double assigned for sgid: " + std::to_string(row.gid) +
                ", ignoring!",
            LOG_WARNING);
        duplicates.push_back(row);
        continue;
      }
    } else {
      const auto held = members.find(row.cldbid);
      if (held != members.end()) {
        log("cldbid: " + std::to_string(row.cldbid) + ", double assigned to cgid: " + std::to_string(row.gid) + ", " +
                std::to_string(held->second) + " for channelID: " + std::to_string(row.channelId) + ", ignoring!",
            LOG_WARNING);
        duplicates.push_back(row);
        continue;
      }
    }
    members.emplace(row.cldbid, row.gid);
  }
  // Each repair rewrites the member rows of one client, group and index
  // from memory, whole or not at all; a failure is logged at ERROR with its
  // cause, loading goes on and the rows are repaired at the next load.
  for (const auto& row : duplicates) {
    const ResultCode code = repairMemberRows(row);
    if (code.failed())
      log("failed to repair the double assignment of cldbid: " + std::to_string(row.cldbid) + " to groupID: " +
              std::to_string(row.gid) + " for indexID: " + std::to_string(row.channelId) + " error: " + code.message(),
          LOG_ERROR);
  }
}

// Every early return leaves the transaction uncommitted. The first delete takes out the rows of
// the duplicate's own group; what is written back differs by kind.
ResultCode PermGroupMgr::repairMemberRows(const GroupLoadData::GroupMemberRow& row) {
  DatabaseTransaction transaction;
  ResultCode code = transaction.opened();
  if (code.failed()) return code;
  if ((code = runMemberStatement("group_member_delete.sql", m_serverId, row.gid, row.cldbid, row.channelId)).failed())
    return code;
  if (m_serverGroups) {
    // Written back only while the client still exists.
    DatabaseQuery client;
    client.setSQL("client_get_by_id.sql");
    client.setUInt64("server_id", m_serverId);
    client.setUInt64("client_id", row.cldbid);
    if ((code = client.executeQuery()).failed()) return code;
    if (client.result().rowCount() > 0 &&
        (code = runMemberStatement("group_member_insert.sql", m_serverId, row.gid, row.cldbid, row.channelId)).failed())
      return code;
  } else {
    // The row of the group kept in memory goes too before it is written
    // back, so a client with two groups in one channel ends with one row.
    std::set<uint64_t> held;
    getClientGroups(row.channelId, row.cldbid, held);
    // With group 5 in memory and a duplicate row for 9, the rows of 9 are already deleted, 5 is
    // deleted here and then inserted once. If the duplicate is also for 5, this loop skips it and
    // the next one inserts it once.
    for (uint64_t heldGid : held) {
      if (heldGid != row.gid &&
          (code = runMemberStatement("group_member_delete.sql", m_serverId, heldGid, row.cldbid, row.channelId))
              .failed())
        return code;
    }
    for (uint64_t heldGid : held) {
      if ((code = runMemberStatement("group_member_insert.sql", m_serverId, heldGid, row.cldbid, row.channelId))
              .failed())
        return code;
    }
  }
  return transaction.commit();
}

// Binds the client as id1 and the index as id2 for every member script. Without rowCount the
// script runs as a plain statement; with it, it runs as a query and the number of rows is
// reported, 0 if the query failed.
ResultCode PermGroupMgr::runMemberStatement(const char* script, uint64_t serverId, uint64_t gid, uint64_t cldbid,
                                            uint64_t indexId, uint64_t* rowCount) const {
  DatabaseQuery query;
  query.setSQL(script);
  query.setRawString("table", m_memberTable);
  query.setUInt64("server_id", serverId);
  query.setUInt64("group_id", gid);
  query.setUInt64("id1", cldbid);
  query.setUInt64("id2", indexId);
  if (rowCount == nullptr) return dbwrap::runStatement(query);
  const ResultCode code = query.executeQuery();
  *rowCount = code.ok() ? query.result().rowCount() : 0;
  return code;
}

// The client is looked up under clientServerId, while the membership row is stored under
// m_serverId; the two can differ. Without checkClient the client id is taken as given, and without
// writeToDatabase the membership lives only in memory.
ResultCode PermGroupMgr::addMember(uint64_t clientServerId, uint64_t indexId, uint64_t gid, uint64_t cldbid,
                                   MemberAddOptions options) {
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  if (holds(indexId, cldbid, gid)) return ERROR_duplicate_entry;
  if (options.checkClient) {
    DatabaseQuery client;
    client.setSQL("client_get_by_id.sql");
    client.setUInt64("server_id", clientServerId);
    client.setUInt64("client_id", cldbid);
    const ResultCode code = client.executeQuery();
    if (code.failed()) return code;
    if (client.result().rowCount() == 0) return ERROR_invalid_clientid;
  }
  if (options.writeToDatabase) {
    const ResultCode code = runMemberStatement("group_member_insert.sql", m_serverId, gid, cldbid, indexId);
    if (code.failed()) return code;
  }
  m_members[indexId].emplace(cldbid, gid);
  undoOnRollback([this, indexId, gid, cldbid] { forgetMembership(indexId, gid, cldbid); });
  return ERROR_ok;
}

// With writeToDatabase the stored row decides: none gives ERROR_empty_result_set, even if memory
// holds the membership. Without it memory decides: an index with no entry counts as success, but a
// known index without this membership gives ERROR_invalid_clientid.
ResultCode PermGroupMgr::removeMember(uint64_t indexId, uint64_t gid, uint64_t cldbid, bool writeToDatabase) {
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  if (writeToDatabase) {
    uint64_t rows = 0;
    ResultCode code = runMemberStatement("group_member_get.sql", m_serverId, gid, cldbid, indexId, &rows);
    if (code.failed()) return code;
    if (rows == 0) return ERROR_empty_result_set;
    // A stored membership goes from the database even when memory lost
    // track of it, so the client is not back in the group after a restart.
    code = runMemberStatement("group_member_delete.sql", m_serverId, gid, cldbid, indexId);
    if (code.failed()) return code;
    forgetMembershipUndoably(indexId, gid, cldbid);
    return ERROR_ok;
  }
  if (!m_members.contains(indexId)) return ERROR_ok;
  return forgetMembershipUndoably(indexId, gid, cldbid) ? ERROR_ok : ERROR_invalid_clientid;
}

// The undo step is registered only if something was removed, so a rollback cannot add a membership
// that was not there before.
bool PermGroupMgr::forgetMembershipUndoably(uint64_t indexId, uint64_t gid, uint64_t cldbid) {
  if (!forgetMembership(indexId, gid, cldbid)) return false;
  undoOnRollback([this, indexId, gid, cldbid] { m_members[indexId].emplace(cldbid, gid); });
  return true;
}

// Removes one membership and keeps the client's other groups. The index entry stays even when it
// becomes empty, so listIndexIds can still return it.
bool PermGroupMgr::forgetMembership(uint64_t indexId, uint64_t gid, uint64_t cldbid) {
  const auto index = m_members.find(indexId);
  if (index == m_members.end()) return false;
  const auto [from, to] = index->second.equal_range(cldbid);
  const auto entry = std::find_if(from, to, [gid](const auto& member) { return member.second == gid; });
  if (entry == to) return false;
  index->second.erase(entry);
  return true;
}

// Erasing an index gives the iterator to the next one, so the loop header does not advance it.
// Indexes left empty go too.
void PermGroupMgr::forgetMemberships(uint64_t gid) {
  for (auto index = m_members.begin(); index != m_members.end();) {
    std::erase_if(index->second, [gid](const auto& entry) { return entry.second == gid; });
    index = index->second.empty() ? m_members.erase(index) : std::next(index);
  }
}

// Memory only and without an undo step of its own; deleteGroup registers one before calling it.
void PermGroupMgr::forgetGroup(uint64_t gid) {
  forgetMemberships(gid);
  m_names.erase(gid);
  m_types.erase(gid);
  m_perms.erase(gid);
}

// The memberships are collected first, since removing them while walking m_members would
// invalidate the iterators. Memory changes only after the commit, so a failure leaves all of them
// in place.
ResultCode PermGroupMgr::removeClient(uint64_t cldbid) {
  std::vector<std::pair<uint64_t, uint64_t>> held;  // index id, gid
  for (const auto& [indexId, members] : m_members) {
    const auto [from, to] = members.equal_range(cldbid);
    for (auto it = from; it != to; ++it) held.emplace_back(indexId, it->second);
  }
  // The stored memberships go in one transaction; memory follows the commit.
  DatabaseTransaction transaction;
  ResultCode code = transaction.opened();
  if (code.failed()) return code;
  for (const auto& [indexId, gid] : held) {
    // Groups where b_group_is_permanent is missing or 0 are skipped here, as no row is expected
    // for their members; they are still dropped from memory below.
    if (getPermValue(gid, groupIsPermanentId()) == 0) continue;
    uint64_t rows = 0;
    code = runMemberStatement("group_member_get.sql", m_serverId, gid, cldbid, indexId, &rows);
    // A missing row for a permanent group counts as a failure and stops the whole removal,
    // including the deletes already done in this transaction.
    if (code.ok() && rows == 0) code = ERROR_empty_result_set;
    if (code.ok()) code = runMemberStatement("group_member_delete.sql", m_serverId, gid, cldbid, indexId);
    if (code.failed()) {
      log("unable to remove cldbid: " + std::to_string(cldbid) + " from groupID: " + std::to_string(gid) +
              " for indexID: " + std::to_string(indexId) + " table: " + m_memberTable,
          LOG_ERROR);
      return code;
    }
  }
  if ((code = transaction.commit()).failed()) return code;
  for (const auto& [indexId, gid] : held) forgetMembershipUndoably(indexId, gid, cldbid);
  return ERROR_ok;
}

// With store, writes a row for each member now in memory and ignores keep. Without it, deletes all
// the group's member rows, then drops the members from memory except the clients in keep, who
// remain as memory-only members.
ResultCode PermGroupMgr::updateGroupDataBaseRecords(uint64_t gid, bool store, const std::set<uint64_t>& keep) {
  ResultCode code = ERROR_ok;
  if (store) {
    // Every member gets its row, or none does.
    DatabaseTransaction transaction;
    if ((code = transaction.opened()).ok()) {
      for (const auto& [indexId, members] : m_members) {
        for (const auto& [cldbid, held] : members) {
          if (held != gid) continue;
          if ((code = runMemberStatement("group_member_insert.sql", m_serverId, gid, cldbid, indexId)).failed()) break;
        }
        if (code.failed()) break;
      }
    }
    if (code.ok()) code = transaction.commit();
    if (code.failed())
      log(std::string("updateGroupDataBaseRecords() failed to insert clients: ") + code.message(), LOG_ERROR);
    return code;
  }
  DatabaseQuery query;
  query.setSQL("group_member_delete_by_groupid.sql");
  query.setRawString("table", m_memberTable);
  query.setUInt64("server_id", m_serverId);
  query.setUInt64("group_id", gid);
  if ((code = dbwrap::runStatement(query)).failed()) {
    log(std::string("updateGroupDataBaseRecords() failed to delete clients: ") + code.message(), LOG_ERROR);
    return code;
  }
  std::vector<std::pair<uint64_t, uint64_t>> members;
  getMembers(gid, members).ignore();  // the group is known: its members were written above
  for (const auto& [indexId, cldbid] : members)
    if (!keep.contains(cldbid)) forgetMembershipUndoably(indexId, gid, cldbid);
  return ERROR_ok;
}

// Adds or replaces. The old row is deleted only if memory holds the permission, so a new
// permission goes straight to the insert.
ResultCode PermGroupMgr::addPerm(uint64_t gid, int32_t permissionId, int32_t value, PermissionFlags flags,
                                 bool writeToDatabase) {
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  const auto group = m_perms.find(gid);
  const bool held = group != m_perms.end() && group->second.contains(permissionId);
  if (writeToDatabase) {
    // A replace: the old row goes only together with the new row's arrival,
    // so a refused insert keeps the old value in the database and in memory.
    DatabaseTransaction transaction;
    ResultCode code = transaction.opened();
    if (code.ok() && held)
      code = dbDeletePermissionById(m_permTable, m_serverId, gid, 0, static_cast<uint32_t>(permissionId));
    if (code.ok())
      code = dbInsertPermissionById(m_permTable, m_serverId, gid, 0, static_cast<uint32_t>(permissionId), value, flags);
    if (code.ok()) code = transaction.commit();
    if (code.failed()) return code;
  }
  // The old item is copied before it is overwritten below. An empty optional means the permission
  // was new, and undo then removes it.
  std::optional<PermissionItem> previous;
  if (held) previous = *group->second.at(permissionId);
  undoOnRollback([this, gid, permissionId, previous] { restorePerm(gid, permissionId, previous); });
  m_perms[gid][permissionId] =
      std::make_unique<PermissionItem>(PermissionItem{permissionId, value, flags.negated, flags.skip});
  return ERROR_ok;
}

// Without an item the permission is erased, but the group's map stays even if it is now empty.
void PermGroupMgr::restorePerm(uint64_t gid, int32_t permissionId, const std::optional<PermissionItem>& item) {
  if (item) m_perms[gid][permissionId] = std::make_unique<PermissionItem>(*item);
  else if (const auto group = m_perms.find(gid); group != m_perms.end()) group->second.erase(permissionId);
}

// The row is deleted before memory is checked, so a permission stored but not in memory is removed
// from the database and still answered with ERROR_invalid_permission_id. A group without a
// permission map gives ERROR_invalid_group_id, even if the group exists.
ResultCode PermGroupMgr::deletePerm(uint64_t gid, int32_t permissionId) {
  const auto group = m_perms.find(gid);
  if (group == m_perms.end()) return ERROR_invalid_group_id;
  const ResultCode code = dbDeletePermissionById(m_permTable, m_serverId, gid, 0, static_cast<uint32_t>(permissionId));
  if (code.failed()) return code;
  const auto held = group->second.find(permissionId);
  if (held == group->second.end()) return ERROR_invalid_permission_id;
  // Copies the item while it still exists; the erase below destroys it.
  undoOnRollback([this, gid, permissionId, previous = *held->second] { restorePerm(gid, permissionId, previous); });
  group->second.erase(held);
  return ERROR_ok;
}
