// The permissions of a voice client of the channel tree and the client
// properties that mirror them.

#include <optional>

#include "common/chanclients/chanclients.h"
#include "common/ids/permission_ids.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/virtualserver_kl3.h"

int32_t VirtualServer::clientPermission(const Client& client, std::optional<uint64_t> channelId, const char* name) {
  return resolveClientPermission(client.getDatabaseID(), channelId.value_or(0), getPermissionIdByName(name));
}

void VirtualServer::updateClientPermissionProperties(Client& client) {
  const uint64_t channelId = client.getChannel() != nullptr ? client.getChannel()->getChannelID() : 0;
  client.setVariableAsInt(client_prop::client_talk_power, clientPermission(client, channelId, "i_client_talk_power"));
  client.setVariableAsInt(client_prop::client_needed_serverquery_view_power,
                          clientPermission(client, channelId, "i_client_needed_serverquery_view_power"));
  client.setVariableAsString(client_prop::client_servergroups,
                             m_Permissions->getClientServerGroupText(client.getDatabaseID()));
  // The effective channel group in the channel (the default one when the
  // client holds none there), and where it was inherited from.
  const auto [inheritedFrom, channelGroup] = getClientChannelGroup(channelId, client.getDatabaseID());
  client.setVariableAsUInt64(client_prop::client_channel_group_id, channelGroup);
  client.setVariableAsUInt64(client_prop::client_channel_group_inherited_channel_id, inheritedFrom);
}

