// getconnectioninfo: one client's connection figures for another, and the
// request for fresh ones when the client's last report is old.

#include <string>

#include "common/chanclients/client_type.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

// Connection-property flags: what a client sees of its own figures, what it
// sees of another's in addition, and the address and port.
constexpr uint32_t kOwnFiguresMask = 0x8;
constexpr uint32_t kOtherFiguresMask = 0x2;
constexpr uint32_t kAddressMask = 0x200;

}  // namespace

ResultCode VirtualServerBase::requestConnectionInfo(uint16_t requesterId, uint16_t targetId, bool fresh) {
  ServerLock lock(*this);
  const Client* requester = m_ChanClients ? m_ChanClients->getClient(requesterId) : nullptr;
  const Client* target = m_ChanClients ? m_ChanClients->getClient(targetId) : nullptr;
  if (requester == nullptr && getClient(requesterId) == nullptr) return ERROR_invalid_clientid;
  if (target == nullptr) {
    // ServerQuery sessions outside the tree have no connection figures.
    const OnlineClient* session = getClient(targetId);
    return session != nullptr && session->isQuery ? ERROR_invalid_client_type : ERROR_invalid_clientid;
  }
  if (clientTypeOf(*target) != ClientType::Voice) return ERROR_invalid_client_type;
  updateClientIdleTime(targetId).ignore();  // the target is known (checked above)

  const bool visible = isRemoteAddressVisible(lock, requesterId, targetId);
  const uint32_t mask = kOwnFiguresMask | (fresh ? kOtherFiguresMask : 0) | (visible ? kAddressMask : 0);
  std::string figures;
  if (m_OwnedPacketHandler == nullptr) return ERROR_invalid_clientid;
  if (const ResultCode error = m_OwnedPacketHandler->connectionInfoText(targetId, mask, figures); error != ERROR_ok)
    return error;

  if (fresh && m_OwnedPacketHandler->connectionInfoIsStale(targetId)) {
    // The target's answer (setconnectioninfo) reaches the requester later.
    registerServerNotify(NOTIFY_CONNECTION_INFO, requesterId, targetId);
    CommandBuilder request("notifyconnectioninforequest");
    sendCommandToClient(makeCommandPacket(request, targetId), NOTIFY_VOICE_ONLY, 0);
  }

  CommandBuilder reply("notifyconnectioninfo");
  reply.addUShort("clid", targetId);
  reply.addToken(figures);
  if (fresh) {
    if (const ResultCode error = appendFileTransferStatsById(targetId, reply); error != ERROR_ok) return error;
  }
  reply.addUInt64("connection_idle_time", target->getVariableAsUInt64(client_prop::client_idle_time));
  sendCommandToClient(makeCommandPacket(reply, requesterId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}
