// Permissions set on a channel, on a client (by database id) and on a client
// in one channel: adding, deleting and listing entries, with the authority
// checks, the grant check per entry, the log lines and the refresh of the
// clients and channels the change touches. The three tables share one flow;
// FlatOwner says which table an operation works on.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/client_statements.h"
#include "server/permissions/permission_list_entry.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Runs add, delete and list requests for three kinds of permission owner through one path, with
// thin public wrappers that pack their ids into a FlatTarget. A change first resolves the invoker,
// the target and the authority over it, then handles its entries one by one: grant check, store,
// log and refresh. Client hints are refreshed once at the end, if at least one entry changed. The
// ServerLock is held for the whole request, and invoker 0, the server itself, skips the power and
// grant checks. Nothing is rolled back: entries changed before a failure stay changed.
constexpr const char* kLogChannel = "VirtualServer";

// Permission ids used by the checks below, converted from the enum when the table is built.
struct FlatIds {
  const uint32_t channelPermissionModifyPower = idOf(PermissionId::i_channel_permission_modify_power);
  const uint32_t channelNeededPermissionModifyPower = idOf(PermissionId::i_channel_needed_permission_modify_power);
  const uint32_t clientPermissionModifyPower = idOf(PermissionId::i_client_permission_modify_power);
  const uint32_t clientNeededPermissionModifyPower = idOf(PermissionId::i_client_needed_permission_modify_power);
  const uint32_t joinIgnorePassword = idOf(PermissionId::b_channel_join_ignore_password);
  const uint32_t subscribePower = idOf(PermissionId::i_channel_subscribe_power);
  const uint32_t neededSubscribePower = idOf(PermissionId::i_channel_needed_subscribe_power);
  const uint32_t channelList = idOf(PermissionId::b_virtualserver_channel_permission_list);
  const uint32_t clientList = idOf(PermissionId::b_virtualserver_client_permission_list);
  const uint32_t channelClientList = idOf(PermissionId::b_virtualserver_channelclient_permission_list);
};

// Built on the first call and shared afterwards; the language makes that first initialisation
// thread-safe.
const FlatIds& flatIds() {
  static const FlatIds table;
  return table;
}

// Gives the form used in log lines, for example 'some_permission'(id:12).
std::string quotedName(int32_t permissionId) {
  return "'" + getPermissionName(static_cast<uint32_t>(permissionId)) + "'(id:" + std::to_string(permissionId) + ")";
}

}  // namespace

// --- the shared flow ------------------------------------------------------------

ResultCode PermissionOperations::checkFlatTarget(const FlatTarget& target, bool checkChannel) {
  // A client target carries channel id 0, so it must skip this test or it would be refused for a
  // channel it doesn't have.
  if (checkChannel && target.owner != FlatOwner::kClient &&
      (m_Server.chanClients() == nullptr || m_Server.chanClients()->getChannel(target.channelId) == nullptr))
    return ERROR_invalid_channelid;
  // The client has to be known to this server's database but need not be online, so permissions of
  // absent clients can be edited.
  if (target.owner != FlatOwner::kChannel && !dbClientExists(target.databaseId, m_Server.getServerID()))
    return ERROR_invalid_clientid;
  return ERROR_ok;
}

// A channel-client target has to pass both comparisons, first against the client and then against
// the channel; the other two owners pass through one each. A refusal carries the id of a
// permission, so the caller can report which one was involved.
ResultCode PermissionOperations::checkFlatAuthority(const ClientPlace& invoker, const FlatTarget& target, bool adding) {
  const FlatIds& ids = flatIds();
  // The invoker's powers are those it has in the channel it is in now, even when the target is
  // another channel.
  const auto own = [&](uint32_t id) { return resolveClientPermission(invoker.databaseId, invoker.channelId, id); };
  if (target.owner != FlatOwner::kChannel) {
    // The channel-client table reads the target's needed power in the channel.
    const uint64_t place = target.owner == FlatOwner::kChannelClient ? target.channelId : 0;
    // For a plain client target the place is 0, so the needed power is resolved without a
    // particular channel.
    const int32_t needed = resolveClientPermission(target.databaseId, place, ids.clientNeededPermissionModifyPower);
    // A tie passes: a modify power of 75 may change a client that needs 75, while 74 is refused.
    if (own(ids.clientPermissionModifyPower) < needed)
      return ResultCode::refusal(ids.clientNeededPermissionModifyPower);
  }
  if (target.owner == FlatOwner::kClient) return ERROR_ok;
  // The needed power is the one set on the channel itself, for deletes as
  // for adds: otherwise a lower power could delete that very entry and open
  // the channel to everyone below it.
  const int32_t needed = m_Server.permissionManager().getChannelPermission(
      target.channelId, static_cast<int32_t>(ids.channelNeededPermissionModifyPower));
  if (own(ids.channelPermissionModifyPower) >= needed) return ERROR_ok;
  // A channel-client delete names the power that fell short.
  const bool namesNeeded = target.owner == FlatOwner::kChannel || adding;
  return ResultCode::refusal(namesNeeded ? ids.channelNeededPermissionModifyPower : ids.channelPermissionModifyPower);
}

// Lets the add skip an entry that is already stored as requested, and the delete skip one that
// isn't there. An empty optional means the target has no such entry.
std::optional<PermissionItem> PermissionOperations::findFlatEntry(const FlatTarget& target, int32_t permissionId) {
  switch (target.owner) {
    case FlatOwner::kChannel:
      return m_Server.permissionManager().channelPerms().findPerm(target.channelId, permissionId);
    case FlatOwner::kClient:
      return m_Server.permissionManager().clientPerms().findPerm(target.databaseId, permissionId);
    // Covers the channel-client table, the one lookup that needs both ids.
    default:
      return m_Server.permissionManager().channelClientPerms().findChannelClientPerm(target.channelId,
                                                                                     target.databaseId, permissionId);
  }
}

// A null value marks a delete, so the one pointer decides the verb, the preposition and whether a
// value is printed. Adding 75 to a channel reads "permission 'x'(id:12) with values (value:75) was
// added by ... to channel ...", and the delete reads "permission 'x'(id:12) was deleted by ...
// from channel ...".
std::string PermissionOperations::flatChangeLogText(const FlatTarget& target, uint16_t invokerId, int32_t permissionId,
                                                    const int32_t* value) {
  std::string text = "permission " + quotedName(permissionId);
  if (value != nullptr) text += " with values (value:" + std::to_string(*value) + ")";
  text += value != nullptr ? " was added by " : " was deleted by ";
  text += m_Server.clientLogName(invokerId);
  const std::string client = "client (id:" + std::to_string(target.databaseId) + ")";
  switch (target.owner) {
    case FlatOwner::kChannel:
      return text + (value != nullptr ? " to channel " : " from channel ") + m_Server.getChannelName(target.channelId);
    case FlatOwner::kClient:
      return text + (value != nullptr ? " to " : " from ") + client;
    default:
      return text + " for " + client + " and channel " + m_Server.getChannelName(target.channelId);
  }
}

// Runs once per entry that was really stored or deleted, after the table was changed, so the
// refreshes work from the new state. The value is null for a delete and is used for the log text
// alone.
ResultCode PermissionOperations::afterFlatChange(const FlatTarget& target, uint16_t invokerId, int32_t permissionId,
                                                 const int32_t* value) {
  const FlatIds& ids = flatIds();
  // Changes the server makes to a channel itself are left out of the log, while its changes to
  // client and channel-client entries are logged like anyone else's.
  const bool logged = m_Server.getVariableAsBool(server_prop::virtualserver_log_permissions) &&
                      (target.owner != FlatOwner::kChannel || invokerId != 0);
  if (target.owner != FlatOwner::kChannel) {
    if (logged)
      logMessage(flatChangeLogText(target, invokerId, permissionId, value), LOG_INFO, kLogChannel,
                 m_Server.getServerID());
    // ERROR_invalid_clientid only: an identity without online clients has nothing to refresh.
    updateClientPermissions(target.databaseId, true).ignore();
    return ERROR_ok;
  }
  // A channel entry isn't tied to one database id, so the refresh covers all clients instead of a
  // single identity.
  updateAllClientPermissions();
  const auto id = static_cast<uint32_t>(permissionId);
  // These two permissions are the two sides of the comparison in subscribePowerSuffices, so a
  // change to another permission id skips the walk over the subscribers.
  if (id == ids.subscribePower || id == ids.neededSubscribePower) recheckChannelSubscriptions(target.channelId);
  if (logged)
    logMessage(flatChangeLogText(target, invokerId, permissionId, value), LOG_INFO, kLogChannel,
               m_Server.getServerID());
  // This result goes back to the caller, so a channel change can report an error although its
  // entry is already stored or deleted.
  return updateChannelPermissions(target.channelId, invokerId, id);
}

// Called once after the loop instead of per entry, so a request with ten entries refreshes the
// hints one time. A channel change reaches the clients of that channel; the other two owners reach
// the one database id.
void PermissionOperations::refreshFlatHints(const FlatTarget& target) {
  if (target.owner == FlatOwner::kChannel) {
    updateHintsForChannelClients(target.channelId);
  } else {
    updateHintsForDatabaseId(target.databaseId);
  }
}

// Common opening of adds and deletes; the caller must already hold the ServerLock. It fills in the
// invoker's place for the later grant checks and leaves it untouched for invoker 0, so callers
// must not read the place in that case. An unknown target is reported before a lack of power.
ResultCode PermissionOperations::startFlatChange(uint16_t invokerId, const FlatTarget& target, bool adding,
                                                 ClientPlace& invoker) {
  if (invokerId != 0 && !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  // Done before the target and power checks, so a request that is then refused still touches the
  // client.
  if (invokerId != 0) m_Server.touchClient(invokerId);
  if (const ResultCode error = checkFlatTarget(target, true); error != ERROR_ok) return error;
  return invokerId != 0 ? checkFlatAuthority(invoker, target, adding) : ERROR_ok;
}

// Returns the last error met, or ERROR_ok. Take entries A, B and C where B fails: without
// continueOnError A is stored, C is never tried and B's error is returned; with it A and C are
// both stored, and B's error is still returned. An error therefore doesn't mean that nothing
// changed.
ResultCode PermissionOperations::flatAddPerm(uint16_t invokerId, const FlatTarget& target,
                                             const std::vector<PermissionItem>& entries, bool continueOnError) {
  // Held across checks, storing and refreshes, so the channel and the powers that were checked
  // can't change in between. The subscription recheck takes the lock again, which works because it
  // nests.
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = startFlatChange(invokerId, target, true, invoker); error != ERROR_ok) return error;
  ResultCode result = ERROR_ok;
  bool stored = false;
  for (const PermissionItem& entry : entries) {
    // The failure branches below just record the error and continue; this test is what ends the
    // loop for them.
    if (result != ERROR_ok && !continueOnError) break;
    // Holds for the server as invoker too, since it comes before the invoker test. The permission
    // can be set on a client, but not on a channel or on a client in a channel.
    if (target.owner != FlatOwner::kClient &&
        static_cast<uint32_t>(entry.permissionId) == flatIds().joinIgnorePassword) {
      result = ERROR_invalid_parameter;
      continue;
    }
    if (invokerId != 0) {
      // Channel-bound entries are judged by the invoker's rights in the target channel. A client
      // entry has no channel, so the invoker's current one is used.
      const uint64_t place = target.owner == FlatOwner::kClient ? invoker.channelId : target.channelId;
      const ResultCode error =
          checkPermissionGrant(invoker.databaseId, place, static_cast<uint32_t>(entry.permissionId), entry.value);
      if (error != ERROR_ok) {
        result = error;
        continue;
      }
    }
    // Only client entries keep a skip flag; nothing here is stored negated.
    const PermissionItem item{entry.permissionId, entry.value, false, target.owner == FlatOwner::kClient && entry.skip};
    const std::optional<PermissionItem> existing = findFlatEntry(target, entry.permissionId);
    // An entry that is already stored the same way costs no write, log line or refresh and isn't
    // an error. A stored negated entry never counts as the same, even with an equal value, so it
    // goes on to be written again.
    if (existing && existing->value == item.value && !existing->negated && existing->skip == item.skip) continue;
    ResultCode error = ERROR_ok;
    switch (target.owner) {
      case FlatOwner::kChannel:
        error = m_Server.permissionManager().channelPerms().addChannelPerm(target.channelId, item);
        break;
      case FlatOwner::kClient:
        error = m_Server.permissionManager().clientPerms().addClientPerm(target.databaseId, item);
        break;
      case FlatOwner::kChannelClient:
        error = m_Server.permissionManager().channelClientPerms().addChannelClientPerm(target.channelId,
                                                                                       target.databaseId, item);
        break;
    }
    if (error != ERROR_ok) {
      result = error;
      continue;
    }
    // Set before the follow-up, so the hints are still refreshed when the entry was stored but the
    // follow-up fails.
    stored = true;
    // A failed follow-up counts like a failed entry: without continueOnError the next entries are
    // not tried, though this one stays stored.
    if (const ResultCode after = afterFlatChange(target, invokerId, entry.permissionId, &entry.value);
        after != ERROR_ok)
      result = after;
  }
  if (stored) refreshFlatHints(target);
  return result;
}

// Has no option to continue: the first error ends the loop and is returned, and the entries
// deleted before it stay deleted. An empty id list returns ERROR_ok once the opening checks pass.
ResultCode PermissionOperations::flatDelPerm(uint16_t invokerId, const FlatTarget& target,
                                             const std::vector<int32_t>& permissionIds) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = startFlatChange(invokerId, target, false, invoker); error != ERROR_ok) return error;
  ResultCode result = ERROR_ok;
  bool deleted = false;
  for (int32_t permissionId : permissionIds) {
    if (invokerId != 0) {
      const uint64_t place = target.owner == FlatOwner::kClient ? invoker.channelId : target.channelId;
      // A delete has no value to set, so the grant check is made with 0.
      result = checkPermissionGrant(invoker.databaseId, place, static_cast<uint32_t>(permissionId), 0);
      if (result != ERROR_ok) break;
    }
    // A permission that isn't set is passed over without an error: deleting ids 5 and 7 where 7
    // alone is set removes 7 and returns ERROR_ok. The test comes after the grant check, so an
    // invoker without the grant is refused even for an entry that doesn't exist.
    if (!findFlatEntry(target, permissionId)) continue;
    switch (target.owner) {
      case FlatOwner::kChannel:
        result = m_Server.permissionManager().channelPerms().delChannelPerm(target.channelId, permissionId);
        break;
      case FlatOwner::kClient:
        result = m_Server.permissionManager().clientPerms().delClientPerm(target.databaseId, permissionId);
        break;
      case FlatOwner::kChannelClient:
        result = m_Server.permissionManager().channelClientPerms().delChannelClientPerm(
            target.channelId, target.databaseId, permissionId);
        break;
    }
    if (result != ERROR_ok) break;
    // Set before the follow-up for the same reason as in the add: the entry is gone even if what
    // follows fails.
    deleted = true;
    result = afterFlatChange(target, invokerId, permissionId, nullptr);
    if (result != ERROR_ok) break;
  }
  if (deleted) refreshFlatHints(target);
  return result;
}

// Checks the right to list before it looks at the target, so a client without that right gets the
// same refusal for known and unknown targets. Unlike the changes, listing doesn't touch the
// invoker.
ResultCode PermissionOperations::flatPermList(uint16_t invokerId, const FlatTarget& target, bool byName) {
  const FlatIds& ids = flatIds();
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (invokerId != 0 && !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  if (invokerId != 0) {
    const uint32_t listPermission = target.owner == FlatOwner::kChannel  ? ids.channelList
                                    : target.owner == FlatOwner::kClient ? ids.clientList
                                                                         : ids.channelClientList;
    // The list permissions act as yes or no: a resolved 0 refuses, and another value allows.
    if (resolveClientPermission(invoker.databaseId, invoker.channelId, listPermission) == 0)
      return ResultCode::refusal(listPermission);
  }
  // The channel-client list answers an unknown channel with an empty list.
  if (const ResultCode error = checkFlatTarget(target, target.owner != FlatOwner::kChannelClient); error != ERROR_ok)
    return error;
  std::vector<PermissionItem> entries;
  switch (target.owner) {
    case FlatOwner::kChannel:
      entries = m_Server.permissionManager().channelPerms().listPerms(target.channelId);
      break;
    case FlatOwner::kClient:
      entries = m_Server.permissionManager().clientPerms().listPerms(target.databaseId);
      break;
    case FlatOwner::kChannelClient:
      entries =
          m_Server.permissionManager().channelClientPerms().listChannelClientPerms(target.channelId, target.databaseId);
      break;
  }
  // No entries is answered with an error code instead of an empty message; an unknown channel in
  // the channel-client list ends here as well.
  if (entries.empty()) return ERROR_database_empty_result_set;
  CommandBuilder text;
  // A ServerQuery session gets the bare records as its reply, while a voice client needs the
  // notification name in front to tell what the records are.
  if (invokerId == 0 || !invoker.isQuery) {
    text.addToken(target.owner == FlatOwner::kChannel  ? "notifychannelpermlist"
                  : target.owner == FlatOwner::kClient ? "notifyclientpermlist"
                                                       : "notifychannelclientpermlist");
    if (target.owner == FlatOwner::kClient) text.addUInt64("cldbid", target.databaseId);
  }
  for (const PermissionItem& entry : entries) {
    // Owner ids are repeated in each record: the channel id, the database id, or both for a client
    // in a channel.
    if (target.owner != FlatOwner::kClient) text.addUInt64("cid", target.channelId);
    if (target.owner != FlatOwner::kChannel) text.addUInt64("cldbid", target.databaseId);
    addPermissionListEntry(text, entry, byName);
    text.nextRecord();
  }
  // With invoker 0 there is no one to send to, so the server learns from the result code alone
  // whether entries exist.
  if (invokerId != 0) m_Server.sendCommandToClient(VirtualServer::makeCommandPacket(text, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}

// --- the nine operations ------------------------------------------------------------

ResultCode PermissionOperations::channelAddPerm(uint16_t invokerId, uint64_t channelId,
                                                const std::vector<PermissionItem>& entries, bool continueOnError) {
  // The target's fields are the owner, the channel id and the database id, in that order. Both ids
  // are 64-bit integers, so the compiler wouldn't notice a swap; the one the owner doesn't use is
  // 0.
  return flatAddPerm(invokerId, {FlatOwner::kChannel, channelId, 0}, entries, continueOnError);
}

ResultCode PermissionOperations::channelDelPerm(uint16_t invokerId, uint64_t channelId,
                                                const std::vector<int32_t>& ids) {
  return flatDelPerm(invokerId, {FlatOwner::kChannel, channelId, 0}, ids);
}

ResultCode PermissionOperations::channelPermList(uint16_t invokerId, uint64_t channelId, bool byName) {
  return flatPermList(invokerId, {FlatOwner::kChannel, channelId, 0}, byName);
}

ResultCode PermissionOperations::clientAddPerm(uint16_t invokerId, uint64_t databaseId,
                                               const std::vector<PermissionItem>& entries, bool continueOnError) {
  // Channel id 0 stands for no channel here; the shared flow doesn't look it up for this owner.
  return flatAddPerm(invokerId, {FlatOwner::kClient, 0, databaseId}, entries, continueOnError);
}

ResultCode PermissionOperations::clientDelPerm(uint16_t invokerId, uint64_t databaseId,
                                               const std::vector<int32_t>& ids) {
  return flatDelPerm(invokerId, {FlatOwner::kClient, 0, databaseId}, ids);
}

ResultCode PermissionOperations::clientPermList(uint16_t invokerId, uint64_t databaseId, bool byName) {
  return flatPermList(invokerId, {FlatOwner::kClient, 0, databaseId}, byName);
}

ResultCode PermissionOperations::channelClientAddPerm(uint16_t invokerId, uint64_t channelId, uint64_t databaseId,
                                                      const std::vector<PermissionItem>& entries,
                                                      bool continueOnError) {
  // Both ids are needed, since an entry of this owner belongs to the pair and not to either one
  // alone.
  return flatAddPerm(invokerId, {FlatOwner::kChannelClient, channelId, databaseId}, entries, continueOnError);
}

ResultCode PermissionOperations::channelClientDelPerm(uint16_t invokerId, uint64_t channelId, uint64_t databaseId,
                                                      const std::vector<int32_t>& ids) {
  return flatDelPerm(invokerId, {FlatOwner::kChannelClient, channelId, databaseId}, ids);
}

ResultCode PermissionOperations::channelClientPermList(uint16_t invokerId, uint64_t channelId, uint64_t databaseId,
                                                       bool byName) {
  return flatPermList(invokerId, {FlatOwner::kChannelClient, channelId, databaseId}, byName);
}
