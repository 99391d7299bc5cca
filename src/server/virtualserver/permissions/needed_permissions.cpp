// The values of the permissions a voice client's interface needs, sent to it
// whenever they change: the first time only those that differ from their
// defaults, later only those that differ from what it was sent last.

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client_type.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

ResultCode PermissionOperations::sendNeededPermissions(uint16_t clientId) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Client* client = tree != nullptr && clientId != 0 ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return ERROR_invalid_clientid;
  if (clientTypeOf(*client) != ClientType::Voice) return ERROR_invalid_client_type;
  const uint64_t channelId = client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0;
  CommandBuilder text;
  for (const NeededPermission& needed : getNeededPermissionsList()) {
    const int32_t value = resolveClientPermission(client->getDatabaseID(), channelId, needed.id, needed.defaultValue);
    if (value == client->m_sentNeededPermissions.get(needed.id, needed.defaultValue)) continue;
    client->m_sentNeededPermissions.set(needed.id, value, needed.defaultValue);
    if (text.size() == 0) text.addToken("notifyclientneededpermissions");
    text.addUInt("permid", needed.id);
    text.addInt("permvalue", value);
    text.nextRecord();
  }
  if (text.size() != 0) m_Server.sendCommandToClient(VirtualServer::makeCommandPacket(text, clientId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}
