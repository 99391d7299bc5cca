// Small client operations: muting and unmuting other clients (the voice
// path leaves a muted talker out for whoever muted it) and text messages to
// one client, a channel or the whole server.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/text/display_text.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/gates/action_gates.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {
constexpr uint32_t kModeClient = 1;
constexpr uint32_t kModeChannel = 2;
constexpr uint32_t kModeServer = 3;
}  // namespace

Client* ClientOperations::findMuter(uint16_t clientId, const std::vector<uint16_t>& targetIds) {
  m_Server.markClientChanged(clientId);
  m_Server.markClientsChanged(targetIds);
  ChanClients* tree = m_Server.chanClients();
  return tree != nullptr ? tree->getClient(clientId) : nullptr;
}

ResultCode ClientOperations::clientMute(uint16_t clientId, const std::vector<uint16_t>& targetIds) {
  ServerLock lock(m_Server);
  Client* muter = findMuter(clientId, targetIds);
  if (muter == nullptr) return ERROR_invalid_clientid;
  ChanClients* tree = m_Server.chanClients();
  for (uint16_t id : targetIds) {
    Client* target = tree->getClient(id);
    // A ServerQuery session is online but never talks: nothing to mute.
    if (target == nullptr && m_Server.getClient(id) != nullptr) continue;
    if (target == nullptr) {
      CommandBuilder gone("notifymutedclientdisconnected");
      gone.addUShort("clid", id);
      m_Server.sendCommandToClient(m_Server.makeCommandPacket(gone, clientId), NOTIFY_VOICE_ONLY, 0);
      continue;
    }
    muter->m_clientMuteSet[id] = target;
    target->m_clientMutedBySet[clientId] = muter;
  }
  return ERROR_ok;
}

ResultCode ClientOperations::clientUnmute(uint16_t clientId, const std::vector<uint16_t>& targetIds) {
  ServerLock lock(m_Server);
  Client* muter = findMuter(clientId, targetIds);
  if (muter == nullptr) return ERROR_invalid_clientid;
  for (uint16_t id : targetIds) muter->removeMutedClient(id);
  return ERROR_ok;
}

ResultCode ClientOperations::sendTextMessage(const std::string& text, uint32_t mode, uint64_t targetId,
                                             uint16_t senderId) {
  std::string checked = text;
  if (const ResultCode error = checkDisplayText(checked, {.stripNewlines = false, .stripTabs = false});
      error != ERROR_ok)
    return error;
  if (text.empty()) return ERROR_invalid_parameter_size;

  std::vector<uint16_t> recipients;
  CommandBuilder message("notifytextmessage");
  {
    ServerLock lock(m_Server);
    ChanClients* tree = m_Server.chanClients();
    if (tree == nullptr) return ERROR_server_got_an_invalid_status_for_this_operation;
    // The sender may be a voice client or a ServerQuery session.
    ClientPlace senderPlace;
    if (senderId != 0 && !m_Server.findClientPlace(senderId, senderPlace)) return ERROR_invalid_clientid;
    Client* sender = senderId != 0 ? tree->getClient(senderId) : nullptr;
    if (senderId != 0) m_Server.touchClient(senderId);
    const std::string senderName = senderId != 0 ? m_Server.clientNickname(senderId) : std::string("Server");

    // A private message may go to a voice client or a ServerQuery session.
    ClientPlace target;
    uint64_t channelId = 0;
    if (mode == kModeClient) {
      if (targetId > UINT16_MAX || !m_Server.findClientPlace(static_cast<uint16_t>(targetId), target)) {
        return ERROR_invalid_clientid;
      }
    } else if (mode == kModeChannel) {
      channelId = senderId != 0 ? senderPlace.channelId : targetId;
      if (tree->getChannel(channelId) == nullptr) return ERROR_invalid_channelid;
    } else if (mode != kModeServer) {
      return ERROR_invalid_parameter;
    }
    if (const ResultCode error =
            m_Server.gates().canSendPrivateMessage(lock, senderId, mode, target.clientId, channelId);
        error != ERROR_ok) {
      return error;
    }

    if (mode == kModeClient) {
      recipients.push_back(target.clientId);
      if (senderId != 0 && senderId != target.clientId) recipients.push_back(senderId);
      // The recipient may answer from now on, whatever its powers.
      if (sender != nullptr) sender->m_privateChatPartners.insert(target.uniqueId);
    } else if (mode == kModeChannel) {
      // The channel's voice clients, and the ServerQuery sessions sitting in
      // it that asked for channel messages.
      tree->getChannel(channelId)->getClientIDs(recipients);
      for (uint16_t id : m_Server.querySessionsIn(channelId))
        if (m_Server.hasServerNotifyRegistration(NOTIFY_TEXT_CHANNEL, id, channelId)) recipients.push_back(id);
    } else {
      // Everyone; delivery leaves out the sessions not registered for it.
      recipients = m_Server.allClientIds();
    }
    std::sort(recipients.begin(), recipients.end());
    message.addUInt("targetmode", mode);
    message.addKeyValue("msg", text, true);
    if (mode == kModeClient) message.addUShort("target", target.clientId);
    std::string invoker;
    message.addToken(m_Server.addInvokerFields(invoker, senderId, senderName));
  }
  const uint32_t kind = mode == kModeServer ? NOTIFY_TEXT_SERVER : NOTIFY_REPLY;
  m_Server.sendCommandToClients(message, recipients, kind, 0);
  return ERROR_ok;
}
