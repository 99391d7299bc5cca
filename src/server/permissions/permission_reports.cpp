// Two read-only reports of the permission manager: every setting that takes
// part in one client's permissions in one channel (the overview), and every
// place where some permissions are set (the search). Both append records to
// the caller's builder.

#include <mutex>
#include <shared_mutex>

#include "common/text/command_builder.h"
#include "log/log.h"
#include "server/permissions/group_type.h"
#include "server/permissions/instance_group_lock.h"
#include "server/permissions/permission_manager.h"

namespace {

// The numbers go into the records as "t", so changing one changes the output. Both reports also
// emit their rows in this order of sources.
enum Source : uint32_t { kServerGroup = 0, kClient = 1, kChannel = 2, kChannelGroup = 3, kChannelClient = 4 };

// What id1 and id2 hold depends on the source: group and 0, client and 0, channel and 0, channel
// and channel group, or channel and client, in the order of Source.
void overviewRow(CommandBuilder& out, Source source, uint64_t id1, uint64_t id2, const PermissionItem& item) {
  out.addUInt("t", source);
  out.addUInt64("id1", id1);
  out.addUInt64("id2", id2);
  out.addUInt("p", static_cast<uint32_t>(item.permissionId));
  out.addInt("v", item.value);
  out.addUInt("n", item.negated ? 1 : 0);
  out.addUInt("s", item.skip ? 1 : 0);
  out.nextRecord();
}

// Leaves out value and flags, because the search reports only where a setting exists. Channel
// group rows have 0 in id1, as no channel is involved, and keep the group in id2 as in the
// overview.
void findRow(CommandBuilder& out, Source source, uint64_t id1, uint64_t id2, int32_t permissionId) {
  out.addUInt("t", source);
  out.addUInt64("id1", id1);
  out.addUInt64("id2", id2);
  out.addUInt("p", static_cast<uint32_t>(permissionId));
  out.nextRecord();
}

bool passes(const PermissionItem& item, int32_t filter) { return filter == 0 || item.permissionId == filter; }

// The settings of one group as overview rows; false when the store does
// not know the group.
bool groupRows(CommandBuilder& out, const PermGroupMgr& store, Source source, uint64_t gid, uint64_t id1, uint64_t id2,
               int32_t filter) {
  const PermGroupMgr::PermissionMap* perms = nullptr;
  if (store.getGroupPerms(gid, perms) != 0 || perms == nullptr) return false;
  for (const auto& [id, item] : *perms) {
    if (item && passes(*item, filter)) overviewRow(out, source, id1, id2, *item);
  }
  // True means the group is known, even when the filter let no row through, so callers do not log
  // an error for an empty result.
  return true;
}

// The search rows of every group of a store, each asked id in turn.
void findInGroups(CommandBuilder& out, const PermGroupMgr& store, const std::vector<int32_t>& ids, bool leaveOutQuery) {
  std::map<uint64_t, std::string> groups;
  store.listGroups(groups);
  for (const auto& [gid, name] : groups) {
    const GroupType type = store.getGroupType(gid);
    if (type == GroupType::Template || (leaveOutQuery && type == GroupType::Query)) continue;
    // A group gives one row per asked id that it holds, so an id listed twice in ids gives its
    // rows twice.
    for (int32_t id : ids) {
      if (store.hasPerm(gid, id)) findRow(out, kServerGroup, gid, 0, id);
    }
  }
}

}  // namespace

void PermissionManager::permissionOverview(CommandBuilder& out, uint64_t cldbid, uint64_t channelId, int32_t filter,
                                           const ParentLookup* parents) const {
  std::set<uint64_t> own;
  std::set<uint64_t> instance;
  {
    InstanceGroups& shared = instanceGroups();
    // The lock covers the row writing too, since groupRows reads the shared store's maps through a
    // pointer. It ends with this block, before the rows of the server's own groups are written.
    std::shared_lock lock(shared.lock);
    m_serverGroups.getClientGroups(0, cldbid, own);
    if (shared.serverGroups) shared.serverGroups->getClientGroups(0, cldbid, instance);
    // Has to follow both lookups, because the default group is added only when both sets are
    // empty. It goes into own when a server is selected and into instance when m_serverId is 0.
    addDefaultServerGroups(cldbid, own, instance);
    for (uint64_t gid : instance) {
      if (!shared.serverGroups || !groupRows(out, *shared.serverGroups, kServerGroup, gid, gid, 0, filter)) {
        log("clientDBID: " + std::to_string(cldbid) + " belongs to unknown InstanceServerGroup: " + std::to_string(gid),
            LOG_ERROR);
      }
    }
  }
  for (uint64_t gid : own) {
    if (!groupRows(out, m_serverGroups, kServerGroup, gid, gid, 0, filter)) {
      log("clientDBID: " + std::to_string(cldbid) + " belongs to unknown ServerGroup: " + std::to_string(gid),
          LOG_ERROR);
    }
  }
  for (const PermissionItem& item : m_clientPerms.listPerms(cldbid)) {
    if (passes(item, filter)) overviewRow(out, kClient, cldbid, 0, item);
  }
  for (const PermissionItem& item : m_channelPerms.listPerms(channelId)) {
    if (passes(item, filter)) overviewRow(out, kChannel, channelId, 0, item);
  }
  // The group may come from a parent channel, but the row names the channel asked for. If channel
  // 5 holds no group for the client, does not end inheritance, and its parent 2 gives group 8, the
  // row has id1 5 and id2 8.
  const uint64_t group = findClientChannelGroup(channelId, cldbid, parents).second;
  if (!groupRows(out, m_channelGroups, kChannelGroup, group, channelId, group, filter)) {
    log("clientDBID: " + std::to_string(cldbid) + " belongs to unknown ChannelGroup: " + std::to_string(group),
        LOG_ERROR);
  }
  for (const PermissionItem& item : m_channelClientPerms.listChannelClientPerms(channelId, cldbid)) {
    if (passes(item, filter)) overviewRow(out, kChannelClient, channelId, cldbid, item);
  }
}

void PermissionManager::findPermission(CommandBuilder& out, const std::vector<int32_t>& ids) const {
  {
    InstanceGroups& shared = instanceGroups();
    std::shared_lock lock(shared.lock);
    // The instance's query groups count only where no server is selected.
    if (shared.serverGroups) findInGroups(out, *shared.serverGroups, ids, m_serverId != 0);
  }
  findInGroups(out, m_serverGroups, ids, m_serverId != 0);
  // The flat stores are asked by id, so the owners of the first id come before those of the
  // second, whereas group rows are ordered by group first and by id second.
  for (int32_t id : ids) {
    for (const auto& [owner, unused] : m_clientPerms.findOwners(id)) findRow(out, kClient, owner, 0, id);
  }
  for (int32_t id : ids) {
    for (const auto& [owner, unused] : m_channelPerms.findOwners(id)) findRow(out, kChannel, owner, 0, id);
  }
  std::map<uint64_t, std::string> channelGroups;
  m_channelGroups.listGroups(channelGroups);
  for (const auto& [gid, name] : channelGroups) {
    if (m_channelGroups.getGroupType(gid) == GroupType::Template) continue;
    for (int32_t id : ids) {
      if (m_channelGroups.hasPerm(gid, id)) findRow(out, kChannelGroup, 0, gid, id);
    }
  }
  for (int32_t id : ids) {
    for (const auto& [channelId, cldbid] : m_channelClientPerms.findOwners(id))
      findRow(out, kChannelClient, channelId, cldbid, id);
  }
}
