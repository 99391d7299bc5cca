#include "server/commands/snapshot_deploy.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "common/chanclients/chanclients.h"
#include "common/crypt/key_manager.h"
#include "common/crypt/sha1_base64.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/multipurposesingleton.h"
#include "common/net/transmission_receive_base.h"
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
#include "server/database/database_transaction.h"
#include "server/database/server_statements.h"
#include "server/database/wrapper_support.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/files/server_folders.h"
#include "server/virtualserver/snapshots/snapshot_reader.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "thread/mutex.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogChannel = "ServerParser";
constexpr size_t kContentUnit = 10 * 1024 * 1024;

// Deployments run one at a time, instance-wide: two deploys onto one server
// each answer for their own, one after the other.
Mutex& deployLock() {
  static Mutex lock;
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
  const ResultCode code = dbwrap::runStatement(query);
  return code == ERROR_database_no_modifications ? ERROR_ok : code;
}

std::string serverDirectoryOf(VirtualServerManager& manager, uint64_t targetId) {
  return manager.defaultServerProperties().getVariableAsString(server_prop::virtualserver_filebase) +
         "/virtualserver_" + std::to_string(targetId);
}

// What a replaced server leaves for the deploy: its file base and where the
// files of each channel lived (by the channel's unique identifier), the
// sessions that had it selected, how it ran, and its default groups. Its
// stored contents stay in the database until the new ones are committed.
struct ReplacedServer {
  std::string fileBase;
  std::map<std::string, std::string> channelPaths;
  std::vector<DeploySession> sessions;
  bool wasVirtual = false;
  uint64_t defaultGroups[3] = {0, 0, 0};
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

// The replaced server's files once the new contents are committed. The
// start has made the new channels' (empty) directories beside the old ones,
// under ids the old ones never had. With keepFiles the directory of each
// channel found again by unique identifier takes the place of its new
// one; everything else of the old server goes.
ResultCode replaceFiles(const ReplacedServer& old, const std::map<std::string, uint64_t>& channelsByUniqueId,
                        const DeployIdMap& channelIds, const std::string& serverDirectory, bool keepFiles) {
  std::error_code error;
  std::set<std::string> newChannels;
  for (const auto& [snapshotId, newId] : channelIds) newChannels.insert("channel_" + std::to_string(newId));
  if (keepFiles) {
    for (const auto& [uniqueId, path] : old.channelPaths) {
      const auto snapshotChannel = channelsByUniqueId.find(uniqueId);
      if (snapshotChannel == channelsByUniqueId.end() || !fs::is_directory(path, error)) continue;
      const auto mapped = channelIds.find(snapshotChannel->second);
      if (mapped == channelIds.end()) continue;
      const fs::path target = fs::path(serverDirectory) / ("channel_" + std::to_string(mapped->second));
      fs::remove(target, error);  // the empty one of the start
      if (!moveDirectory(path, target)) {
        logMessage("failed to move " + path + " to " + target.string(), LOG_ERROR, kLogChannel, 0);
        return ERROR_file_input_output_error;
      }
    }
  }
  // Only a path into a server's own folder is ever removed.
  if (!isRemovableFileBase(old.fileBase) || !CustomFileHelpers::isDirectory(old.fileBase)) return ERROR_ok;
  const bool sameFolder = fs::equivalent(old.fileBase, serverDirectory, error);
  if (!sameFolder) {
    if (CustomFileHelpers::deleteFile(old.fileBase)) return ERROR_ok;
    logMessage("failed to remove virtualserver filebase, path: " + old.fileBase, LOG_ERROR, kLogChannel, 0);
    return ERROR_file_input_output_error;
  }
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator entry(old.fileBase, error), end; !error && entry != end; entry.increment(error))
    if (!newChannels.contains(entry->path().filename().string())) leftovers.push_back(entry->path());
  bool removed = !error;
  for (const fs::path& leftover : leftovers) removed = CustomFileHelpers::deleteFile(leftover.string()) && removed;
  if (removed) return ERROR_ok;
  logMessage("failed to remove virtualserver filebase, path: " + old.fileBase, LOG_ERROR, kLogChannel, 0);
  return ERROR_file_input_output_error;
}

// The brought-up target holds every channel and group of the snapshot (but
// the channels a start removes on purpose): ERROR_invalid_channelid or
// ERROR_invalid_group_id naming what is missing.
ResultCode verifyLoaded(VirtualServer& server, const SnapshotSummary& summary, const StoredSnapshotIds& ids) {
  const uint64_t targetId = server.getServerID();
  VirtualServerBase::ServerLock lock(server);
  ChanClients* tree = server.chanClients();
  if (tree == nullptr) return ERROR_invalid_channelid;
  for (const auto& [snapshotId, newId] : ids.channels) {
    if (summary.removedAtStart.contains(snapshotId) || tree->getChannel(newId) != nullptr) continue;
    logMessage(
        "deployed channel " + std::to_string(snapshotId) + " did not load (channelID: " + std::to_string(newId) + ")",
        LOG_ERROR, kLogChannel, targetId);
    return ERROR_invalid_channelid;
  }
  PermissionManager& permissions = server.permissionManager();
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
  if (const ResultCode code = manager.beginStopServer(targetId, ""); code != ERROR_ok) return code;
  server->stop();
  server.reset();
  if (getServerStatus(targetId) != SERVER_STATUS_DEPLOY_RUNNING)
    return ERROR_server_got_an_invalid_status_for_this_operation;
  return ERROR_ok;
}

// What the deploy needs of the selected server before it stops it.
ReplacedServer noteReplacedServer(VirtualServer& server) {
  ReplacedServer old;
  {
    VirtualServerBase::ServerLock lock(server);
    old.fileBase = server.getVariableAsString(server_prop::virtualserver_filebase);
    if (ChanClients* tree = server.chanClients()) {
      std::vector<uint64_t> ids;
      tree->getChannelIDList(ids);
      for (uint64_t id : ids)
        if (const Channel* channel = tree->getChannel(id))
          old.channelPaths[channel->getVariableAsString(channel_prop::channel_unique_identifier)] =
              channel->getVariableAsString(channel_prop::channel_filepath);
    }
    old.defaultGroups[0] = server.getVariableAsUInt64(server_prop::virtualserver_default_server_group);
    old.defaultGroups[1] = server.getVariableAsUInt64(server_prop::virtualserver_default_channel_group);
    old.defaultGroups[2] = server.getVariableAsUInt64(server_prop::virtualserver_default_channel_admin_group);
  }
  old.wasVirtual = getServerStatus(server.getServerID()) == SERVER_STATUS_ONLINE_VIRTUAL;
  old.sessions = noteDeploySessions(server);
  return old;
}

// What a stored deploy left out: logged and named in the answer's extra
// text, never dropped in silence.
void reportLeftOut(const SnapshotSummary& summary, const StoredSnapshotIds& ids, uint64_t targetId,
                   CommandReply& reply) {
  SnapshotLeftOut leftOut = summary.leftOut;
  leftOut.ownerlessApiKeys = ids.apiKeysWithoutOwner;
  const std::string text = describeLeftOut(leftOut);
  if (text.empty()) return;
  logMessage("snapshot deployment " + text, LOG_WARNING, kLogChannel, targetId);
  reply.extraMessage = text;
}

// The extra line before the result: a new server's id and port, then with
// -mapping one record per channel.
void sendDeployReply(CommandBuilder& reply, bool mapping, const DeployIdMap& channelIds, const CommandInvoker& invoker,
                     TransmissionReceiveBase& receive, uint64_t serverId) {
  if (mapping) {
    for (const auto& [snapshotId, newId] : channelIds) {
      reply.addUInt64("ocid", snapshotId);
      reply.addUInt64("ncid", newId);
      reply.nextRecord();
    }
  }
  sendCommandReply(reply, invoker, receive, serverId);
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

// Inside the caller's open transaction: the target's old contents go
// (`replacing`), the snapshot is stored under new ids, and the server is
// brought up from those rows (not entered, see bringUpStored) and checked to
// hold all of it. Nothing of it is seen outside until the caller commits.
ResultCode storeAndBringUp(VirtualServerManager& manager, uint64_t targetId, DeployRequest& request,
                           const Variables& server, bool replacing, bool isVirtual, StoredSnapshotIds& ids,
                           std::shared_ptr<VirtualServer>& brought) {
  const SnapshotSummary& summary = request.summary;
  logMessage("deploying a snapshot of " + std::to_string(summary.channels) + " channels and " +
                 std::to_string(summary.clients) + " clients onto virtualserver " + std::to_string(targetId),
             LOG_INFO, kLogChannel, 0);
  if (replacing) {
    if (const ResultCode code = runServerScript("server_snapshot_delete.sql", targetId); code != ERROR_ok) return code;
  }
  if (std::shared_ptr<Query_Api_Key_Manager> keys = manager.apiKeys()) {
    if (const ResultCode code = keys->deleteByServer(targetId); code != ERROR_ok) return code;
  }
  const std::string serverDirectory = serverDirectoryOf(manager, targetId);
  ResultCode code = storeSnapshotChannels(targetId, request.text, summary, serverDirectory + "/channel_", ids);
  if (code == ERROR_ok)
    code = storeSnapshotRest(manager, targetId, request.text, summary, server, serverDirectory, ids);
  dropText(request);
  if (code == ERROR_ok) code = manager.bringUpStored(targetId, isVirtual, brought);
  if (code == ERROR_ok) code = verifyLoaded(*brought, summary, ids);
  return code;
}

// A deploy that did not stay: the directories its start made for channel
// ids the database takes back (they may be handed out again) go, if empty.
void dropNewChannelDirectories(VirtualServerManager& manager, uint64_t targetId, const StoredSnapshotIds& ids) {
  const fs::path serverDirectory = serverDirectoryOf(manager, targetId);
  std::error_code error;
  for (const auto& [snapshotId, newId] : ids.channels)
    fs::remove(serverDirectory / ("channel_" + std::to_string(newId)), error);
}

ResultCode deployOntoSelected(ServerParser& parser, DeployRequest& request, CommandInvoker& invoker,
                              TransmissionReceiveBase& receive, uint64_t targetId, CommandReply& reply) {
  VirtualServerManager& manager = parser.manager();
  if (identityRunsElsewhere(manager, *request.summary.server, targetId))
    return ERROR_server_is_already_running_under_a_different_serverid;
  std::shared_ptr<VirtualServer> selected = manager.getServer(targetId);
  if (!selected) return ERROR_invalid_serverid;
  const ReplacedServer old = noteReplacedServer(*selected);

  ResultCode code = stopForDeploy(manager, std::move(selected));
  if (code.ok()) {
    ResultCode loaded = ERROR_ok;
    {
      PermissionManager permissions(targetId, 0, old.defaultGroups[0], old.defaultGroups[1], old.defaultGroups[2],
                                    loaded);
    }
    code = loaded;
  }
  StoredSnapshotIds ids;
  std::shared_ptr<VirtualServer> brought;
  if (code.ok()) {
    // From the first delete to the last insert and the start on the new
    // rows, one transaction: a failure or a crash anywhere leaves the old
    // contents stored, and the running server changes only once it commits.
    DatabaseTransaction transaction;
    code = transaction.opened();
    if (code.ok())
      code = storeAndBringUp(manager, targetId, request, *request.summary.server, true, false, ids, brought);
    if (code.ok()) code = transaction.commit();
    if (code.failed()) brought.reset();  // stopped before its rows roll back
  }
  bool running = false;
  if (code.ok()) {
    logMessage("snapshot deployed onto virtualserver " + std::to_string(targetId), LOG_INFO, kLogChannel, 0);
    // The files follow the stored contents; should they fail, the deploy
    // stays and the answer says what is missing.
    const std::string serverDirectory = serverDirectoryOf(manager, targetId);
    const ResultCode files =
        replaceFiles(old, request.summary.channelsByUniqueId, ids.channels, serverDirectory, request.keepFiles);
    // What the start made there and the old server had too went with it.
    if (const ResultCode made = brought->createFileTransferDirectories(0); made.failed())
      logMessage("unable to make the file directories of virtualserver " + std::to_string(targetId) + ": " +
                     getErrorMessage(made),
                 LOG_ERROR, kLogChannel, 0);
    code = manager.enterBroughtUp(std::move(brought), true);
    running = code.ok();
    if (code.ok() && files != ERROR_ok) {
      reply.extraMessage = "the snapshot was deployed, the channel files were not moved";
      code = files;
    }
  } else {
    logMessage("snapshot deployment onto virtualserver " + std::to_string(targetId) + " failed (" +
                   getErrorMessage(code) + "): it keeps its contents",
               LOG_ERROR, kLogChannel, 0);
    dropNewChannelDirectories(manager, targetId, ids);
    if (manager.getServer(targetId)) {
      running = true;  // it never stopped
    } else {
      // It ran before the deploy, so it runs again, as it ran.
      if (getServerStatus(targetId) == SERVER_STATUS_DEPLOY_RUNNING) removeServerStatus(targetId);
      const ResultCode started = manager.startServer(targetId, old.wasVirtual);
      running = started.ok();
      if (started.failed())
        logMessage("virtualserver " + std::to_string(targetId) +
                       " could not start again after the failed deployment: " + getErrorMessage(started),
                   LOG_ERROR, kLogChannel, 0);
    }
  }
  // Either contents may bring new client rows: logins of this server follow
  // their clients, then the sessions come back.
  followReplacedClients(parser, targetId);
  uint16_t invokerClientId = 0;
  returnDeploySessions(parser, targetId, old.sessions, running, &receive, invoker.connectionId, invokerClientId);
  invoker.clientId = invokerClientId;
  if (!running) return code;
  if (code.ok()) reportLeftOut(request.summary, ids, targetId, reply);
  if (request.mapping) {
    CommandBuilder records;
    sendDeployReply(records, true, ids.channels, invoker, receive, targetId);
  }
  return code;
}

ResultCode deployOntoNewServer(ServerParser& parser, DeployRequest& request, CommandInvoker& invoker,
                               TransmissionReceiveBase& receive, CommandReply& reply) {
  VirtualServerManager& manager = parser.manager();
  ResultCode databaseError = ERROR_ok;
  const int32_t port = manager.findFreePort(&databaseError);
  if (databaseError != ERROR_ok) return databaseError;
  if (port < 0) return ERROR_unable_to_bind_network_port;
  const std::string machineId =
      MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::machine_id);
  // A snapshot whose identity runs as another server already is stored but
  // not started: it is checked through a virtual start.
  const bool identityTaken = identityRunsElsewhere(manager, *request.summary.server, 0);
  Variables server(*request.summary.server);
  server.setVariableAsUInt(server_prop::virtualserver_port, static_cast<uint32_t>(port));

  uint64_t targetId = 0;
  StoredSnapshotIds ids;
  std::shared_ptr<VirtualServer> brought;
  ResultCode code = ERROR_ok;
  {
    // The server's row and everything of it in one transaction: a failure or
    // a crash anywhere leaves no server.
    DatabaseTransaction transaction;
    code = transaction.opened();
    if (code.ok()) {
      code = dbInsertServer(true, static_cast<uint32_t>(port), machineId, targetId);
      if (code.failed())
        logMessage(
            "creating default VirtualServer failed, while inserting new VirtualServer, error: " + getErrorMessage(code),
            LOG_ERROR, kLogChannel, 0);
    }
    if (code.ok()) {
      // Nothing selects or starts the new server while it is filled.
      setServerStatus(targetId, SERVER_STATUS_DEPLOY_RUNNING);
      code = storeAndBringUp(manager, targetId, request, server, false, identityTaken, ids, brought);
    }
    if (code.ok()) code = transaction.commit();
    if (code.failed()) brought.reset();
  }
  if (code.failed()) {
    if (targetId != 0) {
      logMessage("snapshot deployment onto a new virtualserver failed (" + getErrorMessage(code) + "), rolled back",
                 LOG_ERROR, kLogChannel, 0);
      const std::string fileBase = serverDirectoryOf(manager, targetId);
      if (isRemovableFileBase(fileBase) && CustomFileHelpers::isDirectory(fileBase))
        CustomFileHelpers::deleteFile(fileBase);
      removeServerStatus(targetId);
    }
    return code;
  }
  logMessage("snapshot deployed onto virtualserver " + std::to_string(targetId), LOG_INFO, kLogChannel, 0);
  reportLeftOut(request.summary, ids, targetId, reply);
  if (identityTaken) {
    brought.reset();  // stored, checked, not started
    code = ERROR_server_is_already_running_under_a_different_serverid;
  } else {
    code = manager.enterBroughtUp(std::move(brought), true);
  }
  CommandBuilder records;
  records.addUInt64("sid", targetId);
  records.addUInt("virtualserver_port", static_cast<uint32_t>(port));
  records.nextRecord();
  sendDeployReply(records, request.mapping, ids.channels, invoker, receive, 0);
  return code;
}

}  // namespace

ResultCode cmdServerSnapshotDeploy(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                   TransmissionReceiveBase& receive, uint64_t serverId, CommandReply& reply) {
  std::shared_ptr<VirtualServer> selected = serverId != 0 ? parser.manager().getServer(serverId) : nullptr;
  if (!invokerHolds(parser, selected.get(), invoker, receive, "b_virtualserver_snapshot_deploy"))
    return refusalOf("b_virtualserver_snapshot_deploy");
  selected.reset();
  if (command.getParamCount() <= 1) return ERROR_invalid_parameter_count;
  if (receive.isVoiceConnection()) return ERROR_invalid_client_type;
  LockGuard<Mutex> deploying(deployLock());
  // A deploy queued behind another one onto the same server finds the
  // session's client made again: the invoker's id is from before.
  invoker.clientId = receive.getClientID(invoker.connectionId);

  std::string text;
  if (const ResultCode code = decodeSnapshotCommand(command, command.getText(), contentLimit(), text); code != ERROR_ok)
    return code;
  const bool keepFiles = command.hasParameter("-keepfiles");
  SnapshotSummary summary;
  SnapshotRefusal refusal;
  SnapshotCheckOptions options;
  options.withUniqueIds = serverId != 0 && keepFiles;
  if (const ResultCode code = checkSnapshotText(text, summary, &refusal, options); code != ERROR_ok) {
    if (!refusal.field.empty()) reply.extraMessage = refusal.field;
    return code;
  }
  DeployRequest request{std::move(text), summary, keepFiles, command.hasParameter("-mapping")};
  return serverId != 0 ? deployOntoSelected(parser, request, invoker, receive, serverId, reply)
                       : deployOntoNewServer(parser, request, invoker, receive, reply);
}
