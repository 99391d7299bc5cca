// Permission questions about an acting party; see perm_checker.h.

#include "server/permissions/perm_checker.h"

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/chanclients/client_type.h"
#include "common/ids/permission_ids.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "server/permissions/tree_parent_lookup.h"

namespace {

// The ids the checks read.
struct CheckIds {
  // Powers and needed values form pairs: the power is read for the acting party and compared with
  // the value needed for the group, channel or client aimed at, and a tie passes.
  const uint32_t groupMemberAddPower = idOf(PermissionId::i_group_member_add_power);
  const uint32_t groupNeededMemberAddPower = idOf(PermissionId::i_group_needed_member_add_power);
  const uint32_t groupMemberRemovePower = idOf(PermissionId::i_group_member_remove_power);
  const uint32_t groupNeededMemberRemovePower = idOf(PermissionId::i_group_needed_member_remove_power);
  const uint32_t modifyQueryGroup = idOf(PermissionId::b_serverinstance_modify_querygroup);
  const uint32_t clientPermissionModifyPower = idOf(PermissionId::i_client_permission_modify_power);
  const uint32_t clientNeededPermissionModifyPower = idOf(PermissionId::i_client_needed_permission_modify_power);
  const uint32_t channelModifyPower = idOf(PermissionId::i_channel_modify_power);
  const uint32_t channelNeededModifyPower = idOf(PermissionId::i_channel_needed_modify_power);
  const uint32_t channelDeletePower = idOf(PermissionId::i_channel_delete_power);
  const uint32_t channelNeededDeletePower = idOf(PermissionId::i_channel_needed_delete_power);
  const uint32_t channelDeleteForce = idOf(PermissionId::b_channel_delete_flag_force);
  const uint32_t channelDeletePermanent = idOf(PermissionId::b_channel_delete_permanent);
  const uint32_t channelDeleteSemiPermanent = idOf(PermissionId::b_channel_delete_semi_permanent);
  const uint32_t channelDeleteTemporary = idOf(PermissionId::b_channel_delete_temporary);
  const uint32_t channelJoinPower = idOf(PermissionId::i_channel_join_power);
  const uint32_t channelNeededJoinPower = idOf(PermissionId::i_channel_needed_join_power);
  const uint32_t channelJoinPermanent = idOf(PermissionId::b_channel_join_permanent);
  const uint32_t channelJoinSemiPermanent = idOf(PermissionId::b_channel_join_semi_permanent);
  const uint32_t channelJoinTemporary = idOf(PermissionId::b_channel_join_temporary);
  const uint32_t channelSubscribePower = idOf(PermissionId::i_channel_subscribe_power);
  const uint32_t channelNeededSubscribePower = idOf(PermissionId::i_channel_needed_subscribe_power);
  const uint32_t descriptionViewPower = idOf(PermissionId::i_channel_description_view_power);
  const uint32_t neededDescriptionViewPower = idOf(PermissionId::i_channel_needed_description_view_power);
  const uint32_t fileUploadPower = idOf(PermissionId::i_ft_file_upload_power);
  const uint32_t neededFileUploadPower = idOf(PermissionId::i_ft_needed_file_upload_power);
  const uint32_t fileDownloadPower = idOf(PermissionId::i_ft_file_download_power);
  const uint32_t neededFileDownloadPower = idOf(PermissionId::i_ft_needed_file_download_power);
  const uint32_t fileDeletePower = idOf(PermissionId::i_ft_file_delete_power);
  const uint32_t neededFileDeletePower = idOf(PermissionId::i_ft_needed_file_delete_power);
  const uint32_t fileRenamePower = idOf(PermissionId::i_ft_file_rename_power);
  const uint32_t neededFileRenamePower = idOf(PermissionId::i_ft_needed_file_rename_power);
  const uint32_t fileBrowsePower = idOf(PermissionId::i_ft_file_browse_power);
  const uint32_t neededFileBrowsePower = idOf(PermissionId::i_ft_needed_file_browse_power);
  const uint32_t directoryCreatePower = idOf(PermissionId::i_ft_directory_create_power);
  const uint32_t neededDirectoryCreatePower = idOf(PermissionId::i_ft_needed_directory_create_power);
  const uint32_t channelPermissionModifyPower = idOf(PermissionId::i_channel_permission_modify_power);
  const uint32_t channelNeededPermissionModifyPower = idOf(PermissionId::i_channel_needed_permission_modify_power);
  const uint32_t clientIsSticky = idOf(PermissionId::b_client_is_sticky);
  const uint32_t clientIgnoreSticky = idOf(PermissionId::b_client_ignore_sticky);
  const uint32_t clientMovePower = idOf(PermissionId::i_client_move_power);
  const uint32_t clientNeededMovePower = idOf(PermissionId::i_client_needed_move_power);
  const uint32_t kickFromServerPower = idOf(PermissionId::i_client_kick_from_server_power);
  const uint32_t neededKickFromServerPower = idOf(PermissionId::i_client_needed_kick_from_server_power);
  const uint32_t kickFromChannelPower = idOf(PermissionId::i_client_kick_from_channel_power);
  const uint32_t neededKickFromChannelPower = idOf(PermissionId::i_client_needed_kick_from_channel_power);
  const uint32_t clientIgnoreBans = idOf(PermissionId::b_client_ignore_bans);
  const uint32_t banPower = idOf(PermissionId::i_client_ban_power);
  const uint32_t neededBanPower = idOf(PermissionId::i_client_needed_ban_power);
  const uint32_t banMaxBantime = idOf(PermissionId::i_client_ban_max_bantime);
  const uint32_t privateTextPower = idOf(PermissionId::i_client_private_textmessage_power);
  const uint32_t neededPrivateTextPower = idOf(PermissionId::i_client_needed_private_textmessage_power);
  const uint32_t pokePower = idOf(PermissionId::i_client_poke_power);
  const uint32_t neededPokePower = idOf(PermissionId::i_client_needed_poke_power);
  const uint32_t whisperPower = idOf(PermissionId::i_client_whisper_power);
  const uint32_t neededWhisperPower = idOf(PermissionId::i_client_needed_whisper_power);
  const uint32_t complainPower = idOf(PermissionId::i_client_complain_power);
  const uint32_t neededComplainPower = idOf(PermissionId::i_client_needed_complain_power);
};

// The table is a function-local static, built once on the first check that needs an id.
const CheckIds& ids() {
  static const CheckIds table;
  return table;
}

// Gives 0 for a client in no channel, which resolveIn turns into a resolution without a channel.
uint64_t channelOf(const Client& client) {
  const Channel* channel = client.getChannel();
  return channel != nullptr ? channel->getChannelID() : 0;
}

}  // namespace

// Keeps a pointer to the client, so the client must outlive the checker. Its channel is not
// copied: getPermission asks for it on each call, so a client that moves between two checks is
// judged in its new channel.
PermChecker PermChecker::forClient(const Client& client, PermissionManager& manager, ChanClients& tree) {
  PermChecker checker(kClient, manager, tree);
  checker.m_client = &client;
  checker.m_clientId = client.getClientID();
  checker.m_databaseId = client.getDatabaseID();
  return checker;
}

// Leaves the acting ids at 0 and the client pointer null. Checks either pass this kind early or
// read 0 for it, so these fields are never used.
PermChecker PermChecker::unrestricted(PermissionManager& manager, ChanClients& tree) {
  return PermChecker(kUnrestricted, manager, tree);
}

// Own values of this kind are resolved without a channel, even when a check names one.
PermChecker PermChecker::forDatabaseId(uint64_t databaseId, uint16_t clientId, PermissionManager& manager,
                                       ChanClients& tree) {
  PermChecker checker(kDatabaseId, manager, tree);
  checker.m_databaseId = databaseId;
  checker.m_clientId = clientId;
  return checker;
}

// The database id stays 0, because own values come from the group's settings and are not resolved
// for a client.
PermChecker PermChecker::forServerGroup(uint64_t serverGroupId, PermissionManager& manager, ChanClients& tree) {
  PermChecker checker(kServerGroup, manager, tree);
  checker.m_serverGroupId = serverGroupId;
  return checker;
}

// --- values -----------------------------------------------------------------

int32_t PermChecker::resolveIn(uint64_t databaseId, uint64_t channelId, uint32_t permissionId) {
  // Channel groups are inherited along the channel's own parents in the tree.
  const PermissionManager::ParentLookup parents = treeParentLookup(&m_tree);
  // Channel id 0 stands for no channel and must become an empty optional, or the manager would be
  // asked about a channel numbered 0.
  const std::optional<uint64_t> channel = channelId != 0 ? std::optional<uint64_t>(channelId) : std::nullopt;
  return m_manager.resolvePermission(databaseId, channel, permissionId, &parents, 0);
}

// The kind picks the source: a voice client is resolved in the channel it sits in now, a database
// id without channel or parent lookup, a server group from its own settings alone. The server
// reads 0, which is why checks must let it pass by its kind and not by its value.
int32_t PermChecker::getPermission(uint32_t permissionId) {
  switch (m_kind) {
    case kClient:
      return resolveIn(m_databaseId, channelOf(*m_client), permissionId);
    case kDatabaseId:
      return m_manager.resolvePermission(m_databaseId, std::nullopt, permissionId, nullptr, 0);
    case kServerGroup:
      return m_manager.getServerGroupPermission(m_serverGroupId, permissionId);
    default:
      return 0;
  }
}

// Only a voice client has values that depend on the channel asked about. For the other kinds the
// id is ignored: a server group with a power of 50 has 50 in each channel.
int32_t PermChecker::getPermissionInChannel(uint64_t channelId, uint32_t permissionId) {
  if (m_kind == kClient) return resolveIn(m_databaseId, channelId, permissionId);
  return getPermission(permissionId);
}

// The server gets 0 here, so no needed value stands in its way and a target's sticky or
// ignore-bans setting reads as unset.
int32_t PermChecker::getTargetPermission(uint64_t databaseId, uint64_t channelId, uint32_t permissionId) {
  if (unrestrictedKind()) return 0;
  return resolveIn(databaseId, channelId, permissionId);
}

// --- group membership ---------------------------------------------------------

bool PermChecker::membershipAllowed(uint64_t targetDatabaseId, uint64_t serverGroupId, uint32_t power,
                                    uint32_t needed) {
  if (!unrestrictedKind()) {
    // The needed value comes from the group's own settings, not from the target client. Against a
    // needed 75, a power of 74 ends here and 75 goes on.
    const int32_t neededValue = m_manager.getServerGroupPermission(serverGroupId, needed);
    if (getPermission(power) < neededValue) return false;
    // A query group asks for a further permission, so reaching the needed value alone does not
    // open its membership.
    if (m_manager.getServerGroupType(serverGroupId) == GroupType::Query && getPermission(ids().modifyQueryGroup) == 0)
      return false;
  }
  // The acting party must also be able to change the target client's permissions. The target's
  // needed value is resolved without a channel, wherever the target sits.
  return unrestrictedKind() || getPermission(ids().clientPermissionModifyPower) >=
                                   getTargetPermission(targetDatabaseId, 0, ids().clientNeededPermissionModifyPower);
}

bool PermChecker::canAddToServerGroup(uint64_t targetDatabaseId, uint64_t serverGroupId) {
  return membershipAllowed(targetDatabaseId, serverGroupId, ids().groupMemberAddPower, ids().groupNeededMemberAddPower);
}

bool PermChecker::canRemoveFromServerGroup(uint64_t targetDatabaseId, uint64_t serverGroupId) {
  return membershipAllowed(targetDatabaseId, serverGroupId, ids().groupMemberRemovePower,
                           ids().groupNeededMemberRemovePower);
}

// --- channels -----------------------------------------------------------------

bool PermChecker::channelPowerReaches(const Channel* channel, uint32_t power, uint32_t needed, bool powerMustBeSet) {
  // The null test comes before the kind test, so even the server is refused for a missing channel.
  if (channel == nullptr) return false;
  if (unrestrictedKind()) return true;
  const uint64_t id = channel->getChannelID();
  const int32_t own = getPermissionInChannel(id, power);
  // Without this test 0 >= 0 would pass. With it, own 0 against needed 0 is refused, while own 1
  // against needed 0 passes.
  if (powerMustBeSet && own == 0) return false;
  return own >= getPermissionInChannel(id, needed);
}

bool PermChecker::canJoinChannel(const Channel* channel) {
  if (channel == nullptr || m_kind != kClient) return false;
  // Joining counts as moving oneself, so the sticky rules apply first. As the target is the acting
  // client, canMoveClient leaves out the move power when the client id is not 0.
  if (!canMoveClient(m_client)) return false;
  const uint64_t id = channel->getChannelID();
  // The needed value is asked for the client's own database id, so both sides are resolved for the
  // same client in the channel to join.
  if (getPermissionInChannel(id, ids().channelJoinPower) <
      getTargetPermission(m_databaseId, id, ids().channelNeededJoinPower))
    return false;
  // Temporary is assumed until a flag says otherwise; the permanent flag is tested first and wins
  // if both are set.
  uint32_t kindPermission = ids().channelJoinTemporary;
  if (channel->getVariableAsBool(channel_prop::channel_flag_permanent)) {
    kindPermission = ids().channelJoinPermanent;
  } else if (channel->getVariableAsBool(channel_prop::channel_flag_semi_permanent)) {
    kindPermission = ids().channelJoinSemiPermanent;
  }
  return getPermissionInChannel(id, kindPermission) != 0;
}

bool PermChecker::canModifyChannel(uint64_t channelId) {
  return channelPowerReaches(m_tree.getChannel(channelId), ids().channelModifyPower, ids().channelNeededModifyPower,
                             false);
}

// Deletion needs the power, then the force permission if forced, then the permission for the
// channel's kind. Forcing only adds a condition, so whoever passes with `forced` also passes
// without it.
bool PermChecker::canDeleteChannel(const Channel* channel, bool forced) {
  if (!channelPowerReaches(channel, ids().channelDeletePower, ids().channelNeededDeletePower, false)) return false;
  // The server has to leave here, because the tests below want nonzero values and its own values
  // read 0.
  if (unrestrictedKind()) return true;
  const uint64_t id = channel->getChannelID();
  if (forced && getPermissionInChannel(id, ids().channelDeleteForce) == 0) return false;
  uint32_t kindPermission = ids().channelDeleteTemporary;
  if (channel->getVariableAsBool(channel_prop::channel_flag_permanent)) {
    kindPermission = ids().channelDeletePermanent;
  } else if (channel->getVariableAsBool(channel_prop::channel_flag_semi_permanent)) {
    kindPermission = ids().channelDeleteSemiPermanent;
  }
  return getPermissionInChannel(id, kindPermission) != 0;
}

bool PermChecker::canSubscribeChannel(const Channel* channel) {
  if (channel == nullptr) return false;
  if (unrestrictedKind()) return true;
  // A voice client's power is taken from the channel it sits in, the needed value from the channel
  // to subscribe to. A power of 50 where it sits meets a needed 50 elsewhere, whatever power it
  // would have there.
  return getPermission(ids().channelSubscribePower) >=
         getPermissionInChannel(channel->getChannelID(), ids().channelNeededSubscribePower);
}

bool PermChecker::canViewChannelDescription(const Channel* channel) {
  return channelPowerReaches(channel, ids().descriptionViewPower, ids().neededDescriptionViewPower, false);
}

// The file checks from here to canCreateDirectory demand a set power, so a party with 0 is refused
// even where the channel needs 0.
bool PermChecker::canUploadFile(const Channel* channel) {
  return channelPowerReaches(channel, ids().fileUploadPower, ids().neededFileUploadPower, true);
}

bool PermChecker::canDownloadFile(const Channel* channel) {
  return channelPowerReaches(channel, ids().fileDownloadPower, ids().neededFileDownloadPower, true);
}

bool PermChecker::canDeleteFile(const Channel* channel) {
  return channelPowerReaches(channel, ids().fileDeletePower, ids().neededFileDeletePower, true);
}

bool PermChecker::canRenameFile(const Channel* channel) {
  return channelPowerReaches(channel, ids().fileRenamePower, ids().neededFileRenamePower, true);
}

bool PermChecker::canBrowseFiles(const Channel* channel) {
  return channelPowerReaches(channel, ids().fileBrowsePower, ids().neededFileBrowsePower, true);
}

bool PermChecker::canCreateDirectory(const Channel* channel) {
  return channelPowerReaches(channel, ids().directoryCreatePower, ids().neededDirectoryCreatePower, true);
}

bool PermChecker::canModifyChannelPermissions(const Channel* channel) {
  if (channel == nullptr) return false;
  if (unrestrictedKind()) return true;
  const uint64_t id = channel->getChannelID();
  // The needed value is the one set on the channel itself, not inherited.
  const int32_t needed =
      m_manager.getChannelPermission(id, static_cast<int32_t>(ids().channelNeededPermissionModifyPower));
  return getPermissionInChannel(id, ids().channelPermissionModifyPower) >= needed;
}

// --- clients --------------------------------------------------------------------

bool PermChecker::clientPowerReaches(const Client& target, uint32_t power, uint32_t needed) {
  if (unrestrictedKind()) return true;
  // Both sides are resolved in the target's channel: an acting client's power counts as it is
  // where the target sits, not where the client itself sits.
  const uint64_t place = channelOf(target);
  return getPermissionInChannel(place, power) >= getTargetPermission(target.getDatabaseID(), place, needed);
}

bool PermChecker::canMoveClient(const Client* target) {
  if (target == nullptr) return false;
  const uint64_t place = channelOf(*target);
  const uint64_t targetDatabaseId = target->getDatabaseID();
  // A sticky target is held unless it ignores stickiness itself, the server asks, or the acting
  // party ignores stickiness in the target's channel.
  const bool free = getTargetPermission(targetDatabaseId, place, ids().clientIsSticky) == 0 ||
                    getTargetPermission(targetDatabaseId, place, ids().clientIgnoreSticky) != 0 || unrestrictedKind() ||
                    getPermissionInChannel(place, ids().clientIgnoreSticky) != 0;
  // On its own client the move power is not compared, so a client with a move power of 0 can still
  // change channel while not held as sticky. Testing for 0 keeps a party without a client id from
  // matching a target whose id is 0.
  if (m_clientId != 0 && target->getClientID() == m_clientId) return free;
  return free && clientPowerReaches(*target, ids().clientMovePower, ids().clientNeededMovePower);
}

bool PermChecker::canKickFromServer(const Client* target) {
  return target != nullptr && clientPowerReaches(*target, ids().kickFromServerPower, ids().neededKickFromServerPower);
}

bool PermChecker::canKickFromChannel(const Client* target) {
  return target != nullptr && clientPowerReaches(*target, ids().kickFromChannelPower, ids().neededKickFromChannelPower);
}

bool PermChecker::canBan(const Client* target) {
  if (target == nullptr) return false;
  const uint64_t place = channelOf(*target);
  // A target that ignores bans is refused before powers are compared, so no ban power, however
  // high, gets past it.
  if (getTargetPermission(target->getDatabaseID(), place, ids().clientIgnoreBans) != 0) return false;
  if (!clientPowerReaches(*target, ids().banPower, ids().neededBanPower)) return false;
  // Read for every kind: the server's own values are 0, so it never passes.
  const int32_t maxBanTime = getPermissionInChannel(place, ids().banMaxBantime);
  // A limit of 3600 or of -1 passes, while 0 and other negative values refuse the ban although the
  // power was reached.
  return maxBanTime == -1 || maxBanTime > 0;
}

bool PermChecker::canSendPrivateMessage(const Client* target) {
  return target != nullptr && clientPowerReaches(*target, ids().privateTextPower, ids().neededPrivateTextPower);
}

bool PermChecker::canPoke(const Client* target) {
  // The type test binds the server too, since it stands before the comparison that lets the server
  // pass.
  if (target == nullptr || clientTypeOf(*target) != ClientType::Voice) return false;
  return clientPowerReaches(*target, ids().pokePower, ids().neededPokePower);
}

bool PermChecker::canWhisper(const Client* target) {
  if (target == nullptr) return false;
  if (unrestrictedKind()) return true;
  // Neither side looks at the target's channel: the power is the acting party's general one and
  // the needed value is resolved without a channel.
  return getPermission(ids().whisperPower) >= getTargetPermission(target->getDatabaseID(), 0, ids().neededWhisperPower);
}

bool PermChecker::canComplain(const Client* target) {
  if (target == nullptr) return false;
  if (unrestrictedKind()) return true;
  // The two sides use different places: an acting client's power counts in the target's channel,
  // the needed value without a channel.
  return getPermissionInChannel(channelOf(*target), ids().complainPower) >=
         getTargetPermission(target->getDatabaseID(), 0, ids().neededComplainPower);
}

bool PermChecker::canModifyClientPermissions(const Client* target) {
  if (target == nullptr) return false;
  if (unrestrictedKind()) return true;
  // The same comparison closes membershipAllowed, so a party refused here is also refused
  // membership changes for that client.
  return getPermission(ids().clientPermissionModifyPower) >=
         getTargetPermission(target->getDatabaseID(), 0, ids().clientNeededPermissionModifyPower);
}

// --- hint words -------------------------------------------------------------------

uint32_t PermChecker::channelHintFlags(const Channel* channel) {
  if (channel == nullptr) return 0;
  uint32_t flags = 0;
  // The bits are distinct powers of two, so each check shows on its own. A client that may only
  // join and subscribe gets 1 + 16 = 17.
  const auto set = [&flags](uint32_t bit, bool passes) {
    if (passes) flags |= bit;
  };
  set(1, canJoinChannel(channel));
  set(2, canModifyChannel(channel->getChannelID()));
  set(4, canDeleteChannel(channel, true));
  set(8, canDeleteChannel(channel, false));
  set(16, canSubscribeChannel(channel));
  set(32, canViewChannelDescription(channel));
  set(64, canUploadFile(channel));
  set(128, canDownloadFile(channel));
  set(256, canDeleteFile(channel));
  set(512, canRenameFile(channel));
  set(1024, canBrowseFiles(channel));
  set(2048, canCreateDirectory(channel));
  set(4096, canModifyChannelPermissions(channel));
  // For a channel in its tree the server gets 8190, the bits from 2 to 4096. Bit 1 is missing
  // because canJoinChannel accepts voice clients only.
  return flags;
}

uint32_t PermChecker::clientHintFlags(const Client* target) {
  if (target == nullptr) return 0;
  uint32_t flags = 0;
  const auto set = [&flags](uint32_t bit, bool passes) {
    if (passes) flags |= bit;
  };
  set(1, canKickFromServer(target));
  set(2, canKickFromChannel(target));
  set(4, canBan(target));
  set(8, canMoveClient(target));
  set(16, canSendPrivateMessage(target));
  set(32, canPoke(target));
  set(64, canWhisper(target));
  set(128, canComplain(target));
  set(256, canModifyClientPermissions(target));
  // For a voice target the server gets 507, which is 511 without the 4 for a ban. For a target of
  // another type the poke bit is missing too, which leaves 475.
  return flags;
}
