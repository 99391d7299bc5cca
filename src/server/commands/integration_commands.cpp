// integrationadd, integrationdel, integrationlist, integrationactionadd,
// integrationactiondel and integrationactionlist: voice clients manage the
// selected server's user integrations. The handlers read the parameters in
// order, stopping at the first missing (ERROR_parameter_not_found) or malformed (ERROR_convert_error) one, and
// hand them to the server's integration operations.

#include <string>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/commands/client_command_support.h"
#include "server/commands/register_query_commands.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "server/virtualserver/integrations/user_integration_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// The return code is optional: without it the operations get an empty string, and the command
// isn't refused.
std::string returnCode(ParameterParser& command) {
  return command.hasParameter("return_code") ? command.getStringOnce("return_code") : std::string();
}

// The handler body with the server's operations; 2 while none are attached.
template <typename Body>
ResultCode withIntegrations(VirtualServer& server, Body body) {
  // The body is called only with operations that exist, so it can take them by reference. The
  // handlers read their parameters before coming here, so a malformed command gets its parameter
  // error even while no operations are attached.
  UserIntegrationOperations* operations = server.integrations().userIntegrations();
  return operations != nullptr ? body(*operations) : ERROR_not_implemented;
}

// Reads id, type and user info in that order, then passes them on with the invoker's client id.
ResultCode cmdIntegrationAdd(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase&) {
  uint32_t cursor = 0;
  const std::string id = command.getString("integrationid", cursor);
  // Each later read is made only while the parser has no error, so the first problem is the one
  // reported. With a malformed type, for example, userinfo isn't read at all and the command
  // returns ERROR_convert_error, even if userinfo is missing too. The 0 is a filler that never
  // reaches the operation.
  const uint32_t type = command.getError() == ERROR_ok ? command.getUInt32("type", cursor) : 0;
  const std::string userInfo = command.getError() == ERROR_ok ? command.getString("userinfo", cursor) : std::string();
  if (command.getError() != ERROR_ok) return command.getError();
  return withIntegrations(server, [&](UserIntegrationOperations& operations) {
    // The return code is read here, after the error check, so reading it can't affect the outcome
    // of the required parameters.
    return operations.integrationAdd(invoker.clientId, id, type, userInfo, returnCode(command));
  });
}

// With a single required parameter there is no chain of reads; one check after it is enough.
ResultCode cmdIntegrationDel(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase&) {
  uint32_t cursor = 0;
  const std::string id = command.getString("integrationid", cursor);
  if (command.getError() != ERROR_ok) return command.getError();
  return withIntegrations(server, [&](UserIntegrationOperations& operations) {
    return operations.integrationDelete(invoker.clientId, id, returnCode(command));
  });
}

// Has no required parameters, so there is no parser error to check before the operation is called.
ResultCode cmdIntegrationList(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                              TransmissionReceiveBase&) {
  return withIntegrations(server, [&](UserIntegrationOperations& operations) {
    return operations.integrationList(invoker.clientId, returnCode(command));
  });
}

// Five required parameters are read in a fixed order: id, response type, response value, action,
// action parameter. The order decides which error the client sees, so moving a read changes the
// answer to a command with several mistakes.
ResultCode cmdIntegrationActionAdd(ServerParser&, VirtualServer& server, ParameterParser& command,
                                   CommandInvoker& invoker, TransmissionReceiveBase&) {
  uint32_t cursor = 0;
  const std::string id = command.getString("integrationid", cursor);
  const uint32_t responseType = command.getError() == ERROR_ok ? command.getUInt32("responsetype", cursor) : 0;
  const std::string responseValue =
      command.getError() == ERROR_ok ? command.getString("responsevalue", cursor) : std::string();
  // If responsevalue was missing, this read and the next are passed over and the command ends in
  // ERROR_parameter_not_found, even when the action is malformed as well.
  const uint32_t action = command.getError() == ERROR_ok ? command.getUInt32("action", cursor) : 0;
  const std::string actionParameter =
      command.getError() == ERROR_ok ? command.getString("actionparam", cursor) : std::string();
  if (command.getError() != ERROR_ok) return command.getError();
  return withIntegrations(server, [&](UserIntegrationOperations& operations) {
    // The lambda captures by reference, which holds because withIntegrations calls it before
    // returning. The arguments keep the order of the reads; `responseType` and `action` are both
    // uint32_t, so the compiler wouldn't notice if they were swapped.
    return operations.integrationActionAdd(invoker.clientId, id, responseType, responseValue, action, actionParameter,
                                           returnCode(command));
  });
}

// The action is named by its own numeric id, without the integration it belongs to. Unlike the
// other five handlers, this one hands no return code to the operation.
ResultCode cmdIntegrationActionDel(ServerParser&, VirtualServer& server, ParameterParser& command,
                                   CommandInvoker& invoker, TransmissionReceiveBase&) {
  uint32_t cursor = 0;
  const uint64_t actionId = command.getUInt64("integrationactionid", cursor);
  if (command.getError() != ERROR_ok) return command.getError();
  return withIntegrations(server, [&](UserIntegrationOperations& operations) {
    return operations.integrationActionDelete(invoker.clientId, actionId);
  });
}

// Takes no integration id; the operation gets just the invoker's client id and the return code.
ResultCode cmdIntegrationActionList(ServerParser&, VirtualServer& server, ParameterParser& command,
                                    CommandInvoker& invoker, TransmissionReceiveBase&) {
  return withIntegrations(server, [&](UserIntegrationOperations& operations) {
    return operations.integrationActionList(invoker.clientId, returnCode(command));
  });
}

}  // namespace

// The handlers take the selected server as a VirtualServer&, so each has to be wrapped in
// onSelectedServer. All six pass the same second argument; a new integration command should be
// compared with them before it leaves that out.
void registerIntegrationCommands(ServerParser& parser) {
  parser.setCommandHandler("integrationadd", onSelectedServer(cmdIntegrationAdd, true));
  parser.setCommandHandler("integrationdel", onSelectedServer(cmdIntegrationDel, true));
  parser.setCommandHandler("integrationlist", onSelectedServer(cmdIntegrationList, true));
  parser.setCommandHandler("integrationactionadd", onSelectedServer(cmdIntegrationActionAdd, true));
  parser.setCommandHandler("integrationactiondel", onSelectedServer(cmdIntegrationActionDel, true));
  parser.setCommandHandler("integrationactionlist", onSelectedServer(cmdIntegrationActionList, true));
}
