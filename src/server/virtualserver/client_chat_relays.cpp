// The chat window state one client shows another: closing a private chat
// and typing in it. Neither checks a permission or touches idle times.

#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Both ends must be clients of the tree; the server itself has no chats.
uint32_t findChatEnds(ChanClients* tree, uint16_t invokerId, uint16_t targetId, Client*& invoker, Client*& target) {
  if (invokerId == 0) return ERROR_invalid_client_type;
  invoker = tree != nullptr ? tree->getClient(invokerId) : nullptr;
  target = tree != nullptr ? tree->getClient(targetId) : nullptr;
  return invoker != nullptr && target != nullptr ? ERROR_ok : ERROR_invalid_clientid;
}

}  // namespace

uint32_t VirtualServer::clientChatClosed(uint16_t invokerId, uint16_t targetId) {
  ServerLock lock(*this);
  Client* invoker = nullptr;
  Client* target = nullptr;
  if (const uint32_t error = findChatEnds(chanClients(), invokerId, targetId, invoker, target); error != ERROR_ok)
    return error;
  // Only a chat the invoker opened by writing can be closed.
  if (invoker->m_privateChatPartners.erase(target->getVariableAsString(client_prop::client_unique_identifier)) == 0)
    return ERROR_ok;
  CommandBuilder closed("notifyclientchatclosed");
  closed.addUShort("clid", invokerId);
  closed.addKeyValue("cluid", invoker->getVariableAsString(client_prop::client_unique_identifier), true);
  sendCommandToClient(makeCommandPacket(closed, targetId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}

uint32_t VirtualServer::clientChatComposing(uint16_t invokerId, uint16_t targetId) {
  ServerLock lock(*this);
  Client* invoker = nullptr;
  Client* target = nullptr;
  if (const uint32_t error = findChatEnds(chanClients(), invokerId, targetId, invoker, target); error != ERROR_ok)
    return error;
  CommandBuilder composing("notifyclientchatcomposing");
  composing.addUShort("clid", invokerId);
  composing.addKeyValue("cluid", invoker->getVariableAsString(client_prop::client_unique_identifier), true);
  sendCommandToClient(makeCommandPacket(composing, targetId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}
