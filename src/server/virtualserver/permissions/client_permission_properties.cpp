// A tree client's permission by name, and the client properties a joining or
// moved client (voice client or ServerQuery session) takes from its
// permissions, with priority speaker and icon for a joining voice client:
// set in place, nothing is sent or stored here.

#include <optional>

#include "common/chanclients/chanclients.h"
#include "common/ids/permission_ids.h"
#include "common/variables/client_properties.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

int32_t PermissionOperations::clientPermission(const Client& client, std::optional<uint64_t> channelId,
                                               PermissionId permission) {
  return resolveClientPermission(client.getDatabaseID(), channelId.value_or(0), idOf(permission));
}

void PermissionOperations::assignRightsProperties(Variables& properties, uint64_t databaseId, uint64_t channelId) {
  const auto resolved = [&](PermissionId permission) {
    return resolveClientPermission(databaseId, channelId, idOf(permission));
  };
  properties.setVariableAsInt(client_prop::client_talk_power, resolved(PermissionId::i_client_talk_power));
  properties.setVariableAsInt(client_prop::client_needed_serverquery_view_power,
                              resolved(PermissionId::i_client_needed_serverquery_view_power));
  properties.setTextVariable(client_prop::client_servergroups,
                             m_Server.permissionManager().getClientServerGroupText(databaseId));
  // The effective channel group in the channel (the default one when the
  // client holds none there), and where it was inherited from.
  const auto [inheritedFrom, channelGroup] = getClientChannelGroup(channelId, databaseId);
  properties.setVariableAsUInt64(client_prop::client_channel_group_id, channelGroup);
  properties.setVariableAsUInt64(client_prop::client_channel_group_inherited_channel_id, inheritedFrom);
}

void PermissionOperations::updateClientPermissionProperties(Client& client) {
  const uint64_t channelId = client.getChannel() != nullptr ? client.getChannel()->getChannelID() : 0;
  const uint64_t databaseId = client.getDatabaseID();
  assignRightsProperties(client, databaseId, channelId);
  const bool prioritySpeaker =
      resolveClientPermission(databaseId, channelId, idOf(PermissionId::b_client_is_priority_speaker)) != 0;
  client.setVariableAsUInt(client_prop::client_is_priority_speaker, prioritySpeaker ? 1 : 0);
  client.setVariableAsUInt64(client_prop::client_icon_id, clientIconId(databaseId, channelId));
}
