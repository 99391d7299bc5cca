// logview and logadd: the log file of the selected virtual server (or of the
// instance) read backwards page by page, and a line of the user's own
// written into it.

#include <memory>
#include <string>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/ids/result_code.h"
#include "common/text/command_builder.h"
#include "common/text/custom_string_helpers.h"
#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"
#include "common/ids/permission_ids.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "log/log.h"
#include "log/log_multi_file.h"
#include "log/log_tail_reader.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/manager/virtualservermanager.h"

namespace {

constexpr int32_t kMaxLogViewLines = 100;
// Counted in bytes by `message.size()` in cmdLogAdd, so a character that takes several bytes uses
// up several of the 512.
constexpr size_t kMaxLogAddBytes = 512;
// Voice clients older than this build cannot show the server log.
constexpr uint64_t kFirstLogViewBuild = 1316766730;

// The invoker on its selected server: ERROR_invalid_clientid when it is not there,
// ERROR_client_version_outdated_please_update for a voice client too old to show the log. `isVoiceClient` tells which
// it is.
ResultCode checkLogViewer(VirtualServer& server, uint16_t clientId, bool& isVoiceClient) {
  // The lock covers both the lookup and the version read, because `invoker.tree` points into the
  // server's client data.
  VirtualServerBase::ServerLock lock(server);
  VirtualServer::ClientPlace invoker;
  if (!server.findClientPlace(clientId, invoker)) return ERROR_invalid_clientid;
  // Set before the version test, so the caller can rely on it whenever ERROR_ok comes back. A
  // query client is accepted on the next line without a version test.
  isVoiceClient = !invoker.isQuery;
  if (!isVoiceClient) return ERROR_ok;
  if (invoker.tree == nullptr) return ERROR_invalid_clientid;
  const uint64_t build = getBuildFromVersion(invoker.tree->getVariableAsString(client_prop::client_version));
  // The comparison is strict, so build 1316766730 itself is accepted and 1316766729 is refused.
  return build < kFirstLogViewBuild ? ERROR_client_version_outdated_please_update : ERROR_ok;
}

// Reading the log counts as activity of the invoker.
void touchClient(VirtualServer& server, uint16_t clientId) {
  // checkLogViewer gave up its lock before the file was read, so the client may have left since.
  // It is looked up again under a new lock, and nothing is recorded when it is gone.
  VirtualServerBase::ServerLock lock(server);
  if (server.chanClients() == nullptr) return;
  if (Client* client = server.chanClients()->getClient(clientId)) client->m_lastActivity = steadyNowMs();
}

// Works in a fixed order: invoker and version, permissions, parameters, file, reply. Server id 0
// means no server is selected, which skips the client check and leaves `isVoiceClient` false; a
// nonzero id that resolves to nothing is an error.
ResultCode cmdLogView(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                      TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  const uint16_t clientId = invoker.clientId;
  const uint64_t instanceDbId = parser.getInstanceClientDbId(invoker, receive);
  std::shared_ptr<VirtualServer> server = serverId != 0 ? parser.manager().getServer(serverId) : nullptr;
  if (serverId != 0 && !server) return ERROR_invalid_serverid;
  bool isVoiceClient = false;
  if (server) {
    if (const ResultCode error = checkLogViewer(*server, clientId, isVoiceClient); error != ERROR_ok) return error;
  }

  // Both rights are evaluated up front because the choice of file further down needs
  // `instanceView` again. With a server selected either right is enough to go on; without one only
  // the instance right is.
  const bool instanceView = parser.clientPermissionValue(clientId, instanceDbId, server.get(),
                                                         idOf(PermissionId::b_serverinstance_log_view)) != 0;
  const bool serverView = parser.clientPermissionValue(clientId, instanceDbId, server.get(),
                                                       idOf(PermissionId::b_virtualserver_log_view)) != 0;
  if (!instanceView && !serverView) return refusal(PermissionId::b_virtualserver_log_view);
  if (!server && !instanceView) return refusal(PermissionId::b_virtualserver_log_view);

  ParameterReader read(command);
  // Checked on its own, so a bad "lines" returns the reader's own error, while failures of the
  // later parameters all become ERROR_convert_error. Absent means 100; 100 passes and 101 is
  // refused.
  const int32_t lines = read.optional("lines", &ParameterReader::i32).value_or(kMaxLogViewLines);
  if (read.error() != ERROR_ok) return read.error();
  if (lines > kMaxLogViewLines) return ERROR_invalid_parameter_size;
  // Positions fit a signed 32-bit file offset: only the low half is used.
  const uint64_t beginPos = read.optional("begin_pos", &ParameterReader::u64).value_or(0);
  const bool reverse = read.optional("reverse", &ParameterReader::flag).value_or(false);
  if (read.error() != ERROR_ok) return ERROR_convert_error;

  // The path is rebuilt from the base name of the first file sink, so without such a sink there is
  // no file to read.
  const std::vector<LogMultiFile*> sinks = collectLogMultiFileSinks();
  if (sinks.empty()) return ERROR_file_input_output_error;
  std::string path = sinks.front()->baseFilename();
  const bool instanceLog = read.optional("instance", &ParameterReader::flag).value_or(false);
  if (read.error() != ERROR_ok) return ERROR_convert_error;
  // The file is the base name plus the server id: base "x" gives "x_3.log" for server 3 and
  // "x_0.log" for the instance. With no server selected the else branch also yields "_0.log",
  // which is why the instance right was demanded earlier in that case.
  if (instanceLog) {
    if (!instanceView) return refusal(PermissionId::b_virtualserver_log_view);
    path += "_0.log";
  } else {
    path += "_" + std::to_string(serverId) + ".log";
  }

  LogTail tail;
  // A negative count does not limit the lines within the block.
  if (!readLogFileTail(static_cast<uint32_t>(lines), path, static_cast<int32_t>(beginPos & 0xFFFFFFFFu), tail))
    return ERROR_file_input_output_error;
  // Returns before touchClient, so a request that finds no lines does not count as activity.
  if (tail.lines.empty()) return ERROR_database_empty_result_set;

  CommandBuilder reply(isVoiceClient ? "notifyserverlog" : "");
  // Both values are added before the first nextRecord, so they share a record with the first line.
  // For three lines, record one holds last_pos, file_size and l, the other two only l.
  reply.addUInt64("last_pos", tail.lastPos);
  reply.addUInt64("file_size", tail.fileSize);
  auto addLine = [&reply](const std::string& line) {
    reply.addKeyValue("l", line, true);
    reply.nextRecord();
  };
  // "reverse" keeps the order in which the reader collected the lines; the default walks them from
  // the end. Collected a, b, c go out as a, b, c with the flag and as c, b, a without it.
  if (reverse) {
    for (auto it = tail.lines.begin(); it != tail.lines.end(); ++it) addLine(*it);
  } else {
    for (auto it = tail.lines.rbegin(); it != tail.lines.rend(); ++it) addLine(*it);
  }
  if (server) touchClient(*server, clientId);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// The selected server decides which right is needed, and the refusal names the same one that was
// tested. Keep the two conditional expressions in step.
ResultCode cmdLogAdd(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                     TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = serverId != 0 ? parser.manager().getServer(serverId) : nullptr;
  if (serverId != 0 && !server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive,
                    server ? PermissionId::b_virtualserver_log_add : PermissionId::b_serverinstance_log_add))
    return refusal(server ? PermissionId::b_virtualserver_log_add : PermissionId::b_serverinstance_log_add);

  ParameterReader read(command);
  // A failed read yields 0 here, which is still turned into a level. That level is never used,
  // because the error check below returns first.
  const LogLevel level = logLevelFromNumber(read.i32("loglevel"));
  const std::string message = read.text("logmsg");
  if (read.error() != ERROR_ok) return read.error();
  if (message.empty() || message.size() > kMaxLogAddBytes) return ERROR_invalid_parameter_size;
  // CRITICAL would end the process and DEVELOP is for the server's own use.
  if (level <= LOG_CRITICAL || level == LOG_DEVELOP) return ERROR_invalid_parameter;
  // The server id goes along with the line; it is 0 when no server is selected.
  logMessage(message, level, "Custom", serverId);
  return ERROR_ok;
}

}  // namespace

// Makes the two handlers reachable by name; both must keep the parameter list that
// setCommandHandler accepts.
void registerLogCommands(ServerParser& parser) {
  parser.setCommandHandler("logview", cmdLogView);
  parser.setCommandHandler("logadd", cmdLogAdd);
}
