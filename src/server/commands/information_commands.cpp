// whoami, version, help and bindinglist: what a ServerQuery user learns about
// the session, the program and the instance's bindings.

#include <set>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/multipurposesingleton.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "server/commands/command_support.h"
#include "server/commands/help_file.h"
#include "server/commands/register_query_commands.h"
#include "server/host/server_status.h"
#include "server/host/version.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/clients/client_operations.h"
#include "thread/mutex.h"

namespace {

constexpr const char* kPlatformText = "Linux";

// Both branches fill in the same seven keys, so a client can rely on them with or without a
// selected server; only the place of virtualserver_id differs. The login fields are added
// afterwards for both. The reply is sent at the very end, so an early error return sends none of
// it.
ResultCode cmdWhoami(ServerParser& parser, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase& receive,
                     uint64_t serverId, CommandReply&) {
  CommandBuilder reply;
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (serverId != 0) {
    reply.addKeyValue("virtualserver_status", getServerStatusText(serverId), true);
    reply.addUInt64("virtualserver_id", serverId);
    if (!server) return ERROR_invalid_clientid;  // the session's client went with its server
    // Held to the end of this branch. `client` is a plain pointer obtained under the lock, so its
    // channel and nickname have to be put into the reply before the lock is released.
    VirtualServerBase::ServerLock lock(*server);
    reply.addKeyValue("virtualserver_unique_identifier",
                      server->getVariableAsString(server_prop::virtualserver_unique_identifier), true);
    reply.addUInt64("virtualserver_port", server->getVariableAsUInt64(server_prop::virtualserver_port));
    const VirtualServerBase::OnlineClient* client = server->getClient(invoker.clientId);
    if (client == nullptr) return ERROR_invalid_clientid;
    reply.addUShort("client_id", invoker.clientId);
    reply.addUInt64("client_channel_id", client->channelId);
    reply.addKeyValue("client_nickname", client->nickname, true);
  } else {
    reply.addKeyValue("virtualserver_status", "unknown", true);
    reply.addKeyValue("virtualserver_unique_identifier", "", true);
    reply.addUInt64("virtualserver_port", 0);
    reply.addUInt64("virtualserver_id", 0);
    reply.addUShort("client_id", 0);
    reply.addUInt64("client_channel_id", 0);
    reply.addKeyValue("client_nickname", "", true);
  }
  // Stays at its default values when the session has no entry in queryLogins, and those defaults
  // are then what the reply shows.
  QueryLoginRecord login;
  {
    // The entry is copied out under a shared lock, so the reply can be built and sent without
    // holding up logins. The key is the pair of transport and connection id, as a connection id
    // alone doesn't name the session.
    SharedLock<SharedMutex> lock(parser.sessionLock);
    auto it = parser.queryLogins.find({&receive, invoker.connectionId});
    if (it != parser.queryLogins.end()) login = it->second;
  }
  reply.addUInt64("client_database_id", login.clientDatabaseId);
  reply.addKeyValue("client_login_name", login.loginName, true);
  reply.addKeyValue("client_unique_identifier", login.uniqueId, true);
  reply.addUInt64("client_origin_server_id", login.originServerId);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Needs neither a selected server nor the parser's state, and this handler asks for no permission,
// unlike help and bindinglist.
ResultCode cmdVersion(ServerParser&, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase& receive,
                      uint64_t serverId, CommandReply&) {
  CommandBuilder reply;
  reply.addKeyValue("version", versionNumberText(), true);
  reply.addUInt64("build", getBuildNumber());
  reply.addKeyValue("platform", kPlatformText, true);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

ResultCode cmdHelp(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                   TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_serverinstance_help_view))
    return refusal(PermissionId::b_serverinstance_help_view);
  // A topic is taken only when there is a second token, at index 1. Plain "help" thus reads
  // help.txt, and "help serverlist" reads serverlist.txt.
  const std::string topic = command.getParamCount() > 1 ? wholeTokenAt(command, 1) : std::string("help");
  // readHelpText joins directory and topic with nothing between them, so the configured path has
  // to end in a separator: "docs/" and "help" give "docs/help.txt".
  const std::string directory =
      MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::serverquerydocs_path);
  std::string text;
  const ResultCode code = readHelpText(directory, topic, text);
  if (code != ERROR_ok) return code;
  // The help text goes out as it stands, not as key and value pairs through a CommandBuilder.
  sendCommandReplyText(text, invoker, receive, serverId);
  return ERROR_ok;
}

// Picks one of three callbacks in the services by the subsystem name. "voice" is the default when
// the parameter is missing, and a name outside the three is refused.
ResultCode cmdBindinglist(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                          TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&,
                          const QueryCommandServices& services) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_serverinstance_binding_list))
    return refusal(PermissionId::b_serverinstance_binding_list);
  std::string subsystem = "voice";
  if (command.hasParameter("subsystem")) {
    uint32_t cursor = 0;
    subsystem = command.getString("subsystem", cursor);
  }
  // Points at the chosen callback inside `services` instead of copying it.
  const QueryCommandServices::BindingList* source = nullptr;
  if (subsystem == "voice") {
    source = &services.voiceBindings;
  } else if (subsystem == "query") {
    source = &services.queryBindings;
  } else if (subsystem == "filetransfer") {
    source = &services.fileTransferBindings;
  } else {
    return ERROR_invalid_parameter;
  }
  // A callback that was never set counts as one without addresses, so both cases end in
  // ERROR_database_empty_result_set and the empty std::function is not called.
  const std::vector<std::string> addresses = *source ? (*source)() : std::vector<std::string>{};
  if (addresses.empty()) return ERROR_database_empty_result_set;
  CommandBuilder reply;
  // Each address becomes a record of its own with the same key, so two bindings give two records
  // with one "ip" each.
  for (const std::string& address : addresses) {
    reply.addKeyValue("ip", address, true);
    reply.nextRecord();
  }
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Compared with std::string::size(), so the limit counts bytes and not characters: 8192 bytes pass
// and 8193 are refused. A text with multi-byte characters reaches it sooner.
constexpr size_t kMaxGlobalMessageBytes = 8192;
constexpr uint32_t kTextModeServer = 3;

// A text message to every client of every loaded server.
ResultCode cmdGm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                 TransmissionReceiveBase& receive, uint64_t, CommandReply&) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_serverinstance_textmessage_send))
    return refusal(PermissionId::b_serverinstance_textmessage_send);
  if (!command.hasParameter("msg")) return ERROR_parameter_not_found;
  uint32_t cursor = 0;
  const std::string message = command.getString("msg", cursor);
  // The ids are a snapshot taken before the loop. A server may be gone by the time its turn comes,
  // which is why a null result from getServer is skipped and not treated as an error.
  std::set<uint64_t> ids;
  parser.manager().getServerIds(ids);
  for (uint64_t id : ids) {
    std::shared_ptr<VirtualServer> server = parser.manager().getServer(id);
    if (!server) continue;
    if (message.size() > kMaxGlobalMessageBytes) return ERROR_invalid_parameter_size;
    // From the server itself (sender 0) to all its clients.
    if (const ResultCode code = server->clients().sendTextMessage(message, kTextModeServer, 0, 0); code != ERROR_ok)
      return code;
  }
  return ERROR_ok;
}

}  // namespace

// bindinglist takes the services as an extra argument, so bindServices has to wrap it; the other
// four already have the parser's handler form.
void registerInformationCommands(ServerParser& parser, const QueryCommandServices& services) {
  parser.setCommandHandler("whoami", cmdWhoami);
  parser.setCommandHandler("version", cmdVersion);
  parser.setCommandHandler("help", cmdHelp);
  parser.setCommandHandler("bindinglist", bindServices(cmdBindinglist, services));
  parser.setCommandHandler("gm", cmdGm);
}
