/*
 * Keeps one kind of permission assignment, for clients, channels or clients in channels, in memory
 * and in the matching database table. Entries sit in an ordered map under two ids and a permission
 * id; kinds with one owner id leave the second at 0. The named methods are thin forms of list,
 * find, set, remove and load. Reads touch only the map, while set and remove change the database
 * first and the map after that succeeded, recording an undo step for a rollback.
 */
#include "server/permissions/perm_flat_mgr.h"

#include <climits>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "server/permissions/permission_statements.h"

namespace {

const char* tableName(PermFlatMgr::Kind kind) {
  switch (kind) {
    case PermFlatMgr::Kind::client:
      return perm_table::kClientPerms;
    case PermFlatMgr::Kind::channel:
      return perm_table::kChannelPerms;
    case PermFlatMgr::Kind::channelClient:
      break;
  }
  return perm_table::kChannelClientPerms;
}

}  // namespace

PermFlatMgr::PermFlatMgr(uint64_t serverId, Kind kind) : m_serverId(serverId), m_kind(kind), m_table(tableName(kind)) {}

// The number must match the table type in the rows, since load drops the others: a channel store
// keeps rows of type 2 and passes over 1 and 4.
int32_t PermFlatMgr::tableType() const {
  switch (m_kind) {
    case Kind::client:
      return 1;
    case Kind::channel:
      return 2;
    case Kind::channelClient:
      break;
  }
  return 4;
}

std::vector<PermissionItem> PermFlatMgr::list(uint64_t id1, uint64_t id2) const {
  std::vector<PermissionItem> items;
  // Keys order by first id, second id and permission id, so the smallest possible permission id
  // finds the start of the owner's run, and the loop ends at the first entry of another owner.
  for (auto it = m_entries.lower_bound({id1, id2, INT32_MIN});
       it != m_entries.end() && std::get<0>(it->first) == id1 && std::get<1>(it->first) == id2; ++it)
    items.push_back(it->second);
  return items;
}

std::optional<PermissionItem> PermFlatMgr::find(const Key& key) const {
  const auto it = m_entries.find(key);
  if (it == m_entries.end()) return std::nullopt;
  return it->second;
}

ResultCode PermFlatMgr::set(uint64_t id1, uint64_t id2, const PermissionItem& item) {
  const Key key{id1, id2, item.permissionId};
  const uint32_t permissionId = static_cast<uint32_t>(item.permissionId);
  // Read before the change, since it decides whether an old row must go and what an undo puts
  // back.
  const std::optional<PermissionItem> previous = find(key);
  // A replace: the old row goes only together with the new row's arrival,
  // so a refused insert keeps the old value in the database and in memory.
  DatabaseTransaction transaction;
  ResultCode code = transaction.opened();
  if (code.ok() && previous) code = dbDeletePermissionById(m_table, m_serverId, id1, id2, permissionId);
  if (code.ok()) code = dbInsertPermissionById(m_table, m_serverId, id1, id2, permissionId, item.value, item.flags());
  if (code.ok()) code = transaction.commit();
  if (code.failed()) return code;
  // Reached only after a successful commit, so a failed set records nothing. Replacing 50 by 75
  // records 50 to be put back, a new entry records its removal.
  m_undo.undoOnRollback([this, key, previous] {
    if (previous) m_entries[key] = *previous;
    else m_entries.erase(key);
  });
  m_entries[key] = item;
  return ERROR_ok;
}

ResultCode PermFlatMgr::remove(uint64_t id1, uint64_t id2, int32_t permissionId) {
  // An entry not held in memory is refused without touching the database.
  const auto held = m_entries.find({id1, id2, permissionId});
  if (held == m_entries.end()) return ERROR_invalid_permission_id;
  const ResultCode code = dbDeletePermissionById(m_table, m_serverId, id1, id2, static_cast<uint32_t>(permissionId));
  if (code.failed()) return code;
  // The lambda takes a copy of the entry, and does so before the erase, which leaves the iterator
  // invalid.
  m_undo.undoOnRollback([this, entry = *held] { m_entries.insert(entry); });
  m_entries.erase(held);
  return ERROR_ok;
}

ResultCode PermFlatMgr::load(const std::vector<FlatPermissionRow>& rows) {
  std::vector<const FlatPermissionRow*> duplicates;
  for (const FlatPermissionRow& row : rows) {
    if (row.tableType != tableType() || row.item.permissionId == -1) continue;
    // The second id is forced to 0 for kinds with one owner id, because findPerm and listPerms ask
    // with 0 and would miss an entry under another value.
    const uint64_t id2 = m_kind == Kind::channelClient ? row.id2 : 0;
    // An entry held from before the call makes its row count as a duplicate too, so the store
    // should be empty when this runs.
    if (m_entries.try_emplace({row.id1, id2, row.item.permissionId}, row.item).second) continue;
    duplicates.push_back(&row);
    logMessage("permid: " + getPermissionName(static_cast<uint32_t>(row.item.permissionId)) + "(" +
                   std::to_string(row.item.permissionId) + "), double assigned to id1: " + std::to_string(row.id1) +
                   ", id2: " + std::to_string(row.id2) + ", table: " + m_table + ", removing!",
               LOG_WARNING, "PermFlatMgr", m_serverId);
  }
  // Each repair replaces the rows of one owner and permission by one row
  // with the last duplicate's values, whole or not at all; a failure is
  // logged and the rows wait for the next load.
  for (const FlatPermissionRow* row : duplicates) {
    const uint32_t permissionId = static_cast<uint32_t>(row->item.permissionId);
    DatabaseTransaction transaction;
    const char* failed = "failed to remove double assigned permid: ";
    ResultCode code = transaction.opened();
    if (code.ok()) code = dbDeletePermissionById(m_table, m_serverId, row->id1, row->id2, permissionId);
    if (code.ok()) {
      failed = "failed to reinsert double assigned permid: ";
      code = dbInsertPermissionById(m_table, m_serverId, row->id1, row->id2, permissionId, row->item.value,
                                    row->item.flags());
    }
    if (code.ok()) code = transaction.commit();
    if (code.failed())
      logMessage(failed + std::to_string(permissionId) + " for groupID: " + std::to_string(row->id1) +
                     " and indexID: " + std::to_string(row->id2) + " error: " + code.message(),
                 LOG_ERROR, "PermFlatMgr", m_serverId);
  }
  // Failed repairs do not reach the caller, who gets success in each case.
  return ERROR_ok;
}

std::vector<PermissionItem> PermFlatMgr::listPerms(uint64_t id) const { return list(id, 0); }

std::optional<PermissionItem> PermFlatMgr::findPerm(uint64_t id, int32_t permissionId) const {
  return find({id, 0, permissionId});
}

ResultCode PermFlatMgr::addClientPerm(uint64_t cldbid, const PermissionItem& item) { return set(cldbid, 0, item); }
ResultCode PermFlatMgr::addChannelPerm(uint64_t channelId, const PermissionItem& item) {
  return set(channelId, 0, item);
}
ResultCode PermFlatMgr::delClientPerm(uint64_t cldbid, int32_t permissionId) { return remove(cldbid, 0, permissionId); }
ResultCode PermFlatMgr::delChannelPerm(uint64_t channelId, int32_t permissionId) {
  return remove(channelId, 0, permissionId);
}
ResultCode PermFlatMgr::loadClientPerms(const std::vector<FlatPermissionRow>& rows) { return load(rows); }
ResultCode PermFlatMgr::loadChannelPerms(const std::vector<FlatPermissionRow>& rows) { return load(rows); }

std::vector<PermissionItem> PermFlatMgr::listChannelClientPerms(uint64_t channelId, uint64_t cldbid) const {
  return list(channelId, cldbid);
}
std::optional<PermissionItem> PermFlatMgr::findChannelClientPerm(uint64_t channelId, uint64_t cldbid,
                                                                 int32_t permissionId) const {
  return find({channelId, cldbid, permissionId});
}
ResultCode PermFlatMgr::addChannelClientPerm(uint64_t channelId, uint64_t cldbid, const PermissionItem& item) {
  return set(channelId, cldbid, item);
}
ResultCode PermFlatMgr::delChannelClientPerm(uint64_t channelId, uint64_t cldbid, int32_t permissionId) {
  return remove(channelId, cldbid, permissionId);
}
ResultCode PermFlatMgr::loadChannelClientPerms(const std::vector<FlatPermissionRow>& rows) { return load(rows); }

// Clears memory only: no row is deleted and no undo step is recorded.
void PermFlatMgr::forgetOwner(uint64_t id) {
  auto it = m_entries.lower_bound({id, 0, INT32_MIN});
  while (it != m_entries.end() && std::get<0>(it->first) == id) it = m_entries.erase(it);
}

// The client is the second part of the key, which the map's order cannot seek by itself, so the
// whole map is walked.
void PermFlatMgr::forgetClient(uint64_t cldbid) {
  std::erase_if(m_entries, [cldbid](const auto& entry) { return std::get<1>(entry.first) == cldbid; });
}

// Owners come out in key order, each pair at most once, because the permission id is part of the
// key. Without `value` any value matches; a given 0 matches only entries whose value is 0.
std::vector<std::pair<uint64_t, uint64_t>> PermFlatMgr::findOwners(int32_t permissionId,
                                                                   std::optional<int32_t> value) const {
  std::vector<std::pair<uint64_t, uint64_t>> owners;
  for (const auto& [key, item] : m_entries) {
    if (std::get<2>(key) != permissionId || (value && item.value != *value)) continue;
    owners.emplace_back(std::get<0>(key), std::get<1>(key));
  }
  return owners;
}
