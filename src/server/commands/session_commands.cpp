// login, logout, use, quit, servernotifyregister, servernotifyunregister and
// the lines the server sends itself (dummy_*): a ServerQuery session's login
// and the virtual server it works on.

#include <algorithm>
#include <optional>

#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/multipurposesingleton.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_escape.h"
#include "common/text/number_conversions.h"
#include "common/text/parameter_parser.h"
#include "common/variables/client_properties.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/commands/command_support.h"
#include "server/commands/query_client_registration.h"
#include "server/commands/query_sessions.h"
#include "server/commands/register_query_commands.h"
#include "server/database/client_statements.h"
#include "server/database/query_command_statements.h"
#include "server/database/server_statements.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/command_result.h"
#include "server/parser/serverparser.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "thread/mutex.h"

namespace {

// The reasons are finished command text, so a space inside a value is written as \s. A plain space
// would end the value and begin another parameter.
constexpr std::string_view kDeselectedReason = "reasonmsg=deselected\\svirtualserver";
constexpr std::string_view kDisconnectingReason = "reasonmsg=disconnecting";
constexpr std::string_view kConnectionLostReason = "reasonmsg=connection\\slost";
// Goes together with kConnectionLostReason into the admission's clientDisconnect;
// unregisterExternalClient takes the text alone.
constexpr uint16_t kReasonConnectionLost = 3;

// The flag is one bit among others, hence the mask. The dummy_* handlers refuse a line without it,
// and login accepts cldbid and sid only with it.
bool isInternal(const CommandInvoker& invoker) { return (invoker.flags & CommandInvoker::kFlagServerMade) != 0; }

// Both halves must match: database id 1 with another unique id, or the unique id under another
// database id, is an ordinary login.
bool isServerAdminLogin(const QueryLoginRecord& login) {
  return login.clientDatabaseId == 1 && login.uniqueId == "serveradmin";
}

// The nickname checked as a change of the client's properties would be.
ResultCode checkClientNickname(const std::string& nickname) {
  Variables properties(clientPropertyPrototype());
  properties.setTextVariable(client_prop::client_nickname, nickname);
  return Client::checkChangedVariables(properties);
}

std::string peerText(const CommandInvoker& invoker) {
  return invoker.peer.address().to_string() + ":" + std::to_string(invoker.peer.port());
}

// Ends the session's login, if it has one; the login's memberships in
// instance groups that are not permanent end with it. The instance lock comes
// first: a membership command holds it while it reads who is logged in.
void dropLogin(ServerParser& parser, const TransmissionReceiveBase& receive, uint64_t connectionId) {
  LockGuard<RecursiveMutex> permissions(parser.instancePermissionLock);
  uint64_t clientDatabaseId = 0;
  {
    // Exclusive, because the entry is erased. This lock ends with the block, while the instance
    // lock stays held over the membership cleanup below.
    UniqueLock<SharedMutex> sessions(parser.sessionLock);
    auto login = parser.queryLogins.find({&receive, connectionId});
    // A session without a login is left as it is, so callers such as quit may call this without
    // asking first.
    if (login == parser.queryLogins.end()) return;
    // Copied before the erase, which makes the iterator and the record behind it invalid.
    clientDatabaseId = login->second.clientDatabaseId;
    parser.queryLogins.erase(login);
  }
  // A failure is only logged. The login is already erased at this point and is not put back.
  if (const ResultCode forgotten = parser.instancePermissions().clientDisconnected(clientDatabaseId, false);
      forgotten.failed())
    logMessage("unable to drop the session memberships of cldbid " + std::to_string(clientDatabaseId) + ": " +
                   forgotten.message(),
               LOG_ERROR, "VirtualServer", 0);
}

// The server's client `clientId` is the ServerQuery client of this session.
bool isSessionClient(VirtualServer& server, const TransmissionReceiveBase& receive, uint64_t connectionId,
                     uint16_t clientId) {
  // getClient returns a bare pointer, so the lookup and the reads of its fields happen under one
  // hold of the server lock.
  VirtualServerBase::ServerLock lock(server);
  const VirtualServerBase::OnlineClient* client = server.getClient(clientId);
  // The id alone proves nothing, since another client may hold it by now. The transport and the
  // connection number are compared as a pair, the same pair that keys queryLogins.
  return client != nullptr && client->isQuery && client->transmission == &receive &&
         client->connectionId == connectionId;
}

// Removes the session's client from its server (when both still exist) and
// clears the session's client id.
void leaveServer(ServerParser& parser, CommandInvoker& invoker, TransmissionReceiveBase& receive,
                 std::string_view reason) {
  // The client id and server id are read from the session, not from the command's serverId. The
  // session's server id is not changed here: callers set it to 0 afterwards, and doing so earlier
  // would make the server lookup below miss.
  const uint64_t connectionId = invoker.connectionId;
  const uint16_t clientId = receive.getClientID(connectionId);
  // Client id 0 means the session has no client on a server, so there is nothing to remove.
  if (clientId == 0) return;
  if (std::shared_ptr<VirtualServer> server = parser.manager().getServer(receive.getServerID(connectionId))) {
    const ResultCode code = unregisterExternalClient(*server, clientId, reason);
    if (code != ERROR_ok) {
      logMessage(std::string("unregisterExternalClient error: ") + getErrorMessageText(code) +
                     ", clientID: " + std::to_string(clientId),
                 LOG_ERROR, "VirtualServer", server->getServerID());
    }
  }
  // Cleared even when the server was gone or the removal failed. The id is kept in two places, the
  // session and the invoker, and both have to agree for the rest of the command.
  receive.setClientID(0, connectionId);
  invoker.clientId = 0;
}

// Declared ahead because login calls it through selectServerByLine, while its definition comes
// after joinServer, which it needs.
ResultCode selectServer(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase& receive, uint64_t serverId);

// Runs "use" with a line of its own for the same invoker and session.
ResultCode selectServerByLine(ServerParser& parser, const std::string& line, CommandInvoker& invoker,
                              TransmissionReceiveBase& receive, uint64_t serverId) {
  // A separate parser keeps the parameters of the original line out of the selection. The first
  // word of the line is only a placeholder: no handler is looked up by it, and useTarget reads the
  // token after it.
  ParameterParser command;
  command.parseString(line);
  return selectServer(parser, command, invoker, receive, serverId);
}

// Checks the permission, ends the old login, resolves the account, records the new login and then
// takes the session off its server and back on, so that its client there carries the new identity.
ResultCode cmdLogin(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                    TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (receive.isVoiceConnection()) return ERROR_not_implemented;
  const bool internal = isInternal(invoker);
  // The command word counts as well: "login name secret" has three parameters. Tested before
  // dropLogin, so a line of the wrong length costs the session nothing.
  if (!internal && command.getParamCount() != 3) return ERROR_invalid_parameter;
  const uint64_t connectionId = invoker.connectionId;
  const uint64_t previous = receive.getServerID(connectionId);
  // Without a sid of its own, a login returns the session to the server it is on.
  uint64_t target = previous;
  {
    std::shared_ptr<VirtualServer> current = parser.manager().getServer(serverId);
    // Asked while the old login is still in place. The server reference ends with this block,
    // before the session leaves that server further down.
    if (!invokerHolds(parser, current.get(), invoker, receive, PermissionId::b_serverquery_login))
      return refusal(PermissionId::b_serverquery_login);
  }
  // The old login ends before the new account is looked up, so a failed attempt leaves the session
  // logged out.
  dropLogin(parser, receive, connectionId);

  StoredQueryLogin stored;
  std::string loginName;
  bool startVirtual = false;
  ResultCode code = ERROR_ok;
  if (internal && command.hasParameter("cldbid") && command.hasParameter("sid")) {
    uint32_t cursor = 0;
    stored.clientDatabaseId = command.getUInt64("cldbid", cursor);
    if (command.getError() != ERROR_ok) return command.getError();
    // A sid that is present but empty means no server and is taken as 0 without a number
    // conversion; sid=5 gives target 5.
    target = command.getRawValueAt(static_cast<uint32_t>(command.findParam("sid", cursor))).empty()
                 ? 0
                 : command.getUInt64("sid", cursor);
    if (command.getError() != ERROR_ok) return command.getError();
    loginName = "<internal>";
    // Lets the selection at the end start a server that is not running, by adding -virtual to its
    // line.
    startVirtual = true;
    code = dbGetClient(stored.clientDatabaseId, stored.uniqueId, stored.nickname, stored.serverId);
  } else {
    // An outside line has passed this test already. It is repeated for a server-made line that
    // lacks cldbid or sid and so ends up in this branch.
    if (command.getParamCount() != 3) return ERROR_invalid_parameter;
    uint32_t cursor = 0;
    // Name and password may each be named or bare. In "login name secret" token 0 is the command
    // word, token 1 the name and token 2 the password.
    loginName = command.hasParameter("client_login_name") ? command.getString("client_login_name", cursor)
                                                          : wholeTokenAt(command, 1);
    const std::string password = command.hasParameter("client_login_password")
                                     ? command.getString("client_login_password", cursor)
                                     : wholeTokenAt(command, 2);
    // No account name holds a NUL byte, and the statement's text would end
    // at it: refused like any unknown name.
    // Login names are stored in their escaped form (queryloginadd,
    // clientsetserverquerylogin), so the name is looked up as stored.
    code = loginName.find('\0') != std::string::npos
               ? ERROR_invalid_loginname_or_password
               : dbGetClientByLogin(escapeCommandString(loginName), sha1Base64(password), stored);
  }
  if (code != ERROR_ok) {
    // The HTTP query's implicit login follows a verified key and runs as
    // 0.0.0.0: counting its failures would ban every HTTP session.
    if (!internal) parser.recordFailedLogin(invoker.peer.address().to_string());
    std::string shownName = loginName;
    std::replace(shownName.begin(), shownName.end(), '\0', '?');  // the log stays text
    logMessage("query from " + std::to_string(connectionId) + " " + peerText(invoker) +
                   " attempted to login with account \"" + shownName + "\" and failed!",
               LOG_INFO, "Query", 0);
    return code;
  }
  // Server-made logins are left out of this log. The line shows the account name and unique id,
  // not the password.
  if (!internal &&
      MultiPurposeSingleton::instance().startParameters().getVariableAsBool(start_param::logquerycommands)) {
    logMessage("query from " + std::to_string(connectionId) + " " + peerText(invoker) +
                   " issued: login with account \"" + loginName + "\"(" + stored.uniqueId + ")",
               LOG_INFO, "Query", 0);
  }
  {
    UniqueLock<SharedMutex> sessions(parser.sessionLock);
    // Has to be stored before the server is selected again, because joinServer reads the identity
    // from this record. The lock is released before that, since joinServer takes it too.
    parser.queryLogins[{&receive, connectionId}] =
        QueryLoginRecord{stored.clientDatabaseId, stored.uniqueId, loginName, stored.nickname, stored.serverId};
  }
  // The session was on no server and is asked onto none, so the recorded login is all there is to
  // do.
  if (previous == 0 && target == 0) return ERROR_ok;
  // Leave the server and come back under the new identity.
  code = selectServerByLine(parser, "dummy 0", invoker, receive, serverId);
  if (code != ERROR_ok) return code;
  // With target 3 and a server-made login the line is "dummy 3 -virtual". The separate step to 0
  // before it is needed because selectServer returns at once when the target is the session's
  // current server: logging in again on server 3 would otherwise keep the old client.
  return selectServerByLine(parser, "dummy " + std::to_string(target) + (startVirtual ? " -virtual" : ""), invoker,
                            receive, serverId);
}

// The target of "use": port, sid, or the bare token after the word; 0 when
// the line holds the word alone.
ResultCode useTarget(ParameterParser& command, uint64_t& target) {
  // A port wins over a sid, and both win over a bare token. The target is set to 0 first, so the
  // line with the word alone reads as a request to leave.
  uint32_t cursor = 0;
  target = 0;
  if (command.hasParameter("port")) {
    const uint16_t port = command.getUInt16("port", cursor);
    if (command.getError() != ERROR_ok) return ERROR_convert_error;
    // Whatever the reason the lookup fails, the caller is told that the server id is invalid.
    return dbGetServerByPort(port, target) == ERROR_ok ? ERROR_ok : ERROR_invalid_serverid;
  }
  if (command.hasParameter("sid")) {
    target = command.getUInt64("sid", cursor);
    return command.getError() != ERROR_ok ? ERROR_convert_error : ERROR_ok;
  }
  // The command word is counted: "use" has one parameter and keeps target 0, while "use 5" has
  // two, with "5" at index 1.
  if (command.getParamCount() < 2) return ERROR_ok;
  std::error_code ec;
  const int64_t value = strings::to_int64(wholeTokenAt(command, 1), ec);
  if (ec) return ERROR_convert_error;
  target = static_cast<uint64_t>(value);
  return ERROR_ok;
}

}  // namespace

// Puts a query client for this session on the target server, under the session's login or as a
// guest. The caller must have taken the session off its former server, since the session's ids are
// simply overwritten. The new client id comes back through clientId; updating the invoker is left
// to the caller.
ResultCode joinServer(ServerParser& parser, TransmissionReceiveBase& receive, uint64_t connectionId,
                      const PeerEndpoint& peer, uint64_t target, const std::optional<std::string>& nickname,
                      uint16_t& clientId) {
  QueryClientRequest request;
  // The guest identity, kept when the session has no login or when its login belongs to a
  // different server.
  request.nickname = "Unknown";
  request.uniqueId = "ServerQuery";
  {
    // Held for the whole block, because the login is read through a reference into the map and the
    // other logins are counted as well. It is released before the server is looked up and the
    // client registered.
    SharedLock<SharedMutex> sessions(parser.sessionLock);
    auto own = parser.queryLogins.find({&receive, connectionId});
    if (own != parser.queryLogins.end()) {
      const QueryLoginRecord& login = own->second;
      // Origin 0 is accepted on every target, any other origin only on its own server. A login
      // with origin 2 that joins server 5 appears there as a guest, with no database id taken from
      // the login.
      if (login.originServerId == 0 || login.originServerId == target) {
        request.nickname = login.nickname;
        request.uniqueId = login.uniqueId;
        request.databaseId = login.clientDatabaseId;
      }
      request.adminLogin = isServerAdminLogin(login);
      if (request.adminLogin) {
        uint32_t admins = 0;
        // The count includes this session's own record, so exactly 1 means that no other session
        // is logged in as the server admin.
        for (const auto& [key, record] : parser.queryLogins) admins += isServerAdminLogin(record) ? 1 : 0;
        request.soleAdminConnection = admins == 1;
      }
    }
  }
  // A nickname given by the caller replaces the login's or the guest's, but still passes the two
  // steps below.
  if (nickname) request.nickname = *nickname;
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(target);
  if (!server) return ERROR_invalid_serverid;
  // Made unique before it is checked, so the check sees the very name that gets registered.
  request.nickname = makeUniqueNickname(*server, request.nickname);
  if (const ResultCode code = checkClientNickname(request.nickname); code != ERROR_ok) return code;
  request.transmission = &receive;
  request.connectionId = connectionId;
  request.peer = peer;
  if (const ResultCode code = registerQueryClient(*server, request, clientId); code != ERROR_ok) return code;
  // Written only after the registration succeeded. On any earlier return the session's ids stay as
  // the caller left them.
  receive.setServerID(target, connectionId);
  receive.setClientID(clientId, connectionId);
  return ERROR_ok;
}

// After the contents of a server were replaced, its accounts may have new database ids. Sessions
// whose login stems from that server are matched to their accounts again by unique id.
void followReplacedClients(ServerParser& parser, uint64_t serverId) {
  // Keys and unique ids are copied out first, so that the database is queried without the session
  // lock. dropLogin below also takes that lock exclusively, after the instance lock, and must not
  // be called with it held.
  std::vector<std::pair<ServerParser::SessionKey, std::string>> logins;
  {
    SharedLock<SharedMutex> sessions(parser.sessionLock);
    for (const auto& [key, login] : parser.queryLogins)
      if (login.originServerId == serverId) logins.emplace_back(key, login.uniqueId);
  }
  for (const auto& [key, uniqueId] : logins) {
    StoredClientByUid found;
    const ResultCode code = dbGetClientByUid(serverId, uniqueId, found);
    // An answer without an id counts as not found, and a failed query does too: both end in
    // dropLogin.
    if (code == ERROR_ok && found.clientId != 0) {
      UniqueLock<SharedMutex> sessions(parser.sessionLock);
      // Searched again, because the session may have logged out during the query. Using find
      // rather than an index access avoids bringing an ended login back as an empty record.
      if (auto login = parser.queryLogins.find(key); login != parser.queryLogins.end())
        login->second.clientDatabaseId = found.clientId;
      continue;
    }
    // Its account went with the old contents: the session is a guest now,
    // never the client that got its old database id.
    dropLogin(parser, *key.first, key.second);
  }
}

namespace {

// Moves the session to another server or to none. The permission, the target's form and its status
// are checked while the session is still in place; from leaveServer on, a failure leaves it on no
// server.
ResultCode selectServer(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase& receive, uint64_t serverId) {
  if (receive.isVoiceConnection()) return ERROR_not_implemented;
  {
    std::shared_ptr<VirtualServer> current = parser.manager().getServer(serverId);
    if (!invokerHolds(parser, current.get(), invoker, receive, PermissionId::b_virtualserver_select))
      return refusal(PermissionId::b_virtualserver_select);
  }
  uint64_t target = 0;
  if (const ResultCode code = useTarget(command, target); code != ERROR_ok) return code;
  const uint64_t connectionId = invoker.connectionId;
  if (target != 0) {
    // Already there: the client stays as it is, and a client_nickname or -virtual on the line has
    // no effect.
    if (target == receive.getServerID(connectionId)) return ERROR_ok;
    // The wait comes before the status is read. A server that is still booting after it, is
    // shutting down or has a deploy running is refused, and the session keeps its present server.
    parser.manager().awaitStartingServer(target);
    const int32_t status = getServerStatus(target);
    if (status == SERVER_STATUS_SHUTTING_DOWN || status == SERVER_STATUS_BOOTING_UP ||
        status == SERVER_STATUS_DEPLOY_RUNNING)
      return ERROR_server_got_an_invalid_status_for_this_operation;
  }
  // These three steps depend on their order. leaveServer finds the server through the session's
  // server id, so that is cleared after it, and the idle check must come once this session's
  // client is gone, or the client would still count as a user.
  leaveServer(parser, invoker, receive, kDeselectedReason);
  stopIdleVirtualServer(parser, serverId);
  receive.setServerID(0, connectionId);
  if (target == 0) return ERROR_ok;

  // Read anew, since the idle check above ran after the first reading. The result is kept to
  // decide whether a failed join has to undo a start made here.
  const bool startedVirtually = !isRunningStatus(getServerStatus(target));
  if (startedVirtually) {
    if (!command.hasParameter("-virtual")) return ERROR_server_is_not_running;
    // Up for query work only: loaded without its voice port, and stopped
    // again when its last query client leaves.
    if (const ResultCode code = parser.manager().startServer(target, true); code != ERROR_ok) return code;
  }

  // Stays without a value when the line names none, which tells joinServer to use the login's
  // nickname or the guest's.
  std::optional<std::string> nickname;
  if (command.hasParameter("client_nickname")) {
    uint32_t cursor = 0;
    nickname = command.getString("client_nickname", cursor);
  }
  uint16_t clientId = 0;
  if (const ResultCode code = joinServer(parser, receive, connectionId, invoker.peer, target, nickname, clientId);
      code != ERROR_ok) {
    // No query client came: nothing else would ever stop what this start
    // brought up.
    if (startedVirtually) stopIdleVirtualServer(parser, target);
    return code;
  }
  // joinServer has set the session's client id; the invoker's copy follows here, as leaveServer
  // clears both.
  invoker.clientId = clientId;
  return ERROR_ok;
}

ResultCode cmdUse(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                  TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  return selectServer(parser, command, invoker, receive, serverId);
}

ResultCode cmdLogout(ServerParser& parser, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase& receive,
                     uint64_t serverId, CommandReply&) {
  if (receive.isVoiceConnection()) return ERROR_not_implemented;
  {
    std::shared_ptr<VirtualServer> current = parser.manager().getServer(serverId);
    // Logging out needs the same permission as logging in.
    if (!invokerHolds(parser, current.get(), invoker, receive, PermissionId::b_serverquery_login))
      return refusal(PermissionId::b_serverquery_login);
  }
  const uint64_t connectionId = invoker.connectionId;
  if (receive.getClientID(connectionId) != 0 && parser.manager().getServer(receive.getServerID(connectionId))) {
    leaveServer(parser, invoker, receive, kDeselectedReason);
    // Only after leaveServer, which still needs the session's server id to find the server.
    receive.setServerID(0, connectionId);
  }
  {
    SharedLock<SharedMutex> sessions(parser.sessionLock);
    // The shared lock ends with this block. dropLogin takes the instance lock and then the session
    // lock, so calling it with this one still held would block on itself and turn the lock order
    // around.
    if (parser.queryLogins.find({&receive, connectionId}) == parser.queryLogins.end()) return ERROR_not_logged_in;
  }
  dropLogin(parser, receive, connectionId);
  // Last, when the session's client is off the server and can no longer keep it in use.
  stopIdleVirtualServer(parser, serverId);
  return ERROR_ok;
}

// Asks for no permission, so a session can end itself whatever its rights. Client, login and
// session go in that order, and the idle check follows when nothing of the session is left on the
// server.
ResultCode cmdQuit(ServerParser& parser, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase& receive,
                   uint64_t serverId, CommandReply&) {
  if (receive.isVoiceConnection()) return ERROR_not_implemented;
  const uint64_t connectionId = invoker.connectionId;
  if (receive.getClientID(connectionId) != 0) {
    leaveServer(parser, invoker, receive, kDisconnectingReason);
    receive.setServerID(0, connectionId);
  }
  dropLogin(parser, receive, connectionId);
  receive.closeSession(connectionId);
  // The reply is sent by hand here, which the answered result at the end reports to the caller. If
  // the session had a client, leaveServer has already set the invoker's client id to 0.
  sendCommandResult(invoker.clientId, serverId, invoker.peer, connectionId, ERROR_ok, "", receive, 0, "", true);
  stopIdleVirtualServer(parser, serverId);
  return ResultCode::answered(ERROR_ok);
}

// Turns the event name into a kind and a target for the server's notification list. Events that
// need no target register with 0.
ResultCode cmdServerNotifyRegister(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                   TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (receive.isVoiceConnection()) return ERROR_invalid_client_type;
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_notify_register))
    return refusal(PermissionId::b_virtualserver_notify_register);
  uint32_t cursor = 0;
  if (!command.hasParameter("event")) return ERROR_parameter_not_found;
  const std::string event = command.getString("event", cursor);
  // The subscription belongs to the client id held by the session, the same one that the
  // unregister command passes.
  const uint16_t clientId = receive.getClientID(invoker.connectionId);
  uint32_t kind = 0;
  uint64_t target = 0;
  if (event == "textprivate") {
    kind = NOTIFY_TEXT_PRIVATE;
    // Private messages are tied to the invoker's own client; the line cannot name someone else.
    target = invoker.clientId;
  } else if (event == "textchannel") {
    kind = NOTIFY_TEXT_CHANNEL;
  } else if (event == "textserver") {
    kind = NOTIFY_TEXT_SERVER;
  } else if (event == "server") {
    kind = NOTIFY_SERVER;
  } else if (event == "tokenused") {
    kind = NOTIFY_TOKEN_USED;
  } else {
    // The id is examined before the event name. An unknown event without an id is thus answered
    // with ERROR_parameter_not_found, and the same event with a readable id with
    // ERROR_invalid_parameter.
    if (!command.hasParameter("id")) return ERROR_parameter_not_found;
    target = command.getUInt64("id", cursor);
    if (command.getError() != ERROR_ok) return ERROR_convert_error;
    if (event != "channel") return ERROR_invalid_parameter;
    kind = NOTIFY_CHANNEL;
  }
  server->registerServerNotify(kind, clientId, target);
  return ERROR_ok;
}

ResultCode cmdServerNotifyUnregister(ServerParser& parser, ParameterParser&, CommandInvoker& invoker,
                                     TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (receive.isVoiceConnection()) return ERROR_invalid_client_type;
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_notify_unregister))
    return refusal(PermissionId::b_virtualserver_notify_unregister);
  // The line's parameters are not read, so an event named on it does not narrow what is removed.
  server->unregisterServerNotify(receive.getClientID(invoker.connectionId), false);
  return ERROR_ok;
}

// Cleans up after a connection that ended without quit: first the login, then the client on the
// server, then the server itself if it was up for query work only and is idle now. A missing
// client or server is no error.
ResultCode cmdConnectionLost(ServerParser& parser, ParameterParser&, CommandInvoker& invoker,
                             TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (!isInternal(invoker)) return ERROR_command_not_found;
  dropLogin(parser, receive, invoker.connectionId);
  const uint16_t clientId = invoker.clientId;
  // Client id 0 means the connection had no client, so no server is looked up and only the login
  // and the idle check remain.
  std::shared_ptr<VirtualServer> server = clientId != 0 ? parser.manager().getServer(serverId) : nullptr;
  if (server && receive.isVoiceConnection()) {
    // Not a voice client: a client the server no longer knows, which needs
    // nothing (ERROR_invalid_clientid).
    if (server->admission().clientDisconnect(kReasonConnectionLost, std::string(kConnectionLostReason), clientId,
                                             {.skipSelf = true}) != ERROR_ok)
      unregisterExternalClient(*server, clientId, kConnectionLostReason).ignore();
  } else if (server && isSessionClient(*server, receive, invoker.connectionId, clientId)) {
    // A ServerQuery session's line carries the id it held as it closed: once
    // its server was replaced meanwhile (a deploy), that id may be someone
    // else's, who stays.
    unregisterExternalClient(*server, clientId, kConnectionLostReason).ignore();
  }
  // Drops this handler's own reference before the idle check, so that it does not keep the server
  // object alive through a stop.
  server.reset();
  stopIdleVirtualServer(parser, serverId);
  return ERROR_ok;
}

// The protocol layer saw a client's address change: the new address is
// checked against the bans. The line itself always succeeds.
ResultCode cmdNewIp(ServerParser& parser, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase&,
                    uint64_t serverId, CommandReply&) {
  // Anyone else who sends this line gets the same answer as for a command that does not exist.
  if (!isInternal(invoker)) return ERROR_command_not_found;
  if (std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId)) {
    // Banned or not, or gone meanwhile: nothing of it changes the answer.
    server->admission().banAndDisconnectClient(invoker.clientId, invoker.peer);
  }
  return ERROR_ok;
}

// Server and channel passwords arrive client-hashed; the stored form adds
// the server's own key.
ResultCode cmdVerifyServerPassword(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                   TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  // For voice clients only; a query session is told that there is no such command, though an
  // unknown server is reported first.
  if (!receive.isVoiceConnection()) return ERROR_command_not_found;
  if (!command.hasParameter("password")) return ERROR_parameter_not_found;
  uint32_t cursor = 0;
  const std::string password = command.getString("password", cursor);
  return server->records().verifyServerPassword(invoker.clientId, password);
}

// The channel id is settled before the password is looked at: a missing cid gives
// ERROR_parameter_not_found, an unreadable one ERROR_convert_error. The comparison itself is left
// to the server's records, whose result is returned unchanged.
ResultCode cmdVerifyChannelPassword(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                    TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!receive.isVoiceConnection()) return ERROR_command_not_found;
  if (!command.hasParameter("cid")) return ERROR_parameter_not_found;
  uint32_t cursor = 0;
  const uint64_t channelId = command.getUInt64("cid", cursor);
  if (command.getError() != ERROR_ok) return ERROR_convert_error;
  if (!command.hasParameter("password")) return ERROR_parameter_not_found;
  const std::string password = command.getString("password", cursor);
  return server->records().verifyChannelPassword(invoker.clientId, channelId, password);
}

// There is nothing to clean up here; the handler only accepts the server's own line and turns away
// the same line from others.
ResultCode cmdConnectFailed(ServerParser&, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase&,
                            uint64_t, CommandReply&) {
  return isInternal(invoker) ? ERROR_ok : ERROR_command_not_found;
}

}  // namespace

// The dummy_* lines share one table with the commands that clients send, so registration does not
// keep outsiders away from them. Each of their handlers has to test isInternal itself, and a new
// one must do the same.
void registerSessionCommands(ServerParser& parser) {
  parser.setCommandHandler("login", cmdLogin);
  parser.setCommandHandler("logout", cmdLogout);
  parser.setCommandHandler("use", cmdUse);
  parser.setCommandHandler("quit", cmdQuit);
  parser.setCommandHandler("servernotifyregister", cmdServerNotifyRegister);
  parser.setCommandHandler("servernotifyunregister", cmdServerNotifyUnregister);
  parser.setCommandHandler("dummy_connectionlost", cmdConnectionLost);
  parser.setCommandHandler("dummy_connectfailed", cmdConnectFailed);
  parser.setCommandHandler("dummy_newip", cmdNewIp);
  parser.setCommandHandler("verifyserverpassword", cmdVerifyServerPassword);
  parser.setCommandHandler("verifychannelpassword", cmdVerifyChannelPassword);
}
