// The chat window state one client shows another: closing a private chat
// and typing in it. Neither checks a permission or touches idle times.

#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

ResultCode ClientOperations::findChatEnds(uint16_t invokerId, uint16_t targetId, Client*& invoker,
                                          ClientPlace& target) {
  if (invokerId == 0) return ERROR_invalid_client_type;
  // The invoker keeps the chat state, so it is a voice client of the tree;
  // the other end may be any client.
  invoker = m_Server.chanClients() != nullptr ? m_Server.chanClients()->getClient(invokerId) : nullptr;
  return invoker != nullptr && m_Server.findClientPlace(targetId, target) ? ERROR_ok : ERROR_invalid_clientid;
}

ResultCode ClientOperations::clientChatClosed(uint16_t invokerId, uint16_t targetId) {
  ServerLock lock(m_Server);
  Client* invoker = nullptr;
  ClientPlace target;
  if (const ResultCode error = findChatEnds(invokerId, targetId, invoker, target); error.failed()) return error;
  // Only a chat the invoker opened by writing can be closed.
  if (invoker->m_privateChatPartners.erase(target.uniqueId) == 0) return ERROR_ok;
  CommandBuilder closed("notifyclientchatclosed");
  closed.addUShort("clid", invokerId);
  closed.addKeyValue("cluid", invoker->getVariableAsString(client_prop::client_unique_identifier), true);
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(closed, targetId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}

ResultCode ClientOperations::clientChatComposing(uint16_t invokerId, uint16_t targetId) {
  ServerLock lock(m_Server);
  Client* invoker = nullptr;
  ClientPlace target;
  if (const ResultCode error = findChatEnds(invokerId, targetId, invoker, target); error.failed()) return error;
  CommandBuilder composing("notifyclientchatcomposing");
  composing.addUShort("clid", invokerId);
  composing.addKeyValue("cluid", invoker->getVariableAsString(client_prop::client_unique_identifier), true);
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(composing, targetId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}
