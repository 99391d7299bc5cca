// permreset: the selected server goes down, loses its own groups, memberships
// and permissions, gets fresh groups from the instance templates with a new
// ServerAdmin privilege key, and comes up again; a reset the database
// refuses anywhere brings it up again as it was. The command runs on the
// server's own strand and keeps the server alive until it is answered, so
// the stop cannot be waited for there: the reset runs on the manager's I/O
// context and answers the session itself when it is done.

#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "common/variables/channel_properties.h"
#include "log/log.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/database/database_transaction.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/command_result.h"
#include "server/parser/serverparser.h"
#include "server/permissions/permission_statements.h"
#include "server/virtualserver/channels/stored_channels.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr const char* kLogChannel = "ServerParser";
constexpr auto kStatusPoll = std::chrono::milliseconds(20);

// Where the answer goes once the reset is done.
struct Session {
  TransmissionReceiveBase* receive;
  uint16_t clientId;
  uint64_t connectionId;
  PeerEndpoint peer;
  std::string returnCode;
};

void logFailure(const std::string& text) { logMessage(text, LOG_ERROR, kLogChannel, 0); }

// The reset removed every channel permission; the default channel's own
// rule (VirtualServer::defaultChannelRule) comes back with the fresh groups.
// A server without a flagged default channel makes one, with the rule, when
// it starts.
ResultCode restoreDefaultChannelRule(uint64_t serverId) {
  KL3ChannelCreationParamsList channels;
  if (const ResultCode code = loadStoredChannels(serverId, channels); code != ERROR_ok) return code;
  for (const KL3ChannelCreationParams& channel : channels) {
    if (!channel.channelProperties || !channel.channelProperties->getVariableAsBool(channel_prop::channel_flag_default))
      continue;
    const PermissionItem rule = VirtualServer::defaultChannelRule();
    return dbInsertPermissionById(perm_table::kChannelPerms, serverId, channel.channelId, 0,
                                  static_cast<uint32_t>(rule.permissionId), rule.value, rule.flags());
  }
  return ERROR_ok;
}

// The server's own groups, memberships and permissions give way to fresh
// copies of the templates, the default channel gets its rule back, and the
// server is brought up on the new rows, all in one transaction: a step the
// database refuses (or a crash) leaves the old ones, so the server is never
// left without groups or its default channel's rule. `brought` is the
// server (with its voice port), not entered yet.
ResultCode replacePermissions(VirtualServerManager& manager, uint64_t serverId, std::string& token,
                              std::shared_ptr<VirtualServer>& brought) {
  DatabaseTransaction transaction;
  ResultCode code = transaction.opened();
  if (code.ok()) code = dbDeletePermissionsByServer(serverId);
  if (code.ok()) code = manager.copyDefaultPermissions(serverId, token, false);
  if (code.ok()) code = restoreDefaultChannelRule(serverId);
  if (code.ok()) code = manager.bringUpStored(serverId, false, brought);
  if (code.ok()) code = transaction.commit();
  if (code.failed()) brought.reset();  // stopped before its rows roll back
  return code;
}

// Steps after the stop was begun; the new key in `token` on success.
ResultCode resetStoppedServer(VirtualServerManager& manager, uint64_t serverId, bool wasVirtual, std::string& token) {
  while (getServerStatus(serverId) != SERVER_STATUS_OFFLINE) std::this_thread::sleep_for(kStatusPoll);
  // Nothing else starts it while its permissions are rewritten.
  setServerStatus(serverId, SERVER_STATUS_BOOTING_UP);
  std::shared_ptr<VirtualServer> brought;
  if (const ResultCode code = replacePermissions(manager, serverId, token, brought); code != ERROR_ok) {
    logFailure("permreset failed, the virtualserver keeps its permissions, error: " + std::to_string(code.code()));
    if (getServerStatus(serverId) == SERVER_STATUS_BOOTING_UP) removeServerStatus(serverId);
    // It ran before, so it runs again as it was.
    if (const ResultCode started = manager.startServer(serverId, wasVirtual); started != ERROR_ok)
      logFailure("permreset failed, while starting virtualserver, error: " + std::to_string(started.code()));
    return code;
  }
  if (const ResultCode code = manager.enterBroughtUp(std::move(brought), true); code != ERROR_ok) {
    logFailure("permreset failed, while starting virtualserver, error: " + std::to_string(code.code()));
    return code;
  }
  return manager.getServer(serverId) ? ERROR_ok : ERROR_server_is_not_running;
}

ResultCode cmdPermReset(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase& receive, uint64_t serverId, CommandReply& reply) {
  constexpr uint32_t resetPermission = idOf(PermissionId::b_virtualserver_permission_reset);
  {
    std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
    if (parser.invokerPermission(server.get(), invoker, receive, resetPermission) == 0) {
      reply.failedPermission = static_cast<uint16_t>(resetPermission);
      return ERROR_insufficient_client_permissions;
    }
  }
  if (receive.isVoiceConnection()) return ERROR_invalid_client_type;
  const uint64_t target = receive.getServerID(invoker.connectionId);
  if (target == 0) return ERROR_invalid_serverid;
  VirtualServerManager& manager = parser.manager();
  const bool wasVirtual = getServerStatus(target) == SERVER_STATUS_ONLINE_VIRTUAL;
  if (const ResultCode code = manager.stopServer(target, false, ""); code != ERROR_ok) return code;
  ParameterReader read(command);
  Session session{&receive, invoker.clientId, invoker.connectionId, invoker.peer, read.text("return_code", {})};
  boost::asio::post(manager.ioContext(), [&manager, target, wasVirtual, session] {
    std::string token;
    const ResultCode code = resetStoppedServer(manager, target, wasVirtual, token);
    if (code == ERROR_ok) {
      CommandBuilder reply;
      reply.addKeyValue("token", token, true);
      session.receive->sendCommandRecords(reply.str(), {session.clientId, session.connectionId, session.peer}, 0);
    }
    sendCommandResult(session.clientId, 0, session.peer, session.connectionId, static_cast<uint16_t>(code.code()), "",
                      *session.receive, 0, session.returnCode, true);
  });
  // Answered by the reset itself.
  return ResultCode::answered(ERROR_ok);
}

}  // namespace

void registerPermissionResetCommand(ServerParser& parser) { parser.setCommandHandler("permreset", cmdPermReset); }
