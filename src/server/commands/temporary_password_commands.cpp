// servertemppasswordadd, servertemppassworddel and servertemppasswordlist:
// the handlers check the parameters; the server's operations check the
// rights and keep the passwords.

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/manager/virtualservermanager.h"

namespace {

// Counted in bytes of the std::string, not in characters, so text with multi-byte characters
// reaches the limit sooner.
constexpr size_t kMaxTextBytes = 255;

// The server is looked up before any parameter is read, so an unknown server id is reported even
// when the parameters are bad too.
ResultCode cmdTempPasswordAdd(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                              TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  // The shared pointer is held until the handler returns, which keeps the server object alive
  // through the call below.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const std::string password = reader.text("pw");
  const std::string description = reader.text("desc");
  const uint64_t duration = reader.u64("duration");
  const uint64_t channelId = reader.u64("tcid", 0);
  const std::string channelPassword = reader.text("tcpw", "");
  // The reader gathers the outcome of all five reads, so this single check must stay ahead of the
  // first use of a value.
  if (reader.error() != ERROR_ok) return reader.error();
  // The limit is inclusive: 255 bytes pass, 256 are refused. The duration and the channel id go on
  // without a range check here.
  if (password.size() > kMaxTextBytes || description.size() > kMaxTextBytes || channelPassword.size() > kMaxTextBytes)
    return ERROR_invalid_parameter_size;
  return server->records().serverTempPasswordAdd(invoker.clientId, password, description, duration, channelId,
                                                 channelPassword);
}

// The password text itself selects the entry to remove; no length limit is applied to it here.
ResultCode cmdTempPasswordDel(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                              TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const std::string password = reader.text("pw");
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().serverTempPasswordDel(invoker.clientId, password);
}

// Takes no parameters and leaves the reply object unused; only the invoker's client id goes to the
// server's operation.
ResultCode cmdTempPasswordList(ServerParser& parser, ParameterParser&, CommandInvoker& invoker,
                               TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  return server->records().serverTempPasswordList(invoker.clientId);
}

}  // namespace

// The handlers have internal linkage, so this registration is what makes them reachable from
// outside.
void registerTemporaryPasswordCommands(ServerParser& parser) {
  parser.setCommandHandler("servertemppasswordadd", cmdTempPasswordAdd);
  parser.setCommandHandler("servertemppassworddel", cmdTempPasswordDel);
  parser.setCommandHandler("servertemppasswordlist", cmdTempPasswordList);
}
