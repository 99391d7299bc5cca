// The permissions set on a server group or a channel group: add, delete and
// list them. The two kinds differ only in the fields an entry carries
// (channel groups have no negated and skip), the icon rule and the words of
// the replies and log lines.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/text/custom_string_helpers.h"
#include "common/variables/virtual_server_properties.h"
#include "server/permissions/group_type.h"
#include "server/permissions/permission_entry.h"
#include "server/permissions/permission_list_entry.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/groups/group_stores.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Icons of instance-wide groups must be among the built-in ones.
constexpr uint32_t kHighestBuiltInIconId = 999;

// A change of one of these reshapes the group list.
bool shapesGroupList(uint32_t permissionId) {
  // Entries carry raw numbers, so each enumerator goes through idOf before the comparison. Callers
  // or the answers together over a batch, and a single match is enough to send the list again.
  for (PermissionId permission : {PermissionId::i_icon_id, PermissionId::b_group_is_permanent,
                                  PermissionId::i_group_sort_id, PermissionId::i_group_show_name_in_tree}) {
    if (permissionId == idOf(permission)) return true;
  }
  return false;
}

}  // namespace

// A group id has meaning here only together with the flag, which picks the lookup. Both are passed
// side by side through every helper below.
GroupType GroupOperations::groupType(bool serverGroups, uint64_t groupId) {
  return serverGroups ? m_Server.permissionManager().getServerGroupType(groupId)
                      : m_Server.permissionManager().getChannelGroupType(groupId);
}

std::string GroupOperations::groupName(bool serverGroups, uint64_t groupId) {
  return serverGroups ? m_Server.permissionManager().getServerGroupName(groupId)
                      : m_Server.permissionManager().getChannelGroupName(groupId);
}

// Reads one setting stored on the group itself. The lookup wants storedIdOf, while ids that arrive
// in entries are compared through idOf; the two should not be swapped.
int32_t GroupOperations::groupPermissionValue(bool serverGroups, uint64_t groupId, PermissionId permission) {
  return serverGroups ? m_Server.permissionManager().getServerGroupPermission(groupId, storedIdOf(permission))
                      : m_Server.permissionManager().getChannelGroupPermission(groupId, storedIdOf(permission));
}

// Two hurdles in a fixed order: the invoker's modify power against the power the group asks for,
// then the extra rights its type demands. The order decides which refusal the invoker sees when
// both would fail. Adding and deleting run this once before their loops, and skip it for invoker
// id 0.
ResultCode GroupOperations::checkGroupModifyRights(const ClientPlace& invoker, bool serverGroups, uint64_t groupId) {
  const int32_t needed = groupPermissionValue(serverGroups, groupId, PermissionId::i_group_needed_modify_power);
  if (!reachesGroupPower(invoker, PermissionId::i_group_modify_power, needed))
    return refusal(PermissionId::i_group_needed_modify_power);
  const GroupType type = groupType(serverGroups, groupId);
  return checkGroupTypeRights(invoker, type);
}

// Tells whether a changed group can affect anybody on this server, so that a recalculation for all
// clients is spared when it cannot. A member list that cannot be read counts as empty.
bool GroupOperations::groupReachesClients(bool serverGroups, uint64_t groupId) {
  const uint64_t serverDefault =
      m_Server.getVariableAsUInt64(serverGroups ? server_prop::virtualserver_default_server_group
                                                : server_prop::virtualserver_default_channel_group);
  // The default group is everybody's who holds no other.
  if (groupId == serverDefault) return true;
  PermissionManager::MemberList members;
  if (serverGroups) {
    // Must come after the comparison with the server's own default: when both settings name the
    // same group, that one has to win and answer true.
    if (groupId == m_Server.permissionManager().defaultServerGroup()) return false;
    return m_Server.permissionManager().getServerGroupClients(groupId, members) == ERROR_ok && !members.empty();
  }
  // Templates have no members of this server.
  if (groupId == m_Server.permissionManager().defaultChannelGroup() ||
      !m_Server.permissionManager().channelGroups().hasGroup(groupId))
    return false;
  // Reached only for groups held in the server's own store, since the test above has turned away
  // ids that store does not know.
  return m_Server.permissionManager().channelGroups().getMembers(groupId, members) == ERROR_ok && !members.empty();
}

// Closes a batch of adds or deletes, once, after the loop. Rights are recalculated first, then the
// group list goes out, then the hints are updated. Both callers set listChanged only along with
// changed, so a list broadcast implies that something was stored.
void GroupOperations::finishGroupPermissionChange(bool serverGroups, uint64_t groupId, bool changed, bool listChanged) {
  // Recalculated even when nothing changed: the list may have stopped half way.
  if (groupReachesClients(serverGroups, groupId)) m_Server.permissions().updateAllClientPermissions();
  if (listChanged) broadcastGroupList(serverGroups);
  // Hints follow stored changes only, unlike the recalculation above, which also runs for a batch
  // that altered nothing.
  if (!changed) return;
  if (serverGroups) {
    m_Server.permissions().updateHintsForServerGroup(groupId);
  } else {
    m_Server.permissions().updateHintsForChannelGroup(groupId);
  }
}

// Stores or removes the permanence setting: a value sets it, and nullopt, which groupDelPerm
// passes, takes it away. A value of 0 is therefore still a setting and not a removal. The manager
// also gets the database ids of the clients online now; being a set, it holds an identity with two
// connections once.
ResultCode GroupOperations::setGroupPermanence(bool serverGroups, uint64_t groupId, std::optional<int32_t> value) {
  std::set<uint64_t> online;
  // Without a channel tree the set stays empty and the manager is told that nobody is online.
  if (ChanClients* tree = m_Server.chanClients()) tree->getClientDatabaseIDs(online);
  return m_Server.permissionManager().setGroupPermanence(serverGroups, groupId, value, online);
}

// Applies the entries one by one under a single server lock and returns the last failure, or
// ERROR_ok. Nothing is rolled back. With three entries and the second refused, the first stays
// stored; the third is stored too if continueOnError is set and is left untouched otherwise, and
// the refusal is returned in both cases.
ResultCode GroupOperations::groupAddPerm(uint16_t invokerId, bool serverGroups, uint64_t groupId,
                                         const std::vector<PermissionEntry>& entries, bool continueOnError) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = findGroupInvoker(invokerId, true, invoker); error != ERROR_ok) return error;
  // Id 0 stands for the server itself, which passes without any check of rights, here and inside
  // the loop.
  if (invokerId != 0) {
    if (const ResultCode error = checkGroupModifyRights(invoker, serverGroups, groupId); error != ERROR_ok)
      return error;
  }
  const GroupType type = groupType(serverGroups, groupId);
  // Templates of either kind count as instance-wide, query groups only among the server groups.
  // The type is read once, as it decides the icon rule for the whole batch.
  const bool instanceGroup = type == GroupType::Template || (serverGroups && type == GroupType::Query);
  const uint32_t iconId = idOf(PermissionId::i_icon_id);
  const uint32_t permanentId = idOf(PermissionId::b_group_is_permanent);
  const std::string groupWord = serverGroups ? " to servergroup " : " to channelgroup ";

  ResultCode result = ERROR_ok;
  bool changed = false;
  bool listChanged = false;
  for (const PermissionEntry& given : entries) {
    // Tested at the top of the loop, so each failing step below just records its code and
    // continues; this line decides whether that ends the batch.
    if (result != ERROR_ok && !continueOnError) break;
    // The caller's list is const, so the flags a channel group cannot carry are cleared on a copy.
    PermissionEntry entry = given;
    if (!serverGroups) entry.negated = entry.skip = false;
    const auto id = static_cast<int32_t>(entry.id);
    if (invokerId != 0) {
      // The cast to unsigned lets one comparison catch negative values as well: 999 passes, 1000
      // is refused, and -1 turns into 4294967295 and is refused.
      if (instanceGroup && entry.id == iconId && static_cast<uint32_t>(entry.value) > kHighestBuiltInIconId) {
        result = ERROR_invalid_group_id;
        continue;
      }
      const ResultCode refused =
          m_Server.permissions().canModifyPermission(invoker.databaseId, invoker.channelId, entry.id, entry.value);
      if (refused != ERROR_ok) {
        result = refused;
        continue;
      }
    }
    // For a server group the flags count too, so the same value with another skip flag is still a
    // change. The test follows the rights check, which means an invoker can be refused even for a
    // setting that is already in place.
    const bool alreadySet =
        serverGroups ? m_Server.permissionManager().serverGroupHasPermSetTo(groupId, id, entry.value, entry.flags())
                     : m_Server.permissionManager().channelGroupHasPermSetTo(groupId, id, entry.value);
    // Not an error: the result stays as it is, nothing is logged, and a repeat of an entry earlier
    // in the same batch ends here.
    if (alreadySet) continue;
    // The permanence moves the group's memberships with it, in one step.
    const ResultCode stored =
        entry.id == permanentId ? setGroupPermanence(serverGroups, groupId, entry.value)
        : serverGroups ? m_Server.permissionManager().serverGroupAddPerm(groupId, id, entry.value, entry.flags())
                       : m_Server.permissionManager().channelGroupAddPerm(groupId, id, entry.value);
    if (stored.failed()) {
      result = stored;
      continue;
    }
    changed = true;
    listChanged = listChanged || shapesGroupList(entry.id);
    // The bracket opened here is closed in the log line below. A server group entry reads
    // "(value:75, negated:0, skipchannel:1)", a channel group entry "(value:75)".
    std::string values = "(value:" + std::to_string(entry.value);
    if (serverGroups) {
      values +=
          ", negated:" + std::to_string(entry.negated ? 1 : 0) + ", skipchannel:" + std::to_string(entry.skip ? 1 : 0);
    }
    const std::string shownName = groupName(serverGroups, groupId);
    m_Server.logPermissionChange("permission " + quoteString(getPermissionName(entry.id)) +
                                 "(id:" + std::to_string(entry.id) + ") with values " + values + ") was added by " +
                                 m_Server.clientLogName(invokerId) + groupWord + quoteString(shownName) +
                                 "(id:" + std::to_string(groupId) + ")");
  }
  // Reached after an early break as well, so the entries stored before a failure still take effect
  // for clients and hints.
  finishGroupPermissionChange(serverGroups, groupId, changed, listChanged);
  return result;
}

// Follows the same course as groupAddPerm: rights on the group once, then a check, a removal and a
// log line for each permission, and one closing step. Removals made before a failure stay made.
ResultCode GroupOperations::groupDelPerm(uint16_t invokerId, bool serverGroups, uint64_t groupId,
                                         const std::vector<uint32_t>& permissionIds, bool continueOnError) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = findGroupInvoker(invokerId, true, invoker); error != ERROR_ok) return error;
  if (invokerId != 0) {
    if (const ResultCode error = checkGroupModifyRights(invoker, serverGroups, groupId); error != ERROR_ok)
      return error;
  }
  const uint32_t permanentId = idOf(PermissionId::b_group_is_permanent);
  const std::string groupWord = serverGroups ? " from servergroup " : " from channelgroup ";
  ResultCode result = ERROR_ok;
  bool changed = false;
  bool listChanged = false;
  for (uint32_t permissionId : permissionIds) {
    if (result != ERROR_ok && !continueOnError) break;
    const auto id = static_cast<int32_t>(permissionId);
    if (invokerId != 0) {
      // A removal has no new value to judge, so the check is asked about 0.
      const ResultCode refused =
          m_Server.permissions().canModifyPermission(invoker.databaseId, invoker.channelId, permissionId, 0);
      if (refused != ERROR_ok) {
        result = refused;
        continue;
      }
    }
    const bool held = serverGroups ? m_Server.permissionManager().serverGroupHasPerm(groupId, id)
                                   : m_Server.permissionManager().channelGroupHasPerm(groupId, id);
    // Deleting what the group does not hold passes silently, and so does a permission id listed
    // twice, whose second turn finds nothing left.
    if (!held) continue;
    // The permanence goes through its own path here too, because memberships depend on it; nullopt
    // asks for the removal.
    const ResultCode removed = permissionId == permanentId ? setGroupPermanence(serverGroups, groupId, std::nullopt)
                               : serverGroups ? m_Server.permissionManager().serverGroupDelPerm(groupId, id)
                                              : m_Server.permissionManager().channelGroupDelPerm(groupId, id);
    if (removed.failed()) {
      result = removed;
      continue;
    }
    changed = true;
    listChanged = listChanged || shapesGroupList(permissionId);
    const std::string shownName = groupName(serverGroups, groupId);
    m_Server.logPermissionChange("permission " + quoteString(getPermissionName(permissionId)) +
                                 "(id:" + std::to_string(permissionId) + ") was deleted by " +
                                 m_Server.clientLogName(invokerId) + groupWord + quoteString(shownName) +
                                 "(id:" + std::to_string(groupId) + ")");
  }
  finishGroupPermissionChange(serverGroups, groupId, changed, listChanged);
  return result;
}

// Answers with a packet to the invoker, so it needs a connected client and turns id 0 away, where
// adding and deleting accept it. The packet is sent once all checks and the read have succeeded;
// on any error the return code is the whole answer.
ResultCode GroupOperations::groupPermList(uint16_t invokerId, bool serverGroups, uint64_t groupId, bool byName) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (invokerId == 0 || !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  const PermissionId listRight = serverGroups ? PermissionId::b_virtualserver_servergroup_permission_list
                                              : PermissionId::b_virtualserver_channelgroup_permission_list;
  if (m_Server.gatePermission(invoker, invoker.channelId, listRight) == 0) return refusal(listRight);
  const GroupType type = groupType(serverGroups, groupId);
  if (const ResultCode error = checkGroupTypeRights(invoker, type); error != ERROR_ok) return error;
  std::vector<PermissionItem> perms;
  // Both reads fill a vector owned by this call. For channel groups the items are copies, so the
  // instance lock that may guard the read is already released while the reply is built.
  const ResultCode read = serverGroups
                              ? m_Server.permissionManager().getServerGroupPerms(groupId, perms)
                              : readChannelGroupPerms(m_Server.permissionManager().channelGroups(), groupId, perms);
  if (read != ERROR_ok) return read;
  // A group without settings is reported through this code instead of an empty packet.
  if (perms.empty()) return ERROR_database_empty_result_set;

  const char* idKey = serverGroups ? "sgid" : "cgid";
  CommandBuilder reply;
  // ServerQuery clients get the bare records; other clients need the notification name in front to
  // recognise the command.
  if (!invoker.isQuery) {
    reply.addToken(serverGroups ? "notifyservergrouppermlist" : "notifychannelgrouppermlist");
    if (serverGroups) reply.addUInt64(idKey, groupId);
  }
  bool first = true;
  for (const PermissionItem& item : perms) {
    // The separator goes before each record except the first, so three permissions give two
    // separators and no empty record at the end.
    if (!first) reply.nextRecord();
    first = false;
    reply.addUInt64(idKey, groupId);
    addPermissionListEntry(reply, item, byName);
  }
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(reply, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}

// The six calls from here to the end of the file add no logic: they fix the kind of group and pass
// the rest on. A change of behaviour belongs in the shared methods, where it reaches both kinds.
ResultCode GroupOperations::serverGroupAddPerm(uint16_t invokerId, uint64_t groupId,
                                               const std::vector<PermissionEntry>& entries, bool continueOnError) {
  return groupAddPerm(invokerId, true, groupId, entries, continueOnError);
}
ResultCode GroupOperations::serverGroupDelPerm(uint16_t invokerId, uint64_t groupId,
                                               const std::vector<uint32_t>& permissionIds, bool continueOnError) {
  return groupDelPerm(invokerId, true, groupId, permissionIds, continueOnError);
}
ResultCode GroupOperations::serverGroupPermList(uint16_t invokerId, uint64_t groupId, bool byName) {
  return groupPermList(invokerId, true, groupId, byName);
}
// With the flag false, groupAddPerm clears negated and skip in each entry, so setting them here
// has no effect.
ResultCode GroupOperations::channelGroupAddPerm(uint16_t invokerId, uint64_t groupId,
                                                const std::vector<PermissionEntry>& entries, bool continueOnError) {
  return groupAddPerm(invokerId, false, groupId, entries, continueOnError);
}
ResultCode GroupOperations::channelGroupDelPerm(uint16_t invokerId, uint64_t groupId,
                                                const std::vector<uint32_t>& permissionIds, bool continueOnError) {
  return groupDelPerm(invokerId, false, groupId, permissionIds, continueOnError);
}
ResultCode GroupOperations::channelGroupPermList(uint16_t invokerId, uint64_t groupId, bool byName) {
  return groupPermList(invokerId, false, groupId, byName);
}
