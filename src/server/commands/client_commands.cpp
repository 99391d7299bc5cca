// clientdisconnect, clientmove, clientkick, clientupdate, clientedit, clientpoke, clientmute,
// clientunmute, clientgetvariables, servergetvariables and setwhisperlist: commands that act on online clients of
// the selected server. Each reads its parameters (every record first, so a
// bad later record changes nothing) and calls one server operation, which
// checks the rights and tells the clients.

#include <memory>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/display_text.h"
#include "common/text/parameter_parser.h"
#include "server/commands/client_command_support.h"
#include "server/commands/client_permission_hints.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/manager/virtualservermanager.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/moves/client_moves.h"

namespace {

constexpr uint32_t kReasonKickFromChannel = 4;
// With the value above, one of the two reasons clientkick accepts.
constexpr uint32_t kReasonKickFromServer = 5;
// Applies to the channel count and the client count separately, so one whisper list has at most
// 510 entries.
constexpr uint16_t kMaxWhisperEntries = 255;
constexpr uint16_t kReasonClientLeft = 8;
constexpr uint64_t kLeaveMessageMaxCodePoints = 80;

// A voice client leaving: any "reasonid" makes it a leave of its own (8),
// whose message the others are shown, cut to 80 code points.
ResultCode cmdClientDisconnect(ServerParser& parser, VirtualServer& server, ParameterParser& command,
                               CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  // Only the presence of "reasonid" matters, its value is not read: reasonid=3 gives 8 as well.
  // Without it the reason is 0, `fields` stays empty and a "reasonmsg" is ignored.
  const uint16_t reasonId = command.hasParameter("reasonid") ? kReasonClientLeft : 0;
  std::string fields;
  if (reasonId == kReasonClientLeft) {
    const std::string message = ParameterReader(command).text("reasonmsg", "");
    // Shown to people: cleaned like any display text, and left out when it is
    // not even UTF-8.
    std::string shown = utf8Substr(message, kLeaveMessageMaxCodePoints);
    // Looks at the text after the cut, so what lies beyond 80 code points cannot make it fail. A
    // refused text becomes an empty "reasonmsg"; the client still leaves.
    if (checkDisplayText(shown).failed()) shown.clear();
    CommandBuilder reason;
    reason.addKeyValue("reasonmsg", shown, true);
    fields = reason.str();
  }
  const ResultCode result = server.admission().clientDisconnect(reasonId, fields, invoker.clientId);
  // Comes after the disconnect, because this client's leaving is what can make the server idle. It
  // is called even when the disconnect failed, and `result` is returned unchanged.
  stopIdleVirtualServer(parser, server.getServerID());
  return result;
}

ResultCode cmdClientMove(ServerParser& parser, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive) {
  // A bare option: only its presence is looked at.
  const bool continueOnError = command.hasParameter("-continueonerror");
  ParameterReader read(command);
  const uint64_t channelId = read.u64("cid");
  if (read.error() != ERROR_ok) return read.error();
  const std::string password = read.text("cpw", "");
  std::vector<uint16_t> clientIds;
  // Ids of 0 are dropped here, so clid=0 alone leaves an empty list, which below means the
  // invoker. A command without any clid is still an error.
  if (const ResultCode error = readClientIds(command, "clid", false, clientIds); error != ERROR_ok) return error;
  const uint16_t invokerId = invoker.clientId;
  // Naming only oneself is a move of one's own, as an empty list is.
  if (clientIds.size() == 1 && clientIds[0] == invokerId) clientIds.clear();
  // The hints need the moved clients by id, while clientMove takes the empty list for a move of
  // one's own. Client 7 sending clid=7 gives `moved` {7} and `clientIds` {}; clid=7|clid=9 stays
  // {7, 9} in both.
  const std::vector<uint16_t> moved = clientIds.empty() ? std::vector<uint16_t>{invokerId} : clientIds;
  // The lambda refers to locals of this function, so it may only run before this call returns.
  return clientMoveKeepingHints(server, moved, channelId, [&] {
    return server.moves().clientMove(invokerId, channelId, password, clientIds, 0, "",
                                     {.continueOnError = continueOnError});
  });
}

// The reason picks the operation: 4 removes from the channel, 5 from the server. "reasonid" is
// required and "reasonmsg" is optional. Other reasons are refused only at the end, so a bad clid
// in the same command is reported first.
ResultCode cmdClientKick(ServerParser& parser, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive) {
  const bool continueOnError = command.hasParameter("-continueonerror");
  ParameterReader read(command);
  const uint32_t reasonId = read.u32("reasonid");
  if (read.error() != ERROR_ok) return read.error();
  const std::string reason = read.text("reasonmsg", "");
  std::vector<uint16_t> clientIds;
  // Unlike in clientmove and the mute commands, an id of 0 is kept, so the operation receives one
  // entry for each record and decides about the 0 itself.
  if (const ResultCode error = readClientIds(command, "clid", true, clientIds); error != ERROR_ok) return error;
  if (reasonId == kReasonKickFromChannel)
    return server.moves().kickFromChannel(invoker.clientId, clientIds, reason, continueOnError);
  if (reasonId == kReasonKickFromServer)
    return server.moves().kickFromServer(invoker.clientId, clientIds, reason, continueOnError);
  return ERROR_invalid_parameter;
}

ResultCode cmdClientUpdate(ServerParser& parser, VirtualServer& server, ParameterParser& command,
                           CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* first = records.next();
  // next() gives null when the command has no record at all.
  if (first == nullptr) return ERROR_invalid_parameter;
  // The first record goes on as raw text and later records are ignored. No property is parsed
  // here, so complaints about one come from clientUpdate.
  return server.clients().clientUpdate(invoker.clientId, first->getText(), false);
}

ResultCode cmdClientEdit(ServerParser& parser, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive) {
  // One client per command: the properties are read from the whole line, so
  // a second record would edit the first record's client with its values.
  ParameterRecordList records;
  records.assign(command);
  // Zero records pass this test and are left to the required clid below.
  if (records.size() > 1) return ERROR_invalid_parameter;
  ParameterReader read(command);
  const uint16_t targetId = read.u16("clid");
  if (read.error() != ERROR_ok) return read.error();
  // The whole line goes along, clid included; clientEdit has to pick the properties out of it.
  return server.clients().clientEdit(invoker.clientId, targetId, command);
}

ResultCode cmdClientPoke(ServerParser& parser, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive) {
  ParameterReader read(command);
  const uint16_t targetId = read.u16("clid");
  const std::string message = read.text("msg");
  // One check for two required parameters: this relies on the reader still holding the error of
  // the first read after the second one.
  if (read.error() != ERROR_ok) return read.error();
  return server.clients().clientPoke(invoker.clientId, targetId, message);
}

ResultCode cmdClientGetVariables(ServerParser& parser, VirtualServer& server, ParameterParser& command,
                                 CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  ParameterReader read(command);
  const uint16_t targetId = read.u16("clid");
  if (read.error() != ERROR_ok) return read.error();
  // The variables are not returned through the handler; only the result code is. Whether the
  // target exists is not tested here.
  return server.sendClientVariables(invoker.clientId, targetId);
}

ResultCode cmdServerGetVariables(ServerParser& parser, VirtualServer& server, ParameterParser& command,
                                 CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  // Anything after the command word is ignored.
  return server.sendServerVariables(invoker.clientId);
}

// clientmute and clientunmute: voice clients only; id 0 is left out.
template <ResultCode (ClientOperations::*Operation)(uint16_t, const std::vector<uint16_t>&)>
ResultCode cmdMuteList(ServerParser& parser, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                       TransmissionReceiveBase& receive) {
  std::vector<uint16_t> clientIds;
  // If every id is 0 the list ends up empty, and the operation is still called with it.
  if (const ResultCode error = readClientIds(command, "clid", false, clientIds); error != ERROR_ok) return error;
  // The operation is a template argument and not a capture, so each instantiation remains a plain
  // function and fits the function pointer type ServerCommand.
  return (server.clients().*Operation)(invoker.clientId, clientIds);
}

// The first record carries clid, both counts and also the first id; each further record adds one
// id. Channels come first, then clients: with cidc=1 and clidc=2, the id of record 1 goes to
// `channelIds` and those of records 2 and 3 go to `clientIds`.
ResultCode cmdSetWhisperList(ServerParser& parser, VirtualServer& server, ParameterParser& command,
                             CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* record = records.next();
  if (record == nullptr) return ERROR_invalid_parameter;
  ParameterReader read(*record);
  const uint16_t targetId = read.u16("clid");
  const uint16_t channelCount = read.u16("cidc");
  const uint16_t clientCount = read.u16("clidc");
  if (read.error() != ERROR_ok) return read.error();
  // Tested before the loop, so the counts a client sends cannot make it run for more than 510
  // rounds.
  if (channelCount > kMaxWhisperEntries || clientCount > kMaxWhisperEntries) return ERROR_invalid_parameter;
  std::vector<uint64_t> channelIds;
  std::vector<uint16_t> clientIds;
  // With both counts 0 the loop is skipped, no "id" is needed, and setWhisperList gets two empty
  // lists.
  for (uint32_t entry = 0; entry < uint32_t{channelCount} + clientCount; ++entry) {
    // Entry 0 lies in the record that held the counts, so the walk moves on only from entry 1.
    // Advancing at once would lose the first id.
    if (entry != 0) record = records.next();
    // Fewer records than the counts announce is an error; surplus records are never looked at.
    if (record == nullptr) return ERROR_invalid_parameter;
    ParameterReader readEntry(*record);
    if (entry < channelCount) {
      channelIds.push_back(readEntry.u64("id"));
    } else {
      clientIds.push_back(readEntry.u16("id"));
    }
    // Tested after the push, so a failed value is already in its list, but both lists are local
    // and end with this return.
    if (readEntry.error() != ERROR_ok) return readEntry.error();
  }
  return server.clients().setWhisperList(invoker.clientId, targetId, channelIds, clientIds);
}

}  // namespace

// Ties each command word to its handler. With `true` a session that is not a voice connection is
// told the command does not exist. The two mute words share one body and differ only in the member
// function given to the template.
void registerClientCommands(ServerParser& parser) {
  parser.setCommandHandler("clientdisconnect", onSelectedServer(cmdClientDisconnect, true));
  parser.setCommandHandler("clientmove", onSelectedServer(cmdClientMove));
  parser.setCommandHandler("clientkick", onSelectedServer(cmdClientKick));
  parser.setCommandHandler("clientupdate", onSelectedServer(cmdClientUpdate));
  parser.setCommandHandler("clientgetvariables", onSelectedServer(cmdClientGetVariables, true));
  parser.setCommandHandler("servergetvariables", onSelectedServer(cmdServerGetVariables, true));
  parser.setCommandHandler("clientedit", onSelectedServer(cmdClientEdit));
  parser.setCommandHandler("clientpoke", onSelectedServer(cmdClientPoke));
  parser.setCommandHandler("clientmute", onSelectedServer(cmdMuteList<&ClientOperations::clientMute>, true));
  parser.setCommandHandler("clientunmute", onSelectedServer(cmdMuteList<&ClientOperations::clientUnmute>, true));
  parser.setCommandHandler("setwhisperlist", onSelectedServer(cmdSetWhisperList, true));
}
