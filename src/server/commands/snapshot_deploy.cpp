#include "server/commands/snapshot_deploy.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "common/crypt/randomnumber.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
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
#include "server/database/client_statements.h"
#include "server/database/database_query.h"
#include "server/database/deploy_statements.h"
#include "server/database/property_rows.h"
#include "server/database/server_statements.h"
#include "server/database/wrapper_support.h"
#include "server/instance/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/query_api_key_manager.h"
#include "server/permissions/permission_manager.h"
#include "server/records/snapshot_reader.h"
#include "server/virtualserver/snapshots/server_snapshot.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogChannel = "ServerParser";
constexpr size_t kContentUnit = 10 * 1024 * 1024;

// Deployments run one at a time, instance-wide.
std::mutex& deployLock() {
  static std::mutex lock;
  return lock;
}

size_t contentLimit() {
  const uint64_t megabytes =
      MultiPurposeSingleton::instance().startParameters().getVariableAsUInt64(start_param::query_buffer_mb);
  return kContentUnit * static_cast<size_t>(std::max<uint64_t>(1, megabytes));
}

uint32_t runServerScript(const char* script, uint64_t serverId) {
  DatabaseQuery query;
  query.setSQL(script);
  query.setUInt64("server_id", serverId);
  const uint32_t code = dbwrap::runStatement(query);
  return code == ERROR_database_no_modifications ? ERROR_ok : code;
}

// What a replaced server leaves for the deploy: its file base, where the
// files of each channel lived, by the channel's unique identifier, and its
// own snapshot text, from which it is brought back when the deploy fails
// after its stored contents are gone.
struct ReplacedServer {
  std::string fileBase;
  std::map<std::string, std::string> channelPaths;
  std::string backup;
};

// How far a restore got: the new channel ids once stored, and whether the
// replaced server's files were moved or removed.
struct RestoreProgress {
  DeployIdMap channelIds;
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
uint32_t replaceFiles(VirtualServerManager& manager, const ReplacedServer& old, const SnapshotContent& content,
                      const DeployIdMap& channelIds, const std::string& serverDirectory, bool keepFiles) {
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
      const auto snapshotChannel = content.channelsByUniqueId.find(uniqueId);
      if (snapshotChannel == content.channelsByUniqueId.end() || !fs::is_directory(path, error)) continue;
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

uint32_t addApiKeys(VirtualServerManager& manager, uint64_t targetId, const SnapshotContent& content) {
  std::shared_ptr<Query_Api_Key_Manager> keys = manager.apiKeys();
  if (!keys) return ERROR_ok;
  for (const SnapshotApiKey& snapshotKey : content.apiKeys) {
    StoredClientByUid owner;
    uint32_t code = dbGetClientByUid(targetId, snapshotKey.ownerUniqueId, owner);
    if (code == ERROR_database_empty_result_set) code = dbGetClientByUid(0, snapshotKey.ownerUniqueId, owner);
    if (code == ERROR_database_empty_result_set || (code == ERROR_ok && owner.clientId == 0)) {
      logMessage("dropping api key because its owner could not be found; " + snapshotKey.ownerUniqueId, LOG_WARNING,
                 kLogChannel, 0);
      continue;
    }
    if (code != ERROR_ok) return code;
    Query_Api_Key key;
    key.serverId = targetId;
    key.hash = snapshotKey.hash;
    key.ownerClientDbId = owner.clientId;
    key.scope = snapshotKey.scope;
    key.created = snapshotKey.createdAt * 10000000;
    key.expires = snapshotKey.expiresAt * 10000000;
    if (const uint32_t added = keys->add(key); added != ERROR_ok) return added;
  }
  return ERROR_ok;
}

std::string serverDirectoryOf(VirtualServerManager& manager, uint64_t targetId) {
  return manager.defaultServerProperties().getVariableAsString(server_prop::virtualserver_filebase) +
         "/virtualserver_" + std::to_string(targetId);
}

// Where the reply line of a deploy goes once the channels are in; a roll
// back has none.
struct ReplyTarget {
  CommandBuilder& reply;
  bool mapping;
  const IncomingPacket& packet;
  TransmissionReceiveBase& receive;
  uint64_t sessionServerId;
};

// Everything stored from the snapshot onto the target id (its old contents
// are gone already).
uint32_t restore(VirtualServerManager& manager, uint64_t targetId, const std::string& text,
                 const SnapshotContent& content, const ReplacedServer* old, bool keepFiles,
                 const ReplyTarget* answer, RestoreProgress& progress) {
  if (std::shared_ptr<Query_Api_Key_Manager> keys = manager.apiKeys()) {
    if (const uint32_t code = keys->deleteByServer(targetId); code != ERROR_ok) return code;
  }
  const std::string serverDirectory = serverDirectoryOf(manager, targetId);
  const std::string channelPrefix = serverDirectory + "/channel_";

  DeployIdMap& channelIds = progress.channelIds;
  uint32_t code = dbInsertChannelsBulk(targetId, content.channels);
  if (code == ERROR_ok) code = dbInsertChannelsBulkMapping(targetId, channelIds);
  if (code == ERROR_ok)
    code = dbInsertChannelPropertiesBulk(targetId, channelIds, channelPrefix, content.channelProperties);
  if (code != ERROR_ok) return code;

  if (old != nullptr) {
    progress.filesReplaced = true;
    code = replaceFiles(manager, *old, content, channelIds, serverDirectory, keepFiles);
    if (code != ERROR_ok) return code;
  }
  if (answer != nullptr) {
    if (answer->mapping) {
      for (const auto& [snapshotId, newId] : channelIds) {
        answer->reply.addUInt64("ocid", snapshotId);
        answer->reply.addUInt64("ncid", newId);
        answer->reply.nextRecord();
      }
    }
    sendCommandReply(answer->reply, answer->packet, answer->receive, answer->sessionServerId);
  }

  DeployIdMap clientIds;
  code = dbInsertClientsBulk(targetId, content.clients);
  if (code == ERROR_ok) code = dbInsertClientsBulkMapping(targetId, clientIds);
  if (code == ERROR_ok) code = dbInsertClientPropertiesBulk(targetId, clientIds, content.clientProperties);
  if (code != ERROR_ok) return code;

  // The permission sections, read again from the text now that the new ids
  // are known.
  ParameterParser line;
  line.parse(text.data(), text.size());
  ParameterRecordList records;
  records.assign(line);
  for (size_t skipped = 0; skipped <= content.permissionRecord; ++skipped) records.next();
  std::map<uint64_t, uint64_t> serverGroupIds, channelGroupIds;
  {
    PermissionManager permissions(targetId);
    code = permissions.readSnapshot(records, channelIds, clientIds, serverGroupIds, channelGroupIds);
    if (code != ERROR_ok) return code;
  }

  if (const uint32_t keys = addApiKeys(manager, targetId, content); keys != ERROR_ok) return keys;

  Variables properties(*content.server);
  const struct {
    uint64_t index;
    const std::map<uint64_t, uint64_t>& ids;
  } defaults[] = {{server_prop::virtualserver_default_server_group, serverGroupIds},
                  {server_prop::virtualserver_default_channel_group, channelGroupIds},
                  {server_prop::virtualserver_default_channel_admin_group, channelGroupIds}};
  for (const auto& entry : defaults) {
    const auto mapped = entry.ids.find(properties.getVariableAsUInt64(entry.index));
    if (mapped == entry.ids.end()) return ERROR_invalid_group_id;
    properties.setVariableAsUInt64(entry.index, mapped->second);
  }
  properties.setVariableAsString(server_prop::virtualserver_filebase, serverDirectory);
  return saveVariablesToDatabase(properties, PropertyTable::server, targetId, targetId);
}

// After a failure past the point of no return: nothing of the half-made
// server may stay.
uint32_t failDeployment(uint64_t targetId, uint32_t error) {
  if (runServerScript("server_snapshot_delete_failed.sql", targetId) != ERROR_ok)
    logMessage("unable to remove failed virtualserver deployment (serverID: " + std::to_string(targetId) +
                   "), halted!",
               LOG_CRITICAL, kLogChannel, 0);
  removeServerStatus(targetId);
  return error;
}

// A failure after the replaced server's contents were deleted: its own
// snapshot goes back in place of what the deploy stored so far, with its
// files where the deploy left them, and it starts again. Only when that
// fails too does nothing of it stay.
uint32_t rollBack(VirtualServerManager& manager, uint64_t targetId, const ReplacedServer& old,
                  const SnapshotContent& deployed, const RestoreProgress& progress, uint32_t error) {
  logMessage("snapshot deployment failed (" + getErrorMessage(error) + "), restoring virtualserver " +
                 std::to_string(targetId),
             LOG_ERROR, kLogChannel, 0);
  SnapshotContent previous;
  uint32_t code = runServerScript("server_snapshot_delete.sql", targetId);
  if (code == ERROR_ok) code = readSnapshotText(old.backup, previous);
  if (code == ERROR_ok) {
    // Files already moved to the deploy's channel ids are found there.
    ReplacedServer current;
    const ReplacedServer* files = &old;
    if (progress.filesReplaced) {
      const std::string serverDirectory = serverDirectoryOf(manager, targetId);
      current.fileBase = serverDirectory;
      for (const auto& [uniqueId, snapshotId] : deployed.channelsByUniqueId) {
        const auto mapped = progress.channelIds.find(snapshotId);
        if (mapped != progress.channelIds.end())
          current.channelPaths[uniqueId] = serverDirectory + "/channel_" + std::to_string(mapped->second);
      }
      files = &current;
    }
    RestoreProgress again;
    code = restore(manager, targetId, old.backup, previous, files, true, nullptr, again);
  }
  if (code != ERROR_ok) {
    logMessage("restoring virtualserver " + std::to_string(targetId) + " failed: " + getErrorMessage(code),
               LOG_ERROR, kLogChannel, 0);
    return failDeployment(targetId, error);
  }
  removeServerStatus(targetId);
  if (const uint32_t started = manager.startServer(targetId, false); started != ERROR_ok)
    logMessage("restored virtualserver " + std::to_string(targetId) + " did not start: " + getErrorMessage(started),
               LOG_ERROR, kLogChannel, 0);
  return error;
}

// Stops the selected server for the deploy and deletes its stored contents,
// keeping its own snapshot text to bring it back.
uint32_t clearReplacedServer(ServerParser& parser, uint64_t targetId, ReplacedServer& old) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(targetId);
  if (!server) return ERROR_invalid_serverid;
  uint64_t defaultGroups[3];
  {
    VirtualServerBase::ServerLock lock(*server);
    if (const uint32_t code = writeServerSnapshotText(*server, old.backup); code != ERROR_ok) return code;
    defaultGroups[0] = server->getVariableAsUInt64(server_prop::virtualserver_default_server_group);
    defaultGroups[1] = server->getVariableAsUInt64(server_prop::virtualserver_default_channel_group);
    defaultGroups[2] = server->getVariableAsUInt64(server_prop::virtualserver_default_channel_admin_group);
    old.fileBase = server->getVariableAsString(server_prop::virtualserver_filebase);
    if (ChanClients* tree = server->chanClients()) {
      std::vector<uint64_t> ids;
      tree->getChannelIDList(ids);
      for (uint64_t id : ids)
        if (const Channel* channel = tree->getChannel(id))
          old.channelPaths[channel->getVariableAsString(channel_prop::channel_unique_identifier)] =
              channel->getVariableAsString(channel_prop::channel_filepath);
    }
    server->setStopStatus(SERVER_STATUS_DEPLOY_RUNNING);
    server->markDeployRunning();
  }
  // The command holds the server it runs on until it is answered, so the
  // stop runs here instead of waiting for the last reference to go.
  if (const uint32_t code = parser.manager().beginStopServer(targetId, ""); code != ERROR_ok) return code;
  server->stop();
  server.reset();
  if (getServerStatus(targetId) != SERVER_STATUS_DEPLOY_RUNNING)
    return ERROR_server_got_an_invalid_status_for_this_operation;

  uint32_t code = ERROR_ok;
  {
    PermissionManager permissions(targetId, 0, defaultGroups[0], defaultGroups[1], defaultGroups[2], code);
  }
  if (code != ERROR_ok) return code;
  return runServerScript("server_snapshot_delete.sql", targetId);
}

}  // namespace

uint32_t cmdServerSnapshotDeploy(ServerParser& parser, ParameterParser& command, IncomingPacket& packet,
                                 TransmissionReceiveBase& receive, uint64_t serverId, ServerParser::FailedPermission&) {
  std::shared_ptr<VirtualServer> selected = serverId != 0 ? parser.manager().getServer(serverId) : nullptr;
  if (!invokerHolds(parser, selected.get(), packet, receive, "b_virtualserver_snapshot_deploy"))
    return ERROR_insufficient_client_permissions;
  selected.reset();
  if (command.getParamCount() <= 1) return ERROR_invalid_parameter_count;
  if (receive.isVoiceConnection()) return ERROR_invalid_client_type;
  std::lock_guard<std::mutex> deploying(deployLock());

  std::string text;
  if (const uint32_t code = decodeSnapshotCommand(command, command.getText(), contentLimit(), text); code != ERROR_ok)
    return code;
  SnapshotContent content;
  if (const uint32_t code = readSnapshotText(text, content); code != ERROR_ok) return code;
  const bool keepFiles = command.hasParameter("-keepfiles");
  const bool mapping = command.hasParameter("-mapping");
  VirtualServerManager& manager = parser.manager();

  uint64_t targetId = serverId;
  ReplacedServer old;
  CommandBuilder reply;
  if (targetId != 0) {
    if (const uint32_t code = clearReplacedServer(parser, targetId, old); code != ERROR_ok) {
      if (getServerStatus(targetId) == SERVER_STATUS_DEPLOY_RUNNING) removeServerStatus(targetId);
      return code;
    }
  } else {
    uint32_t databaseError = ERROR_ok;
    const int32_t port = manager.findFreePort(&databaseError);
    if (databaseError != ERROR_ok) return databaseError;
    if (port < 0) return ERROR_unable_to_bind_network_port;
    const std::string machineId =
        MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::machine_id);
    if (const uint32_t code = dbInsertServer(true, static_cast<uint32_t>(port), machineId, targetId);
        code != ERROR_ok) {
      logMessage("creating default VirtualServer failed, while inserting new VirtualServer, error: " +
                     getErrorMessage(code),
                 LOG_ERROR, kLogChannel, 0);
      return code;
    }
    reply.addUInt64("sid", targetId);
    reply.addUInt("virtualserver_port", static_cast<uint32_t>(port));
    content.server->setVariableAsUInt(server_prop::virtualserver_port, static_cast<uint32_t>(port));
    reply.nextRecord();
  }

  const bool replacing = targetId == serverId;
  const ReplyTarget answer{reply, mapping, packet, receive, serverId};
  RestoreProgress progress;
  if (const uint32_t code =
          restore(manager, targetId, text, content, replacing ? &old : nullptr, keepFiles, &answer, progress);
      code != ERROR_ok) {
    if (replacing) {
      const uint32_t failed = rollBack(manager, targetId, old, content, progress, code);
      resetSessionIds(packet, receive);
      return failed;
    }
    return failDeployment(targetId, code);
  }
  if (replacing) {
    if (const uint32_t code = runServerScript("server_snapshot_delete_bans.sql", targetId); code != ERROR_ok)
      logMessage("unable to remove the replaced virtualserver's bans (serverID: " +
                     std::to_string(targetId) + "): " + getErrorMessage(code),
                 LOG_ERROR, kLogChannel, 0);
  }

  removeServerStatus(targetId);
  const uint32_t started = manager.startServer(targetId, false);
  if (started != ERROR_ok && started != ERROR_server_is_already_running_under_a_different_serverid)
    return failDeployment(targetId, started);
  // The session's client went with the old server; it selects the server
  // again to work on it.
  if (serverId != 0) resetSessionIds(packet, receive);
  return started;
}
