// Construction, the shared instance stores and the group operations of the
// permission manager.

#include "server/permissions/permission_manager.h"

#include <mutex>
#include <shared_mutex>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "server/permissions/instance_group_lock.h"

namespace {

using StoreOf = std::unique_ptr<PermGroupMgr> InstanceGroups::*;

// Returns a pointer to the member, not the store itself, so the choice can be made before the lock
// is held and resolved under it.
StoreOf instanceStoreOf(bool serverGroups) {
  return serverGroups ? &InstanceGroups::serverGroups : &InstanceGroups::channelGroups;
}

// Runs `read` on the own store when it holds the group, else on the instance
// store under the shared lock; `absent` when there is no instance store.
template <class Read, class Result>
Result readGroup(const PermGroupMgr& own, bool serverGroups, uint64_t gid, Read read, Result absent) {
  // The own store wins when both know the id. Otherwise the instance store is asked without
  // checking that it holds the group, so `read` has to cope with an unknown id. The lock ends with
  // this function: `read` must return copies, never a pointer or reference into the store.
  if (own.hasGroup(gid)) return read(own);
  InstanceGroups& shared = instanceGroups();
  std::shared_lock lock(shared.lock);
  const auto& store = shared.*instanceStoreOf(serverGroups);
  return store ? read(*store) : absent;
}

// The same for a change, under the exclusive lock.
template <class Change>
ResultCode changeGroup(PermGroupMgr& own, bool serverGroups, uint64_t gid, Change change) {
  // The own store needs no lock here, since the server's lock already covers it. The manager of
  // server id 0 loads nothing into its own stores, so its changes reach the instance store.
  if (own.hasGroup(gid)) return change(own);
  InstanceGroups& shared = instanceGroups();
  std::unique_lock lock(shared.lock);
  const auto& store = shared.*instanceStoreOf(serverGroups);
  if (!store) return ERROR_invalid_group_id;
  return change(*store);
}

// An instance property that names a template group, the kind of store that must hold that group,
// and the log text to which the id is appended.
struct TemplateCheck {
  uint32_t property;
  bool serverGroups;
  const char* text;
};

constexpr TemplateCheck kTemplateChecks[] = {
    {instance_prop::serverinstance_template_serveradmin_group, true,
     "SERVERINSTANCE_TEMPLATE_SERVERADMIN_GROUP points to an not available sgid: "},
    {instance_prop::serverinstance_template_serverdefault_group, true,
     "SERVERINSTANCE_TEMPLATE_SERVERDEFAULT_GROUP points to an not available sgid: "},
    {instance_prop::serverinstance_template_channeladmin_group, false,
     "SERVERINSTANCE_TEMPLATE_CHANNELADMIN_GROUP points to an not available cgid: "},
    {instance_prop::serverinstance_template_channeldefault_group, false,
     "SERVERINSTANCE_TEMPLATE_CHANNELDEFAULT_GROUP points to an not available cgid: "},
};

}  // namespace

// Builds an empty manager: nothing is read from the database, and the instance stores are neither
// loaded nor counted.
PermissionManager::PermissionManager(uint64_t serverId)
    : m_serverId(serverId),
      m_guestQueryClientId(0),
      m_defaultServerGroup(0),
      m_defaultChannelGroup(0),
      m_defaultChannelAdminGroup(0),
      m_serverGroups(serverId, true),
      m_channelGroups(serverId, false),
      m_clientPerms(serverId, PermFlatMgr::Kind::client),
      m_channelPerms(serverId, PermFlatMgr::Kind::channel),
      m_channelClientPerms(serverId, PermFlatMgr::Kind::channelClient) {}

// Loads in order: the instance stores if this is the first manager, the server's own groups, the
// flat permissions, then the checks of the configured groups. Failure is reported through `error`
// while the object still exists, so the caller must look at it before using the manager; the
// destructor runs either way.
PermissionManager::PermissionManager(uint64_t serverId, uint64_t guestQueryClientId, uint64_t defaultServerGroup,
                                     uint64_t defaultChannelGroup, uint64_t defaultChannelAdminGroup, ResultCode& error)
    : m_serverId(serverId),
      m_guestQueryClientId(guestQueryClientId),
      m_defaultServerGroup(defaultServerGroup),
      m_defaultChannelGroup(defaultChannelGroup),
      m_defaultChannelAdminGroup(defaultChannelAdminGroup),
      m_serverGroups(serverId, true),
      m_channelGroups(serverId, false),
      m_clientPerms(serverId, PermFlatMgr::Kind::client),
      m_channelPerms(serverId, PermFlatMgr::Kind::channel),
      m_channelClientPerms(serverId, PermFlatMgr::Kind::channelClient) {
  error = ERROR_ok;
  InstanceGroups& shared = instanceGroups();
  {
    std::unique_lock lock(shared.lock);
    // The first manager loads the instance stores while holding the exclusive lock, so a second
    // one built at the same time waits and then finds the count at 1. If loading fails the count
    // stays 0, and the next manager loads again and replaces the stores.
    if (shared.managerCount == 0) {
      GroupLoadData data;
      error = loadAllGroupRows(0, data);
      if (error != ERROR_ok) return;
      shared.serverGroups = std::make_unique<PermGroupMgr>(0, true);
      shared.channelGroups = std::make_unique<PermGroupMgr>(0, false);
      if ((error = shared.serverGroups->loadGroups(data, 0)) != ERROR_ok) return;
      if ((error = shared.channelGroups->loadGroups(data, 0)) != ERROR_ok) return;
    }
    ++shared.managerCount;
    // Set as soon as the count is raised, so that a failure further down still gives the count
    // back in the destructor.
    m_counted = true;
  }

  // Server id 0 is the instance itself: its groups are in the shared stores, and the own stores
  // stay empty.
  if (serverId != 0) {
    GroupLoadData data;
    error = loadAllGroupRows(serverId, data);
    if (error != ERROR_ok) return;
    if ((error = m_serverGroups.loadGroups(data, 0)) != ERROR_ok) return;
    if ((error = m_channelGroups.loadGroups(data, 0)) != ERROR_ok) return;
    std::vector<FlatPermissionRow> rows;
    // The flat rows are read once, and the three tables are filled from the same list.
    error = loadFlatPermissionRows(serverId, rows);
    if (error != ERROR_ok) return;
    if ((error = m_clientPerms.loadClientPerms(rows)) != ERROR_ok) return;
    if ((error = m_channelPerms.loadChannelPerms(rows)) != ERROR_ok) return;
    if ((error = m_channelClientPerms.loadChannelClientPerms(rows)) != ERROR_ok) return;
  }

  {
    // Deleting a template in use is refused, so a miss here means the
    // database was damaged from outside.
    std::shared_lock lock(shared.lock);
    const Variables& properties = MultiPurposeSingleton::instance().instanceProperties();
    for (const TemplateCheck& check : kTemplateChecks) {
      const uint64_t gid = properties.getVariableAsUInt64(check.property);
      // The store can be dereferenced without a null test because this manager is counted, and the
      // stores are dropped only when the count falls to 0.
      const PermGroupMgr& store = *(shared.*instanceStoreOf(check.serverGroups));
      // A missing template is only logged; the manager remains usable, unlike with a missing
      // default group below.
      if (!store.hasGroup(gid)) log(check.text + std::to_string(gid), LOG_CRITICAL);
    }
  }

  // The defaults belong to a virtual server, so the instance has none to check.
  if (serverId == 0) return;
  const struct {
    uint64_t gid;
    const PermGroupMgr& store;
    const char* text;
  } defaults[] = {
      {defaultServerGroup, m_serverGroups, "VIRTUALSERVER_DEFAULT_SERVER_GROUP points to an not available sgid: "},
      {defaultChannelGroup, m_channelGroups, "VIRTUALSERVER_DEFAULT_CHANNEL_GROUP points to an not available cgid: "},
      {defaultChannelAdminGroup, m_channelGroups,
       "VIRTUALSERVER_DEFAULT_CHANNEL_ADMIN_GROUP points to an not available cgid: "},
  };
  for (const auto& check : defaults) {
    // An id of 0 means no default is set and passes. Any other id must be in the server's own
    // store; a template id known only to the instance does not count. The first miss ends
    // construction with an error.
    if (check.gid != 0 && !check.store.hasGroup(check.gid)) {
      log(check.text + std::to_string(check.gid), LOG_ERROR);
      error = ERROR_invalid_group_id;
      return;
    }
  }
}

// Gives back the count taken by the loading constructor. The last counted manager to go drops both
// instance stores, and the next one to be built loads them afresh from the database.
PermissionManager::~PermissionManager() {
  if (!m_counted) return;
  InstanceGroups& shared = instanceGroups();
  std::unique_lock lock(shared.lock);
  if (--shared.managerCount == 0) {
    shared.serverGroups.reset();
    shared.channelGroups.reset();
  }
}

bool PermissionManager::instanceStoresLoaded() {
  InstanceGroups& shared = instanceGroups();
  std::shared_lock lock(shared.lock);
  // Both stores are created and dropped together under the exclusive lock, so looking at one is
  // enough.
  return shared.serverGroups != nullptr;
}

void PermissionManager::log(const std::string& text, LogLevel level) const {
  logMessage(text, level, "PermissionMgr", m_serverId);
}

// Collects the instance's groups and the server's own in one map. The inner scope releases the
// instance lock before the own store is read, which does not need it.
void PermissionManager::listServerGroups(std::map<uint64_t, std::string>& groups) const {
  {
    InstanceGroups& shared = instanceGroups();
    std::shared_lock lock(shared.lock);
    if (shared.serverGroups) shared.serverGroups->listGroups(groups);
  }
  m_serverGroups.listGroups(groups);
}

void PermissionManager::listChannelGroups(std::map<uint64_t, std::string>& groups) const {
  {
    InstanceGroups& shared = instanceGroups();
    std::shared_lock lock(shared.lock);
    if (shared.channelGroups) shared.channelGroups->listGroups(groups);
  }
  m_channelGroups.listGroups(groups);
}

bool PermissionManager::hasServerGroup(uint64_t gid) const {
  // The lambda repeats the hasGroup test because readGroup falls back to the instance store
  // without knowing whether the group is there.
  return readGroup(
      m_serverGroups, true, gid, [gid](const PermGroupMgr& s) { return s.hasGroup(gid); }, false);
}

bool PermissionManager::hasChannelGroup(uint64_t gid) const {
  return readGroup(
      m_channelGroups, false, gid, [gid](const PermGroupMgr& s) { return s.hasGroup(gid); }, false);
}

std::string PermissionManager::getServerGroupName(uint64_t gid) const {
  // The name is returned as a copy, so it stays valid after the lock is released. Without an
  // instance store the answer is an empty string.
  return readGroup(
      m_serverGroups, true, gid, [gid](const PermGroupMgr& s) { return s.getGroupName(gid); }, std::string());
}

std::string PermissionManager::getChannelGroupName(uint64_t gid) const {
  return readGroup(
      m_channelGroups, false, gid, [gid](const PermGroupMgr& s) { return s.getGroupName(gid); }, std::string());
}

GroupType PermissionManager::getServerGroupType(uint64_t gid) const {
  return readGroup(
      m_serverGroups, true, gid, [gid](const PermGroupMgr& s) { return s.getGroupType(gid); }, GroupType::Unknown);
}

GroupType PermissionManager::getChannelGroupType(uint64_t gid) const {
  return readGroup(
      m_channelGroups, false, gid, [gid](const PermGroupMgr& s) { return s.getGroupType(gid); }, GroupType::Unknown);
}

int32_t PermissionManager::getServerGroupPermission(uint64_t gid, uint32_t permissionId) {
  const auto id = static_cast<int32_t>(permissionId);
  // The answer is 0 when there is no instance store, which a caller cannot tell from a permission
  // whose value is 0; serverGroupHasPerm makes that distinction.
  return readGroup(
      m_serverGroups, true, gid, [&](const PermGroupMgr& s) { return s.getPermValue(gid, id); }, 0);
}

int32_t PermissionManager::getChannelGroupPermission(uint64_t gid, uint32_t permissionId) const {
  const auto id = static_cast<int32_t>(permissionId);
  // Unlike the server group variant, an unknown group is logged before 0 is returned.
  const bool known = hasChannelGroup(gid);
  if (!known) {
    log("invalid instancechannelgroup: " + std::to_string(gid), LOG_ERROR);
    return 0;
  }
  return readGroup(
      m_channelGroups, false, gid, [&](const PermGroupMgr& s) { return s.getPermValue(gid, id); }, 0);
}

ResultCode PermissionManager::getServerGroupPerms(uint64_t gid, std::vector<PermissionItem>& perms) const {
  return readGroup(
      m_serverGroups, true, gid,
      [&](const PermGroupMgr& s) {
        // `map` points into the store, so the items are copied here, while the lock is still held.
        // A group that never had a permission leaves it null and returns success with nothing
        // added. Items are appended; perms is not cleared.
        const PermGroupMgr::PermissionMap* map = nullptr;
        const ResultCode code = s.getGroupPerms(gid, map);
        if (code == ERROR_ok && map != nullptr)
          for (const auto& entry : *map) perms.push_back(*entry.second);
        return code;
      },
      ResultCode(ERROR_invalid_group_id));
}

bool PermissionManager::serverGroupHasPerm(uint64_t gid, int32_t permissionId) const {
  return readGroup(
      m_serverGroups, true, gid, [&](const PermGroupMgr& s) { return s.hasPerm(gid, permissionId); }, false);
}

bool PermissionManager::serverGroupHasPermSetTo(uint64_t gid, int32_t permissionId, int32_t value,
                                                PermissionFlags flags) const {
  return readGroup(
      m_serverGroups, true, gid, [&](const PermGroupMgr& s) { return s.hasPermSetTo(gid, permissionId, value, flags); },
      false);
}

bool PermissionManager::channelGroupHasPerm(uint64_t gid, int32_t permissionId) const {
  return readGroup(
      m_channelGroups, false, gid, [&](const PermGroupMgr& s) { return s.hasPerm(gid, permissionId); }, false);
}

bool PermissionManager::channelGroupHasPermSetTo(uint64_t gid, int32_t permissionId, int32_t value) const {
  // The empty braces stand for both flags off, so a setting with the right value but with skip or
  // negated on does not match.
  return readGroup(
      m_channelGroups, false, gid, [&](const PermGroupMgr& s) { return s.hasPermSetTo(gid, permissionId, value, {}); },
      false);
}

ResultCode PermissionManager::serverGroupAddPerm(uint64_t gid, int32_t permissionId, int32_t value,
                                                 PermissionFlags flags) {
  constexpr int32_t groupIsPermanent = storedIdOf(PermissionId::b_group_is_permanent);
  // Whether the default server group is permanent cannot be set through this call; it is refused
  // before either store is touched.
  if (gid == m_defaultServerGroup && permissionId == groupIsPermanent) return ERROR_invalid_permission_id;
  return changeGroup(m_serverGroups, true, gid,
                     [&](PermGroupMgr& s) { return s.addPerm(gid, permissionId, value, flags, true); });
}

ResultCode PermissionManager::serverGroupDelPerm(uint64_t gid, int32_t permissionId) {
  return changeGroup(m_serverGroups, true, gid, [&](PermGroupMgr& s) { return s.deletePerm(gid, permissionId); });
}

ResultCode PermissionManager::channelGroupAddPerm(uint64_t gid, int32_t permissionId, int32_t value) {
  // Channel group permissions are set without flags, so replacing one that had negated or skip on
  // turns them off.
  return changeGroup(m_channelGroups, false, gid,
                     [&](PermGroupMgr& s) { return s.addPerm(gid, permissionId, value, {}, true); });
}

ResultCode PermissionManager::channelGroupDelPerm(uint64_t gid, int32_t permissionId) {
  return changeGroup(m_channelGroups, false, gid, [&](PermGroupMgr& s) { return s.deletePerm(gid, permissionId); });
}

ResultCode PermissionManager::copyServerGroup(uint64_t sourceServerId, uint64_t targetServerId, uint64_t sourceGid,
                                              GroupType type, uint64_t targetGid, const std::string& name,
                                              uint64_t& outGid) {
  return copyGroup(true, sourceServerId, targetServerId, sourceGid, type, targetGid, name, outGid);
}

ResultCode PermissionManager::copyChannelGroup(uint64_t sourceServerId, uint64_t targetServerId, uint64_t sourceGid,
                                               GroupType type, uint64_t targetGid, const std::string& name,
                                               uint64_t& outGid) {
  return copyGroup(false, sourceServerId, targetServerId, sourceGid, type, targetGid, name, outGid);
}

// Copies between this server and the instance, or within one of them. For server 3, a source of 0
// and a target of 3 with targetGid 0 turns a template into a new group of the own store. The
// database is changed first; then the target store takes over the resulting rows.
ResultCode PermissionManager::copyGroup(bool serverGroups, uint64_t sourceServerId, uint64_t targetServerId,
                                        uint64_t sourceGid, GroupType type, uint64_t targetGid, const std::string& name,
                                        uint64_t& outGid) {
  PermGroupMgr& own = serverGroups ? m_serverGroups : m_channelGroups;
  InstanceGroups& shared = instanceGroups();
  const StoreOf instanceStore = instanceStoreOf(serverGroups);
  auto loadRows = serverGroups ? &PermissionManager::loadServerGroupRows : &PermissionManager::loadChannelGroupRows;
  // The source can only be the instance or this manager's own server, as no other store is at
  // hand.
  if (sourceServerId != 0 && sourceServerId != m_serverId) return ERROR_invalid_parameter;

  // The instance stores are locked for the whole copy when either side is
  // one of them, before the transaction opens.
  std::unique_lock lock(shared.lock, std::defer_lock);
  // The lock is declared before the transaction and therefore released after it, once memory is up
  // to date, so no reader of the instance stores sees the copy half done.
  if (sourceServerId == 0 || targetServerId == 0) lock.lock();
  PermGroupMgr* source = sourceServerId != 0 ? &own : (shared.*instanceStore).get();
  PermGroupMgr* target = targetServerId != 0 ? &own : (shared.*instanceStore).get();
  if (source == nullptr || target == nullptr) return ERROR_invalid_group_id;
  // A targetGid of 0 asks for a new group; any other must already exist in the target store, as
  // its permissions are to be replaced.
  if (targetGid != 0 && !target->hasGroup(targetGid)) return ERROR_invalid_group_id;

  // The copy and the read of its rows in one transaction; memory takes the
  // rows once they are committed.
  GroupLoadData data;
  DatabaseTransaction transaction;
  ResultCode code = transaction.opened();
  if (code.ok()) code = source->copyGroup(targetServerId, sourceGid, type, targetGid, name, outGid);
  // Read inside the transaction, so the rows just written are visible before they are committed.
  if (code.ok()) code = loadRows(targetServerId != 0 ? m_serverId : 0, data);
  // reloadGroup needs a real group id, so a copy that yields none counts as failed and is not
  // committed.
  if (code.ok() && outGid == 0) code = ERROR_invalid_parameter;
  if (code.ok()) code = transaction.commit();
  if (code.failed()) return code;
  // Reached only after the commit; on every earlier error the target store keeps what it had.
  return target->reloadGroup(data, outGid);
}

int32_t PermissionManager::getChannelPermission(uint64_t channelId, int32_t permissionId) const {
  const auto item = m_channelPerms.findPerm(channelId, permissionId);
  // An unset permission reads as 0, the same as one set to 0.
  return item ? item->value : 0;
}

// The icon id is an unsigned 32-bit number kept in a signed value: 4000000000 comes back as
// -294967296, and a cast to uint32_t restores it.
int32_t PermissionManager::getClientIconId(uint64_t cldbid) const {
  constexpr int32_t iconId = storedIdOf(PermissionId::i_icon_id);
  const auto item = m_clientPerms.findPerm(cldbid, iconId);
  return item ? item->value : 0;
}

int32_t PermissionManager::getChannelClientIconId(uint64_t cldbid, uint64_t channelId) const {
  constexpr int32_t iconId = storedIdOf(PermissionId::i_icon_id);
  // The lookup takes the channel first and the client second, the reverse of this method's own
  // parameters. Both are uint64_t, so the compiler would not notice a swap.
  const auto item = m_channelClientPerms.findChannelClientPerm(channelId, cldbid, iconId);
  return item ? item->value : 0;
}
