// A new channel made by a client or the server: the parameters are checked,
// the creation gate asked, the row stored, the tree changed, everyone told,
// the creator given its rights on the channel and, for a temporary channel,
// moved into it.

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
#include "server/virtualserver/filetransfer/file_transfer_operations.h"
#include "server/host/host_interface.h"
#include "server/virtualserver/server_services.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/moves/client_moves.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

using namespace channel_prop;

constexpr const char* kLogChannel = "VirtualServerBase";
constexpr uint16_t kReasonEdited = 10;
constexpr uint32_t kEncryptionForcedOff = 1;
constexpr uint32_t kEncryptionForcedOn = 2;
constexpr uint32_t kSentToClients = 0x2;

// The id of the last subchannel of a container, 0 when it has none.
uint64_t lastSubchannelId(const ChannelContainer& container) {
  const Channel* last = container.getFirstSubchannel();
  if (last == nullptr) return 0;
  while (last->getNextSibling() != nullptr) last = last->getNextSibling();
  return last->getChannelID();
}

}  // namespace

ResultCode ChannelOperations::channelCreate(uint64_t parentId, std::string_view parameters, uint16_t invokerId,
                                            bool passwordPrehashed, uint64_t& channelId) {
  VirtualServer::ServerLock lock(m_Server);
  channelId = 0;
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_server_got_an_invalid_status_for_this_operation;
  std::string invokerName;
  Variables set(channelPropertyPrototype());
  if (const ResultCode error = takeInvokerAndChanges(invokerId, parameters, invokerName, set); error != ERROR_ok)
    return error;

  if (set.isVariableChanged(channel_delete_delay) &&
      (set.getVariableAsInt(channel_delete_delay) < 0 || set.getVariableAsBool(channel_flag_permanent) ||
       set.getVariableAsBool(channel_flag_semi_permanent) || set.getVariableAsBool(channel_flag_default)))
    return ERROR_invalid_parameter;
  if (set.isVariableChanged(channel_filepath)) return ERROR_currently_not_possible;
  if (set.isVariableChanged(channel_icon_id) || set.isVariableChanged(channel_unique_identifier))
    return ERROR_invalid_parameter;
  if (set.isVariableChanged(channel_security_salt) && invokerId != 0) return ERROR_invalid_parameter;
  if (const ResultCode error = Channel::checkValueRules(set); error != ERROR_ok) return error;
  Channel* parent = parentId != 0 ? tree->getChannel(parentId) : nullptr;
  if (parentId != 0 && parent == nullptr) return ERROR_invalid_channelid;

  if (const ResultCode error = canCreateChannel(invokerId, parentId, set); error != ERROR_ok) return error;

  const uint32_t encryptionMode = m_Server.getVariableAsUInt(server_prop::virtualserver_codec_encryption_mode);
  if (encryptionMode == kEncryptionForcedOff) set.setVariableAsBool(channel_codec_is_unencrypted, true);
  if (encryptionMode == kEncryptionForcedOn) set.setVariableAsBool(channel_codec_is_unencrypted, false);
  if (!set.isVariableChanged(channel_order)) {
    set.setVariableAsUInt64(channel_order,
                            lastSubchannelId(parent != nullptr ? static_cast<ChannelContainer&>(*parent) : *tree));
  }
  normalizeChannelTexts(set);
  // The creator joins with the password as it gave it: hashed by a voice
  // client, typed by a ServerQuery client (the move hashes that).
  const std::string joinPassword = set.getVariableAsString(channel_password);
  m_Server.applyChannelPassword(set, {.prehashed = passwordPrehashed});

  const uint64_t previousDefaultId = tree->getDefaultChannelID();
  if (tree->getChannel(previousDefaultId) == nullptr) return ERROR_invalid_channelid;

  // The channel's row, its permissions and its property rows are stored as
  // one transaction before anyone hears of the channel; a refused write
  // leaves neither a row nor a channel in memory behind.
  // The creator's powers are read before the transaction opens: reading them
  // may wait for the instance groups' lock.
  const std::vector<PermissionItem> permissions = newChannelPermissions(invokerId, set);
  {
    DatabaseTransaction transaction;
    ResultCode stored = transaction.opened();
    if (stored.ok()) stored = m_Server.storeNewChannel(parentId, channelId);
    for (const PermissionItem& item : permissions)
      if (stored.ok()) stored = m_Server.permissionManager().channelPerms().addChannelPerm(channelId, item);
    const bool withFiles = fileManagerOf(m_Server) != nullptr;
    if (stored.ok() && withFiles) set.setTextVariable(channel_filepath, m_Server.getChannelStorageDirectory(channelId));
    ChannelChangeResult created;
    if (stored.ok()) {
      created = tree->createChannel(channelId, parentId, set, [&] { return transaction.commit(); });
      stored = created.error;
    }
    if (stored.failed()) {
      // The permissions' memory went back with the rollback; the tree takes
      // a channel only once it is committed.
      channelId = 0;
      return stored;
    }
    m_Server.markChannelIdsChanged(created.affectedChannelIDs);
    // Files can be uploaded to the channel at once.
    if (withFiles) m_Server.createChannelFileDirectories({channelId});
  }
  Channel* channel = tree->getChannel(channelId);
  if (set.isVariableChanged(channel_needed_talk_power))
    channel->setVariableAsInt(channel_needed_talk_power, set.getVariableAsInt(channel_needed_talk_power));
  m_Server.sendQueryReplyValue(invokerId, "cid", std::to_string(channelId));

  std::string invokerFields;
  m_Server.addInvokerFields(invokerFields, invokerId, invokerName);
  CommandBuilder notify("notifychannelcreated");
  notify.addUInt64("cid", channelId);
  notify.addUInt64("cpid", parentId);
  notify.addToken(set.toParameterString(kSentToClients, true));
  notify.addToken(invokerFields);
  CommandBuilder previousDefault("notifychanneledited");
  const bool defaultMoved = tree->getDefaultChannelID() != previousDefaultId;
  if (defaultMoved) {
    previousDefault.addUInt64("cid", previousDefaultId);
    previousDefault.addUInt("channel_flag_default", 0);
    previousDefault.addUShort("reasonid", kReasonEdited);
    previousDefault.addToken(invokerFields);
  }
  m_Server.updateServerStatusVariables();
  if (m_Server.manager() != nullptr) {
    // The host hears of it once the lock is let go.
    if (auto* const created = m_Server.manager()->hostCallbacks().onChannelCreated) {
      m_Server.callAfterRelease([created, serverId = m_Server.getServerID(), invokerId, channelId] {
        created(serverId, invokerId, channelId);
      });
    }
  }

  const bool creatorMoves = invokerId != 0 && giveCreatorChannelAdmin(invokerId, channelId) &&
                            !channel->getVariableAsBool(channel_flag_permanent) &&
                            !channel->getVariableAsBool(channel_flag_semi_permanent);

  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_channel)) {
    const std::string by = " by " + m_Server.clientLogName(invokerId);
    logMessage(parent != nullptr ? "channel " + m_Server.channelLogName(channel) + " created as sub channel of " +
                                       m_Server.channelLogName(parent) + by
                                 : "channel " + m_Server.channelLogName(channel) + " created" + by,
               LOG_INFO, kLogChannel, m_Server.getServerID());
  }
  m_Server.notifyEveryone(notify, NOTIFY_CHANNEL, channelId);
  if (set.isVariableChanged(channel_description)) {
    // A client gone meanwhile needs no notice.
    for (uint16_t id : m_Server.allClientIds()) m_Server.notifyChannelDescriptionChanged(id, channelId).ignore();
  }
  if (defaultMoved) m_Server.notifyEveryone(previousDefault, NOTIFY_CHANNEL, previousDefaultId);
  m_Server.permissions().updateHintsForChannelClients(channelId);

  if (!creatorMoves) return ERROR_ok;
  // Inside, the creator shows the group given above (the move refreshes it).
  return m_Server.moves().clientMove(invokerId, channelId, joinPassword, {}, 0, "");
}

std::vector<PermissionItem> ChannelOperations::newChannelPermissions(uint16_t creatorId, const Variables& properties) {
  std::vector<PermissionItem> items;
  if (properties.isVariableChanged(channel_needed_talk_power))
    items.push_back(PermissionItem{storedIdOf(PermissionId::i_client_needed_talk_power),
                                   properties.getVariableAsInt(channel_needed_talk_power), false, false});
  // The channel's needed modify and delete powers are its creator's powers
  // where it stands now (0 without a creator).
  ClientPlace creator;
  const bool known = creatorId != 0 && m_Server.findClientPlace(creatorId, creator);
  const uint64_t databaseId = known ? creator.databaseId : 0;
  const uint64_t creatorChannel = known ? creator.channelId : 0;
  const std::pair<PermissionId, PermissionId> powers[] = {
      {PermissionId::i_channel_permission_modify_power, PermissionId::i_channel_needed_permission_modify_power},
      {PermissionId::i_channel_delete_power, PermissionId::i_channel_needed_delete_power},
  };
  for (const auto& [power, needed] : powers) {
    const int32_t value = m_Server.permissions().resolveClientPermission(databaseId, creatorChannel, idOf(power));
    items.push_back(PermissionItem{storedIdOf(needed), value, false, false});
  }
  return items;
}

bool ChannelOperations::giveCreatorChannelAdmin(uint16_t creatorId, uint64_t channelId) {
  ClientPlace creator;
  if (!m_Server.findClientPlace(creatorId, creator)) return false;
  if (creator.isQuery) return true;
  const uint64_t adminGroup = m_Server.getVariableAsUInt64(server_prop::virtualserver_default_channel_admin_group);
  // Given by the server: the creator needs no member powers of its own. The
  // channel stands without it; a creator who could not be made its admin
  // (the failure is logged where it happened) stays where it is.
  return m_Server.groups().setClientChannelGroup(0, adminGroup, channelId, creator.databaseId,
                                                 {.storeForServer = true}) == ERROR_ok;
}
