#include "server/parser/command_result.h"

#include <memory>

#include "common/ids/error_codes.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"

std::string buildCommandResultLine(uint16_t code, std::string_view extraMessage, uint16_t failedPermission,
                                   std::string_view returnCode) {
  CommandBuilder line("error");
  line.addUShort("id", code);
  line.addKeyValue("msg", getErrorMessageText(code), true);
  if (!extraMessage.empty()) line.addKeyValue("extra_msg", extraMessage, true);
  if (!returnCode.empty()) line.addKeyValue("return_code", returnCode, true);
  if (code == ERROR_insufficient_client_permissions) line.addUShort("failed_permid", failedPermission);
  return line.str();
}

bool commandResultIsSent(uint16_t code, bool queryMarker, std::string_view returnCode) {
  if (code == ERROR_ok_4) return false;
  if (code == ERROR_ok || code == ERROR_ok_3) return queryMarker || !returnCode.empty();
  return true;
}

void sendCommandResult(uint16_t clientId, uint64_t serverId, const PeerEndpoint& peer, uint64_t connectionId,
                       uint16_t code, std::string_view extraMessage, TransmissionReceiveBase& receive,
                       uint16_t failedPermission, std::string_view returnCode, bool queryMarker) {
  if (!commandResultIsSent(code, queryMarker, returnCode)) return;
  const std::string text = buildCommandResultLine(code, extraMessage, failedPermission, returnCode);
  std::unique_ptr<OutgoingCommandPacket> packet;
  if (clientId != 0) {
    packet = std::make_unique<OutgoingCommandPacket>(text, clientId);
    packet->m_CloseAfter = code == ERROR_connection_lost;
  } else {
    packet = OutgoingCommandPacket::createForEndpoint(text, peer);
    packet->m_CloseAfter = true;
  }
  packet->m_ConnectionId = connectionId;
  receive.sendPacket(std::move(packet), serverId);
}
