/*
 * Gives command handlers the steps they share: delivering a reply, testing permissions at instance
 * or server level, and stopping a server from within a command. Reply records all go through one
 * function, which drops empty text. Helpers that read a server's state take its lock for that read
 * alone, and none of them holds it when a stop begins.
 */
#include "server/commands/command_support.h"

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/parameter_parser.h"
#include "common/variables/virtual_server_properties.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/virtualserver_kl3.h"

void sendCommandReplyText(std::string_view text, const CommandInvoker& invoker, TransmissionReceiveBase& receive,
                          uint64_t serverId) {
  if (text.empty()) return;
  receive.sendCommandRecords(text, {invoker.clientId, invoker.connectionId, invoker.peer}, serverId);
}

void sendCommandReply(const CommandBuilder& reply, const CommandInvoker& invoker, TransmissionReceiveBase& receive,
                      uint64_t serverId) {
  sendCommandReplyText(reply.str(), invoker, receive, serverId);
}

std::string wholeTokenAt(const ParameterParser& command, uint32_t index) {
  if (index >= command.getParamCount()) return {};
  // Cuts the token out of the raw line, from the start of its name to the next space or pipe, so a
  // value with further equals signs stays whole: "a=b=c|d" gives "a=b=c". This needs getNameAt to
  // return a view into the text of getText, since pointers of both are compared.
  const std::string_view line = command.getText();
  const std::string_view name = command.getNameAt(index);
  const char* begin = name.data();
  const char* end = line.data() + line.size();
  const char* stop = begin;
  while (stop < end && *stop != ' ' && *stop != '|') ++stop;
  // Unescaped only after the cut; otherwise an escaped space or pipe inside the token would end it
  // early.
  return unescapeCommandString(std::string_view(begin, static_cast<size_t>(stop - begin)));
}

bool invokerHolds(ServerParser& parser, VirtualServer* server, const CommandInvoker& invoker,
                  const TransmissionReceiveBase& receive, std::string_view permissionName) {
  const uint32_t id = getPermissionIdByName(permissionName);
  // Every value other than 0 counts as held, negative ones included.
  return parser.invokerPermission(server, invoker, receive, id) != 0;
}

void resetSessionIds(CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  // A voice client has no session to take back to the instance level (a
  // packet handler ends the process when asked for one).
  if (receive.isVoiceConnection()) return;
  receive.setClientID(0, invoker.connectionId);
  receive.setServerID(0, invoker.connectionId);
  // The command's own copy is cleared as well, so later steps using this invoker don't carry the
  // old client id.
  invoker.clientId = 0;
}

bool invokerHoldsOn(ServerParser& parser, VirtualServer* target, const CommandInvoker& invoker,
                    const TransmissionReceiveBase& receive, uint64_t serverId, std::string_view permissionName) {
  const uint32_t id = getPermissionIdByName(permissionName);
  const uint64_t instanceDbId = parser.getInstanceClientDbId(invoker, receive);
  // The instance-level value is worked out first. It stands as the answer when there is no target
  // or the invoker has no database id; otherwise it is handed to resolvePermission as its last
  // argument and replaced by the result.
  int32_t value = parser.clientPermissionValue(0, instanceDbId, nullptr, id);
  // Looked up for the server the invoker is on, which need not be `target`.
  const uint64_t databaseId = serverId == 0 ? instanceDbId : parser.getInvokerDbId(invoker, receive, serverId);
  if (target != nullptr && databaseId != 0) {
    VirtualServerBase::ServerLock lock(*target);
    value = target->permissionManager().resolvePermission(databaseId, std::nullopt, id, nullptr, value);
  }
  return value != 0;
}

ResultCode stopServerForCommand(ServerParser& parser, uint64_t target, uint64_t serverId, const std::string& reason) {
  VirtualServerManager& manager = parser.manager();
  if (target != serverId) return manager.stopServer(target, true, reason);
  // The command holds the server it runs on until it is answered, so its
  // last reference would go only after the answer: the stop runs here, and
  // the answer says the server is offline (a next command finds it so).
  std::shared_ptr<VirtualServer> server = manager.getServer(target);
  // The reference above is taken before this call, so stop() doesn't depend on the manager still
  // handing the server out. If the begin fails, stop() is not called.
  if (const ResultCode begun = manager.beginStopServer(target, reason); begun.failed()) return begun;
  if (server) server->stop();
  return ERROR_ok;
}

bool isRunningStatus(int32_t status) {
  return status == SERVER_STATUS_ONLINE || status == SERVER_STATUS_ONLINE_VIRTUAL;
}

std::set<uint16_t> runningVoicePorts(ServerParser& parser, uint64_t exceptServerId) {
  std::set<uint64_t> ids;
  parser.manager().getServerIds(ids);
  std::set<uint16_t> ports;
  for (uint64_t id : ids) {
    // Leaving out one server lets a caller compare that server's port with the others without
    // meeting its own.
    if (id == exceptServerId || !isRunningStatus(getServerStatus(id))) continue;
    std::shared_ptr<VirtualServer> running = parser.manager().getServer(id);
    // The server may have gone since the ids were collected.
    if (!running) continue;
    VirtualServerBase::ServerLock lock(*running);
    ports.insert(static_cast<uint16_t>(running->getVariableAsUInt(server_prop::virtualserver_port)));
  }
  return ports;
}

uint32_t countQueryClients(VirtualServer& server) {
  VirtualServerBase::ServerLock lock(server);
  return server.onlineQueryClientCount();
}

// Stops a server only if its status is ONLINE_VIRTUAL and no query session is left on it. Passing
// the same id as target and current server picks the branch of stopServerForCommand that calls
// stop() directly.
void stopIdleVirtualServer(ServerParser& parser, uint64_t serverId) {
  if (serverId == 0 || getServerStatus(serverId) != SERVER_STATUS_ONLINE_VIRTUAL) return;
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server || countQueryClients(*server) != 0) return;
  // Drops this function's own reference, so that it doesn't keep the server alive past the stop.
  server.reset();
  // ERROR_server_is_not_running only: a server stopped meanwhile needs no stop.
  stopServerForCommand(parser, serverId, serverId, "").ignore();
}
