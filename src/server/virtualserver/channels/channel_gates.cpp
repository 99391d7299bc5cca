// Whether an acting client may create, edit or delete a channel in the form
// asked for. Each gate resolves its permissions in a fixed order and stops
// at the first refusal, so the permission resolved last is the one a ERROR_insufficient_client_permissions
// reports. Invoker 0 is the server, which may do anything. Beside them:
// whether a client may read a channel's description, and whether the
// default server group lets anyone create channels at all.

#include <algorithm>
#include <string>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/channel_properties.h"
#include "common/packet/packet_types.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

using namespace channel_prop;

// Resolves permissions of one client in one channel (0: server level).
class Asker {
 public:
  Asker(VirtualServer& server, uint64_t databaseId, uint64_t channelId)
      : m_server(server), m_databaseId(databaseId), m_channelId(channelId) {}
  int32_t value(const char* name, int32_t unsetValue = 0) const {
    return m_server.permissions().resolveClientPermission(m_databaseId, m_channelId, getPermissionIdByName(name),
                                                          unsetValue);
  }
  bool has(const char* name) const { return value(name) != 0; }
  int32_t in(uint64_t channelId, const char* name) const {
    return m_server.permissions().resolveClientPermission(m_databaseId, channelId, getPermissionIdByName(name));
  }

 private:
  VirtualServer& m_server;
  uint64_t m_databaseId;
  uint64_t m_channelId;
};

bool given(const Variables& set, uint64_t index) { return set.isVariableChanged(index); }

// A codec the invoker may create or set: `refused` without the codec's
// right, 1538 for a codec no right allows.
uint32_t codecGate(const Asker& ask, uint32_t codec, uint32_t refused) {
  if (codec == CODEC_OPUS_VOICE) return ask.has("b_channel_create_modify_with_codec_opusvoice") ? ERROR_ok : refused;
  if (codec == CODEC_OPUS_MUSIC) return ask.has("b_channel_create_modify_with_codec_opusmusic") ? ERROR_ok : refused;
  return ERROR_invalid_parameter;
}

}  // namespace

ResultCode ChannelOperations::canCreateChannel(uint16_t invokerId, uint64_t parentId, Variables& properties) {
  VirtualServer::ServerLock lock(m_Server);
  if (invokerId == 0) return ERROR_ok;
  ClientPlace invoker;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  ChanClients* tree = m_Server.chanClients();
  const Channel* parent = tree != nullptr && parentId != 0 ? tree->getChannel(parentId) : nullptr;
  if (parentId != 0 && parent == nullptr) return ERROR_invalid_channelid;
  const Asker ask(m_Server, invoker.databaseId, parentId);
  constexpr uint32_t refused = ERROR_insufficient_client_permissions;

  // A sticky client may not leave its channel for the new one.
  if (ask.in(invoker.channelId, "b_client_ignore_sticky") == 0 && ask.in(invoker.channelId, "b_client_is_sticky") != 0)
    return refused;
  if (given(properties, channel_codec_is_unencrypted) && !properties.getVariableAsBool(channel_codec_is_unencrypted) &&
      !ask.has("b_channel_modify_make_codec_encrypted"))
    return refused;
  if (given(properties, channel_description) && !ask.has("b_channel_create_with_description")) return refused;
  const bool withPassword = !properties.getVariableAsString(channel_password).empty();
  if (withPassword && !ask.has("b_channel_create_with_password")) return refused;
  const bool makeDefault = properties.getVariableAsBool(channel_flag_default);
  // A group that must use passwords holds the forced password; it binds
  // every client alike.
  const bool forcedPassword = ask.has("b_channel_create_modify_with_force_password");
  if (!makeDefault && !withPassword && forcedPassword) return refused;
  if (const uint32_t error = codecGate(ask, properties.getVariableAsUInt(channel_codec), refused); error != ERROR_ok)
    return error;
  if (given(properties, channel_codec_quality) &&
      static_cast<int64_t>(properties.getVariableAsUInt(channel_codec_quality)) >
          ask.value("i_channel_create_modify_with_codec_maxquality"))
    return refused;
  if (given(properties, channel_codec_latency_factor) &&
      static_cast<int64_t>(properties.getVariableAsUInt(channel_codec_latency_factor)) <
          ask.value("i_channel_create_modify_with_codec_latency_factor_min"))
    return refused;
  const std::pair<uint64_t, const char*> plain[] = {
      {channel_maxclients, "b_channel_create_with_maxclients"},
      {channel_maxfamilyclients, "b_channel_create_with_maxfamilyclients"},
      {channel_order, "b_channel_create_with_sortorder"},
  };
  for (const auto& [index, name] : plain) {
    if (given(properties, index) && !ask.has(name)) return refused;
  }
  if (makeDefault && !ask.has("b_channel_create_with_default")) return refused;
  if (given(properties, channel_needed_talk_power) && !ask.has("b_channel_create_with_needed_talk_power"))
    return refused;
  if (given(properties, channel_topic) && !ask.has("b_channel_create_with_topic")) return refused;
  if (parent != nullptr && !ask.has("b_channel_create_child")) return refused;
  if (makeDefault && !ask.has("b_channel_modify_make_default")) return refused;
  const bool permanent = properties.getVariableAsBool(channel_flag_permanent);
  const bool semiPermanent = properties.getVariableAsBool(channel_flag_semi_permanent);
  if (permanent && !ask.has("b_channel_create_permanent")) return refused;
  if (semiPermanent && !ask.has("b_channel_create_semi_permanent")) return refused;
  if (!permanent && !semiPermanent && !ask.has("b_channel_create_temporary")) return refused;
  for (const uint64_t index : {uint64_t{channel_banner_gfx_url}, uint64_t{channel_banner_mode}}) {
    if (given(properties, index) && !ask.has("b_channel_create_with_banner")) return refused;
  }
  if (parent != nullptr) {
    if (!ask.has("b_channel_create_child")) return refused;
    const int64_t depth = static_cast<int64_t>(parent->getDepth()) + 1;
    const int32_t maxDepth = ask.value("i_channel_max_depth");
    if (maxDepth != -1 && maxDepth < depth) return refused;
    const int32_t minDepth = ask.value("i_channel_min_depth");
    if (minDepth != -1 && minDepth > depth) return refused;
  } else if (ask.value("i_channel_min_depth") > 0) {
    return refused;
  }
  if (given(properties, channel_delete_delay) && properties.getVariableAsInt(channel_delete_delay) >
                                                     ask.value("i_channel_create_modify_with_temp_delete_delay", -1))
    return refused;

  const bool lasting = (given(properties, channel_flag_permanent) && permanent) ||
                       (given(properties, channel_flag_semi_permanent) && semiPermanent);
  const int32_t defaultDelay =
      static_cast<int32_t>(m_Server.getVariableAsUInt(server_prop::virtualserver_channel_temp_delete_delay_default));
  if (!given(properties, channel_delete_delay) && !lasting && defaultDelay > 0)
    properties.setVariableAsInt(channel_delete_delay, defaultDelay);
  return ERROR_ok;
}

ResultCode ChannelOperations::canEditChannel(uint16_t invokerId, const Channel& channel, const Variables& changes) {
  VirtualServer::ServerLock lock(m_Server);
  constexpr uint32_t refused = ERROR_insufficient_client_permissions;
  const uint64_t channelId = channel.getChannelID();
  ClientPlace invoker;
  if (invokerId != 0) {
    if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    const Asker ask(m_Server, invoker.databaseId, channelId);
    const int32_t needed = m_Server.channelNeededPower(channelId, "i_channel_needed_modify_power");
    if (ask.value("i_channel_modify_power") < needed) return refused;
    // A client sets a channel icon through the permission commands and
    // their grant check; an edit that carries one is refused here.
    if (given(changes, channel_icon_id)) return refused;
    if (given(changes, channel_codec_is_unencrypted) && !ask.has("b_channel_modify_make_codec_encrypted"))
      return refused;
    if (given(changes, channel_description) && !ask.has("b_channel_modify_description")) return refused;
    if (given(changes, channel_codec)) {
      if (!ask.has("b_channel_modify_codec")) return refused;
      if (const uint32_t error = codecGate(ask, changes.getVariableAsUInt(channel_codec), refused); error != ERROR_ok)
        return error;
    }
    if (given(changes, channel_codec_quality)) {
      if (!ask.has("b_channel_modify_codec_quality")) return refused;
      if (static_cast<int64_t>(changes.getVariableAsUInt(channel_codec_quality)) >
          ask.value("i_channel_create_modify_with_codec_maxquality"))
        return refused;
    }
    if (given(changes, channel_codec_latency_factor)) {
      if (!ask.has("b_channel_modify_codec_latency_factor")) return refused;
      if (static_cast<int64_t>(changes.getVariableAsUInt(channel_codec_latency_factor)) <
          ask.value("i_channel_create_modify_with_codec_latency_factor_min"))
        return refused;
    }
    if ((given(changes, channel_name) || given(changes, channel_name_phonetic)) && !ask.has("b_channel_modify_name"))
      return refused;
    if (given(changes, channel_topic) && !ask.has("b_channel_modify_topic")) return refused;
    if ((given(changes, channel_password) || given(changes, channel_flag_password)) &&
        !ask.has("b_channel_modify_password"))
      return refused;
    if (ask.has("b_channel_create_modify_with_force_password") && given(changes, channel_password) &&
        !changes.getVariableAsBool(channel_flag_password))
      return refused;
    for (const uint64_t index : {uint64_t{channel_banner_gfx_url}, uint64_t{channel_banner_mode}}) {
      if (given(changes, index) && !ask.has("b_channel_modify_banner")) return refused;
    }
    const std::pair<uint64_t, const char*> limits[] = {
        {channel_maxclients, "b_channel_modify_maxclients"},
        {channel_maxfamilyclients, "b_channel_modify_maxfamilyclients"},
        {channel_flag_maxclients_unlimited, "b_channel_modify_maxclients"},
        {channel_flag_maxfamilyclients_unlimited, "b_channel_modify_maxfamilyclients"},
        {channel_flag_maxfamilyclients_inherited, "b_channel_modify_maxfamilyclients"},
    };
    for (const auto& [index, name] : limits) {
      if (given(changes, index) && !ask.has(name)) return refused;
    }
    if (given(changes, channel_order) && !ask.has("b_channel_modify_sortorder")) return refused;
    if (changes.getVariableAsBool(channel_flag_default) && !ask.has("b_channel_modify_make_default")) return refused;
    if (given(changes, channel_needed_talk_power) && !ask.has("b_channel_modify_needed_talk_power")) return refused;
    if (changes.getVariableAsBool(channel_flag_permanent) && !ask.has("b_channel_modify_make_permanent"))
      return refused;
    if (changes.getVariableAsBool(channel_flag_semi_permanent) && !ask.has("b_channel_modify_make_semi_permanent"))
      return refused;
    if ((given(changes, channel_flag_permanent) || given(changes, channel_flag_semi_permanent)) &&
        !changes.getVariableAsBool(channel_flag_permanent) && !changes.getVariableAsBool(channel_flag_semi_permanent) &&
        !ask.has("b_channel_modify_make_temporary"))
      return refused;
  }
  // Only the server silences a channel.
  if (given(changes, channel_forced_silence) && invokerId != 0) return ERROR_invalid_parameter;
  if (given(changes, channel_delete_delay) && invokerId != 0) {
    const Asker ask(m_Server, invoker.databaseId, channelId);
    if (!ask.has("b_channel_modify_temp_delete_delay")) return refused;
    if (changes.getVariableAsInt(channel_delete_delay) >
        ask.value("i_channel_create_modify_with_temp_delete_delay", -1))
      return refused;
  }
  return ERROR_ok;
}

ResultCode ChannelOperations::canDeleteChannel(uint16_t invokerId, const Channel& channel, bool force) {
  VirtualServer::ServerLock lock(m_Server);
  if (invokerId == 0) return ERROR_ok;
  ClientPlace invoker;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  constexpr uint32_t refused = ERROR_insufficient_client_permissions;
  const Asker ask(m_Server, invoker.databaseId, channel.getChannelID());
  if (force && !ask.has("b_channel_delete_flag_force")) return refused;
  if (channel.getVariableAsBool(channel_flag_permanent)) {
    if (!ask.has("b_channel_delete_permanent")) return refused;
  } else if (channel.getVariableAsBool(channel_flag_semi_permanent)) {
    if (!ask.has("b_channel_delete_semi_permanent")) return refused;
  } else if (!ask.has("b_channel_delete_temporary")) {
    return refused;
  }
  const int32_t power = ask.value("i_channel_delete_power");
  // What the invoker's groups ask of it, and never less than the channel's
  // own value (which a client that skips channel permissions would not
  // resolve).
  const int32_t needed = std::max(ask.value("i_channel_needed_delete_power"),
                                  m_Server.channelNeededPower(channel.getChannelID(), "i_channel_needed_delete_power"));
  return power >= needed ? ERROR_ok : m_Server.refusePermission("i_channel_needed_delete_power");
}

bool ChannelOperations::defaultGroupCanCreateChannels() {
  VirtualServer::ServerLock lock(m_Server);
  std::vector<PermissionItem> perms;
  const uint64_t group = m_Server.getVariableAsUInt64(server_prop::virtualserver_default_server_group);
  if (m_Server.permissionManager().getServerGroupPerms(group, perms) != ERROR_ok) return false;
  for (const char* name :
       {"b_channel_create_permanent", "b_channel_create_semi_permanent", "b_channel_create_temporary"}) {
    const auto id = static_cast<int32_t>(getPermissionIdByName(name));
    for (const PermissionItem& item : perms) {
      if (item.permissionId == id && item.value > 0 && !item.negated) return true;
    }
  }
  return false;
}

ResultCode ChannelOperations::canViewChannelDescription(uint16_t clientId, uint64_t channelId) {
  static const uint32_t viewPower = getPermissionIdByName("i_channel_description_view_power");
  static const uint32_t neededPower = getPermissionIdByName("i_channel_needed_description_view_power");
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace client;
  if (!m_Server.findClientPlace(clientId, client)) return ERROR_invalid_clientid;
  const int32_t power = m_Server.permissions().resolveClientPermission(client.databaseId, channelId, viewPower);
  const int32_t needed = m_Server.permissions().resolveClientPermission(client.databaseId, channelId, neededPower);
  return power >= needed ? ERROR_ok : ERROR_insufficient_client_permissions;
}
