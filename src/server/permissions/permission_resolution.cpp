// Which value a permission has for a client in a channel, and the groups
// that count for it.

#include <mutex>
#include <shared_mutex>

#include "common/ids/permission_ids.h"
#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "log/log.h"
#include "server/permissions/instance_group_lock.h"
#include "server/permissions/permission_manager.h"

namespace {

constexpr uint32_t kNegatedFlag = 1;
constexpr uint32_t kSkipFlag = 2;

int32_t skipChannelGroupPermissionsId() {
  constexpr int32_t id = storedIdOf(PermissionId::b_client_skip_channelgroup_permissions);
  return id;
}

int32_t channelGroupInheritanceEndId() {
  constexpr int32_t id = storedIdOf(PermissionId::b_channel_group_inheritance_end);
  return id;
}

uint64_t guestQueryGroup() {
  return MultiPurposeSingleton::instance().instanceProperties().getVariableAsUInt64(
      instance_prop::serverinstance_guest_serverquery_group);
}

// Negated entries win with their lowest value; otherwise the highest value.
// Ties keep the earlier entry. Gives the chosen entry's skip.
void combineValues(const PermGroupMgr::CollectedValues& entries, int32_t& result, bool& skip) {
  const std::pair<int32_t, uint32_t>* chosen = nullptr;
  bool anyNegated = false;
  for (const auto& entry : entries) {
    if (entry.second & kNegatedFlag) {
      if (!anyNegated || entry.first < chosen->first) chosen = &entry;
      anyNegated = true;
    } else if (!anyNegated && (chosen == nullptr || entry.first > chosen->first)) {
      chosen = &entry;
    }
  }
  if (chosen == nullptr) return;
  result = chosen->first;
  skip = (chosen->second & kSkipFlag) != 0;
}

// b_client_skip_channelgroup_permissions of the groups: negated entries
// decide alone (skip only when all of them are set); otherwise any set entry
// skips.
void combineSkip(const PermGroupMgr::CollectedValues& entries, bool& skip) {
  bool anyNegated = false;
  bool allNegatedSet = true;
  bool anySet = false;
  for (const auto& entry : entries) {
    if (entry.second & kNegatedFlag) {
      anyNegated = true;
      if (entry.first == 0) allNegatedSet = false;
    }
    if (entry.first != 0) anySet = true;
  }
  if (anyNegated) {
    skip = allNegatedSet;
  } else if (anySet) {
    skip = true;
  }
}

}  // namespace

void PermissionManager::collectServerGroups(uint64_t cldbid, std::set<uint64_t>& own,
                                            std::set<uint64_t>& instance) const {
  m_serverGroups.getClientGroups(0, cldbid, own);
  InstanceGroups& shared = instanceGroups();
  std::shared_lock lock(shared.lock);
  if (shared.serverGroups) shared.serverGroups->getClientGroups(0, cldbid, instance);
}

void PermissionManager::addDefaultServerGroups(uint64_t cldbid, std::set<uint64_t>& own,
                                               std::set<uint64_t>& instance) const {
  // A default of 0 names no group (a manager that has not loaded, or a server
  // without the property); adding it would only fail the group lookups.
  if (own.empty() && instance.empty() && m_defaultServerGroup != 0)
    (m_serverId != 0 ? own : instance).insert(m_defaultServerGroup);
  if (cldbid != 0 && cldbid == m_guestQueryClientId) instance.insert(guestQueryGroup());
}

std::set<uint64_t> PermissionManager::getClientServerGroups(uint64_t cldbid) const {
  std::set<uint64_t> own;
  std::set<uint64_t> instance;
  collectServerGroups(cldbid, own, instance);
  addDefaultServerGroups(cldbid, own, instance);
  instance.merge(own);
  return instance;
}

std::string PermissionManager::getClientServerGroupText(uint64_t cldbid) const {
  std::string text;
  for (uint64_t gid : getClientServerGroups(cldbid)) {
    if (!text.empty()) text += ',';
    text += std::to_string(gid);
  }
  return text;
}

std::pair<uint64_t, uint64_t> PermissionManager::findClientChannelGroup(uint64_t channelId, uint64_t cldbid,
                                                                        const ParentLookup* parents) const {
  if (channelId == 0) return {0, m_defaultChannelGroup};
  std::set<uint64_t> held;
  for (uint64_t current = channelId;;) {
    held.clear();
    m_channelGroups.getClientGroups(current, cldbid, held);
    if (held.size() > 1) return {channelId, m_defaultChannelGroup};
    if (held.size() == 1) return {current, *held.begin()};
    if (getChannelPermission(current, channelGroupInheritanceEndId()) != 0) return {channelId, m_defaultChannelGroup};
    current = parents != nullptr ? (*parents)(current) : 0;
    if (current == 0) return {channelId, m_defaultChannelGroup};
  }
}

int32_t PermissionManager::resolvePermission(uint64_t cldbid, std::optional<uint64_t> channel, uint32_t permissionId,
                                             const ParentLookup* parents, int32_t startValue) {
  const auto id = static_cast<int32_t>(permissionId);
  const uint64_t channelId = channel.value_or(0);
  int32_t result = startValue;
  bool skip = false;

  // Groups: the instance's first, then the server's, each in ascending id.
  const std::vector<int32_t> ids{id, skipChannelGroupPermissionsId()};
  std::vector<PermGroupMgr::CollectedValues> lists(2);
  {
    std::set<uint64_t> own;
    std::set<uint64_t> instance;
    m_serverGroups.getClientGroups(0, cldbid, own);
    InstanceGroups& shared = instanceGroups();
    std::shared_lock lock(shared.lock);
    if (shared.serverGroups) shared.serverGroups->getClientGroups(0, cldbid, instance);
    addDefaultServerGroups(cldbid, own, instance);
    if (shared.serverGroups) shared.serverGroups->collectPermissions(ids, instance, lists);
    lock.unlock();
    m_serverGroups.collectPermissions(ids, own, lists);
  }
  combineValues(lists[0], result, skip);
  combineSkip(lists[1], skip);

  // The client's own settings.
  if (const auto own = m_clientPerms.findPerm(cldbid, id)) {
    result = own->value;
    skip = own->skip;
  }
  if (const auto ownSkip = m_clientPerms.findPerm(cldbid, skipChannelGroupPermissionsId());
      ownSkip && ownSkip->value != 0)
    skip = true;

  // The channel and the client's channel group there.
  if (channelId != 0 && !skip) {
    if (const auto onChannel = m_channelPerms.findPerm(channelId, id)) result = onChannel->value;
    const uint64_t group = findClientChannelGroup(channelId, cldbid, parents).second;
    if (group == 0) {
      // No stored group and no default channel group: nothing to add.
    } else if (!m_channelGroups.hasGroup(group)) {
      log("clientDBID: " + std::to_string(cldbid) + " belongs to unknown channelGroup: " + std::to_string(group),
          LOG_ERROR);
    } else if (m_channelGroups.hasPerm(group, id)) {
      result = m_channelGroups.getPermValue(group, id);
    }
  }

  // The client's setting in the channel applies even when skipped.
  if (const auto inChannel = m_channelClientPerms.findChannelClientPerm(channelId, cldbid, id))
    result = inChannel->value;
  return result;
}
