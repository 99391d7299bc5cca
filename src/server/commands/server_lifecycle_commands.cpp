// servercreate, serverstart and serverstop: virtual servers brought up and
// down at instance level, named by sid.

#include <optional>
#include <set>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "common/variables/virtual_server_properties.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/commands/server_creation.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_fwd.h"

namespace {

// Here serverId is the server the invoker has selected, used for the rights check and the reply,
// not the server being created.
ResultCode cmdServerCreate(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  // The temporary shared pointer lives until the whole condition is evaluated, so the raw pointer
  // stays valid during the check.
  if (!invokerHolds(parser, parser.manager().getServer(serverId).get(), invoker, receive,
                    PermissionId::b_virtualserver_create))
    return refusal(PermissionId::b_virtualserver_create);
  ParameterReader read(command);
  const std::optional<uint16_t> wantedPort = read.optional<uint16_t>("virtualserver_port", &ParameterReader::u16);
  if (read.error() != ERROR_ok) return read.error();
  const uint16_t port = wantedPort.value_or(0);
  // A port is compared with the running servers only when the command names one. Without
  // virtualserver_port the value is 0 and the manager chooses.
  if (wantedPort && runningVoicePorts(parser).contains(port)) return ERROR_unable_to_bind_network_port;
  Variables properties(virtualServerPropertyPrototype());
  // The whole command line is parsed again as properties, so an unknown or read-only item fails
  // here, before anything is created.
  if (const ResultCode code = readServerProperties(command.getText(), properties); code != ERROR_ok) return code;

  CreatedServer created;
  created.port = port;
  if (const ResultCode code = createVirtualServer(parser.manager(), properties, created); code != ERROR_ok) return code;
  CommandBuilder reply;
  reply.addUInt64("sid", created.serverId);
  reply.addKeyValue("token", created.token, true);
  // Reports the port written back by the manager, which differs from the request when 0 was passed
  // in.
  reply.addUInt("virtualserver_port", created.port);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Starts the server named by sid, which need not be the one the invoker has selected; the rights
// are checked on the selected one.
ResultCode cmdServerStart(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                          TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  ParameterReader read(command);
  const uint64_t target = read.u64("sid");
  if (read.error() != ERROR_ok) return read.error();
  std::shared_ptr<VirtualServer> own = parser.manager().getServer(serverId);
  // With server 3 selected, sid=3 is allowed by either right, while sid=5 needs
  // b_virtualserver_start_any.
  const bool allowed =
      invokerHolds(parser, own.get(), invoker, receive, PermissionId::b_virtualserver_start_any) ||
      (target == serverId && invokerHolds(parser, own.get(), invoker, receive, PermissionId::b_virtualserver_start));
  // The refusal names the weakest right that would have been enough for this target.
  if (!allowed)
    return refusal(target == serverId ? PermissionId::b_virtualserver_start : PermissionId::b_virtualserver_start_any);
  // Drops this handler's hold on the selected server, which may be the target itself, before
  // waiting and starting.
  own.reset();
  parser.manager().awaitStartingServer(target);
  return parser.manager().startServer(target, false);
}

// Stops the server named by sid. The rights are judged on that server, so it has to be running and
// loaded before they can be checked.
ResultCode cmdServerStop(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  ParameterReader read(command);
  const uint64_t target = read.u64("sid");
  const std::string reason = read.text("reasonmsg", {});
  if (read.error() != ERROR_ok) return read.error();
  // A start still under way is waited out first, so that the status and pointer read next describe
  // its outcome.
  parser.manager().awaitStartingServer(target);
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(target);
  // Both tests are needed: the status comes from a separate table, and the object can be gone
  // although the status still says running.
  if (!isRunningStatus(getServerStatus(target)) || !server) return ERROR_server_is_not_running;
  // On its own server the invoker is its client there; elsewhere only its
  // own identity counts.
  bool allowed = false;
  if (target == serverId) {
    allowed = invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_stop) ||
              invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_stop_any);
  } else {
    allowed = invokerHoldsOn(parser, server.get(), invoker, receive, serverId, PermissionId::b_virtualserver_stop_any);
  }
  if (!allowed) return refusal(PermissionId::b_virtualserver_stop_any);
  // The reference is released before the stop, so this handler does not keep the server object
  // alive through its own shutdown.
  server.reset();
  if (const ResultCode code = stopServerForCommand(parser, target, serverId, reason); code != ERROR_ok) return code;
  // Reached only after a successful stop. A query session that still points at the stopped server
  // loses its ids there; a failed stop leaves the session as it was, and voice connections are
  // left out.
  if (!receive.isVoiceConnection() && receive.getServerID(invoker.connectionId) == target)
    resetSessionIds(invoker, receive);
  return ERROR_ok;
}

}  // namespace

// The handlers are local to this file, so these names are how the dispatcher reaches them.
void registerServerLifecycleCommands(ServerParser& parser) {
  parser.setCommandHandler("servercreate", cmdServerCreate);
  parser.setCommandHandler("serverstart", cmdServerStart);
  parser.setCommandHandler("serverstop", cmdServerStop);
}
