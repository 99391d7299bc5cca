#include "server/commands/snapshot_deploy.h"

#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "common/chanclients/chanclients.h"
#include "common/crypt/key_manager.h"
#include "common/crypt/randomnumber.h"
#include "common/crypt/sha1_base64.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/multipurposesingleton.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/incoming_packet.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "common/variables/channel_properties.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/commands/command_support.h"
#include "server/commands/deploy_sessions.h"
#include "server/commands/query_sessions.h"
#include "server/commands/snapshot_store.h"
#include "server/database/database_query.h"
#include "server/database/server_statements.h"
#include "server/database/wrapper_support.h"
#include "server/instance/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/query_api_key_manager.h"
#include "server/permissions/permission_manager.h"
#include "server/records/snapshot_codec.h"
#include "server/records/snapshot_reader.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/snapshots/server_snapshot.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogChannel = "ServerParser";
constexpr size_t kContentUnit = 10 * 1024 * 1024;
// The replaced server's own snapshot is kept compressed, quickly.
constexpr int kBackupCompressionLevel = 1;

// Deployments run one at a time, instance-wide: two deploys onto one server
// each answer for their own, one after the other.
std::mutex& deployLock() {
  static std::mutex lock;
  return lock;
}

size_t contentLimit() {
  const uint64_t megabytes =
      MultiPurposeSingleton::instance().startParameters().getVariableAsUInt64(start_param::query_buffer_mb);
  return kContentUnit * static_cast<size_t>(std::max<uint64_t>(1, megabytes));
}

ResultCode runServerScript(const char* script, uint64_t serverId) {
  DatabaseQuery query;
  query.setSQL(script);
  query.setUInt64("server_id", serverId);
  const uint32_t code = dbwrap::runStatement(query);
  return code == ERROR_database_no_modifications ? ERROR_ok : code;
}

std::string serverDirectoryOf(VirtualServerManager& manager, uint64_t targetId) {
  return manager.defaultServerProperties().getVariableAsString(server_prop::virtualserver_filebase) +
         "/virtualserver_" + std::to_string(targetId);
}

// What a replaced server leaves for the deploy: its file base, where the
// files of each channel lived (by the channel's unique identifier), its own
// snapshot text (compressed) to bring it back when the deploy fails after
// its stored contents are gone, and the sessions that had it selected.
struct ReplacedServer {
  std::string fileBase;
  std::map<std::string, std::string> channelPaths;
  std::string backup;
  std::vector<DeploySession> sessions;
};

// How far storing got: the new ids once stored, and whether the replaced
// server's files were moved or removed.
struct StoreProgress {
  StoredSnapshotIds ids;
  bool filesReplaced = false;
};

// Moves a directory; across devices it is copied, then removed.
bool moveDirectory(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (!error) return true;
  if (error != std::errc::cross_device_link) return false;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) return false;
  fs::remove_all(from, error);
  return !error;
}

std::string randomDirectoryName(VirtualServerManager& manager) {
  uint8_t bytes[8];
  getThreadRandomNumber(manager.randomGenerator()).getBytes(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i != 0 && i % 2 == 0) name += '-';
    name += kHex[bytes[i] >> 4];
    name += kHex[bytes[i] & 15];
  }
  return name;
}

// The replaced server's files: with keepFiles the directories of channels
// found again by unique identifier move to their new ids, the rest goes.
ResultCode replaceFiles(VirtualServerManager& manager, const ReplacedServer& old,
                        const std::map<std::string, uint64_t>& channelsByUniqueId, const DeployIdMap& channelIds,
                        const std::string& serverDirectory, bool keepFiles) {
  std::error_code error;
  fs::path temporary;
  if (keepFiles) {
    const fs::path parent = fs::path(serverDirectory).parent_path();
    do {
      temporary = parent / randomDirectoryName(manager);
    } while (fs::exists(temporary, error));
    if (!fs::create_directories(temporary, error)) {
      logMessage("failed to create " + temporary.string(), LOG_ERROR, kLogChannel, 0);
      return ERROR_file_input_output_error;
    }
    for (const auto& [uniqueId, path] : old.channelPaths) {
      const auto snapshotChannel = channelsByUniqueId.find(uniqueId);
      if (snapshotChannel == channelsByUniqueId.end() || !fs::is_directory(path, error)) continue;
      const auto mapped = channelIds.find(snapshotChannel->second);
      if (mapped == channelIds.end()) continue;
      const fs::path target = temporary / ("channel_" + std::to_string(mapped->second));
      if (!moveDirectory(path, target)) {
        logMessage("failed to move " + path + " to " + target.string(), LOG_ERROR, kLogChannel, 0);
        return ERROR_file_input_output_error;
      }
    }
  }
  // Only a path into a server's own folder is ever removed.
  if (isRemovableFileBase(old.fileBase) && CustomFileHelpers::isDirectory(old.fileBase) &&
      !CustomFileHelpers::deleteFile(old.fileBase)) {
    logMessage("failed to remove virtualserver filebase, path: " + old.fileBase, LOG_ERROR, kLogChannel, 0);
    return ERROR_file_input_output_error;
  }
  if (keepFiles) {
    if (isRemovableFileBase(serverDirectory) && CustomFileHelpers::isDirectory(serverDirectory))
      CustomFileHelpers::deleteFile(serverDirectory);
    if (!moveDirectory(temporary, serverDirectory)) {
      logMessage("failed to move " + temporary.string() + " to " + serverDirectory, LOG_ERROR, kLogChannel, 0);
      return ERROR_file_input_output_error;
    }
  }
  return ERROR_ok;
}

// Everything of a checked snapshot stored onto the target id (its old
// contents are gone already); `old` is the replaced server, whose files are
// dealt with once the channels have their new ids.
ResultCode storeSnapshot(VirtualServerManager& manager, uint64_t targetId, std::string_view text,
                         const SnapshotSummary& summary, const Variables& server, const ReplacedServer* old,
                         bool keepFiles, StoreProgress& progress) {
  if (std::shared_ptr<Query_Api_Key_Manager> keys = manager.apiKeys()) {
    if (const uint32_t code = keys->deleteByServer(targetId); code != ERROR_ok) return code;
  }
  const std::string serverDirectory = serverDirectoryOf(manager, targetId);
  uint32_t code = storeSnapshotChannels(targetId, text, summary, serverDirectory + "/channel_", progress.ids);
  if (code != ERROR_ok) return code;
  if (old != nullptr) {
    progress.filesReplaced = true;
    code = replaceFiles(manager, *old, summary.channelsByUniqueId, progress.ids.channels, serverDirectory, keepFiles);
    if (code != ERROR_ok) return code;
  }
  return storeSnapshotRest(manager, targetId, text, summary, server, serverDirectory, progress.ids);
}

// The running target holds every channel and group of the snapshot (but the
// channels a start removes on purpose): ERROR_invalid_channelid or ERROR_invalid_group_id naming what is missing.
ResultCode verifyLoaded(VirtualServerManager& manager, uint64_t targetId, const SnapshotSummary& summary,
                        const StoredSnapshotIds& ids) {
  std::shared_ptr<VirtualServer> server = manager.getServer(targetId);
  if (!server) return ERROR_invalid_serverid;
  VirtualServerBase::ServerLock lock(*server);
  ChanClients* tree = server->chanClients();
  if (tree == nullptr) return ERROR_invalid_channelid;
  for (const auto& [snapshotId, newId] : ids.channels) {
    if (summary.removedAtStart.contains(snapshotId) || tree->getChannel(newId) != nullptr) continue;
    logMessage(
        "deployed channel " + std::to_string(snapshotId) + " did not load (channelID: " + std::to_string(newId) + ")",
        LOG_ERROR, kLogChannel, targetId);
    return ERROR_invalid_channelid;
  }
  PermissionManager& permissions = server->permissionManager();
  for (const auto& [snapshotId, newId] : ids.serverGroups) {
    if (permissions.getServerGroupType(newId) == GroupType::Regular) continue;
    logMessage("deployed server group " + std::to_string(snapshotId) + " did not load", LOG_ERROR, kLogChannel,
               targetId);
    return ERROR_invalid_group_id;
  }
  for (const auto& [snapshotId, newId] : ids.channelGroups) {
    if (permissions.getChannelGroupType(newId) == GroupType::Regular) continue;
    logMessage("deployed channel group " + std::to_string(snapshotId) + " did not load", LOG_ERROR, kLogChannel,
               targetId);
    return ERROR_invalid_group_id;
  }
  return ERROR_ok;
}

// Stops the loaded server `targetId` for a deploy: it leaves the registry
// with status "deploy running", and its query sessions keep pointing at it.
ResultCode stopForDeploy(VirtualServerManager& manager, std::shared_ptr<VirtualServer> server) {
  const uint64_t targetId = server->getServerID();
  {
    VirtualServerBase::ServerLock lock(*server);
    server->setStopStatus(SERVER_STATUS_DEPLOY_RUNNING);
    server->markDeployRunning();
  }
  // The command may hold the server it runs on until it is answered, so the
  // stop runs here instead of waiting for the last reference to go.
  if (const uint32_t code = manager.beginStopServer(targetId, ""); code != ERROR_ok) return code;
  server->stop();
  server.reset();
  if (getServerStatus(targetId) != SERVER_STATUS_DEPLOY_RUNNING)
    return ERROR_server_got_an_invalid_status_for_this_operation;
  return ERROR_ok;
}

// Starts the stored target and checks that it holds the snapshot. For a new server, a snapshot whose identity runs as
// another server already (ERROR_server_is_already_running_under_a_different_serverid) is kept stored but not started,
// as it is checked through a virtual start.
ResultCode startAndVerify(VirtualServerManager& manager, uint64_t targetId, const SnapshotSummary& summary,
                          const StoredSnapshotIds& ids, bool newServer) {
  removeServerStatus(targetId);
  const uint32_t started = manager.startServer(targetId, false);
  if (started == ERROR_server_is_already_running_under_a_different_serverid && newServer) {
    if (const uint32_t loaded = manager.startServer(targetId, true); loaded != ERROR_ok) return loaded;
    const uint32_t verified = verifyLoaded(manager, targetId, summary, ids);
    // ERROR_server_is_not_running only: a server stopped meanwhile needs no stop.
    manager.stopServer(targetId, true, "").ignore();
    return verified != ERROR_ok ? verified : started;
  }
  if (started != ERROR_ok) return started;
  return verifyLoaded(manager, targetId, summary, ids);
}

// A new server that did not come about: nothing of it may stay.
ResultCode failDeployment(VirtualServerManager& manager, uint64_t targetId, uint32_t error) {
  // ERROR_server_is_not_running only: a server stopped meanwhile needs no stop.
  if (manager.getServer(targetId)) manager.stopServer(targetId, true, "").ignore();
  if (runServerScript("server_snapshot_delete_failed.sql", targetId) != ERROR_ok)
    logMessage("unable to remove failed virtualserver deployment (serverID: " + std::to_string(targetId) + "), halted!",
               LOG_CRITICAL, kLogChannel, 0);
  removeServerStatus(targetId);
  return error;
}

// A failure after the replaced server was stopped: its own snapshot goes
// back in place of what the deploy stored so far, with its files where the
// deploy left them, and it starts again. True when it runs again; when even
// that fails it stays stopped, and the log says so.
bool restoreReplaced(VirtualServerManager& manager, uint64_t targetId, const ReplacedServer& old,
                     const SnapshotSummary& deployed, const StoreProgress& progress, uint32_t error) {
  logMessage("snapshot deployment failed (" + getErrorMessage(error) + "), restoring virtualserver " +
                 std::to_string(targetId),
             LOG_ERROR, kLogChannel, 0);
  uint32_t code = ERROR_ok;
  if (std::shared_ptr<VirtualServer> running = manager.getServer(targetId)) {
    code = stopForDeploy(manager, std::move(running));
  } else {
    // Nothing selects or starts the server while its contents come back.
    setServerStatus(targetId, SERVER_STATUS_DEPLOY_RUNNING);
  }
  std::string text;
  if (code == ERROR_ok) code = runServerScript("server_snapshot_delete.sql", targetId);
  if (code == ERROR_ok) code = snapshot_codec::decompress(old.backup, std::numeric_limits<size_t>::max() / 2, text);
  SnapshotSummary previous;
  if (code == ERROR_ok) {
    SnapshotCheckOptions options;
    options.valueRules = false;
    options.withUniqueIds = true;
    code = checkSnapshotText(text, previous, nullptr, options);
  }
  StoreProgress again;
  if (code == ERROR_ok) {
    // Files already moved to the deploy's channel ids are found there.
    ReplacedServer current;
    const ReplacedServer* files = &old;
    if (progress.filesReplaced) {
      const std::string serverDirectory = serverDirectoryOf(manager, targetId);
      current.fileBase = serverDirectory;
      for (const auto& [uniqueId, snapshotId] : deployed.channelsByUniqueId) {
        const auto mapped = progress.ids.channels.find(snapshotId);
        if (mapped != progress.ids.channels.end())
          current.channelPaths[uniqueId] = serverDirectory + "/channel_" + std::to_string(mapped->second);
      }
      files = &current;
    }
    code = storeSnapshot(manager, targetId, text, previous, *previous.server, files, true, again);
    std::string().swap(text);
  }
  if (code == ERROR_ok) code = startAndVerify(manager, targetId, previous, again.ids, false);
  if (code != ERROR_ok) {
    logMessage("restoring virtualserver " + std::to_string(targetId) + " failed: " + getErrorMessage(code) +
                   "; it stays stopped",
               LOG_ERROR, kLogChannel, 0);
    if (getServerStatus(targetId) == SERVER_STATUS_DEPLOY_RUNNING) removeServerStatus(targetId);
    return false;
  }
  return true;
}

// Stops the selected server and deletes its stored contents, keeping its own
// snapshot text and sessions to bring it back. `stopped` tells whether the
// server went down (a failure after that restores it).
ResultCode clearReplacedServer(VirtualServerManager& manager, uint64_t targetId, ReplacedServer& old, bool& stopped) {
  stopped = false;
  std::shared_ptr<VirtualServer> server = manager.getServer(targetId);
  if (!server) return ERROR_invalid_serverid;
  {
    VirtualServerBase::ServerLock lock(*server);
    std::string text;
    if (const uint32_t code = writeServerSnapshotText(*server, text); code != ERROR_ok) return code;
    if (const uint32_t code = snapshot_codec::compress(text, old.backup, kBackupCompressionLevel); code != ERROR_ok)
      return code;
    old.fileBase = server->getVariableAsString(server_prop::virtualserver_filebase);
    if (ChanClients* tree = server->chanClients()) {
      std::vector<uint64_t> ids;
      tree->getChannelIDList(ids);
      for (uint64_t id : ids)
        if (const Channel* channel = tree->getChannel(id))
          old.channelPaths[channel->getVariableAsString(channel_prop::channel_unique_identifier)] =
              channel->getVariableAsString(channel_prop::channel_filepath);
    }
  }
  old.sessions = noteDeploySessions(*server);
  uint64_t defaultGroups[3];
  {
    VirtualServerBase::ServerLock lock(*server);
    defaultGroups[0] = server->getVariableAsUInt64(server_prop::virtualserver_default_server_group);
    defaultGroups[1] = server->getVariableAsUInt64(server_prop::virtualserver_default_channel_group);
    defaultGroups[2] = server->getVariableAsUInt64(server_prop::virtualserver_default_channel_admin_group);
  }
  const uint32_t code = stopForDeploy(manager, std::move(server));
  stopped = getServerStatus(targetId) == SERVER_STATUS_DEPLOY_RUNNING || !manager.getServer(targetId);
  if (code != ERROR_ok) return code;

  uint32_t loaded = ERROR_ok;
  { PermissionManager permissions(targetId, 0, defaultGroups[0], defaultGroups[1], defaultGroups[2], loaded); }
  if (loaded != ERROR_ok) return loaded;
  return runServerScript("server_snapshot_delete.sql", targetId);
}

// What a stored deploy left out: logged and named in the answer's extra
// text, never dropped in silence.
void reportLeftOut(const SnapshotSummary& summary, const StoredSnapshotIds& ids, uint64_t targetId) {
  SnapshotLeftOut leftOut = summary.leftOut;
  leftOut.ownerlessApiKeys = ids.apiKeysWithoutOwner;
  const std::string text = describeLeftOut(leftOut);
  if (text.empty()) return;
  logMessage("snapshot deployment " + text, LOG_WARNING, kLogChannel, targetId);
  ServerParser::setAnswerExtra(text);
}

// The extra line before the result: a new server's id and port, then with
// -mapping one record per channel.
void sendDeployReply(CommandBuilder& reply, bool mapping, const DeployIdMap& channelIds, const IncomingPacket& packet,
                     TransmissionReceiveBase& receive, uint64_t serverId) {
  if (mapping) {
    for (const auto& [snapshotId, newId] : channelIds) {
      reply.addUInt64("ocid", snapshotId);
      reply.addUInt64("ncid", newId);
      reply.nextRecord();
    }
  }
  sendCommandReply(reply, packet, receive, serverId);
}

struct DeployRequest {
  std::string text;  // dropped once stored: the start needs the memory
  const SnapshotSummary& summary;
  bool keepFiles;
  bool mapping;
};

void dropText(DeployRequest& request) { std::string().swap(request.text); }

// True when the snapshot's identity runs as another server already: the target could not start with it
// (ERROR_server_is_already_running_under_a_different_serverid), so it is not stopped for it.
bool identityRunsElsewhere(VirtualServerManager& manager, const Variables& server, uint64_t targetId) {
  const std::string identity = server.getVariableAsString(server_prop::virtualserver_keypair);
  if (identity.empty()) return false;  // the start makes a new one
  unsigned int error = ERROR_ok;
  const std::unique_ptr<KeyManager> keys = KeyManager::fromPrivateKeyText(identity, &error);
  return keys && manager.isUniqueIdentifierRunning(sha1Base64(keys->publicKeyText()), targetId);
}

ResultCode deployOntoSelected(ServerParser& parser, DeployRequest& request, IncomingPacket& packet,
                              TransmissionReceiveBase& receive, uint64_t targetId) {
  VirtualServerManager& manager = parser.manager();
  if (identityRunsElsewhere(manager, *request.summary.server, targetId))
    return ERROR_server_is_already_running_under_a_different_serverid;
  ReplacedServer old;
  bool stopped = false;
  StoreProgress progress;
  uint32_t code = clearReplacedServer(manager, targetId, old, stopped);
  if (code != ERROR_ok && !stopped) return code;
  if (code == ERROR_ok)
    code = storeSnapshot(manager, targetId, request.text, request.summary, *request.summary.server, &old,
                         request.keepFiles, progress);
  dropText(request);
  if (code == ERROR_ok) code = startAndVerify(manager, targetId, request.summary, progress.ids, false);
  if (code == ERROR_ok) {
    // The replaced server's bans go only with a deploy that stays (a restore
    // keeps them): from the running server and its rows alike.
    std::shared_ptr<VirtualServer> server = manager.getServer(targetId);
    if (const uint32_t bans = server ? server->records().banDeleteAll(0) : ERROR_invalid_serverid; bans != ERROR_ok)
      logMessage("unable to remove the replaced virtualserver's bans (serverID: " + std::to_string(targetId) +
                     "): " + getErrorMessage(bans),
                 LOG_ERROR, kLogChannel, 0);
  }
  bool running = true;
  if (code != ERROR_ok) running = restoreReplaced(manager, targetId, old, request.summary, progress, code);
  // Either contents bring new client rows: logins of this server follow
  // their clients, then the sessions come back.
  followReplacedClients(parser, targetId);
  uint16_t invokerClientId = 0;
  returnDeploySessions(parser, targetId, old.sessions, running, &receive, packet.m_ConnectionId, invokerClientId);
  setPacketClientId(packet, invokerClientId);
  if (code != ERROR_ok) return code;
  reportLeftOut(request.summary, progress.ids, targetId);
  if (request.mapping) {
    CommandBuilder reply;
    sendDeployReply(reply, true, progress.ids.channels, packet, receive, targetId);
  }
  return ERROR_ok;
}

ResultCode deployOntoNewServer(ServerParser& parser, DeployRequest& request, IncomingPacket& packet,
                               TransmissionReceiveBase& receive) {
  VirtualServerManager& manager = parser.manager();
  uint32_t databaseError = ERROR_ok;
  const int32_t port = manager.findFreePort(&databaseError);
  if (databaseError != ERROR_ok) return databaseError;
  if (port < 0) return ERROR_unable_to_bind_network_port;
  const std::string machineId =
      MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::machine_id);
  uint64_t targetId = 0;
  if (const uint32_t code = dbInsertServer(true, static_cast<uint32_t>(port), machineId, targetId); code != ERROR_ok) {
    logMessage(
        "creating default VirtualServer failed, while inserting new VirtualServer, error: " + getErrorMessage(code),
        LOG_ERROR, kLogChannel, 0);
    return code;
  }
  // Nothing selects or starts the new server while it is filled.
  setServerStatus(targetId, SERVER_STATUS_DEPLOY_RUNNING);
  Variables server(*request.summary.server);
  server.setVariableAsUInt(server_prop::virtualserver_port, static_cast<uint32_t>(port));
  StoreProgress progress;
  uint32_t code = storeSnapshot(manager, targetId, request.text, request.summary, server, nullptr, false, progress);
  dropText(request);
  if (code == ERROR_ok) code = startAndVerify(manager, targetId, request.summary, progress.ids, true);
  if (code != ERROR_ok && code != ERROR_server_is_already_running_under_a_different_serverid)
    return failDeployment(manager, targetId, code);
  reportLeftOut(request.summary, progress.ids, targetId);
  CommandBuilder reply;
  reply.addUInt64("sid", targetId);
  reply.addUInt("virtualserver_port", static_cast<uint32_t>(port));
  reply.nextRecord();
  sendDeployReply(reply, request.mapping, progress.ids.channels, packet, receive, 0);
  return code;
}

}  // namespace

ResultCode cmdServerSnapshotDeploy(ServerParser& parser, ParameterParser& command, IncomingPacket& packet,
                                   TransmissionReceiveBase& receive, uint64_t serverId,
                                   ServerParser::FailedPermission&) {
  // A deploy queued behind another one onto the same server finds the
  // session's client made again: the packet's id is from before.
  if (!receive.isVoiceConnection()) setPacketClientId(packet, receive.getClientID(packet.m_ConnectionId));
  std::shared_ptr<VirtualServer> selected = serverId != 0 ? parser.manager().getServer(serverId) : nullptr;
  if (!invokerHolds(parser, selected.get(), packet, receive, "b_virtualserver_snapshot_deploy"))
    return ERROR_insufficient_client_permissions;
  selected.reset();
  if (command.getParamCount() <= 1) return ERROR_invalid_parameter_count;
  if (receive.isVoiceConnection()) return ERROR_invalid_client_type;
  std::lock_guard<std::mutex> deploying(deployLock());
  setPacketClientId(packet, receive.getClientID(packet.m_ConnectionId));

  std::string text;
  if (const uint32_t code = decodeSnapshotCommand(command, command.getText(), contentLimit(), text); code != ERROR_ok)
    return code;
  const bool keepFiles = command.hasParameter("-keepfiles");
  SnapshotSummary summary;
  SnapshotRefusal refusal;
  SnapshotCheckOptions options;
  options.withUniqueIds = serverId != 0 && keepFiles;
  if (const uint32_t code = checkSnapshotText(text, summary, &refusal, options); code != ERROR_ok) {
    if (!refusal.field.empty()) ServerParser::setAnswerExtra(refusal.field);
    return code;
  }
  DeployRequest request{std::move(text), summary, keepFiles, command.hasParameter("-mapping")};
  return serverId != 0 ? deployOntoSelected(parser, request, packet, receive, serverId)
                       : deployOntoNewServer(parser, request, packet, receive);
}
