// messageadd, messagedel, messageget, messagelist and messageupdateflag:
// read the parameters and call the server's offline-message operations.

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

// Shows the pattern of this file: find the server, read every parameter, test the reader once,
// then return whatever the records operation returns. The handler tests no permission itself; it
// passes on the invoker's client id. The local shared_ptr keeps the server alive until the
// operation is done.
ResultCode cmdMessageAdd(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const std::string receiver = reader.text("cluid");
  const std::string subject = reader.text("subject");
  const std::string message = reader.text("message");
  // One check is enough for three reads, since the reader keeps its first failure and skips later
  // reads. If "subject" is missing, "message" is not read at all and the empty strings never reach
  // messageAdd.
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().messageAdd(invoker.clientId, receiver, subject, message);
}

// The three commands that name one message by "msgid".
template <ResultCode (ServerRecords::*Operation)(uint16_t, uint64_t)>
ResultCode cmdOneMessage(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t messageId = reader.u64("msgid");
  if (reader.error() != ERROR_ok) return reader.error();
  // The operation is a template argument, so each command gets its own plain function without a
  // lookup at run time. Any operation used here must take the client id and one 64-bit id, in that
  // order.
  return (server->records().*Operation)(invoker.clientId, messageId);
}

// Takes no parameters, so there is no reader and no parameter error; the only failure raised here
// is an unknown server.
ResultCode cmdMessageList(ServerParser& parser, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase&,
                          uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  return server->records().messageList(invoker.clientId);
}

ResultCode cmdMessageUpdateFlag(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t messageId = reader.u64("msgid");
  // Read as a number and handed on unchanged, not reduced to a bool: 2 arrives in
  // messageUpdateFlag as 2.
  const int32_t flag = reader.i32("flag");
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().messageUpdateFlag(invoker.clientId, messageId, flag);
}

// The target is a 64-bit id from the command, unlike the 16-bit client id that stands for the
// invoker. Do not swap the two in the call, as the compiler may convert them silently.
ResultCode cmdComplainAdd(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                          TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t target = reader.u64("tcldbid");
  const std::string message = reader.text("message");
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().complainAdd(invoker.clientId, target, message);
}

ResultCode cmdComplainDel(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                          TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t target = reader.u64("tcldbid");
  // Required as well: without "fcldbid" the command ends with ERROR_parameter_not_found and
  // deletes nothing, instead of widening to every complaint about the target. That is what
  // complaindelall is for.
  const uint64_t complainer = reader.u64("fcldbid");
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().complainDelete(invoker.clientId, target, complainer);
}

// Needs only the target, so a stray "fcldbid" is not looked at and does not narrow the deletion.
ResultCode cmdComplainDelAll(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t target = reader.u64("tcldbid");
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().complainDeleteAll(invoker.clientId, target);
}

ResultCode cmdComplainList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  // Optional here, unlike in the other complaint commands. An absent "tcldbid" and an explicit 0
  // look the same to complainList, but a value that is present and does not convert still fails.
  const uint64_t target = reader.u64("tcldbid", 0);
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().complainList(invoker.clientId, target);
}

}  // namespace

void registerMessageAndComplaintCommands(ServerParser& parser) {
  parser.setCommandHandler("messageadd", cmdMessageAdd);
  // messagedel and messageget share one handler body and differ only in the member function given
  // here, so a change to cmdOneMessage affects both.
  parser.setCommandHandler("messagedel", cmdOneMessage<&ServerRecords::messageDelete>);
  parser.setCommandHandler("messageget", cmdOneMessage<&ServerRecords::messageGet>);
  parser.setCommandHandler("messagelist", cmdMessageList);
  parser.setCommandHandler("messageupdateflag", cmdMessageUpdateFlag);
  parser.setCommandHandler("complainadd", cmdComplainAdd);
  parser.setCommandHandler("complaindel", cmdComplainDel);
  parser.setCommandHandler("complaindelall", cmdComplainDelAll);
  parser.setCommandHandler("complainlist", cmdComplainList);
}
