// Small client operations: muting and unmuting other clients (the voice
// path leaves a muted talker out for whoever muted it) and text messages to
// one client, a channel or the whole server.

#include <memory>
#include <string>
#include <vector>

#include "common/command_builder.h"
#include "common/display_text.h"
#include "common/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver_kl3.h"

namespace {
// The mode number is also sent to recipients unchanged, as targetmode.
constexpr uint32_t kModeClient = 1;
constexpr uint32_t kModeChannel = 2;
constexpr uint32_t kModeServer = 3;
}  // namespace

// Succeeds once the muting client is found, even if some or all targets are gone.
uint32_t VirtualServer::clientMute(uint16_t clientId, const std::vector<uint16_t>& targetIds) {
  ServerLock lock(*this);
  markClientChanged(clientId);
  // The targets are marked too, because the list of who muted a talker is kept in the talker's own
  // speaker record, which has to be rebuilt.
  markClientsChanged(targetIds);
  ChanClients* tree = chanClients();
  Client* muter = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (muter == nullptr) return ERROR_invalid_clientid;
  for (uint16_t id : targetIds) {
    Client* target = tree->getClient(id);
    if (target == nullptr) {
      // A missing target does not stop the loop: the muting client gets one notice for each such
      // id. Sending takes the server lock again, which works because that lock is re-entrant.
      CommandBuilder gone("notifymutedclientdisconnected");
      gone.addUShort("clid", id);
      sendCommandToClient(makeCommandPacket(gone, clientId), NOTIFY_VOICE_ONLY, 0);
      continue;
    }
    // The relation is stored on both clients, each keyed by the other's id, and the two entries
    // must stay in step. Muting the same client twice just overwrites them.
    muter->m_clientMuteSet[id] = target;
    target->m_clientMutedBySet[clientId] = muter;
  }
  return ERROR_ok;
}

uint32_t VirtualServer::clientUnmute(uint16_t clientId, const std::vector<uint16_t>& targetIds) {
  ServerLock lock(*this);
  markClientChanged(clientId);
  markClientsChanged(targetIds);
  ChanClients* tree = chanClients();
  Client* muter = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (muter == nullptr) return ERROR_invalid_clientid;
  // Target ids are not looked up in the tree here, so an id that is no longer online causes no
  // error.
  for (uint16_t id : targetIds) muter->removeMutedClient(id);
  return ERROR_ok;
}

// A null sender stands for the server itself and needs no permission, but a private message still
// needs a target.
uint32_t VirtualServer::canSendTextMessage(const Client* sender, uint32_t mode, const Client* target,
                                           uint64_t channelId) {
  if (mode == kModeClient) {
    if (target == nullptr) return ERROR_invalid_clientid;
    if (sender == nullptr) return ERROR_ok;
    // Both powers are resolved in the target's channel, not the sender's, with 0 when the target
    // has none. Equal values pass: power 30 against needed 30 is allowed.
    const uint64_t targetChannel = target->getChannel() != nullptr ? target->getChannel()->getChannelID() : 0;
    const int32_t power = clientPermission(*sender, targetChannel, "i_client_private_textmessage_power");
    const int32_t needed = clientPermission(*target, targetChannel, "i_client_needed_private_textmessage_power");
    return power >= needed ? ERROR_ok : ERROR_insufficient_client_permissions;
  }
  if (mode == kModeChannel) {
    if (sender == nullptr) return ERROR_ok;
    return clientPermission(*sender, channelId, "b_client_channel_textmessage_send") != 0
               ? ERROR_ok
               : ERROR_insufficient_client_permissions;
  }
  if (mode == kModeServer) {
    if (sender == nullptr) return ERROR_ok;
    // The server-wide permission is read in the sender's own channel; the channelId argument plays
    // no part in this mode.
    const uint64_t own = sender->getChannel() != nullptr ? sender->getChannel()->getChannelID() : 0;
    return clientPermission(*sender, own, "b_client_server_textmessage_send") != 0
               ? ERROR_ok
               : ERROR_insufficient_client_permissions;
  }
  return ERROR_invalid_parameter;
}

// Works in two phases: under the lock it validates, checks permission, lists recipients and builds
// the message; after releasing it, it sends. A senderId of 0 means the server speaks.
uint32_t VirtualServer::sendTextMessage(const std::string& text, uint32_t mode, uint64_t targetId,
                                        uint16_t senderId) {
  // The check is given a copy, so the message carries the caller's text unchanged.
  std::string checked = text;
  if (const uint32_t error = checkDisplayText(checked, false, false); error != ERROR_ok) return error;
  if (text.empty()) return ERROR_invalid_parameter_size;

  std::vector<uint16_t> recipients;
  CommandBuilder message("notifytextmessage");
  {
    ServerLock lock(*this);
    ChanClients* tree = chanClients();
    if (tree == nullptr) return ERROR_server_got_an_invalid_status_for_this_operation;
    const Client* sender = senderId != 0 ? tree->getClient(senderId) : nullptr;
    if (senderId != 0 && sender == nullptr) return ERROR_invalid_clientid;
    // Done before the permission check, so a refused message also counts as activity. The second
    // lookup is needed because sender is a pointer to const.
    if (sender != nullptr) tree->getClient(senderId)->m_lastActivity = steadyNowMs();
    const std::string senderName =
        sender != nullptr ? sender->getVariableAsString(client_prop::client_nickname) : std::string("Server");

    const Client* target = nullptr;
    uint64_t channelId = 0;
    if (mode == kModeClient) {
      target = tree->getClient(static_cast<uint16_t>(targetId));
      if (target == nullptr) return ERROR_invalid_clientid;
    } else if (mode == kModeChannel) {
      // A sender who is in a channel always writes to that channel, whatever targetId says;
      // targetId counts only for the server or a sender without a channel.
      channelId = sender != nullptr && sender->getChannel() != nullptr ? sender->getChannel()->getChannelID() : targetId;
      if (tree->getChannel(channelId) == nullptr) return ERROR_invalid_channelid;
    } else if (mode != kModeServer) {
      return ERROR_invalid_parameter;
    }
    if (const uint32_t error = canSendTextMessage(sender, mode, target, channelId); error != ERROR_ok) return error;

    if (mode == kModeClient) {
      recipients.push_back(target->getClientID());
      // The sender gets a copy of a private message too, but only one when writing to itself.
      if (sender != nullptr && senderId != target->getClientID()) recipients.push_back(senderId);
    } else if (mode == kModeChannel) {
      tree->getChannel(channelId)->getClientIDs(recipients);
    } else {
      tree->getClientIDList(recipients);
    }
    message.addUInt("targetmode", mode);
    message.addKeyValue("msg", text, true);
    if (mode == kModeClient) message.addUShort("target", target->getClientID());
    std::string invoker;
    message.addToken(addInvokerFields(invoker, senderId, senderName));
  }
  // Server-wide text has its own kind, so query clients get it only if they registered for it.
  const uint32_t kind = mode == kModeServer ? NOTIFY_TEXT_SERVER : NOTIFY_REPLY;
  // Each recipient needs a packet of its own, since a packet holds one client id and is moved into
  // the send. A recipient who left after the lock was released is dropped there.
  for (uint16_t id : recipients) sendCommandToClient(makeCommandPacket(message, id), kind, 0);
  return ERROR_ok;
}
