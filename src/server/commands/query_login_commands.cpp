// queryloginadd, querylogindel, queryloginlist and clientsetserverquerylogin:
// ServerQuery logins of the selected server (attached to one of its client
// entries) or, without one, of the instance (a client entry of server 0 of
// their own). The clear password exists only in the reply that made it.

#include <algorithm>

#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/ids/error_codes.h"
#include "common/crypt/key_manager.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/parameter_parser.h"
#include "common/crypt/randomnumber.h"
#include "common/crypt/sha1_base64.h"
#include "log/log.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/database/client_statements.h"
#include "server/database/database_query.h"
#include "server/permissions/permission_manager.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/manager/virtualservermanager.h"
#include "thread/mutex.h"

namespace {

// Characters in a generated password; clientsetserverquerylogin also checks the generated text
// against it.
constexpr size_t kPasswordLength = 8;
// Compared with the escaped name, the form that is stored. A character that escapes to two bytes
// counts twice, so 19 plain bytes and one such character make 21 and are refused.
constexpr size_t kMaxLoginNameBytes = 20;
constexpr uint64_t kDefaultListLength = 25;
// Upper bound of one page of queryloginlist; a larger duration is lowered to it without an error.
constexpr uint64_t kMaxListLength = 200;
// The client entry with this unique id keeps its login: querylogindel refuses it.
constexpr const char* kProtectedUniqueId = "serveradmin";

// Whether a client entry anywhere on the instance holds the login name.
ResultCode loginNameTaken(const std::string& storedName, bool& taken) {
  // The name must come in its escaped form, as both callers pass it, because that is the form they
  // write. `taken` is false after a failed query too, so the returned code has to be checked
  // before it is used.
  DatabaseQuery query;
  query.setSQL("client_get_by_login_name.sql");
  query.setString("client_login_name", storedName);
  const ResultCode error = query.executeQuery();
  taken = error == ERROR_ok && !query.result().eof();
  return error;
}

// A new instance login: a fresh identity with a client entry of server 0.
ResultCode insertInstanceLogin(const std::string& storedName, const std::string& passwordHash, uint64_t& databaseId) {
  // The key pair exists only to give the entry a unique id, the hash of its public key text. It is
  // local to this call, and of the identity only that hash goes into the row. `databaseId` is set
  // only when the insert succeeded.
  RandomNumber random;
  KeyManager identity(random);
  DatabaseQuery query;
  query.setSQL("client_insert_query.sql");
  query.setString("client_unique_id", sha1Base64(identity.publicKeyText()));
  query.setString("client_login_name", storedName);
  query.setString("client_login_password", passwordHash);
  const ResultCode error = query.execute();
  if (error == ERROR_ok) databaseId = query.insertId();
  return error;
}

// One handler for two cases. With a server selected, the login is attached to the existing client
// entry named by cldbid; without one, a new instance entry is created and its id is returned.
// Everything that can be refused from the input is checked before the first write.
ResultCode cmdQueryLoginAdd(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                            TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (receive.isVoiceConnection()) return ERROR_not_implemented;
  std::shared_ptr<VirtualServer> server = serverId != 0 ? parser.manager().getServer(serverId) : nullptr;
  // From here on a null `server` means the instance. Without this check, the id of a server that
  // is not there would fall into the instance branches below.
  if (serverId != 0 && !server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_serverquery_login_create))
    return refusal(PermissionId::b_serverquery_login_create);
  ParameterReader reader(command);
  const std::string name = reader.text("client_login_name");
  if (reader.error() != ERROR_ok) return reader.error();
  RandomNumber random;
  const std::string password = randomText(&random, kPasswordLength);
  const std::string storedName = escapeCommandString(name);
  if (storedName.empty() || storedName.size() > kMaxLoginNameBytes) return ERROR_invalid_parameter_size;
  const std::string passwordHash = sha1Base64(password);

  uint64_t databaseId = 0;
  // cldbid is read only in the server case. An instance login gets its id from the insert, so a
  // given cldbid is refused instead of ignored.
  if (server) {
    databaseId = reader.u64("cldbid");
    if (reader.error() != ERROR_ok) return reader.error();
  } else if (command.hasParameter("cldbid")) {
    return ERROR_invalid_parameter;
  }
  // Login names are unique on the whole instance; the databases hold no
  // constraint for it, so the name is looked up first.
  bool taken = false;
  if (const ResultCode error = loginNameTaken(storedName, taken); error != ERROR_ok) return error;
  if (taken) return ERROR_database_duplicate_entry;
  if (server) {
    std::string uniqueId;
    std::string oldName;
    // Serves as the check that the entry exists on this server; the unique id and the old name are
    // not used afterwards. Any failure here is answered as an unknown client.
    if (dbGetClientLoginName(serverId, databaseId, uniqueId, oldName) != ERROR_ok) return ERROR_invalid_clientid;
    if (const ResultCode error = dbUpdateClientLoginInfo(serverId, databaseId, storedName, passwordHash);
        error != ERROR_ok)
      return error;
  } else if (const ResultCode error = insertInstanceLogin(storedName, passwordHash, databaseId); error != ERROR_ok) {
    // If the database does refuse the row over a constraint, the caller gets the same answer as
    // when the lookup above finds the name.
    return error == ERROR_database_invalid_constraint ? ERROR_database_duplicate_entry : error;
  }
  CommandBuilder reply;
  reply.addUInt64("cldbid", databaseId);
  reply.addUInt64("sid", serverId);
  reply.addKeyValue("client_login_name", storedName, true);
  reply.addKeyValue("client_login_password", password, true);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Server logins and instance logins end differently: the first goes through
// dbRemoveClientQueryLogin, the second deletes the whole client entry, which existed only for the
// login.
ResultCode cmdQueryLoginDel(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                            TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&,
                            const QueryCommandServices& services) {
  if (receive.isVoiceConnection()) return ERROR_not_implemented;
  std::shared_ptr<VirtualServer> server = serverId != 0 ? parser.manager().getServer(serverId) : nullptr;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_serverquery_login_delete))
    return refusal(PermissionId::b_serverquery_login_delete);
  ParameterReader reader(command);
  const uint64_t databaseId = reader.u64("cldbid");
  // Without sid the selected server is meant; sid=0 addresses an instance login. All the steps
  // below use this id and not the selected one.
  const uint64_t loginServerId = reader.u64("sid", serverId);
  if (reader.error() != ERROR_ok) return reader.error();
  std::string uniqueId;
  std::string loginName;
  if (dbGetClientLoginName(loginServerId, databaseId, uniqueId, loginName) != ERROR_ok) return ERROR_invalid_clientid;
  // An entry without a login name has nothing to remove. Both refusals come before any write and
  // before the instance permission lock is taken.
  if (loginName.empty() || uniqueId == kProtectedUniqueId) return ERROR_invalid_parameter;
  if (loginServerId != 0) return dbRemoveClientQueryLogin(databaseId, loginServerId);
  // The account's memberships and rows (its API keys with them) go in one
  // transaction; memory follows once it is committed.
  LockGuard<RecursiveMutex> lock(parser.instancePermissionLock);
  // The row deletion is handed over as a callback, so that clientDeleted can run it as part of its
  // own work. The lock taken above is held until the handler returns and so covers the step after
  // it as well.
  const ResultCode deleted = parser.instancePermissions().clientDeleted(
      databaseId, [databaseId] { return ResultCode(dbDeleteClient(0, databaseId)); });
  if (deleted.failed()) return deleted;
  // Runs only after a successful deletion, so a failed one leaves the keys in memory matching the
  // rows. Without an API-key store there is nothing to forget.
  if (services.apiKeys != nullptr) services.apiKeys->forgetOwner(databaseId);
  return ERROR_ok;
}

// Returns one page of logins, chosen by pattern, start and duration, and on request the total
// number that match.
ResultCode cmdQueryLoginList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (receive.isVoiceConnection()) return ERROR_not_implemented;
  std::shared_ptr<VirtualServer> server = serverId != 0 ? parser.manager().getServer(serverId) : nullptr;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_serverquery_login_list))
    return refusal(PermissionId::b_serverquery_login_list);
  ParameterReader reader(command);
  // The default is SQL's wildcard for any text, so a call without a pattern lists every login.
  const std::string pattern = reader.text("pattern", "%");
  const uint64_t start = reader.u64("start", 0);
  // No duration gives 25 rows, duration=100 gives up to 100, and duration=1000 is cut to 200.
  const uint64_t duration = std::min(reader.u64("duration", kDefaultListLength), kMaxListLength);
  if (reader.error() != ERROR_ok) return reader.error();
  // Selects between the statements for one server and those for the instance, for the page and for
  // the count alike, so that both cover the same logins.
  const bool perServer = serverId != 0;
  DatabaseQuery query;
  query.setSQL(perServer ? "client_get_queries_per_server_limit.sql" : "client_get_queries_limit.sql");
  query.setUInt64("server_id", serverId);
  query.setString("pattern", pattern);
  query.setUInt64("start", start);
  query.setUInt64("duration", duration);
  if (const ResultCode error = query.executeQuery(); error != ERROR_ok) return error;
  DatabaseQueryResult& rows = query.result();
  // Checked before the count, so a page past the end is an error even with -count: with 30
  // matching logins, start=30 returns no total.
  if (rows.eof()) return ERROR_database_empty_result_set;
  CommandBuilder reply;
  if (command.hasParameter("-count")) {
    // Given the same server and pattern but neither start nor duration, so it counts beyond the
    // page: with 60 matches and start=25 the reply still says 60.
    DatabaseQuery count;
    count.setSQL(perServer ? "client_count_queries_per_server.sql" : "client_count_queries.sql");
    count.setUInt64("server_id", serverId);
    count.setString("pattern", pattern);
    // A failed count does not spoil the list, whose rows are already there; the total is then
    // reported as 0.
    const bool counted = count.executeQuery() == ERROR_ok && !count.result().eof();
    // Added before the first nextRecord, so the total stands in the first record together with the
    // first login and not in a record of its own.
    reply.addUInt64("count", counted ? count.result().getUInt64("count") : 0);
  }
  for (; !rows.eof(); rows.next()) {
    reply.addUInt64("cldbid", rows.getUInt64("client_id"));
    reply.addUInt64("sid", rows.getUInt64("server_id"));
    reply.addKeyValue("client_login_name", rows.getString(rows.columnIndex("client_login_name")), true);
    reply.nextRecord();
  }
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

}  // namespace

// A client gives its own entry a ServerQuery login: a new password each
// time, shown once in the reply.
ResultCode cmdClientSetServerQueryLogin(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                        TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  // Open to voice clients too, unlike the other commands here. A null server stands for the
  // instance, and the entry is then looked up there.
  std::shared_ptr<VirtualServer> server = serverId != 0 ? parser.manager().getServer(serverId) : nullptr;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_create_modify_serverquery_login))
    return refusal(PermissionId::b_client_create_modify_serverquery_login);
  ParameterReader reader(command);
  const std::string name = reader.text("client_login_name");
  if (reader.error() != ERROR_ok) return reader.error();

  uint64_t databaseId = 0;
  if (server) {
    // Held only while the invoker's place is looked up. The database id is copied out, so the
    // calls below run without the lock.
    VirtualServerBase::ServerLock lock(*server);
    VirtualServer::ClientPlace place;
    if (!server->findClientPlace(invoker.clientId, place)) return ERROR_invalid_clientid;
    databaseId = place.databaseId;
  } else {
    databaseId = parser.getInstanceClientDbId(invoker, receive);
  }
  // An id of 0 means the invoker has no entry to attach a login to. The second test makes sure
  // that the row exists on this server, or on server 0 for the instance.
  if (databaseId == 0 || !dbClientExists(databaseId, serverId)) return ERROR_invalid_clientid;

  RandomNumber random;
  const std::string password = randomText(&random, kPasswordLength);
  const std::string storedName = escapeCommandString(name);
  // The length test catches a generator that returned too little text. Nothing has been written at
  // this point, so the old login still works.
  if (storedName.empty() || password.size() != kPasswordLength) return ERROR_invalid_parameter_size;
  // A login name names one account: another entry's name is refused, as
  // queryloginadd does, so that no login becomes ambiguous.
  std::string uniqueId;
  std::string ownName;
  if (const ResultCode error = dbGetClientLoginName(serverId, databaseId, uniqueId, ownName); error != ERROR_ok)
    return error;
  // Keeping the current name must stay possible, as this is how a client gets a new password. An
  // entry named "bob" that asks for "bob" skips the lookup, which would find the entry itself and
  // refuse it; asking for a name held by another entry is refused.
  if (storedName != ownName) {
    bool taken = false;
    if (const ResultCode error = loginNameTaken(storedName, taken); error != ERROR_ok) return error;
    if (taken) return ERROR_database_duplicate_entry;
  }
  // Name and password hash are replaced in one call, after which the previous password no longer
  // matches. The reply follows only if this succeeded, so a password that was not stored is never
  // shown.
  if (const ResultCode error = dbUpdateClientLoginInfo(serverId, databaseId, storedName, sha1Base64(password));
      error != ERROR_ok)
    return error;
  CommandBuilder reply;
  // A voice client needs the notification name to recognise the message; a query session gets the
  // bare record.
  if (receive.isVoiceConnection()) reply.addToken("notifyclientserverqueryloginpassword");
  reply.addKeyValue("client_login_password", password, true);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// The delete handler takes the services as an extra parameter, which bindServices fills in to give
// it the same call shape as the others. It needs them to reach the API-key store.
void registerQueryLoginCommands(ServerParser& parser, const QueryCommandServices& services) {
  parser.setCommandHandler("queryloginadd", cmdQueryLoginAdd);
  parser.setCommandHandler("querylogindel", bindServices(cmdQueryLoginDel, services));
  parser.setCommandHandler("queryloginlist", cmdQueryLoginList);
  parser.setCommandHandler("clientsetserverquerylogin", cmdClientSetServerQueryLogin);
}
