// Whether an acting client may create, edit or delete a channel in the form
// asked for. Each gate resolves its permissions in a fixed order and stops
// at the first refusal, which names the permission its asker resolved last:
// the one whose check refused. Invoker 0 is the server, which may do anything. Beside them:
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
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

using namespace channel_prop;

// Resolves permissions of one client in one channel (0: server level) and
// keeps the one it resolved last, which the gate's refusal names.
class Asker {
 public:
  // Keeps a reference to the server and plain ids, so a gate builds it only after the client's
  // database id is known and uses it while holding the server lock.
  Asker(VirtualServer& server, uint64_t databaseId, uint64_t channelId)
      : m_server(server), m_databaseId(databaseId), m_channelId(channelId) {}
  // An unset permission reads as 0 unless the caller passes another `unsetValue`: a right that
  // nobody set is not held, and a power that nobody set is 0.
  int32_t value(PermissionId permission, int32_t unsetValue = 0) const {
    return in(m_channelId, permission, unsetValue);
  }
  // Any non-zero value counts as held, a negative one too.
  bool has(PermissionId permission) const { return value(permission) != 0; }
  // The id is recorded before the value is resolved, so each question replaces the name a later
  // refusal() gives. Gates therefore ask the deciding permission last, and a question slipped in
  // between a check and its refusal would change the permission the client is told about.
  int32_t in(uint64_t channelId, PermissionId permission, int32_t unsetValue = 0) const {
    m_lastAsked = idOf(permission);
    return m_server.permissions().resolveClientPermission(m_databaseId, channelId, m_lastAsked, unsetValue);
  }
  // A refusal for lack of the permission resolved last.
  ResultCode refusal() const { return ResultCode::refusal(m_lastAsked); }

 private:
  VirtualServer& m_server;
  uint64_t m_databaseId;
  uint64_t m_channelId;
  // Mutable because the asking methods are const. It stays 0 until the first question, so
  // refusal() means something only after one.
  mutable uint32_t m_lastAsked = 0;
};

// Tells whether the property is marked as changed in the set, whatever its value. The gates use it
// where carrying a property at all needs a right, and read the value instead where only one
// setting does.
bool given(const Variables& set, uint64_t index) { return set.isVariableChanged(index); }

// A codec the invoker may create or set: a refusal without the codec's
// right, 1538 for a codec no right allows.
ResultCode codecGate(const Asker& ask, uint32_t codec) {
  // Each codec has its own right, and holding one says nothing about the other. The caller passes
  // its own Asker, so a refusal from here names the codec's right.
  if (codec == CODEC_OPUS_VOICE)
    return ask.has(PermissionId::b_channel_create_modify_with_codec_opusvoice) ? ResultCode(ERROR_ok) : ask.refusal();
  if (codec == CODEC_OPUS_MUSIC)
    return ask.has(PermissionId::b_channel_create_modify_with_codec_opusmusic) ? ResultCode(ERROR_ok) : ask.refusal();
  return ERROR_invalid_parameter;
}

}  // namespace

// The checks run from the invoker's place, through the properties asked for, to the kind, depth
// and delete delay of the channel. `properties` is written only after the last check has passed,
// so a refused request leaves it as it came. Invoker 0 returns before that, so no default delete
// delay is filled in here for the server's own channels.
ResultCode ChannelOperations::canCreateChannel(uint16_t invokerId, uint64_t parentId, Variables& properties) {
  VirtualServer::ServerLock lock(m_Server);
  if (invokerId == 0) return ERROR_ok;
  ClientPlace invoker;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  ChanClients* tree = m_Server.chanClients();
  // `parent` is null both for the top level and for an id the tree doesn't know; the next check
  // tells the two apart by `parentId`.
  const Channel* parent = tree != nullptr && parentId != 0 ? tree->getChannel(parentId) : nullptr;
  if (parentId != 0 && parent == nullptr) return ERROR_invalid_channelid;
  // The new channel has no id yet, so its rights are resolved in the parent, or at server level
  // when `parentId` is 0.
  const Asker ask(m_Server, invoker.databaseId, parentId);

  // A sticky client may not leave its channel for the new one.
  if (ask.in(invoker.channelId, PermissionId::b_client_ignore_sticky) == 0 &&
      ask.in(invoker.channelId, PermissionId::b_client_is_sticky) != 0)
    return ask.refusal();
  // Only an explicit request for encryption (the flag given and false) needs the right; leaving
  // the flag out or setting it to true does not.
  if (given(properties, channel_codec_is_unencrypted) && !properties.getVariableAsBool(channel_codec_is_unencrypted) &&
      !ask.has(PermissionId::b_channel_modify_make_codec_encrypted))
    return ask.refusal();
  if (given(properties, channel_description) && !ask.has(PermissionId::b_channel_create_with_description))
    return ask.refusal();
  // Judged by content: a password given as an empty string counts as none, so it needs no right
  // here and does not satisfy a forced password below.
  const bool withPassword = !properties.getVariableAsString(channel_password).empty();
  if (withPassword && !ask.has(PermissionId::b_channel_create_with_password)) return ask.refusal();
  const bool makeDefault = properties.getVariableAsBool(channel_flag_default);
  // A group that must use passwords holds the forced password; it binds
  // every client alike.
  const bool forcedPassword = ask.has(PermissionId::b_channel_create_modify_with_force_password);
  // Here holding the permission refuses, the reverse of the checks around it. It was resolved just
  // above, so the refusal names it. A channel meant to be the default is exempt.
  if (!makeDefault && !withPassword && forcedPassword) return ask.refusal();
  // Runs whether or not a codec was given, so a request without one is judged by the value the
  // unset property reads as.
  if (const ResultCode error = codecGate(ask, properties.getVariableAsUInt(channel_codec)); error.failed())
    return error;
  // Both sides are compared as 64-bit signed numbers, so a huge unsigned quality can't turn
  // negative and slip under the limit. With a maximum of 6, quality 6 passes and 7 is refused;
  // with the maximum unset (0) only quality 0 passes.
  if (given(properties, channel_codec_quality) &&
      static_cast<int64_t>(properties.getVariableAsUInt(channel_codec_quality)) >
          ask.value(PermissionId::i_channel_create_modify_with_codec_maxquality))
    return ask.refusal();
  // A lower bound, unlike the quality: with a minimum of 3, factor 2 is refused and 3 passes. An
  // unset minimum is 0, which no unsigned factor falls below.
  if (given(properties, channel_codec_latency_factor) &&
      static_cast<int64_t>(properties.getVariableAsUInt(channel_codec_latency_factor)) <
          ask.value(PermissionId::i_channel_create_modify_with_codec_latency_factor_min))
    return ask.refusal();
  // The order of the rows is the order of the checks, so when several rights are missing the first
  // row that applies is the one named.
  const std::pair<uint64_t, PermissionId> plain[] = {
      {channel_maxclients, PermissionId::b_channel_create_with_maxclients},
      {channel_maxfamilyclients, PermissionId::b_channel_create_with_maxfamilyclients},
      {channel_order, PermissionId::b_channel_create_with_sortorder},
  };
  for (const auto& [index, name] : plain) {
    if (given(properties, index) && !ask.has(name)) return ask.refusal();
  }
  // A default channel needs this right and, further down, b_channel_modify_make_default as well.
  if (makeDefault && !ask.has(PermissionId::b_channel_create_with_default)) return ask.refusal();
  if (given(properties, channel_needed_talk_power) && !ask.has(PermissionId::b_channel_create_with_needed_talk_power))
    return ask.refusal();
  if (given(properties, channel_topic) && !ask.has(PermissionId::b_channel_create_with_topic)) return ask.refusal();
  if (parent != nullptr && !ask.has(PermissionId::b_channel_create_child)) return ask.refusal();
  if (makeDefault && !ask.has(PermissionId::b_channel_modify_make_default)) return ask.refusal();
  // Read by value, so a flag left out and a flag set to false both mean the channel is not of that
  // kind.
  const bool permanent = properties.getVariableAsBool(channel_flag_permanent);
  const bool semiPermanent = properties.getVariableAsBool(channel_flag_semi_permanent);
  if (permanent && !ask.has(PermissionId::b_channel_create_permanent)) return ask.refusal();
  if (semiPermanent && !ask.has(PermissionId::b_channel_create_semi_permanent)) return ask.refusal();
  // Temporary is what remains when neither flag is set. A request with both flags set has to pass
  // both checks above and skips this one.
  if (!permanent && !semiPermanent && !ask.has(PermissionId::b_channel_create_temporary)) return ask.refusal();
  for (const uint64_t index : {uint64_t{channel_banner_gfx_url}, uint64_t{channel_banner_mode}}) {
    if (given(properties, index) && !ask.has(PermissionId::b_channel_create_with_banner)) return ask.refusal();
  }
  if (parent != nullptr) {
    if (!ask.has(PermissionId::b_channel_create_child)) return ask.refusal();
    // The new channel lies one level below its parent: under a parent of depth 1 it gets depth 2,
    // so a maximum of 1 refuses it and a maximum of 2 lets it pass.
    const int64_t depth = static_cast<int64_t>(parent->getDepth()) + 1;
    const int32_t maxDepth = ask.value(PermissionId::i_channel_max_depth);
    // Only -1 lifts the limit. An unset maximum resolves to 0 and is compared like any other
    // value.
    if (maxDepth != -1 && maxDepth < depth) return ask.refusal();
    const int32_t minDepth = ask.value(PermissionId::i_channel_min_depth);
    // For a new channel at depth 2 a minimum of 3 refuses and a minimum of 2 passes; -1 again
    // means no limit. In the branch for the top level below, any minimum above 0 refuses.
    if (minDepth != -1 && minDepth > depth) return ask.refusal();
  } else if (ask.value(PermissionId::i_channel_min_depth) > 0) {
    return ask.refusal();
  }
  // Unset reads as -1 here, so a client without the permission may not even ask for a delay of 0
  // (0 > -1). With a value of 60, a delay of 60 passes and 61 is refused.
  if (given(properties, channel_delete_delay) &&
      properties.getVariableAsInt(channel_delete_delay) >
          ask.value(PermissionId::i_channel_create_modify_with_temp_delete_delay, -1))
    return ask.refusal();

  const bool lasting = (given(properties, channel_flag_permanent) && permanent) ||
                       (given(properties, channel_flag_semi_permanent) && semiPermanent);
  const int32_t defaultDelay =
      static_cast<int32_t>(m_Server.getVariableAsUInt(server_prop::virtualserver_channel_temp_delete_delay_default));
  // Filled in after the check of the delay, so the server's default is not measured against the
  // client's own maximum: with a default of 120 and a maximum of 60 the channel still gets 120. A
  // delay the client gave is kept, and a default of 0 leaves the property unset.
  if (!given(properties, channel_delete_delay) && !lasting && defaultDelay > 0)
    properties.setVariableAsInt(channel_delete_delay, defaultDelay);
  return ERROR_ok;
}

// Invoker 0 skips the whole block of permission checks and both checks after it. `invoker` is
// declared outside the block because the check of the delete delay at the end needs its database
// id again.
ResultCode ChannelOperations::canEditChannel(uint16_t invokerId, const Channel& channel, const Variables& changes) {
  VirtualServer::ServerLock lock(m_Server);
  const uint64_t channelId = channel.getChannelID();
  ClientPlace invoker;
  if (invokerId != 0) {
    if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    const Asker ask(m_Server, invoker.databaseId, channelId);
    const int32_t needed = m_Server.channelNeededPower(channelId, PermissionId::i_channel_needed_modify_power);
    // The needed power is read from the channel, the client's power is resolved for the client;
    // equal powers pass. The icon check below asks nothing itself, so its refusal also names
    // i_channel_modify_power, and a question added between the two would change that.
    if (ask.value(PermissionId::i_channel_modify_power) < needed) return ask.refusal();
    // A client sets a channel icon through the permission commands and
    // their grant check; an edit that carries one is refused here.
    if (given(changes, channel_icon_id)) return ask.refusal();
    // Unlike on create, a change of this flag in either direction needs the right.
    if (given(changes, channel_codec_is_unencrypted) && !ask.has(PermissionId::b_channel_modify_make_codec_encrypted))
      return ask.refusal();
    if (given(changes, channel_description) && !ask.has(PermissionId::b_channel_modify_description))
      return ask.refusal();
    // Takes two rights: one to change the codec at all, and the one for the codec asked for.
    if (given(changes, channel_codec)) {
      if (!ask.has(PermissionId::b_channel_modify_codec)) return ask.refusal();
      if (const ResultCode error = codecGate(ask, changes.getVariableAsUInt(channel_codec)); error.failed())
        return error;
    }
    if (given(changes, channel_codec_quality)) {
      if (!ask.has(PermissionId::b_channel_modify_codec_quality)) return ask.refusal();
      // The maximum is resolved after the right to change the quality, so a value that is too high
      // is refused in the name of the maximum.
      if (static_cast<int64_t>(changes.getVariableAsUInt(channel_codec_quality)) >
          ask.value(PermissionId::i_channel_create_modify_with_codec_maxquality))
        return ask.refusal();
    }
    if (given(changes, channel_codec_latency_factor)) {
      if (!ask.has(PermissionId::b_channel_modify_codec_latency_factor)) return ask.refusal();
      if (static_cast<int64_t>(changes.getVariableAsUInt(channel_codec_latency_factor)) <
          ask.value(PermissionId::i_channel_create_modify_with_codec_latency_factor_min))
        return ask.refusal();
    }
    if ((given(changes, channel_name) || given(changes, channel_name_phonetic)) &&
        !ask.has(PermissionId::b_channel_modify_name))
      return ask.refusal();
    if (given(changes, channel_topic) && !ask.has(PermissionId::b_channel_modify_topic)) return ask.refusal();
    if ((given(changes, channel_password) || given(changes, channel_flag_password)) &&
        !ask.has(PermissionId::b_channel_modify_password))
      return ask.refusal();
    // Holding this permission restricts the edit: a channel_password may not come with a
    // channel_flag_password that reads false in the same set. It is asked first in the condition
    // so that the refusal names it.
    if (ask.has(PermissionId::b_channel_create_modify_with_force_password) && given(changes, channel_password) &&
        !changes.getVariableAsBool(channel_flag_password))
      return ask.refusal();
    for (const uint64_t index : {uint64_t{channel_banner_gfx_url}, uint64_t{channel_banner_mode}}) {
      if (given(changes, index) && !ask.has(PermissionId::b_channel_modify_banner)) return ask.refusal();
    }
    // The unlimited and inherited flags need the same right as the number they override, so a
    // limit can't be lifted through its flag without the right to change it.
    const std::pair<uint64_t, PermissionId> limits[] = {
        {channel_maxclients, PermissionId::b_channel_modify_maxclients},
        {channel_maxfamilyclients, PermissionId::b_channel_modify_maxfamilyclients},
        {channel_flag_maxclients_unlimited, PermissionId::b_channel_modify_maxclients},
        {channel_flag_maxfamilyclients_unlimited, PermissionId::b_channel_modify_maxfamilyclients},
        {channel_flag_maxfamilyclients_inherited, PermissionId::b_channel_modify_maxfamilyclients},
    };
    for (const auto& [index, name] : limits) {
      if (given(changes, index) && !ask.has(name)) return ask.refusal();
    }
    if (given(changes, channel_order) && !ask.has(PermissionId::b_channel_modify_sortorder)) return ask.refusal();
    // Judged by value: only an edit that turns the flag on needs the right.
    if (changes.getVariableAsBool(channel_flag_default) && !ask.has(PermissionId::b_channel_modify_make_default))
      return ask.refusal();
    if (given(changes, channel_needed_talk_power) && !ask.has(PermissionId::b_channel_modify_needed_talk_power))
      return ask.refusal();
    if (changes.getVariableAsBool(channel_flag_permanent) && !ask.has(PermissionId::b_channel_modify_make_permanent))
      return ask.refusal();
    if (changes.getVariableAsBool(channel_flag_semi_permanent) &&
        !ask.has(PermissionId::b_channel_modify_make_semi_permanent))
      return ask.refusal();
    // An edit makes the channel temporary when it carries at least one of the two flags and both
    // read false. An edit with only permanent=0 needs this right; one with permanent=0 and
    // semi-permanent=1 needs the semi-permanent right above instead.
    if ((given(changes, channel_flag_permanent) || given(changes, channel_flag_semi_permanent)) &&
        !changes.getVariableAsBool(channel_flag_permanent) && !changes.getVariableAsBool(channel_flag_semi_permanent) &&
        !ask.has(PermissionId::b_channel_modify_make_temporary))
      return ask.refusal();
  }
  // Only the server silences a channel.
  if (given(changes, channel_forced_silence) && invokerId != 0) return ERROR_invalid_parameter;
  // As on create, an unset maximum is -1 and so refuses a delay of 0 too, even for a client that
  // holds the right to change the delay.
  if (given(changes, channel_delete_delay) && invokerId != 0) {
    const Asker ask(m_Server, invoker.databaseId, channelId);
    if (!ask.has(PermissionId::b_channel_modify_temp_delete_delay)) return ask.refusal();
    if (changes.getVariableAsInt(channel_delete_delay) >
        ask.value(PermissionId::i_channel_create_modify_with_temp_delete_delay, -1))
      return ask.refusal();
  }
  return ERROR_ok;
}

// Three hurdles in turn: the right to force when asked for, the right for the channel's kind, and
// the delete power. Force comes on top of the other two and replaces neither.
ResultCode ChannelOperations::canDeleteChannel(uint16_t invokerId, const Channel& channel, bool force) {
  VirtualServer::ServerLock lock(m_Server);
  if (invokerId == 0) return ERROR_ok;
  ClientPlace invoker;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  const Asker ask(m_Server, invoker.databaseId, channel.getChannelID());
  if (force && !ask.has(PermissionId::b_channel_delete_flag_force)) return ask.refusal();
  // The kind comes from the channel's own flags, permanent before semi-permanent, so exactly one
  // of the three rights is asked.
  if (channel.getVariableAsBool(channel_flag_permanent)) {
    if (!ask.has(PermissionId::b_channel_delete_permanent)) return ask.refusal();
  } else if (channel.getVariableAsBool(channel_flag_semi_permanent)) {
    if (!ask.has(PermissionId::b_channel_delete_semi_permanent)) return ask.refusal();
  } else if (!ask.has(PermissionId::b_channel_delete_temporary)) {
    return ask.refusal();
  }
  // Resolved apart from the needed power so that the two can be compared below. With a power of
  // 75, a needed power resolved as 50 and a channel value of 80, the larger one counts and 75 is
  // refused; with everything unset, 0 against 0 passes.
  const int32_t power = ask.value(PermissionId::i_channel_delete_power);
  // What the invoker's groups ask of it, and never less than the channel's
  // own value (which a client that skips channel permissions would not
  // resolve).
  const int32_t needed =
      std::max(ask.value(PermissionId::i_channel_needed_delete_power),
               m_Server.channelNeededPower(channel.getChannelID(), PermissionId::i_channel_needed_delete_power));
  // The permission is named outright instead of through ask.refusal(), so the answer does not hang
  // on the order in which the powers were resolved.
  return power >= needed ? ResultCode(ERROR_ok) : refusal(PermissionId::i_channel_needed_delete_power);
}

// Looks at the group's own permission list rather than at what some client resolves to, so channel
// and client permissions play no part. One grant among the three kinds is enough; a list that
// can't be read counts as no grant.
bool ChannelOperations::defaultGroupCanCreateChannels() {
  VirtualServer::ServerLock lock(m_Server);
  std::vector<PermissionItem> perms;
  const uint64_t group = m_Server.getVariableAsUInt64(server_prop::virtualserver_default_server_group);
  if (m_Server.permissionManager().getServerGroupPerms(group, perms) != ERROR_ok) return false;
  for (PermissionId permission :
       {PermissionId::b_channel_create_permanent, PermissionId::b_channel_create_semi_permanent,
        PermissionId::b_channel_create_temporary}) {
    const auto id = storedIdOf(permission);
    for (const PermissionItem& item : perms) {
      // Stricter than Asker::has: the value must be above 0, so a negative one does not count as a
      // grant.
      if (item.permissionId == id && item.value > 0 && !item.negated) return true;
    }
  }
  return false;
}

// Resolves both powers for the same client in the same channel; equal powers pass, so does 0
// against 0. There is no shortcut for id 0 as in the other gates: it goes through the client
// lookup like any other id.
ResultCode ChannelOperations::canViewChannelDescription(uint16_t clientId, uint64_t channelId) {
  constexpr uint32_t viewPower = idOf(PermissionId::i_channel_description_view_power);
  constexpr uint32_t neededPower = idOf(PermissionId::i_channel_needed_description_view_power);
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace client;
  if (!m_Server.findClientPlace(clientId, client)) return ERROR_invalid_clientid;
  const int32_t power = m_Server.permissions().resolveClientPermission(client.databaseId, channelId, viewPower);
  const int32_t needed = m_Server.permissions().resolveClientPermission(client.databaseId, channelId, neededPower);
  return power >= needed ? ResultCode(ERROR_ok) : ResultCode::refusal(neededPower);
}
