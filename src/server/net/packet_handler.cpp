/*
 * Answers connection queries by casting the handler to PacketHandler_Base; a handler of another
 * kind gives an invalid client id or a stale report.
 */
#include "server/net/packet_handler.h"

#include "common/ids/error_codes.h"
#include "server/net/packet_handler_base.h"

ResultCode VirtualServerPacketHandler::connectionInfoText(uint16_t clientId, uint32_t mask, std::string& text) {
  auto* handler = dynamic_cast<PacketHandler_Base*>(this);
  if (handler == nullptr || clientId == 0) return ERROR_invalid_clientid;
  bool stale = false;
  return handler->getConnectionInfoText(clientId, mask, stale, text);
}

bool VirtualServerPacketHandler::connectionInfoIsStale(uint16_t clientId) {
  auto* handler = dynamic_cast<PacketHandler_Base*>(this);
  // Client id 0 is turned away here because getConnectionInfoText asserts that it is not 0.
  if (handler == nullptr || clientId == 0) return true;
  bool stale = true;
  std::string ignored;
  // A client without a connection stays stale.
  handler->getConnectionInfoText(clientId, 0, stale, ignored).ignore();
  return stale;
}
