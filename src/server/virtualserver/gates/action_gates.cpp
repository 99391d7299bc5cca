// The questions asked before a client acts on other clients or channels:
// kicks, client and channel moves, text messages, connection information,
// the remote address, subscriptions and the whisper powers of the voice
// snapshot. Every gate only reads; a refusal names the permission whose
// check refused (failed_permid).

#include "server/virtualserver/gates/action_gates.h"

#include <string>
#include <utility>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr uint32_t kTextModeClient = 1;
constexpr uint32_t kTextModeChannel = 2;
constexpr uint32_t kTextModeServer = 3;

}  // namespace

// Works as all or nothing for the caller: the first unknown or too strong target ends the walk,
// and its code stands for the whole list. An empty list passes once the invoker is found.
ResultCode ActionGates::checkKickPowers(uint16_t invokerId, const std::vector<uint16_t>& targetIds,
                                        PermissionId powerPermission, PermissionId neededPermission) {
  // The server itself passes before any target is looked up, so ERROR_ok does not prove here that
  // the target ids exist.
  if (invokerId == 0) return ERROR_ok;
  ClientPlace invoker;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  for (uint16_t id : targetIds) {
    ClientPlace target;
    if (!m_Server.findClientPlace(id, target)) return ERROR_invalid_clientid;
    // Both values are resolved in the target's channel, so a power the invoker holds just in its
    // own channel does not count against a target elsewhere.
    const int32_t power = m_Server.gatePermission(invoker, target.channelId, powerPermission);
    const int32_t needed = m_Server.gatePermission(target, target.channelId, neededPermission);
    // Equal values pass: a power of 75 kicks a target that needs 75, but not one that needs 76.
    // The refusal names the needed permission, not the invoker's power.
    if (power < needed) return refusal(neededPermission);
  }
  return ERROR_ok;
}

ResultCode ActionGates::canKickFromChannel(ServerLock& lock, uint16_t invokerId,
                                           const std::vector<uint16_t>& targetIds) {
  lock.assertHolds(m_Server);
  return checkKickPowers(invokerId, targetIds, PermissionId::i_client_kick_from_channel_power,
                         PermissionId::i_client_needed_kick_from_channel_power);
}

ResultCode ActionGates::canKickFromServer(ServerLock& lock, uint16_t invokerId,
                                          const std::vector<uint16_t>& targetIds) {
  lock.assertHolds(m_Server);
  return checkKickPowers(invokerId, targetIds, PermissionId::i_client_kick_from_server_power,
                         PermissionId::i_client_needed_kick_from_server_power);
}

// Runs in stages: stickiness and move powers for each listed client, stickiness of an invoker
// moving itself, the destination's join rules, and last the client limit. The join rules are asked
// of the invoker even when it moves others; the moved clients' own join rights are not consulted.
ResultCode ActionGates::canMoveClient(ServerLock& lock, uint16_t invokerId, uint64_t destinationId,
                                      const std::vector<uint16_t>& clientIds, bool forced, bool& mayIgnoreMaxClients,
                                      bool& passwordRequired) {
  lock.assertHolds(m_Server);
  // Set before the first return so that every path leaves a value. After a refusal it may still be
  // true, so it means something only together with ERROR_ok.
  mayIgnoreMaxClients = true;
  // For the server itself neither the destination nor the clients are looked up, and
  // passwordRequired keeps the caller's value.
  if (invokerId == 0) return ERROR_ok;
  ClientPlace invoker;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  const Channel* destination =
      m_Server.chanClients() != nullptr ? m_Server.chanClients()->getChannel(destinationId) : nullptr;
  if (destination == nullptr) return ERROR_invalid_channelid;

  for (uint16_t id : clientIds) {
    ClientPlace target;
    if (!m_Server.findClientPlace(id, target)) return ERROR_invalid_clientid;
    const uint64_t from = target.channelId;
    // A sticky client is held unless the invoker or the client itself may ignore stickiness, all
    // judged in the channel being left. This stands before the forced test, so a forced move does
    // not get past it.
    if (m_Server.gatePermission(target, from, PermissionId::b_client_is_sticky) != 0 &&
        m_Server.gatePermission(invoker, from, PermissionId::b_client_ignore_sticky) == 0 &&
        m_Server.gatePermission(target, from, PermissionId::b_client_ignore_sticky) == 0) {
      return refusal(PermissionId::b_client_ignore_sticky);
    }
    if (forced) continue;
    // The invoker needs enough power at both ends, while the needed power comes from the channel
    // being left. With 50 needed, 75 there and 40 at the destination, the move is refused.
    const int32_t needed = m_Server.gatePermission(target, from, PermissionId::i_client_needed_move_power);
    const int32_t powerThere = m_Server.gatePermission(invoker, from, PermissionId::i_client_move_power);
    const int32_t powerHere = m_Server.gatePermission(invoker, destinationId, PermissionId::i_client_move_power);
    if (powerThere < needed || powerHere < needed) return refusal(PermissionId::i_client_move_power);
  }
  // With an empty list the loop above did nothing, so the invoker's own stickiness is tested here,
  // forced or not. Moving oneself needs no move power.
  if (clientIds.empty() && m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_client_is_sticky) != 0 &&
      m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_client_ignore_sticky) == 0) {
    return refusal(PermissionId::b_client_ignore_sticky);
  }

  if (!forced) {
    const int32_t joinPower = m_Server.gatePermission(invoker, destinationId, PermissionId::i_channel_join_power);
    const int32_t neededJoin =
        m_Server.gatePermission(invoker, destinationId, PermissionId::i_channel_needed_join_power);
    // An equal join power is enough: 30 against 30 passes, 29 does not.
    if (neededJoin > joinPower) return refusal(PermissionId::i_channel_needed_join_power);
    // A channel with neither flag counts as temporary, so at least one of the three join
    // permissions below is required whatever the flags are.
    const bool permanent = destination->getVariableAsBool(channel_prop::channel_flag_permanent);
    const bool semiPermanent = destination->getVariableAsBool(channel_prop::channel_flag_semi_permanent);
    if (permanent && m_Server.gatePermission(invoker, destinationId, PermissionId::b_channel_join_permanent) == 0) {
      return refusal(PermissionId::b_channel_join_permanent);
    }
    if (semiPermanent &&
        m_Server.gatePermission(invoker, destinationId, PermissionId::b_channel_join_semi_permanent) == 0) {
      return refusal(PermissionId::b_channel_join_semi_permanent);
    }
    if (!permanent && !semiPermanent &&
        m_Server.gatePermission(invoker, destinationId, PermissionId::b_channel_join_temporary) == 0) {
      return refusal(PermissionId::b_channel_join_temporary);
    }
    // The flag is only ever cleared, never set, so the caller must initialise it. In a forced move
    // this is skipped and the caller's value stays.
    if (m_Server.gatePermission(invoker, destinationId, PermissionId::b_channel_join_ignore_password) != 0)
      passwordRequired = false;
  }
  // Asked for forced moves too, and last, replacing the initial true with the invoker's real right
  // at the destination. Lacking it is no refusal; the result is reported through the flag.
  mayIgnoreMaxClients =
      m_Server.gatePermission(invoker, destinationId, PermissionId::b_channel_join_ignore_maxclients) != 0;
  return ERROR_ok;
}

// Checks the modify power first, then splits: under a parent it asks for child creation, depth and
// the parent change; at the top level for the parent change and the minimum depth.
ResultCode ActionGates::canMoveChannel(ServerLock& lock, uint16_t invokerId, uint64_t channelId, uint64_t newParentId) {
  lock.assertHolds(m_Server);
  if (invokerId == 0) return ERROR_ok;
  ClientPlace invoker;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr || tree->getChannel(channelId) == nullptr) return ERROR_invalid_channelid;
  // An id of 0 is not looked up, so from here on a null parent means the top level and nothing
  // else.
  const Channel* parent = newParentId != 0 ? tree->getChannel(newParentId) : nullptr;
  if (newParentId != 0 && parent == nullptr) return ERROR_invalid_channelid;

  // The needed power is read for the channel alone, with no client involved, whereas the invoker's
  // power is resolved for its place and this channel.
  const int32_t needed = m_Server.channelNeededPower(channelId, PermissionId::i_channel_needed_modify_power);
  const int32_t power = m_Server.gatePermission(invoker, channelId, PermissionId::i_channel_modify_power);
  if (power < needed) return refusal(PermissionId::i_channel_modify_power);
  if (parent != nullptr) {
    if (m_Server.gatePermission(invoker, newParentId, PermissionId::b_channel_create_child) == 0) {
      return refusal(PermissionId::b_channel_create_child);
    }
    // A limit of -1 means none. Otherwise the parent must lie above the limit: with a limit of 2,
    // a parent at depth 1 is accepted and one at depth 2 refused. The limit comes from the
    // invoker's current channel, not from the new parent.
    const int32_t maxDepth = m_Server.gatePermission(invoker, invoker.channelId, PermissionId::i_channel_max_depth);
    if (maxDepth != -1 && maxDepth <= static_cast<int64_t>(parent->getDepth())) {
      return refusal(PermissionId::i_channel_max_depth);
    }
    // Asked last on this path but first at the top level, so an invoker lacking several rights may
    // see a different permission named depending on the destination.
    return m_Server.gatePermission(invoker, channelId, PermissionId::b_channel_modify_parent) != 0
               ? ResultCode(ERROR_ok)
               : refusal(PermissionId::b_channel_modify_parent);
  }
  if (m_Server.gatePermission(invoker, channelId, PermissionId::b_channel_modify_parent) == 0)
    return refusal(PermissionId::b_channel_modify_parent);
  // Resolved with channel id 0 because there is no parent to ask about. A minimum depth of 0 or
  // less allows the top level; 1 already forbids it.
  return m_Server.gatePermission(invoker, 0, PermissionId::i_channel_min_depth) <= 0
             ? ResultCode(ERROR_ok)
             : refusal(PermissionId::i_channel_min_depth);
}

ResultCode ActionGates::canSendPrivateMessage(ServerLock& lock, uint16_t invokerId, uint32_t targetMode,
                                              uint16_t targetClientId, uint64_t targetChannelId) {
  lock.assertHolds(m_Server);
  ClientPlace invoker;
  // For the server itself the place stays unfilled, so each branch below must return for id 0
  // before it reads the invoker. A new mode has to do the same.
  if (invokerId != 0 && !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  switch (targetMode) {
    case kTextModeClient: {
      ClientPlace target;
      if (!m_Server.findClientPlace(targetClientId, target)) return ERROR_invalid_clientid;
      // A query client can be written to only while it is registered for private text. This comes
      // before the pass for id 0, so it binds the server's own messages too.
      if (target.isQuery && !m_Server.hasServerNotifyRegistration(NOTIFY_TEXT_PRIVATE, targetClientId, 0)) {
        return ERROR_invalid_client_type;
      }
      if (invokerId == 0) return ERROR_ok;
      // A client may always answer one that wrote to it.
      if (target.tree != nullptr && target.tree->m_privateChatPartners.count(invoker.uniqueId) != 0) return ERROR_ok;
      // Both powers are resolved in the target's channel, as in the kick gates, and equal values
      // let the message through.
      const int32_t power =
          m_Server.gatePermission(invoker, target.channelId, PermissionId::i_client_private_textmessage_power);
      const int32_t needed =
          m_Server.gatePermission(target, target.channelId, PermissionId::i_client_needed_private_textmessage_power);
      return needed > power ? refusal(PermissionId::i_client_needed_private_textmessage_power) : ResultCode(ERROR_ok);
    }
    case kTextModeChannel:
      if (invokerId == 0) return ERROR_ok;
      // The right is asked in the channel written to, whereas a server message is judged in the
      // invoker's own channel.
      return m_Server.gatePermission(invoker, targetChannelId, PermissionId::b_client_channel_textmessage_send) != 0
                 ? ResultCode(ERROR_ok)
                 : refusal(PermissionId::b_client_channel_textmessage_send);
    case kTextModeServer:
      if (invokerId == 0) return ERROR_ok;
      return m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_client_server_textmessage_send) != 0
                 ? ResultCode(ERROR_ok)
                 : refusal(PermissionId::b_client_server_textmessage_send);
    default:
      return ERROR_invalid_parameter;
  }
}

ResultCode ActionGates::canViewConnectionInfo(ServerLock& lock, uint16_t clientId) {
  lock.assertHolds(m_Server);
  ClientPlace client;
  if (!m_Server.findClientPlace(clientId, client)) return ERROR_invalid_clientid;
  return m_Server.gatePermission(client, client.channelId, PermissionId::b_virtualserver_connectioninfo_view) != 0
             ? ResultCode(ERROR_ok)
             : refusal(PermissionId::b_virtualserver_connectioninfo_view);
}

bool ActionGates::isRemoteAddressVisible(ServerLock& lock, uint16_t viewerId, uint16_t viewedId) {
  lock.assertHolds(m_Server);
  // Equal ids answer before any lookup, so this holds even for an id that names no client. For
  // differing ids an unknown viewer sees nothing.
  if (viewerId == viewedId) return true;
  ClientPlace viewer;
  return m_Server.findClientPlace(viewerId, viewer) &&
         m_Server.gatePermission(viewer, viewer.channelId, PermissionId::b_client_remoteaddress_view) != 0;
}

ResultCode ActionGates::canSubscribeChannel(ServerLock& lock, uint16_t clientId, uint64_t channelId) {
  lock.assertHolds(m_Server);
  ClientPlace client;
  if (!m_Server.findClientPlace(clientId, client)) return ERROR_invalid_clientid;
  const Channel* channel = m_Server.chanClients() != nullptr ? m_Server.chanClients()->getChannel(channelId) : nullptr;
  if (channel == nullptr) return ERROR_invalid_channelid;
  // Both sides are resolved for the same client in the channel to be subscribed. The power test
  // also precedes the test for an existing subscription, so a client whose power has dropped is
  // refused even for a channel it already has.
  const int32_t power = m_Server.gatePermission(client, channelId, PermissionId::i_channel_subscribe_power);
  const int32_t needed = m_Server.gatePermission(client, channelId, PermissionId::i_channel_needed_subscribe_power);
  if (power < needed) return refusal(PermissionId::i_channel_needed_subscribe_power);
  // An existing subscription adds nothing to the count, so it passes even when the client is at
  // its limit.
  if (channel->isSubscribed(clientId)) return ERROR_ok;
  const int32_t limit = m_Server.gatePermission(client, channelId, PermissionId::i_client_max_channel_subscriptions);
  if (limit == -1) return ERROR_ok;
  const size_t subscribed = client.tree != nullptr ? client.tree->getSubscriptions().size() : 0;
  // The 1 stands for the subscription being asked for: with a limit of 10, nine existing ones pass
  // and ten are refused, and a limit of 0 refuses every new one. A client without a tree entry
  // counts as having none.
  return static_cast<int64_t>(subscribed) + 1 <= limit ? ResultCode(ERROR_ok)
                                                       : refusal(PermissionId::i_client_max_channel_subscriptions);
}

std::pair<int32_t, int32_t> ActionGates::getNeededWhisperPower(ServerLock& lock, uint16_t clientId) {
  lock.assertHolds(m_Server);
  ClientPlace client;
  if (!m_Server.findClientPlace(clientId, client)) return {0, 0};
  const int32_t needed = m_Server.gatePermission(client, client.channelId, PermissionId::i_client_needed_whisper_power);
  const int32_t power = m_Server.gatePermission(client, client.channelId, PermissionId::i_client_whisper_power);
  // The needed power comes first. Both halves are int32_t, so swapping them would compile without
  // complaint and reverse their meaning for the caller.
  return {needed, power};
}

// The base class asks these through the owner.
ResultCode VirtualServer::canViewConnectionInfo(ServerLock& lock, uint16_t clientId) {
  return gates().canViewConnectionInfo(lock, clientId);
}

bool VirtualServer::isRemoteAddressVisible(ServerLock& lock, uint16_t viewerId, uint16_t viewedId) {
  return gates().isRemoteAddressVisible(lock, viewerId, viewedId);
}

std::pair<int32_t, int32_t> VirtualServer::getNeededWhisperPower(ServerLock& lock, uint16_t clientId) {
  return gates().getNeededWhisperPower(lock, clientId);
}
