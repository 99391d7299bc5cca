// Init and stop of a virtual server.

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypt/key_manager.h"
#include "common/ids/error_codes.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/outgoing_packet.h"
#include "common/packet/packet_types.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/variables/channel_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "server/virtualserver/filetransfer/file_transfer_operations.h"
#include "server/host/server_status.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

// Brings a virtual server up from its stored data and takes it down again. init loads the
// properties, sets up the keys, builds the channel tree, adjusts it, and binds the port last, so
// that the online status follows only when everything before it has worked. stop goes the other
// way: it disconnects the clients, waits for their connections to close, releases the packet
// handler and only then frees the tree and the keys. Tree and keys change under the ServerLock,
// while binding and stopping the handler happen outside it.
constexpr const char* kLogChannel = "VirtualServerBase";
constexpr const char* kDefaultStopMessage = "Server Shutdown!";
constexpr uint16_t kReasonServerShutdown = 11;
// Stop looks at the open connections this often, 50 ms apart (2 s in all).
constexpr int kStopConnectionChecks = 41;
constexpr std::chrono::milliseconds kStopCheckPause{50};

}  // namespace

// A failing step returns its error at once and does not roll back the earlier ones: keys, tree and
// the file transfer registration stay in place, for stop() to release. The channel list is
// consumed on the way.
ResultCode VirtualServerBase::init(KL3ChannelCreationParamsList channelList, const VirtualServerInitFlags& flags) {
  ResultCode error = loadServerData();
  if (error != ERROR_ok) return error;

  {
    ServerLock lock(*this);
    enforcePropertyMinimums();
    for (auto& list : m_NotifyLists) list.clear();
  }
  // A given key pair overwrites the stored property first. With an empty one the pair in the
  // properties is used, or a new one is created when there is none.
  if ((error = setupServerKeys(flags.keyPair)) != ERROR_ok) return error;

  // Held from here until just before the bind. Several methods called below lock again on the same
  // thread, so this relies on the ServerLock being re-entrant.
  ServerLock lock(*this);
  m_ForcedSilenceThreshold.exchange(
      getVariableAsUInt(server_prop::virtualserver_min_clients_in_channel_before_forced_silence));
  if ((error = checkDefaultGroups(false)) != ERROR_ok) return error;

  // The property sets move from the list into the tree: a server of many
  // channels never holds them twice.
  std::vector<ChannelTreeEntry> channels;
  channels.reserve(channelList.size());
  for (KL3ChannelCreationParams& params : channelList) {
    channels.push_back({params.parentChannelId, params.channelId, Variables(channelPropertyPrototype())});
    // An entry without properties keeps the fresh set built from the channel prototype.
    if (params.channelProperties) channels.back().properties.moveFrom(*params.channelProperties);
  }
  // Swapping with an empty temporary gives up the list's contents here instead of at the end of
  // init.
  KL3ChannelCreationParamsList().swap(channelList);
  const PasswordForm passwordForm{.prehashed = flags.passwordsHashed, .stored = flags.passwordsStoredForm};
  for (ChannelTreeEntry& channel : channels) {
    // Passwords and permission properties are settled while the entries are still a plain vector,
    // because the tree takes them over below.
    applyChannelPassword(channel.properties, passwordForm);
    updateChannelPermissionProperties(channel);
  }
  // The old tree must be gone before the new one is built on the same m_TreeStorage. Assignment
  // alone would construct the new tree first and destroy the old one afterwards.
  m_ChanClients.reset();
  m_ChanClients = std::make_unique<ChanClients>(*m_TreeStorage, m_ServerId, std::move(channels), error);
  // The constructor reports failure through the error reference. The half-built tree is dropped,
  // so the methods that test m_ChanClients for null see that there is none.
  if (error != ERROR_ok) {
    m_ChanClients.reset();
    logMessage(std::string("VirtualServer() ") + getErrorMessageText(error) + " after initializing channels", LOG_ERROR,
               kLogChannel, m_ServerId);
    return error;
  }
  // A default channel id of 0 means that the loaded list had no default channel.
  if (m_ChanClients->getDefaultChannelID() == 0 && (error = createDefaultChannel()) != ERROR_ok) return error;

  // Needs the tree to exist, as upgradeChannelCodecs uses m_ChanClients without a null check.
  upgradeChannelCodecs();
  applyServerPassword(*this, passwordForm);
  deleteSemiPermanentChannels();
  updateServerStatusVariables();
  applyCodecEncryptionMode();
  if ((error = createFileTransferDirectories(0)) != ERROR_ok) return error;
  if ((error = updateAskForPrivilegeKey()) != ERROR_ok) return error;

  setVariableAsUInt64(server_prop::virtualserver_id, m_ServerId);
  // A new server that ran unstored would come back from the template after
  // the next start: another identity, no password, the shared file root.
  if (flags.storeProperties && (error = saveServerProperties()) != ERROR_ok) return error;
  m_StartTime = static_cast<int64_t>(std::time(nullptr));
  registerFileTransferServer(*this);

  // With no port to bind, init ends here and the lock is released on return.
  if (flags.isVirtual) {
    setServerStatus(m_ServerId, SERVER_STATUS_ONLINE_VIRTUAL);
    logMessage("listening on <virtual>", LOG_INFO, kLogChannel, m_ServerId);
    return ERROR_ok;
  }
  lock.unlock();  // binding waits for socket locks that come before it
  error = startListening();
  if (error != ERROR_ok) {
    if (flags.fatalBindFailure && error != ERROR_port_already_in_use) {
      logMessage("Could not bind virtual server address/port: " + std::to_string(error.code()) + " " +
                     std::string(getErrorMessageText(error)),
                 LOG_CRITICAL, kLogChannel, m_ServerId);
    }
    return error;
  }
  setServerStatus(m_ServerId, SERVER_STATUS_ONLINE);
  return ERROR_ok;
}

// The row is stored first because it yields the id under which the channel then enters the tree,
// at the top level (parent 0). Database errors are returned unchanged, while a failure of the tree
// is logged and becomes a critical error.
ResultCode VirtualServerBase::createDefaultChannel() {
  ServerLock lock(*this);
  Variables properties(channelPropertyPrototype());
  properties.setTextVariable(channel_prop::channel_name, "Default Channel");
  properties.setTextVariable(channel_prop::channel_topic, "Default Channel has no topic");
  properties.setTextVariable(channel_prop::channel_description, "This is the default channel");
  properties.setVariableAsInt(channel_prop::channel_codec, CODEC_OPUS_VOICE);
  properties.setVariableAsInt(channel_prop::channel_codec_quality, 6);
  properties.setVariableAsBool(channel_prop::channel_flag_permanent, true);
  properties.setVariableAsBool(channel_prop::channel_flag_semi_permanent, false);
  properties.setVariableAsBool(channel_prop::channel_flag_default, true);

  // The row and the properties as one transaction: a refused write leaves
  // no channel row behind.
  DatabaseTransaction transaction;
  uint64_t channelId = 0;
  ResultCode error = transaction.opened();
  if (error.ok()) error = storeNewChannel(0, channelId);
  if (error.failed()) return error;
  ChannelChangeResult result =
      m_ChanClients->createChannel(channelId, 0, properties, [&] { return transaction.commit(); });
  if (result.error != ERROR_ok) {
    logMessage(std::string("ChanClients() ") + getErrorMessageText(result.error) +
                   " unable to create defaultchannel, going down",
               LOG_ERROR, kLogChannel, m_ServerId);
    return ERROR_virtual_server_got_a_critical_error;
  }
  markChannelIdsChanged(result.affectedChannelIDs);
  return ERROR_ok;
}

// Takes no lock itself: init calls it with the ServerLock held.
void VirtualServerBase::upgradeChannelCodecs() {
  std::vector<uint64_t> ids;
  m_ChanClients->getChannelIDList(ids);
  bool upgraded = false;
  for (uint64_t id : ids) {
    // Comes before the codec check, so channels whose codec stays as it is are marked as pending
    // too.
    m_PendingChannels.insert(id);
    Channel* channel = m_ChanClients->getChannel(id);
    // Stored codecs no client decodes any more map to their Opus successors.
    const int32_t codec = channel->getVariableAsInt(channel_prop::channel_codec);
    // Treats the old codecs as one unbroken range of ids from CODEC_SPEEX_NARROWBAND to
    // CODEC_CELT_MONO. Within it CODEC_CELT_MONO becomes Opus music and the others become Opus
    // voice; a codec outside it is left alone.
    if (codec < CODEC_SPEEX_NARROWBAND || codec > CODEC_CELT_MONO) continue;
    channel->setVariableAsInt(channel_prop::channel_codec,
                              codec == CODEC_CELT_MONO ? CODEC_OPUS_MUSIC : CODEC_OPUS_VOICE);
    // The channel serves with Opus either way; an unstored upgrade is made
    // again at the next start.
    if (const ResultCode saved = channel->saveProperties(); saved != ERROR_ok)
      logMessage(
          "unable to store the codec upgrade of channel(cid: " + std::to_string(id) + "): " + getErrorMessage(saved),
          LOG_WARNING, kLogChannel, m_ServerId);
    upgraded = true;
  }
  if (upgraded) {
    logMessage("Channels with Speex or CELT codec have been updated to Opus.", LOG_INFO, kLogChannel, m_ServerId);
  }
}

void VirtualServerBase::applyCodecEncryptionMode() {
  ServerLock lock(*this);
  if (!m_ChanClients) return;
  const int32_t mode = getVariableAsInt(server_prop::virtualserver_codec_encryption_mode);
  // Mode 1 forces the unencrypted flag on and mode 2 forces it off. Any other value leaves each
  // channel with its own setting.
  if (mode != 1 && mode != 2) return;
  const bool unencrypted = mode == 1;
  std::vector<uint64_t> ids;
  m_ChanClients->getChannelIDList(ids);
  for (uint64_t id : ids) {
    Channel* channel = m_ChanClients->getChannel(id);
    // Channels that already match are skipped, so applying the same mode again edits nothing. With
    // mode 1, a channel whose flag is false differs and is edited to true.
    if (channel->getVariableAsBool(channel_prop::channel_codec_is_unencrypted) == unencrypted) continue;
    Variables change(channelPropertyPrototype());
    change.setVariableAsBool(channel_prop::channel_codec_is_unencrypted, unencrypted);
    ChannelChangeResult result = m_ChanClients->editChannel(id, change);
    if (result.error == ERROR_ok) {
      markChannelIdsChanged(result.affectedChannelIDs);
    } else {
      // The channel keeps its flag until the mode is applied again.
      logMessage("unable to apply the codec encryption mode to channel(cid: " + std::to_string(id) +
                     "): " + getErrorMessage(result.error),
                 LOG_ERROR, kLogChannel, m_ServerId);
    }
  }
}

void VirtualServerBase::deleteSemiPermanentChannels() {
  ServerLock lock(*this);
  if (!m_ChanClients) return;
  // Subchannels go before their parents: each pass removes the channels
  // that have become leaves.
  for (bool removed = true; removed;) {
    // Take A with subchannel B, which has subchannel C, all semi-permanent, empty and listed in
    // that order. The first pass removes C, the second B, the third A, and a fourth finds nothing
    // and ends the loop.
    removed = false;
    std::vector<uint64_t> ids;
    m_ChanClients->getChannelIDList(ids);
    for (uint64_t id : ids) {
      Channel* channel = m_ChanClients->getChannel(id);
      // The id list is a snapshot taken before this pass began deleting, hence the null check.
      if (channel == nullptr || !channel->getVariableAsBool(channel_prop::channel_flag_semi_permanent)) continue;
      // A semi-permanent channel stays as long as something below it stays, such as a permanent
      // subchannel.
      if (!channel->getSubchannels().empty() || channel->hasClients() ||
          channel->getVariableAsBool(channel_prop::channel_flag_default))
        continue;
      // Its rows and the order of the sibling below go in one transaction
      // before memory: a channel that can't be deleted from the database
      // stays, in memory too.
      ChannelChangeResult result;
      DatabaseTransaction transaction;
      ResultCode deleted = transaction.opened();
      if (deleted.ok()) deleted = deleteStoredChannel(id);
      if (deleted.ok())
        deleted = (result = m_ChanClients->deleteChannel(id, [&] { return transaction.commit(); })).error;
      if (deleted.failed()) {
        logMessage("unable to delete semi-permanent channel(cid: " + std::to_string(id) + "): " + deleted.message(),
                   LOG_ERROR, kLogChannel, m_ServerId);
        // Leaves removed unset, so a channel that can't be deleted does not keep the outer loop
        // running forever. It is tried again only if another channel went in the same pass.
        continue;
      }
      markChannelIdsChanged(result.affectedChannelIDs);
      removed = true;
    }
  }
}

// --- stop -----------------------------------------------------------------

void VirtualServerBase::stop() {
  // A repeated call does nothing. The flag is set before the teardown starts, not after it.
  if (m_Stopped) return;
  m_Stopped = true;
  unregisterFileTransferServer(*this);
  const std::string reason = m_StopMessage.empty() ? kDefaultStopMessage : m_StopMessage;
  setServerStatus(m_ServerId, SERVER_STATUS_SHUTTING_DOWN);
  disconnectAllClients(reason);

  if (VirtualServerPacketHandler* handler = m_OwnedPacketHandler.get()) {
    size_t open = handler->connectionCount();
    // The count above is the first check, so the loop runs for check 1 to 40 at most: 40 pauses of
    // 50 ms make 2000 ms. No ServerLock is held during the wait, and it ends early once the count
    // reaches 0.
    for (int check = 1; open != 0 && check < kStopConnectionChecks; ++check) {
      // A set m_Pause replaces the sleep, and then decides how long each wait really takes.
      if (m_Pause) {
        m_Pause(kStopCheckPause);
      } else {
        std::this_thread::sleep_for(kStopCheckPause);
      }
      open = handler->connectionCount();
    }
    if (open != 0) {
      logMessage("After 2 seconds there were still " + std::to_string(open) + "Clients connected", LOG_DEVELOP,
                 kLogChannel, m_ServerId);
    }
  }

  // The handler was given a raw pointer to m_ServerKeys by attachPacketHandler, so it has to be
  // stopped before the keys are freed below.
  releasePacketHandler();
  {
    ServerLock lock(*this);
    m_ChanClients.reset();
    m_ServerKeys.reset();
  }
  // An offline server has no status entry at all; any other final status stays recorded after the
  // stop.
  if (m_StopStatus == SERVER_STATUS_OFFLINE) {
    removeServerStatus(m_ServerId);
  } else {
    setServerStatus(m_ServerId, m_StopStatus);
  }
}

void VirtualServerBase::disconnectAllClients(const std::string& reason) {
  ServerLock lock(*this);
  std::vector<uint16_t> ids;
  if (m_ChanClients) m_ChanClients->getClientIDList(ids);
  // Ids are collected first because the loop below removes clients from both places. An id found
  // in both comes up twice and is skipped the second time, when neither lookup finds it.
  for (const auto& [id, client] : m_Clients) ids.push_back(id);
  for (uint16_t id : ids) {
    OnlineClient treeClient;
    OnlineClient* client = getClient(id);
    // A client known only to the tree is described in the local treeClient, so this pointer is
    // valid for the current iteration only.
    if (client == nullptr && treeClientView(id, treeClient)) client = &treeClient;
    if (client == nullptr) continue;
    if (client->isQuery) {
      // The session stays open on the instance, without a server; a deploy
      // keeps it pointing at the server, which takes it back once it runs
      // again.
      if (TransmissionReceiveBase* transmission = client->transmission) {
        // After the lock, in order with what was sent to the session before.
        const bool keepServer = m_StopStatus == SERVER_STATUS_DEPLOY_RUNNING;
        // The values are captured by copy because the client is removed below, before the callback
        // runs.
        callAfterRelease([transmission, connectionId = client->connectionId, keepServer] {
          if (!keepServer) transmission->setServerID(0, connectionId);
          transmission->setClientID(0, connectionId);
        });
      }
    } else {
      CommandBuilder left("notifyclientleftview");
      left.addUInt64("cfid", client->channelId);
      left.addUInt64("ctid", 0);
      left.addUShort("reasonid", kReasonServerShutdown);
      left.addKeyValue("reasonmsg", reason, true);
      left.addUShort("clid", id);
      auto packet = makeCommandPacket(left, id);
      packet->m_CloseAfter = true;
      // A client without a transmission gets no message but is removed all the same.
      if (client->transmission != nullptr) sendAfterRelease(client->transmission, std::move(packet));
    }
    m_PendingClients.insert(id);
    removeClient(id);
    unregisterServerNotify(id, true);
    if (m_ChanClients && m_ChanClients->getClient(id) != nullptr) deleteTreeClient(id);
  }
}

// --- packet handler ownership ----------------------------------------------

std::shared_ptr<VirtualServerPacketHandler> VirtualServerBase::adoptPacketHandler(
    std::unique_ptr<VirtualServerPacketHandler> handler) {
  ServerLock lock(*this);
  std::shared_ptr<VirtualServerPacketHandler> previous = std::move(m_OwnedPacketHandler);
  // Cleared only when an owned handler leaves, so a receiver set without one is not lost.
  // m_PacketHandler points into the owned handler, which is why both change under one lock.
  if (previous) m_PacketHandler = nullptr;
  m_OwnedPacketHandler = shareOwnership(std::move(handler));
  if (m_OwnedPacketHandler) m_PacketHandler = &m_OwnedPacketHandler->receiver();
  return previous;
}

void VirtualServerBase::releasePacketHandler() {
  // Closing the sockets and removing the timer wait for locks that come
  // before the ServerLock: the handler leaves under the lock, stops after it.
  std::shared_ptr<VirtualServerPacketHandler> handler = adoptPacketHandler(nullptr);
  // The handler is null when none was owned, so releasing twice is harmless.
  if (handler) handler->stop();
}
