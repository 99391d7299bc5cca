#include "server/permissions/perm_group_mgr.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/utf8.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"
#include "server/permissions/permission_statements.h"

namespace {

constexpr uint64_t kMaxGroupNameLength = 30;

int32_t groupIsPermanentId() {
  static const int32_t id = static_cast<int32_t>(getPermissionIdByName("b_group_is_permanent"));
  return id;
}

uint32_t flags(const PermissionItem& item) {
  return (item.negated ? 1u : 0u) | (item.skip ? 2u : 0u);
}

}  // namespace

PermGroupMgr::PermGroupMgr(uint64_t serverId, bool serverGroups)
    : m_serverId(serverId),
      m_serverGroups(serverGroups),
      m_groupTable(serverGroups ? perm_table::kServerGroups : perm_table::kChannelGroups),
      m_permTable(serverGroups ? perm_table::kServerGroupPerms : perm_table::kChannelGroupPerms),
      m_memberTable(serverGroups ? perm_table::kServerGroupMembers
                                 : perm_table::kChannelGroupMembers) {}

void PermGroupMgr::log(const std::string& text, int32_t level) const {
  logMessage(text, level, "PermGroupMgr", m_serverId);
}

uint32_t PermGroupMgr::checkGroupName(const std::string& name) {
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

int32_t PermGroupMgr::getGroupType(uint64_t gid) const {
  const auto it = m_types.find(gid);
  return it == m_types.end() ? -1 : it->second;
}

void PermGroupMgr::listGroups(std::map<uint64_t, std::string>& groups) const {
  for (const auto& [gid, name] : m_names) groups[gid] = name;
}

uint32_t PermGroupMgr::getGroupPerms(uint64_t gid, const PermissionMap*& perms) const {
  perms = nullptr;
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  const auto it = m_perms.find(gid);
  if (it != m_perms.end()) perms = &it->second;
  return ERROR_ok;
}

int32_t PermGroupMgr::getPermValue(uint64_t gid, int32_t permissionId) const {
  const auto group = m_perms.find(gid);
  if (group == m_perms.end()) return 0;
  const auto item = group->second.find(permissionId);
  return item == group->second.end() ? 0 : item->second->value;
}

bool PermGroupMgr::hasPerm(uint64_t gid, int32_t permissionId, int32_t value, bool negated,
                           bool skip, bool anyValue) const {
  const auto group = m_perms.find(gid);
  if (group == m_perms.end()) return false;
  const auto item = group->second.find(permissionId);
  if (item == group->second.end()) return false;
  if (anyValue) return true;
  const PermissionItem& held = *item->second;
  return held.value == value && held.negated == negated && held.skip == skip;
}

uint32_t PermGroupMgr::getMembers(uint64_t gid,
                                  std::vector<std::pair<uint64_t, uint64_t>>& members) const {
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  for (const auto& [indexId, clients] : m_members)
    for (const auto& [cldbid, held] : clients)
      if (held == gid) members.emplace_back(indexId, cldbid);
  return ERROR_ok;
}

void PermGroupMgr::getClientGroups(uint64_t indexId, uint64_t cldbid,
                                   std::set<uint64_t>& gids) const {
  const auto index = m_members.find(indexId);
  if (index == m_members.end()) return;
  const auto [from, to] = index->second.equal_range(cldbid);
  for (auto it = from; it != to; ++it) {
    if (hasGroup(it->second)) {
      gids.insert(it->second);
    } else {
      log("clientDBID: " + std::to_string(cldbid) +
              " belongs to unknown group: " + std::to_string(it->second),
          LOG_ERROR);
    }
  }
}

std::vector<uint64_t> PermGroupMgr::listIndexIds() const {
  std::vector<uint64_t> ids;
  for (const auto& entry : m_members) ids.push_back(entry.first);
  return ids;
}

void PermGroupMgr::collectPermissions(const std::vector<int32_t>& ids,
                                      const std::set<uint64_t>& gids,
                                      std::vector<CollectedValues>& lists) const {
  lists.resize(std::max(lists.size(), ids.size()));
  for (uint64_t gid : gids) {
    if (!hasGroup(gid)) {
      log(std::string("Unknown ") + (m_serverId == 0 ? "instanceG" : "g") + "roup: " +
              std::to_string(gid) + " requested, error: " +
              getErrorMessageText(ERROR_invalid_group_id),
          LOG_CRITICAL);
      continue;
    }
    const auto group = m_perms.find(gid);
    if (group == m_perms.end()) continue;
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto item = group->second.find(ids[i]);
      if (item != group->second.end())
        lists[i].emplace_back(item->second->value, flags(*item->second));
    }
  }
}

uint32_t PermGroupMgr::addGroup(const std::string& name, int32_t type, uint64_t& gid,
                                bool writeToDatabase) {
  uint32_t code = checkGroupName(name);
  if (code != ERROR_ok) return code;
  if (type < 0 || type > 2 || (type == 2 && !m_serverGroups)) return ERROR_invalid_parameter;
  if (writeToDatabase) {
    uint64_t newGid = 0;
    code = dbInsertGroup(m_groupTable, m_serverId, name, type, newGid);
    if (code != ERROR_ok) return code;
    if (newGid == 0) return ERROR_database_no_modifications;
    gid = newGid;
  }
  m_types[gid] = type;
  m_names.emplace(gid, name);
  return ERROR_ok;
}

uint32_t PermGroupMgr::renameGroup(uint64_t gid, const std::string& name) {
  uint32_t code = checkGroupName(name);
  if (code != ERROR_ok) return code;
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  code = dbRenameGroup(m_groupTable, m_serverId, gid, name);
  if (code != ERROR_ok) return code;
  m_names[gid] = name;
  return ERROR_ok;
}

uint32_t PermGroupMgr::deleteGroup(uint64_t gid, bool force, bool membersStored) {
  std::vector<std::pair<uint64_t, uint64_t>> members;
  uint32_t code = getMembers(gid, members);
  if (code != ERROR_ok) return code;
  if (!members.empty() && !force) return ERROR_group_is_not_empty;
  for (const auto& [indexId, cldbid] : members) {
    code = removeMember(indexId, gid, cldbid, membersStored);
    if (code != ERROR_ok) return code;
  }
  code = dbDeleteGroup(m_groupTable, m_permTable, m_memberTable, gid);
  if (code != ERROR_ok && code != ERROR_database_no_modifications) return code;
  if (m_names.erase(gid) == 0) return ERROR_invalid_group_id;
  if (m_types.erase(gid) == 0) return ERROR_invalid_group_id;
  m_perms.erase(gid);
  return ERROR_ok;
}

uint32_t PermGroupMgr::copyGroup(uint64_t targetServerId, uint64_t sourceGid, int32_t type,
                                 uint64_t targetGid, const std::string& name, uint64_t& outGid) {
  if (!hasGroup(sourceGid)) return ERROR_invalid_group_id;
  uint32_t code = checkGroupName(name);
  if (code != ERROR_ok) return code;
  if (targetGid != 0) {
    if (targetServerId == m_serverId && !hasGroup(targetGid)) return ERROR_invalid_group_id;
    code = dbDeletePermissionsByGroupId(m_permTable, targetServerId, targetGid);
    if (code != ERROR_ok && code != ERROR_database_no_modifications) return code;
    outGid = targetGid;
  } else {
    uint64_t newGid = 0;
    code = dbInsertGroup(m_groupTable, targetServerId, name, type, newGid);
    if (code != ERROR_ok) return code;
    if (newGid == 0) return ERROR_database_no_modifications;
    outGid = newGid;
  }
  const auto source = m_perms.find(sourceGid);
  if (source == m_perms.end()) return ERROR_ok;
  auto next = source->second.begin();
  const auto end = source->second.end();
  const uint64_t target = outGid;
  code = dbInsertPermissionsBulk(m_permTable, targetServerId,
                                 [&]() -> std::optional<PermissionRow> {
                                   if (next == end) return std::nullopt;
                                   return PermissionRow{target, 0, *(next++)->second};
                                 });
  if (code != ERROR_ok) {
    // The target group exists without its permissions; the caller hears of it.
    log("copyGroup() unresolveable critical database state", LOG_ERROR);
    return code;
  }
  return ERROR_ok;
}

uint32_t PermGroupMgr::loadGroups(const GroupLoadData& data, uint64_t gid) {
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

uint32_t PermGroupMgr::reloadGroup(const GroupLoadData& data, uint64_t gid) {
  if (hasGroup(gid)) {
    for (auto index = m_members.begin(); index != m_members.end();) {
      std::erase_if(index->second, [gid](const auto& entry) { return entry.second == gid; });
      index = index->second.empty() ? m_members.erase(index) : std::next(index);
    }
    m_names.erase(gid);
    m_types.erase(gid);
    m_perms.erase(gid);
  }
  return loadGroups(data, gid);
}

void PermGroupMgr::loadGroupPermissions(const GroupLoadData& data, uint64_t gid) {
  std::vector<GroupLoadData::GroupPermissionRow> duplicates;
  for (const auto& row :
       m_serverGroups ? data.serverGroupPerms : data.channelGroupPerms) {
    if (gid != 0 && row.gid != gid) continue;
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
  for (const auto& row : duplicates) {
    const std::string where = std::to_string(row.item.permissionId) + " for groupID: " +
                              std::to_string(row.gid) + " and indexID: 0 error: ";
    const uint32_t permissionId = static_cast<uint32_t>(row.item.permissionId);
    uint32_t code = dbDeletePermissionById(m_permTable, m_serverId, row.gid, 0, permissionId);
    if (code != ERROR_ok)
      log("failed to remove double assigned permid: " + where + getErrorMessageText(code),
          LOG_ERROR);
    code = dbInsertPermissionById(m_permTable, m_serverId, row.gid, 0, permissionId,
                                  row.item.value, row.item.negated, row.item.skip);
    if (code != ERROR_ok)
      log("failed to reinsert double assigned permid: " + where + getErrorMessageText(code),
          LOG_ERROR);
  }
}

bool PermGroupMgr::holds(uint64_t indexId, uint64_t cldbid, uint64_t gid) const {
  const auto index = m_members.find(indexId);
  if (index == m_members.end()) return false;
  const auto [from, to] = index->second.equal_range(cldbid);
  return std::any_of(from, to, [gid](const auto& entry) { return entry.second == gid; });
}

void PermGroupMgr::loadGroupToClients(const GroupLoadData& data, uint64_t gid) {
  std::vector<GroupLoadData::GroupMemberRow> duplicates;
  for (const auto& row :
       m_serverGroups ? data.serverGroupMembers : data.channelGroupMembers) {
    if (gid != 0 && row.gid != gid) continue;
    if (!hasGroup(row.gid)) {
      log("cldbid: " + std::to_string(row.cldbid) + ", assigned to unknown gid: " +
              std::to_string(row.gid) + ", ignoring!",
          LOG_WARNING);
      continue;
    }
    Members& members = m_members[row.channelId];
    if (m_serverGroups) {
      if (holds(row.channelId, row.cldbid, row.gid)) {
        log("cldbid: " + std::to_string(row.cldbid) + ", double assigned for sgid: " +
                std::to_string(row.gid) + ", ignoring!",
            LOG_WARNING);
        duplicates.push_back(row);
        continue;
      }
    } else {
      const auto held = members.find(row.cldbid);
      if (held != members.end()) {
        log("cldbid: " + std::to_string(row.cldbid) + ", double assigned to cgid: " +
                std::to_string(row.gid) + ", " + std::to_string(held->second) +
                " for channelID: " + std::to_string(row.channelId) + ", ignoring!",
            LOG_WARNING);
        duplicates.push_back(row);
        continue;
      }
    }
    members.emplace(row.cldbid, row.gid);
  }
  // Repairs log at ERROR: loading goes on, the rows are fixed at the next load.
  for (const auto& row : duplicates) {
    if (runMemberStatement("group_member_delete.sql", m_serverId, row.gid, row.cldbid,
                           row.channelId) != ERROR_ok)
      log("failed to remove double assignement!", LOG_ERROR);
    if (m_serverGroups) {
      DatabaseQuery client;
      client.setSQL("client_get_by_id.sql");
      client.setUInt64("server_id", m_serverId);
      client.setUInt64("client_id", row.cldbid);
      if (client.executeQuery() == ERROR_ok && client.result().rowCount() > 0)
        runMemberStatement("group_member_insert.sql", m_serverId, row.gid, row.cldbid,
                           row.channelId);
    } else {
      // The row of the group kept in memory goes too before it is written
      // back, so a client with two groups in one channel ends with one row.
      std::set<uint64_t> held;
      getClientGroups(row.channelId, row.cldbid, held);
      for (uint64_t heldGid : held)
        if (heldGid != row.gid)
          runMemberStatement("group_member_delete.sql", m_serverId, heldGid, row.cldbid,
                             row.channelId);
      for (uint64_t heldGid : held)
        if (runMemberStatement("group_member_insert.sql", m_serverId, heldGid, row.cldbid,
                               row.channelId) != ERROR_ok)
          log("_loadGroupToClients() failed to insert client", LOG_ERROR);
    }
  }
}

uint32_t PermGroupMgr::runMemberStatement(const char* script, uint64_t serverId, uint64_t gid,
                                          uint64_t cldbid, uint64_t indexId,
                                          uint64_t* rowCount) const {
  DatabaseQuery query;
  query.setSQL(script);
  query.setRawString("table", m_memberTable);
  query.setUInt64("server_id", serverId);
  query.setUInt64("group_id", gid);
  query.setUInt64("id1", cldbid);
  query.setUInt64("id2", indexId);
  if (rowCount == nullptr) return dbwrap::runStatement(query);
  const uint32_t code = query.executeQuery();
  *rowCount = code == ERROR_ok ? query.result().rowCount() : 0;
  return code;
}

uint32_t PermGroupMgr::addMember(uint64_t clientServerId, uint64_t indexId, uint64_t gid,
                                 uint64_t cldbid, bool writeToDatabase, bool checkClient) {
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  if (holds(indexId, cldbid, gid)) return ERROR_duplicate_entry;
  if (checkClient) {
    DatabaseQuery client;
    client.setSQL("client_get_by_id.sql");
    client.setUInt64("server_id", clientServerId);
    client.setUInt64("client_id", cldbid);
    const uint32_t code = client.executeQuery();
    if (code != ERROR_ok) return code;
    if (client.result().rowCount() == 0) return ERROR_invalid_clientid;
  }
  m_members[indexId].emplace(cldbid, gid);
  if (!writeToDatabase) return ERROR_ok;
  return runMemberStatement("group_member_insert.sql", m_serverId, gid, cldbid, indexId);
}

uint32_t PermGroupMgr::removeMember(uint64_t indexId, uint64_t gid, uint64_t cldbid,
                                    bool writeToDatabase) {
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  if (writeToDatabase) {
    uint64_t rows = 0;
    const uint32_t code =
        runMemberStatement("group_member_get.sql", m_serverId, gid, cldbid, indexId, &rows);
    if (code != ERROR_ok) return code;
    if (rows == 0) return ERROR_empty_result_set;
  }
  const auto index = m_members.find(indexId);
  if (index == m_members.end()) return ERROR_ok;
  const auto [from, to] = index->second.equal_range(cldbid);
  const auto entry =
      std::find_if(from, to, [gid](const auto& member) { return member.second == gid; });
  if (entry == to) return ERROR_invalid_clientid;
  index->second.erase(entry);
  if (!writeToDatabase) return ERROR_ok;
  return runMemberStatement("group_member_delete.sql", m_serverId, gid, cldbid, indexId);
}

uint32_t PermGroupMgr::removeClient(uint64_t cldbid) {
  std::vector<std::pair<uint64_t, uint64_t>> held;  // index id, gid
  for (const auto& [indexId, members] : m_members) {
    const auto [from, to] = members.equal_range(cldbid);
    for (auto it = from; it != to; ++it) held.emplace_back(indexId, it->second);
  }
  for (const auto& [indexId, gid] : held) {
    const bool write = getPermValue(gid, groupIsPermanentId()) != 0;
    const uint32_t code = removeMember(indexId, gid, cldbid, write);
    if (code != ERROR_ok) {
      log("unable to remove cldbid: " + std::to_string(cldbid) + " from groupID: " +
              std::to_string(gid) + " for indexID: " + std::to_string(indexId) +
              " table: " + m_memberTable,
          LOG_ERROR);
      return code;
    }
  }
  return ERROR_ok;
}

uint32_t PermGroupMgr::updateGroupDataBaseRecords(uint64_t gid, bool store,
                                                  const std::set<uint64_t>& keep) {
  uint32_t result = ERROR_ok;
  if (store) {
    for (const auto& [indexId, members] : m_members)
      for (const auto& [cldbid, held] : members) {
        if (held != gid) continue;
        const uint32_t code =
            runMemberStatement("group_member_insert.sql", m_serverId, gid, cldbid, indexId);
        if (code != ERROR_ok) {
          log("updateGroupDataBaseRecords() failed to insert client", LOG_ERROR);
          result = code;
        }
      }
    return result;
  }
  for (auto index = m_members.begin(); index != m_members.end();) {
    std::erase_if(index->second, [&](const auto& entry) {
      return entry.second == gid && !keep.contains(entry.first);
    });
    index = index->second.empty() ? m_members.erase(index) : std::next(index);
  }
  DatabaseQuery query;
  query.setSQL("group_member_delete_by_groupid.sql");
  query.setRawString("table", m_memberTable);
  query.setUInt64("server_id", m_serverId);
  query.setUInt64("group_id", gid);
  const uint32_t code = dbwrap::runStatement(query);
  if (code != ERROR_ok) {
    log("updateGroupDataBaseRecords() failed to delete clients", LOG_ERROR);
    return code;
  }
  return ERROR_ok;
}

uint32_t PermGroupMgr::addPerm(uint64_t gid, int32_t permissionId, int32_t value, bool negated,
                               bool skip, bool writeToDatabase) {
  if (!hasGroup(gid)) return ERROR_invalid_group_id;
  auto group = m_perms.find(gid);
  if (group != m_perms.end() && group->second.contains(permissionId)) {
    if (writeToDatabase) {
      const uint32_t code = dbDeletePermissionById(m_permTable, m_serverId, gid, 0,
                                                   static_cast<uint32_t>(permissionId));
      if (code != ERROR_ok) return code;
    }
    group->second.erase(permissionId);
  }
  if (writeToDatabase) {
    const uint32_t code = dbInsertPermissionById(m_permTable, m_serverId, gid, 0,
                                                 static_cast<uint32_t>(permissionId), value,
                                                 negated, skip);
    if (code != ERROR_ok) return code;
  }
  m_perms[gid][permissionId] =
      std::make_unique<PermissionItem>(PermissionItem{permissionId, value, negated, skip});
  return ERROR_ok;
}

uint32_t PermGroupMgr::deletePerm(uint64_t gid, int32_t permissionId) {
  const auto group = m_perms.find(gid);
  if (group == m_perms.end()) return ERROR_invalid_group_id;
  const uint32_t code =
      dbDeletePermissionById(m_permTable, m_serverId, gid, 0, static_cast<uint32_t>(permissionId));
  if (code != ERROR_ok) return code;
  if (group->second.erase(permissionId) == 0) return ERROR_invalid_permission_id;
  return ERROR_ok;
}
