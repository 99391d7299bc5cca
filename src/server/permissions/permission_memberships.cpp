// Putting clients into groups and taking them out, and bringing the
// permission state in line when clients leave or are deleted and when
// channels are deleted.
//
// The default server group and the default channel group are never stored
// as memberships: a client without a stored group holds the default by
// resolution. A group's memberships reach the database only while its
// b_group_is_permanent is 1.

#include <mutex>
#include <shared_mutex>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "server/permissions/instance_group_lock.h"
#include "server/permissions/permission_manager.h"

namespace {

uint32_t groupIsPermanentId() {
  constexpr uint32_t id = idOf(PermissionId::b_group_is_permanent);
  return id;
}

bool isStored(const PermGroupMgr& store, uint64_t gid) {
  return store.getPermValue(gid, static_cast<int32_t>(groupIsPermanentId())) == 1;
}

uint64_t guestQueryGroup() {
  return MultiPurposeSingleton::instance().instanceProperties().getVariableAsUInt64(
      instance_prop::serverinstance_guest_serverquery_group);
}

}  // namespace

bool PermissionManager::serverGroupIsStored(uint64_t gid) const {
  if (m_serverGroups.hasGroup(gid)) return isStored(m_serverGroups, gid);
  InstanceGroups& shared = instanceGroups();
  std::shared_lock lock(shared.lock);
  return shared.serverGroups && isStored(*shared.serverGroups, gid);
}

ResultCode PermissionManager::serverGroupAddClient(uint64_t gid, uint64_t cldbid) {
  if (gid == m_defaultServerGroup) return ERROR_access_to_default_group_is_forbidden;
  if (m_serverGroups.hasGroup(gid) && m_serverGroups.getGroupType(gid) == GroupType::Template)
    return ERROR_invalid_group_id;
  if (gid == guestQueryGroup()) return ERROR_access_to_default_group_is_forbidden;
  if (m_serverGroups.hasGroup(gid))
    return m_serverGroups.addMember(m_serverId, 0, gid, cldbid, {.writeToDatabase = isStored(m_serverGroups, gid)});
  InstanceGroups& shared = instanceGroups();
  std::unique_lock lock(shared.lock);
  if (!shared.serverGroups) return ERROR_invalid_group_id;
  PermGroupMgr& store = *shared.serverGroups;
  if (store.getGroupType(gid) == GroupType::Template) return ERROR_invalid_group_id;
  // The client is looked up on this server; the member row belongs to the
  // instance store.
  return store.addMember(m_serverId, 0, gid, cldbid, {.writeToDatabase = isStored(store, gid)});
}

ResultCode PermissionManager::serverGroupDelClient(uint64_t gid, uint64_t cldbid) {
  if (gid == m_defaultServerGroup) return ERROR_access_to_default_group_is_forbidden;
  if (m_serverGroups.hasGroup(gid)) return m_serverGroups.removeMember(0, gid, cldbid, isStored(m_serverGroups, gid));
  InstanceGroups& shared = instanceGroups();
  std::unique_lock lock(shared.lock);
  if (!shared.serverGroups) return ERROR_invalid_group_id;
  return shared.serverGroups->removeMember(0, gid, cldbid, isStored(*shared.serverGroups, gid));
}

ResultCode PermissionManager::getServerGroupClients(uint64_t gid, MemberList& members) const {
  if (m_serverGroups.hasGroup(gid)) return m_serverGroups.getMembers(gid, members);
  InstanceGroups& shared = instanceGroups();
  std::shared_lock lock(shared.lock);
  if (!shared.serverGroups) return ERROR_invalid_group_id;
  return shared.serverGroups->getMembers(gid, members);
}

ResultCode PermissionManager::serverGroupSetUseDB(uint64_t gid, const std::set<uint64_t>& keep, bool store) {
  if (m_serverGroups.hasGroup(gid)) return m_serverGroups.updateGroupDataBaseRecords(gid, store, keep);
  InstanceGroups& shared = instanceGroups();
  std::unique_lock lock(shared.lock);
  if (!shared.serverGroups) return ERROR_invalid_group_id;
  return shared.serverGroups->updateGroupDataBaseRecords(gid, store, keep);
}

ResultCode PermissionManager::setGroupPermanence(bool serverGroups, uint64_t gid, std::optional<int32_t> value,
                                                 const std::set<uint64_t>& keep) {
  const int32_t permanentId = static_cast<int32_t>(groupIsPermanentId());
  if (serverGroups && gid == m_defaultServerGroup && value) return ERROR_invalid_permission_id;
  PermGroupMgr& own = serverGroups ? m_serverGroups : m_channelGroups;
  // An instance group's store is locked before the transaction opens.
  InstanceGroups& shared = instanceGroups();
  std::unique_lock lock(shared.lock, std::defer_lock);
  PermGroupMgr* store = &own;
  if (!own.hasGroup(gid)) {
    lock.lock();
    store = serverGroups ? shared.serverGroups.get() : shared.channelGroups.get();
    if (store == nullptr) return ERROR_invalid_group_id;
  }
  // The memberships move only when the group starts or stops keeping them:
  // members already stored would otherwise get a second row each.
  const bool wasStored = store->getPermValue(gid, permanentId) != 0;
  const bool nowStored = value && *value != 0;
  DatabaseTransaction transaction;
  ResultCode code = transaction.opened();
  if (code.failed()) return code;
  code = value ? store->addPerm(gid, permanentId, *value, {}, true) : store->deletePerm(gid, permanentId);
  if (code.failed()) return code;
  // Instance channel groups keep their members in memory only.
  if (wasStored != nowStored && (serverGroups || store == &own)) {
    if ((code = store->updateGroupDataBaseRecords(gid, nowStored, keep)).failed()) return code;
  }
  return transaction.commit();
}

ResultCode PermissionManager::channelGroupSetClient(uint64_t gid, uint64_t channelId, uint64_t cldbid, bool inherited) {
  if (!m_channelGroups.hasGroup(gid)) return ERROR_invalid_group_id;
  std::set<uint64_t> held;
  m_channelGroups.getClientGroups(channelId, cldbid, held);
  if (held.size() > 1) return ERROR_invalid_parameter;
  if (held.contains(gid)) return ERROR_ok;

  // The old group goes and the new one comes together: a refused insert
  // leaves the client in its old group, in the database and in memory.
  DatabaseTransaction transaction;
  if (const ResultCode opened = transaction.opened(); opened.failed()) return opened;
  ResultCode removed = ERROR_ok;
  if (!held.empty()) {
    const uint64_t old = *held.begin();
    removed = m_channelGroups.removeMember(channelId, old, cldbid, isStored(m_channelGroups, old));
    if (removed != ERROR_ok) {
      log("channelGroupSetClient() unable to remove client from channelgroup cldbid: " + std::to_string(cldbid) +
              ", groupID: " + std::to_string(gid) + ", channelID: " + std::to_string(channelId) +
              ", inherited: " + (inherited ? "1" : "0") + ", error: " + getErrorMessageText(removed),
          LOG_ERROR);
      return removed;
    }
  }
  if (gid == m_defaultChannelGroup || inherited) return transaction.commit();

  const ResultCode added = m_channelGroups.addMember(m_serverId, channelId, gid, cldbid,
                                                     {.writeToDatabase = isStored(m_channelGroups, gid)});
  if (added.failed()) return added;
  held.clear();
  m_channelGroups.getClientGroups(channelId, cldbid, held);
  if (held.size() > 1) return ERROR_invalid_parameter;
  return transaction.commit();
}

ResultCode PermissionManager::channelGroupSetUseDB(uint64_t gid, bool store, const std::set<uint64_t>& keep) {
  if (!m_channelGroups.hasGroup(gid)) {
    log("channelGroupSetUseDB called on invalid groupID: " + std::to_string(gid), LOG_ERROR);
    return ERROR_invalid_group_id;
  }
  return m_channelGroups.updateGroupDataBaseRecords(gid, store, keep);
}

ResultCode PermissionManager::getChannelGroupClients(uint64_t gid, MemberList& members) const {
  if (!m_channelGroups.hasGroup(gid)) return ERROR_invalid_group_id;
  return m_channelGroups.getMembers(gid, members);
}

ResultCode PermissionManager::clientDisconnected(uint64_t cldbid, bool alsoChannelGroups) {
  // Groups whose permanence is 0 keep their members in memory only, so the
  // removals below write nothing that could fail; the default group answers
  // ERROR_access_to_default_group_is_forbidden and stays.
  for (uint64_t gid : getClientServerGroups(cldbid)) {
    if (getServerGroupPermission(gid, groupIsPermanentId()) == 0) serverGroupDelClient(gid, cldbid).ignore();
  }
  if (!alsoChannelGroups) return ERROR_ok;
  std::set<uint64_t> held;
  for (uint64_t channelId : m_channelGroups.listIndexIds()) {
    held.clear();
    m_channelGroups.getClientGroups(channelId, cldbid, held);
    if (held.size() > 1) return ERROR_invalid_parameter;
    for (uint64_t gid : held) {
      if (gid != m_defaultChannelGroup && getChannelGroupPermission(gid, groupIsPermanentId()) == 0)
        channelGroupSetClient(m_defaultChannelGroup, channelId, cldbid, false).ignore();
    }
  }
  return ERROR_ok;
}

ResultCode PermissionManager::clientDeleted(uint64_t cldbid, const std::function<ResultCode()>& deleteRows) {
  // The instance stores are locked before the transaction opens.
  InstanceGroups& shared = instanceGroups();
  std::unique_lock lock(shared.lock);
  DatabaseTransaction transaction;
  ResultCode code = transaction.opened();
  if (code.ok()) code = m_serverGroups.removeClient(cldbid);
  if (code.ok()) code = m_channelGroups.removeClient(cldbid);
  if (code.ok() && shared.serverGroups) code = shared.serverGroups->removeClient(cldbid);
  if (code.ok() && shared.channelGroups) code = shared.channelGroups->removeClient(cldbid);
  if (code.ok() && deleteRows) code = deleteRows();
  if (code.ok()) code = transaction.commit();
  if (code.failed()) return code;
  // The client's own permission rows went with its other rows.
  m_clientPerms.forgetOwner(cldbid);
  m_channelClientPerms.forgetClient(cldbid);
  return ERROR_ok;
}

void PermissionManager::channelDeleted(uint64_t channelId) {
  m_channelGroups.forgetIndex(channelId);
  m_channelPerms.forgetOwner(channelId);
  m_channelClientPerms.forgetOwner(channelId);
}
