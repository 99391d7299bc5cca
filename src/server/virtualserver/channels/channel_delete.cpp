// Deleting a channel with its subchannels, deepest first, and what was
// stored for them: rows (first), permissions, memberships, file directories
// with the transfers running in them.
// The channels deleted before a failure stay deleted and are announced; the
// failure's code is what the caller gets, so a refused delete never looks
// like a success.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/custom_file_helpers.h"
#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "common/variables/channel_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/filetransfer/file_transfer_operations.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/moves/client_moves.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";

}  // namespace

ResultCode ChannelOperations::channelDelete(uint64_t channelId, uint16_t invokerId, bool force) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = nullptr;
  const Channel* channel = nullptr;
  std::string invokerName;
  if (const ResultCode error = takeInvokerAndChannel(invokerId, channelId, invokerName, tree, channel);
      error != ERROR_ok)
    return error;
  if (channel->getVariableAsBool(channel_prop::channel_flag_default)) return ERROR_invalid_channel_flags;
  if (const ResultCode error = canDeleteChannel(invokerId, *channel, force); error != ERROR_ok) return error;
  std::vector<uint64_t> order;
  channel->collectSubchannelIDs(order);
  for (uint64_t id : order) {
    if (id == tree->getDefaultChannelID()) return ERROR_can_not_delete_default_channel;
  }
  order.push_back(channelId);

  std::string invokerFields;
  CommandBuilder notify("notifychanneldeleted");
  notify.addToken(m_Server.addInvokerFields(invokerFields, invokerId, invokerName));
  std::vector<uint64_t> deleted;
  ResultCode walkError = ERROR_ok;
  for (uint64_t id : order) {
    Channel* current = tree->getChannel(id);
    if (current == nullptr) continue;
    std::vector<uint16_t> inside;
    current->getClientIDs(inside);
    const std::vector<uint16_t> sessions = m_Server.querySessionsIn(id);
    inside.insert(inside.end(), sessions.begin(), sessions.end());
    if (!inside.empty()) {
      walkError =
          force ? m_Server.moves().kickFromChannel(0, inside, "channel deleted", false) : ERROR_channel_not_empty;
      if (walkError != ERROR_ok) break;
    }
    if (tree->getChannel(id) == nullptr && force) continue;  // emptied and removed by the kick
    // Logged before it goes, while its name is still there.
    const std::string logName = m_Server.channelLogName(tree->getChannel(id));
    // Its rows go first, in one transaction with the tree's consent: a
    // channel the database keeps stays in memory too, and the walk ends
    // with the database's error.
    ChannelChangeResult result;
    {
      DatabaseTransaction transaction;
      ResultCode stored = transaction.opened();
      if (stored.ok()) stored = m_Server.deleteStoredChannel(id);
      if (stored.ok()) {
        result = tree->deleteChannel(id, [&] { return transaction.commit(); });
        stored = result.error;
      }
      if (stored.failed()) {
        walkError = stored;
        break;
      }
    }
    m_Server.markChannelIdsChanged(result.affectedChannelIDs);
    if (!deleted.empty()) notify.nextRecord();
    notify.addUInt64("cid", id);
    deleted.push_back(id);
    if (m_Server.getVariableAsBool(server_prop::virtualserver_log_channel)) {
      logMessage("channel " + logName + " deleted by " + m_Server.clientLogName(invokerId), LOG_INFO, kLogChannel,
                 m_Server.getServerID());
    }
  }
  if (deleted.empty()) return walkError;
  deleteChannelStorage(deleted);
  m_Server.notifyEveryone(notify, NOTIFY_CHANNEL, channelId);
  m_Server.updateServerStatusVariables();
  return walkError;
}

void ChannelOperations::deleteChannelStorage(const std::vector<uint64_t>& channelIds) {
  for (uint64_t id : channelIds) {
    m_Server.permissionManager().channelDeleted(id);
    const std::string directory = m_Server.getChannelStorageDirectory(id);
    // Uploads into the folder would go on into unlinked files and end as complete; they end here as interrupted.
    // This runs under the server's lock so that a channel made meanwhile with the same id keeps its folder; the
    // service's mutex nests inside it, and ending a transfer only closes its socket and file and posts its report.
    if (filetransfer::FileManager* service = fileManagerOf(m_Server))
      service->interruptTransfersBelow(m_Server.getServerID(), directory);
    std::error_code ignored;
    const bool present = std::filesystem::exists(std::filesystem::symlink_status(directory, ignored));
    if (present && !CustomFileHelpers::deleteFile(directory)) {
      logMessage("unable to delete channel directory: " + directory, LOG_ERROR, kLogChannel, m_Server.getServerID());
    }
  }
}
