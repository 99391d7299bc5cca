// A channel changed by a client or the server: the change set is checked,
// the edit gate asked, the tree and the stored properties changed and
// everyone told. Clients inside keep talk rights that fit the new needed
// talk power; an empty temporary channel without delete delay goes.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/clients/client_operations.h"

namespace {

using namespace channel_prop;

constexpr const char* kLogChannel = "VirtualServerBase";
constexpr uint16_t kReasonEdited = 10;
constexpr uint16_t kReasonDefaultMoved = 9;
constexpr uint32_t kEncryptionForcedOff = 1;
constexpr uint32_t kEncryptionForcedOn = 2;
constexpr uint32_t kSentToClients = 0x2;
constexpr uint32_t kNeverShown = 0x200;

// The value an edit leaves: the change set's when it has one.
bool editedFlag(const Variables& changes, const Channel& channel, uint64_t index) {
  return changes.isVariableChanged(index) ? changes.getVariableAsBool(index) : channel.getVariableAsBool(index);
}

// Whether the change set holds anything an edit may change.
bool changesSomething(const Variables& changes) {
  const VariablesPrototype& table = changes.prototype();
  for (uint64_t index = 0; index < table.size(); ++index) {
    if (!changes.isVariableChanged(index)) continue;
    const uint32_t flags = table.defaults()[index].flags;
    if (flags == 0 || (flags & kNeverShown) != 0) continue;
    if (index == channel_flag_default && !changes.getVariableAsBool(index)) continue;
    return true;
  }
  return false;
}

}  // namespace

ResultCode ChannelOperations::channelEdit(uint64_t channelId, std::string_view parameters, uint16_t invokerId,
                                          ChannelEditOptions options) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
  if (channel == nullptr) return ERROR_invalid_channelid;
  std::string invokerName;
  Variables set(channelPropertyPrototype());
  if (const ResultCode error = takeInvokerAndChanges(invokerId, parameters, invokerName, set); error != ERROR_ok)
    return error;

  if (set.isVariableChanged(channel_delete_delay) &&
      (set.getVariableAsInt(channel_delete_delay) < 0 || editedFlag(set, *channel, channel_flag_permanent) ||
       editedFlag(set, *channel, channel_flag_semi_permanent) || editedFlag(set, *channel, channel_flag_default)))
    return ERROR_invalid_parameter;
  if (const ResultCode error = Channel::checkValueRules(set); error != ERROR_ok) return error;
  if (set.isVariableChanged(channel_icon_id) && !options.allowIcon) return ERROR_invalid_parameter;
  if (!changesSomething(set)) return ERROR_invalid_parameter;
  if (set.isVariableChanged(channel_security_salt)) return ERROR_invalid_parameter;
  if (set.isVariableChanged(channel_filepath)) return ERROR_currently_not_possible;

  m_Server.applyChannelPassword(
      set, {.prehashed = options.passwordPrehashed, .stored = options.passwordStored, .clearWhenEmpty = true});
  if (set.isVariableChanged(channel_flag_password) && !set.isVariableChanged(channel_password))
    set.setTextVariable(channel_password, m_Server.hashWithServerKey(""));
  // The permanence of a subchannel needs a parent at least as lasting; the
  // test looks at which flags are given, not at their values.
  if (const Channel* parent = channel->getParentChannel()) {
    const bool parentPermanent = parent->getVariableAsBool(channel_flag_permanent);
    const bool parentSemi = parent->getVariableAsBool(channel_flag_semi_permanent);
    if ((set.isVariableChanged(channel_flag_permanent) && !parentPermanent) ||
        (set.isVariableChanged(channel_flag_semi_permanent) && !parentSemi && !parentPermanent))
      return ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel;
  }
  if (set.isVariableChanged(channel_unique_identifier)) return ERROR_invalid_parameter;
  if (const ResultCode error = canEditChannel(invokerId, *channel, set); error != ERROR_ok) return error;

  normalizeChannelTexts(set);
  const uint32_t encryptionMode = m_Server.getVariableAsUInt(server_prop::virtualserver_codec_encryption_mode);
  if (encryptionMode == kEncryptionForcedOff) set.setVariableAsBool(channel_codec_is_unencrypted, true);
  if (encryptionMode == kEncryptionForcedOn) set.setVariableAsBool(channel_codec_is_unencrypted, false);
  const uint64_t previousDefaultId = tree->getDefaultChannelID();
  if (tree->getChannel(previousDefaultId) == nullptr) return ERROR_invalid_channelid;
  const int32_t oldTalkPower = channel->getVariableAsInt(channel_needed_talk_power);
  const std::string oldPassword = channel->getVariableAsString(channel_password);
  const std::string changedText = getChangedVariablesString(*channel, set, kSentToClients);

  // The needed talk power and the property rows (the channel's and a
  // former default channel's) as one transaction; the tree takes the edit
  // only once it is committed.
  ChannelChangeResult edited;
  {
    DatabaseTransaction transaction;
    ResultCode stored = transaction.opened();
    if (stored.ok()) stored = initChannelNeededTalkPower(*channel, set);
    if (stored.ok()) {
      edited = tree->editChannel(channelId, set, [&] { return transaction.commit(); });
      stored = edited.error;
    }
    if (stored.failed()) return stored;
  }
  m_Server.markChannelIdsChanged(edited.affectedChannelIDs);

  std::string invokerFields;
  m_Server.addInvokerFields(invokerFields, invokerId, invokerName);
  CommandBuilder notify("notifychanneledited");
  notify.addUInt64("cid", channelId);
  notify.addUShort("reasonid", kReasonEdited);
  notify.addToken(invokerFields);
  notify.addToken(changedText);
  if (!options.noEditNotify) m_Server.notifyEveryone(notify, NOTIFY_CHANNEL, channelId);
  if (set.isVariableChanged(channel_description)) {
    // A client gone meanwhile needs no notice.
    for (uint16_t id : m_Server.allClientIds()) m_Server.notifyChannelDescriptionChanged(id, channelId).ignore();
  }
  if (set.isVariableChanged(channel_password) && set.getVariableAsString(channel_password) != oldPassword) {
    CommandBuilder password("notifychannelpasswordchanged");
    password.addUInt64("cid", channelId);
    m_Server.notifyEveryone(password, NOTIFY_CHANNEL, channelId);
  }
  if (tree->getDefaultChannelID() != previousDefaultId) {
    CommandBuilder previous("notifychanneledited");
    previous.addUInt64("cid", previousDefaultId);
    previous.addUInt("channel_flag_default", 0);
    previous.addUShort("reasonid", kReasonDefaultMoved);
    previous.addToken(invokerFields);
    m_Server.notifyEveryone(previous, NOTIFY_VOICE_ONLY, previousDefaultId);
  }
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_channel)) {
    logMessage("channel " + m_Server.channelLogName(channel) + " edited by " + m_Server.clientLogName(invokerId),
               LOG_INFO, kLogChannel, m_Server.getServerID());
  }

  const bool lasting =
      channel->getVariableAsBool(channel_flag_permanent) || channel->getVariableAsBool(channel_flag_semi_permanent);
  const bool occupied = channel->hasClients() || !m_Server.querySessionsIn(channelId).empty();
  if (!lasting && !occupied && channel->getVariableAsInt(channel_delete_delay) == 0) {
    // The edit stands; a temporary channel that can't go now goes with the
    // next removal of empty channels.
    logRefusedRemoval(channelId, channelDelete(channelId, 0, false));
  } else {
    settleTalkersAfterEdit(*channel, oldTalkPower);
  }
  // What clients may do in the channel can follow its properties (needed
  // powers, flags); a deleted channel has nobody left to tell.
  m_Server.permissions().updateHintsForChannelClients(channelId);
  return ERROR_ok;
}

void ChannelOperations::settleTalkersAfterEdit(const Channel& channel, int32_t oldTalkPower) {
  const int32_t newTalkPower = channel.getVariableAsInt(channel_needed_talk_power);
  if (newTalkPower == oldTalkPower) return;
  ChanClients* tree = m_Server.chanClients();
  std::vector<uint16_t> inside;
  channel.getClientIDs(inside);
  for (uint16_t id : inside) {
    const Client* client = tree->getClient(id);
    if (client == nullptr) continue;
    std::string update;
    if (newTalkPower < oldTalkPower) {
      if (client->getVariableAsInt(client_prop::client_talk_power) < newTalkPower) continue;
      if (!client->getVariableAsString(client_prop::client_talk_request_msg).empty())
        update += " client_talk_request_msg";
      if (client->getVariableAsInt(client_prop::client_talk_request) != 0) update += " client_talk_request=0";
    }
    if (client->getVariableAsBool(client_prop::client_is_talker)) update += " client_is_talker=0";
    if (update.empty()) continue;
    if (const ResultCode updated = m_Server.clients().clientUpdate(id, update.substr(1), true); updated.failed())
      logMessage("unable to update the talk state of client " + std::to_string(id) +
                     " after a channel edit: " + updated.message(),
                 LOG_WARNING, kLogChannel, m_Server.getServerID());
  }
}

ResultCode ChannelOperations::initChannelNeededTalkPower(Channel& channel, const Variables& changes) {
  if (!changes.isVariableChanged(channel_needed_talk_power)) return ERROR_ok;
  const int32_t permissionId = storedIdOf(PermissionId::i_client_needed_talk_power);
  const int32_t value = changes.getVariableAsInt(channel_needed_talk_power);
  // An edit that follows the permission (set or deleted a moment ago) has
  // nothing to write: a deleted entry stays deleted.
  if (m_Server.permissionManager().getChannelPermission(channel.getChannelID(), permissionId) == value) return ERROR_ok;
  return m_Server.permissionManager().channelPerms().addChannelPerm(channel.getChannelID(),
                                                                    PermissionItem{permissionId, value, false, false});
}
