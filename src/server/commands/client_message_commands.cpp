// sendtextmessage, plugincmd, the chat state relays and the five id lookups
// (clientgetids, clientgetdbidfromuid, clientgetnamefromuid,
// clientgetnamefromdbid, clientgetuidfromclid): read the parameters, call
// one server operation, return its code.

#include <memory>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/parameter_parser.h"
#include "server/commands/client_command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/manager/virtualservermanager.h"
#include "server/virtualserver/clients/client_operations.h"

namespace {

// The only mode in which sendtextmessage reads a `target`.
constexpr uint32_t kTextModeClient = 1;
// The only mode in which plugincmd reads a list of targets.
constexpr uint32_t kTargetModeList = 2;
// Compared with std::string::size(), so it counts bytes, not characters: 8192 bytes pass, 8193 are
// refused, and a text of two-byte characters is limited to 4096 of them.
constexpr size_t kMaxTextMessageBytes = 8192;

ResultCode cmdSendTextMessage(ServerParser& parser, VirtualServer& server, ParameterParser& command,
                              CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  // The reads below leave their errors in the reader, so one test after the last of them covers
  // all three, before any value is used.
  ParameterReader read(command);
  const uint32_t mode = read.u32("targetmode");
  const std::string message = read.text("msg");
  // For other modes the parameter isn't looked at and 0 is passed, so a missing `target` is no
  // error there.
  const uint64_t target = mode == kTextModeClient ? read.u16("target") : 0;
  if (read.error() != ERROR_ok) return read.error();
  if (message.size() > kMaxTextMessageBytes) return ERROR_invalid_parameter_size;
  return server.clients().sendTextMessage(message, mode, target, invoker.clientId);
}

// Name, data and mode are taken from the first record, while the target ids come from the whole
// command. The reader's error is tested before `mode` decides whether targets are needed.
ResultCode cmdPluginCmd(ServerParser& parser, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase& receive) {
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* first = records.next();
  // A command without any record has nothing to read the name from.
  if (first == nullptr) return ERROR_invalid_parameter;
  ParameterReader read(*first);
  const std::string name = read.text("name");
  const std::string data = read.text("data");
  const uint32_t mode = read.u32("targetmode");
  if (read.error() != ERROR_ok) return read.error();
  std::vector<uint16_t> targets;
  if (mode == kTargetModeList) {
    // Given the whole command instead of `first`, so later records count too: "target=5|target=7"
    // yields 5 and 7. In the other modes `targets` is passed on empty.
    if (const ResultCode error = readClientIds(command, "target", true, targets); error != ERROR_ok) return error;
  }
  return server.clients().pluginCmd(name, data, mode, targets, invoker.clientId);
}

// clientchatclosed: one relay per record, in order; the first failure ends
// the command, signals already sent stay sent.
ResultCode cmdClientChatClosed(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                               TransmissionReceiveBase&) {
  ParameterRecordList records;
  records.assign(command);
  // Without this test the loop would run zero times and an empty command would report success.
  if (records.size() == 0) return ERROR_invalid_parameter;
  while (ParameterParser* record = records.next()) {
    ParameterReader read(*record);
    const uint16_t targetId = read.u16("clid");
    // A bad id in a later record is found only after the earlier ones were relayed, since reading
    // and relaying alternate.
    if (read.error() != ERROR_ok) return read.error();
    if (const ResultCode error = server.clients().clientChatClosed(invoker.clientId, targetId); error != ERROR_ok)
      return error;
  }
  return ERROR_ok;
}

// Handles one target per command, read from the command directly, unlike clientchatclosed with its
// loop over records.
ResultCode cmdClientChatComposing(ServerParser&, VirtualServer& server, ParameterParser& command,
                                  CommandInvoker& invoker, TransmissionReceiveBase&) {
  ParameterReader read(command);
  const uint16_t targetId = read.u16("clid");
  if (read.error() != ERROR_ok) return read.error();
  return server.clients().clientChatComposing(invoker.clientId, targetId);
}

// One id lookup: every record gives the parameter, then the operation runs.
template <typename Value, ResultCode (*Read)(const ParameterParser&, std::string_view, std::vector<Value>&),
          ResultCode (ClientOperations::*Lookup)(uint16_t, const std::vector<Value>&)>
ServerParser::CommandHandler lookupHandler(const char* parameter) {
  // Only the pointer `parameter` is captured, not its text, so the name has to outlive the
  // registered handler; the string literals passed at registration do.
  return [parameter](ServerParser& parser, ParameterParser& command, CommandInvoker& invoker, TransmissionReceiveBase&,
                     uint64_t serverId, CommandReply&) -> ResultCode {
    // The lookup handlers resolve the server themselves. The shared_ptr is held to the end of the
    // call, so the server can't be destroyed while the operation runs on it.
    std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
    if (!server) return ERROR_invalid_serverid;
    std::vector<Value> values;
    // All values are read before the operation starts, so a faulty record means that no lookup is
    // made at all.
    if (const ResultCode error = Read(command, parameter, values); error != ERROR_ok) return error;
    return (server->clients().*Lookup)(invoker.clientId, values);
  };
}

// Fixes the extra flag of readClientIds, whose own signature doesn't fit the `Read` template
// parameter of lookupHandler.
ResultCode readAllClientIds(const ParameterParser& command, std::string_view name, std::vector<uint16_t>& ids) {
  return readClientIds(command, name, true, ids);
}

}  // namespace

void registerClientMessageCommands(ServerParser& parser) {
  parser.setCommandHandler("sendtextmessage", onSelectedServer(cmdSendTextMessage));
  parser.setCommandHandler("plugincmd", onSelectedServer(cmdPluginCmd));
  parser.setCommandHandler("clientchatclosed", onSelectedServer(cmdClientChatClosed, true));
  parser.setCommandHandler("clientchatcomposing", onSelectedServer(cmdClientChatComposing, true));
  // The value type, the reader and the operation have to agree on one element type: text for
  // unique identifiers, 64-bit database ids, 16-bit client ids. A mismatch fails to compile.
  parser.setCommandHandler("clientgetids",
                           lookupHandler<std::string, readTexts, &ClientOperations::clientGetIds>("cluid"));
  parser.setCommandHandler("clientgetdbidfromuid",
                           lookupHandler<std::string, readTexts, &ClientOperations::clientGetDbIdFromUid>("cluid"));
  parser.setCommandHandler("clientgetnamefromuid",
                           lookupHandler<std::string, readTexts, &ClientOperations::clientGetNameFromUid>("cluid"));
  parser.setCommandHandler(
      "clientgetnamefromdbid",
      lookupHandler<uint64_t, readDatabaseIds, &ClientOperations::clientGetNameFromDbId>("cldbid"));
  parser.setCommandHandler("clientgetuidfromclid",
                           lookupHandler<uint16_t, readAllClientIds, &ClientOperations::clientGetUidFromClid>("clid"));
}
