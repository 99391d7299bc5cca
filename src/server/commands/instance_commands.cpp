// instanceinfo, serverlist, serverdelete and serverprocessstop: the instance
// and the stored virtual servers, at instance level.

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/multipurposesingleton.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "common/variables/variables_prototype.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/commands/command_support.h"
#include "server/commands/register_query_commands.h"
#include "server/database/database_transaction.h"
#include "server/database/property_rows.h"
#include "server/database/query_command_statements.h"
#include "server/database/server_statements.h"
#include "server/database/wrapper_support.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/parser/serverparser.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/files/server_folders.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "thread/mutex.h"

namespace {

// Walks the instance properties by index and takes each key from the prototype, so a property
// added there shows up in the reply unless it is skipped here.
ResultCode cmdInstanceInfo(ServerParser& parser, ParameterParser&, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_serverinstance_info_view))
    return refusal(PermissionId::b_serverinstance_info_view);
  Variables& instance = parser.manager().instanceProperties();
  Variables& start = MultiPurposeSingleton::instance().startParameters();
  const VariablesPrototype& names = instance.prototype();
  CommandBuilder reply;
  for (uint64_t index = 0; index < instance.itemCount(); ++index) {
    // These two properties are left out of the reply. A further one that clients shouldn't see has
    // to be added to this test, because the loop sends the rest.
    if (index == instance_prop::serverinstance_server_entropy ||
        index == instance_prop::serverinstance_monthly_timestamp)
      continue;
    std::string value = instance.getVariableAsString(index);
    // The port the file transfer was started on: the start parameter when
    // both its address and port were given, else the stored one.
    if (index == instance_prop::serverinstance_filetransfer_port &&
        start.isVariableChanged(start_param::filetransfer_ip) &&
        start.isVariableChanged(start_param::filetransfer_port))
      value = start.getVariableAsString(start_param::filetransfer_port);
    reply.addKeyValue(names.getName(index), value, true);
  }
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// The stored rows decide which servers are listed and in what order; a loaded server only adds its
// live figures to its row. The flags change the content: -short drops the details, -uid adds the
// unique identifier and -onlyoffline drops running servers.
ResultCode cmdServerList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_serverinstance_virtualserver_list))
    return refusal(PermissionId::b_serverinstance_virtualserver_list);
  std::vector<ServerListRow> rows;
  if (const ResultCode code = dbListServersDetailed(command.hasParameter("-all"), rows); code != ERROR_ok) return code;
  if (rows.empty()) return ERROR_database_empty_result_set;
  const bool onlyOffline = command.hasParameter("-onlyoffline");
  const bool shortForm = command.hasParameter("-short");
  const bool withUid = command.hasParameter("-uid");
  // Fetched once before the loop and compared with each row, to tell this instance's servers from
  // those of another machine.
  const std::string ownMachine = dbwrap::ownMachineId();
  CommandBuilder reply;
  for (const ServerListRow& row : rows) {
    const int32_t status = getServerStatus(row.serverId);
    if (onlyOffline && isRunningStatus(status)) continue;
    reply.addUInt64("virtualserver_id", row.serverId);
    reply.addUInt("virtualserver_port", row.port);
    // The local status says nothing about a server that belongs to another machine, so such a row
    // shows "other_instance" instead.
    reply.addKeyValue("virtualserver_status",
                      row.machineId == ownMachine ? getServerStatusText(row.serverId) : "other_instance", true);
    if (!shortForm) {
      // Null when the server isn't running or is no longer loaded. The four live keys are then
      // missing from the record, while name, autostart and machine id come from the row and are
      // there either way.
      std::shared_ptr<VirtualServer> server =
          isRunningStatus(status) ? parser.manager().getServer(row.serverId) : nullptr;
      if (server) {
        VirtualServerBase::ServerLock lock(*server);
        // Has to come before the reads below so that they see the updated values; the lock covers
        // the update and the reads together.
        server->updateServerStatusVariables();
        reply.addKeyValue("virtualserver_clientsonline",
                          server->getVariableAsString(server_prop::virtualserver_clientsonline), true);
        reply.addKeyValue("virtualserver_queryclientsonline",
                          server->getVariableAsString(server_prop::virtualserver_queryclientsonline), true);
        reply.addKeyValue("virtualserver_maxclients",
                          server->getVariableAsString(server_prop::virtualserver_maxclients), true);
        reply.addKeyValue("virtualserver_uptime", server->getVariableAsString(server_prop::virtualserver_uptime), true);
      }
      reply.addKeyValue("virtualserver_name", row.name, true);
      reply.addUInt("virtualserver_autostart", row.autostart);
      reply.addKeyValue("virtualserver_machine_id", row.machineId, true);
    }
    if (withUid) reply.addKeyValue("virtualserver_unique_identifier", row.uniqueId, true);
    reply.nextRecord();
  }
  // With -onlyoffline every row can be skipped, leaving nothing to send. The command still returns
  // ERROR_ok then, whereas a database without rows ended above in ERROR_database_empty_result_set.
  if (!reply.isSingleToken()) sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Asks for the same permission as serverlist, since it gives away part of the same information.
ResultCode cmdServerIdGetByPort(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_serverinstance_virtualserver_list))
    return refusal(PermissionId::b_serverinstance_virtualserver_list);
  uint32_t cursor = 0;
  // Tested before the read so that a missing port and a malformed one get different codes:
  // ERROR_parameter_not_found here, ERROR_convert_error below.
  if (!command.hasParameter("virtualserver_port")) return ERROR_parameter_not_found;
  const int32_t port = command.getInt32("virtualserver_port", cursor);
  if (command.getError() != ERROR_ok) return ERROR_convert_error;
  uint64_t found = 0;
  // Any result other than ERROR_ok, a failed query included, is reported as an unknown server.
  if (dbGetServerByPort(port, found) != ERROR_ok) return ERROR_invalid_serverid;
  CommandBuilder reply;
  reply.addUInt64("server_id", found);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// The order is the point here: check that the server may go, collect what is needed from its rows,
// delete the rows in one transaction, then tidy memory and files. Each refusal up to the commit
// returns before the accounts in memory or the folder are touched.
ResultCode cmdServerDelete(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t, CommandReply&,
                           const QueryCommandServices& services) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_virtualserver_delete))
    return refusal(PermissionId::b_virtualserver_delete);
  uint32_t cursor = 0;
  if (!command.hasParameter("sid")) return ERROR_parameter_not_found;
  const uint64_t target = command.getUInt64("sid", cursor);
  if (command.getError() != ERROR_ok) return ERROR_convert_error;
  // The wait comes before the status test, so that the test isn't made in the middle of a start.
  parser.manager().awaitStartingServer(target);
  if (getServerStatus(target) != SERVER_STATUS_OFFLINE) return ERROR_server_got_an_invalid_status_for_this_operation;
  if (!dbGetServerById(target)) return ERROR_invalid_serverid;

  // Held until the handler returns, so the checks on the file base, the transaction and the
  // clean-up all run under the one lock.
  LockGuard<Mutex> admin(parser.serverAdminLock);
  Variables properties(virtualServerPropertyPrototype());
  if (const ResultCode code = loadPropertiesById(properties, PropertyTable::server, target, target); code != ERROR_ok)
    return code;
  // Copied out now because the properties are stored with the server: once the transaction has
  // committed, the path couldn't be loaded any more, and the folder removal at the end needs it.
  const std::string fileBase = properties.getVariableAsString(server_prop::virtualserver_filebase);
  // Tested while nothing has been deleted yet. Tested later, a refused path would leave files
  // behind for a server whose rows are gone.
  if (!isRemovableFileBase(fileBase)) {
    logMessage("unable to remove virtualserver filebase, path: " + fileBase, LOG_ERROR, "ServerParser", 0);
    return ERROR_file_input_output_error;
  }

  // The accounts have to be listed before the delete, while the database can still tell which
  // belong to this server. A failure here is only logged: the delete goes on, and the step that
  // clears them from memory is left out.
  std::vector<uint64_t> queryAccounts;
  const bool accountsListed = dbListQueryAccountsOfServer(target, queryAccounts) == ERROR_ok;
  if (!accountsListed) logMessage("error requesting client_dbis's", LOG_ERROR, "ServerParser", 0);
  {
    // The server's rows and its API keys go together or not at all.
    DatabaseTransaction transaction;
    ResultCode code = transaction.opened();
    // Each step runs only if the one before it succeeded, and `code` keeps the first failure.
    // Returning then leaves the block without a commit. Without an API-key store that step is
    // passed over and the rest still runs.
    if (code.ok()) code = dbDeleteServer(target);
    if (code.ok() && services.apiKeys != nullptr) code = services.apiKeys->deleteByServer(target);
    if (code.ok()) code = transaction.commit();
    if (code.failed()) return code;
  }
  // Memory and files follow what the database dropped: the server's query
  // accounts leave the instance's memory too.
  if (accountsListed) {
    LockGuard<RecursiveMutex> permissions(parser.instancePermissionLock);
    for (uint64_t account : queryAccounts) {
      // A failure is logged and the loop goes on to the next account, because the database delete
      // is already committed and can't be taken back from here.
      if (parser.instancePermissions().clientDeleted(account) != ERROR_ok)
        logMessage("error removing client_dbid: " + std::to_string(account) + " from memory", LOG_ERROR, "ServerParser",
                   0);
    }
  }
  // The files go once the rows are gone: a refused delete keeps the server
  // whole.
  removeFolderOfDeletedServer(target, fileBase);
  logMessage("deleted VirtualServer(" + std::to_string(target) + ")", LOG_INFO, "ServerParser", 0);
  return ERROR_ok;
}

// Sets the farewell text first and asks for the stop second, so the text is in place before
// servers begin to go down. Without reasonmsg the text is empty and is set all the same, replacing
// one set earlier.
ResultCode cmdServerProcessStop(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                TransmissionReceiveBase& receive, uint64_t, CommandReply&,
                                const QueryCommandServices& services) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_serverinstance_stop))
    return refusal(PermissionId::b_serverinstance_stop);
  std::string reason;
  if (command.hasParameter("reasonmsg")) {
    uint32_t cursor = 0;
    reason = command.getString("reasonmsg", cursor);
  }
  // Every server tells its clients this text when it goes down.
  parser.manager().setShutdownMessageForAll(reason);
  // A hook in the services takes precedence; startWorker is the way used when none was installed.
  // The handler only asks for the stop and then returns to its caller.
  if (services.requestProcessStop) {
    services.requestProcessStop();
  } else {
    MultiPurposeSingleton::instance().startWorker();
  }
  resetSessionIds(invoker, receive);
  return ERROR_ok;
}

}  // namespace

// The last two handlers use the services, for the API keys and the stop hook, and so go through
// bindServices; the others are registered directly.
void registerInstanceCommands(ServerParser& parser, const QueryCommandServices& services) {
  parser.setCommandHandler("instanceinfo", cmdInstanceInfo);
  parser.setCommandHandler("serverlist", cmdServerList);
  parser.setCommandHandler("serveridgetbyport", cmdServerIdGetByPort);
  parser.setCommandHandler("serverdelete", bindServices(cmdServerDelete, services));
  parser.setCommandHandler("serverprocessstop", bindServices(cmdServerProcessStop, services));
}
