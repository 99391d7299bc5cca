// serversnapshotcreate and serversnapshotdeploy: a whole virtual server out
// as one snapshot line, and a snapshot back onto the selected or a new
// server.

#include <memory>
#include <string>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/commands/snapshot_deploy.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/snapshots/server_snapshot.h"
#include "server/virtualserver/virtualserver_fwd.h"

namespace {

// The server is looked up before the permission is asked, because the check runs against that
// server. An unknown id is therefore answered with ERROR_invalid_serverid and never with a
// refusal. The CommandReply stays unused here: the handler's answer is whatever code
// createServerSnapshot returns.
ResultCode cmdServerSnapshotCreate(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                   TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  // This reference keeps the server object alive until the handler returns, even if the manager
  // lets go of it while the snapshot is being made.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_snapshot_create))
    return refusal(PermissionId::b_virtualserver_snapshot_create);
  ParameterReader read(command);
  const std::string password = read.text("password", {});
  return createServerSnapshot(*server, invoker.clientId, password);
}

}  // namespace

// The create handler is local to this file, while the deploy handler is declared in an included
// header; both are reachable only through the names set here.
void registerServerSnapshotCommands(ServerParser& parser) {
  parser.setCommandHandler("serversnapshotcreate", cmdServerSnapshotCreate);
  parser.setCommandHandler("serversnapshotdeploy", cmdServerSnapshotDeploy);
}
