// clientdblist, clientdbfind, clientdbinfo, clientdbedit and clientdbdelete:
// the client entries a server keeps, online or not.

#include <algorithm>
#include <set>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/chanclients/client_type.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/text/command_builder.h"
#include "common/text/display_text.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/ids/error_codes.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/parameter_parser.h"
#include "common/variables/client_properties.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/database/client_statements.h"
#include "server/database/database_query.h"
#include "server/database/database_transaction.h"
#include "server/database/property_rows.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/manager/virtualservermanager.h"

namespace {

constexpr uint64_t kDefaultPageLength = 25;
// A longer page is shortened, not refused: duration=500 returns at most 200 entries.
constexpr uint64_t kMaxPageLength = 200;
// The stored client properties clientdbinfo shows, in this order.
constexpr uint64_t kInfoProperties[] = {
    client_prop::client_unique_identifier,    client_prop::client_nickname,
    client_prop::client_database_id,          client_prop::client_created,
    client_prop::client_lastconnected,        client_prop::client_totalconnections,
    client_prop::client_flag_avatar,          client_prop::client_description,
    client_prop::client_month_bytes_uploaded, client_prop::client_month_bytes_downloaded,
    client_prop::client_total_bytes_uploaded, client_prop::client_total_bytes_downloaded,
};
// Only these two columns can be searched; the name never comes from outside.
constexpr const char* kUniqueIdColumn = "client_unique_id";
constexpr const char* kNicknameColumn = "client_nickname";

// Looks the column up by name on each call and returns a copy, so the value remains usable after
// the result moves to its next row.
std::string column(DatabaseQueryResult& row, const char* name) {
  return std::string(row.getString(row.columnIndex(name)));
}

// Tells whether the client is on the server and whether it is a voice client. The server's own
// list is asked first, then chanClients(), which may be null. `isVoice` is written only when the
// answer is true, so callers must give it a starting value.
bool invokerIsOnline(VirtualServer& server, uint16_t clientId, bool& isVoice) {
  // Held over both lookups and the reading of what they return; the pointers do not leave this
  // function.
  VirtualServerBase::ServerLock lock(server);
  if (const VirtualServerBase::OnlineClient* listed = server.getClient(clientId)) {
    isVoice = !listed->isQuery;
    return true;
  }
  const Client* client = server.chanClients() != nullptr ? server.chanClients()->getClient(clientId) : nullptr;
  if (client == nullptr) return false;
  isVoice = clientTypeOf(*client) == ClientType::Voice;
  return true;
}

// Lists one page of the stored clients. The right to list is required, while the two other rights
// only shape the reply: one adds the login name, the other fills in the address.
ResultCode cmdClientDbList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_client_dblist))
    return refusal(PermissionId::b_virtualserver_client_dblist);
  const bool showLogin = invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_serverquery_login_list);
  const bool showAddress =
      invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_remoteaddress_view);
  ParameterReader reader(command);
  const uint64_t start = reader.u64("start", 0);
  const uint64_t duration = std::min(reader.u64("duration", kDefaultPageLength), kMaxPageLength);
  // One check covers both numbers. They are optional, but one that is present and does not convert
  // ends the command before the database is asked.
  if (reader.error() != ERROR_ok) return reader.error();
  {
    // The inner block frees the lock before the queries, so slow database work does not hold up
    // others who need the server.
    VirtualServerBase::ServerLock lock(*server);
    server->touchClient(invoker.clientId);
  }
  DatabaseQuery query;
  query.setSQL("client_get_by_serverid_limit.sql");
  query.setUInt64("server_id", serverId);
  query.setUInt64("start", start);
  query.setUInt64("duration", duration);
  if (const ResultCode error = query.executeQuery(); error != ERROR_ok) return error;
  DatabaseQueryResult& rows = query.result();
  // A start beyond the last entry ends here too, so such a page gives an error and no count, even
  // with "-count".
  if (rows.eof()) return ERROR_database_empty_result_set;
  CommandBuilder reply;
  // A voice client receives the list as a command of its own, which needs a name in front; a query
  // session gets the bare records.
  if (receive.isVoiceConnection()) reply.addToken("notifyclientdblist");
  if (command.hasParameter("-count")) {
    // The page query returns no more than one page, so the total needs a query of its own. If that
    // fails, the count is given as 0 and the list is still sent.
    DatabaseQuery count;
    count.setSQL("client_count_by_serverid.sql");
    count.setUInt64("server_id", serverId);
    const bool counted = count.executeQuery() == ERROR_ok && !count.result().eof();
    // Written before the first nextRecord(), so the count stands in the first record only, ahead
    // of its cldbid.
    reply.addUInt64("count", counted ? count.result().getUInt64("count") : 0);
  }
  for (; !rows.eof(); rows.next()) {
    reply.addUInt64("cldbid", rows.getUInt64("client_id"));
    reply.addKeyValue("client_unique_identifier", column(rows, "client_unique_id"), true);
    reply.addKeyValue("client_nickname", column(rows, "client_nickname"), true);
    reply.addKeyValue("client_created", column(rows, "client_created"), true);
    reply.addKeyValue("client_lastconnected", column(rows, "client_lastconnected"), true);
    reply.addKeyValue("client_totalconnections", column(rows, "client_totalconnections"), true);
    reply.addKeyValue("client_description", column(rows, "client_description"), true);
    // Without the right the key stays and its value is empty. The login name below is handled
    // differently: its key is left out altogether.
    reply.addKeyValue("client_lastip", showAddress ? column(rows, "client_lastip") : std::string(), true);
    if (showLogin) reply.addKeyValue("client_login_name", column(rows, "client_login_name"), true);
    reply.nextRecord();
  }
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Searches the stored clients with one pattern per record and gathers the hits in a single reply.
// Nothing is sent before all patterns have run, so an error in a later record means no reply at
// all, even if earlier patterns had hits.
ResultCode cmdClientDbFind(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* record = records.next();
  // Comes before the rights check, so a command without records gets this error from anybody.
  if (record == nullptr) return ERROR_invalid_parameter;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_client_dbsearch))
    return refusal(PermissionId::b_virtualserver_client_dbsearch);
  bool voice = false;
  // Fills `voice`, which decides whether the reply starts with a command name. An invoker who is
  // found in neither place ends the command here.
  if (!invokerIsOnline(*server, invoker.clientId, voice)) return ERROR_invalid_clientid;
  const bool details = record->hasParameter("-details");
  // The options count only in the first record and then hold for all patterns; "-uid" in a later
  // record has no effect.
  const bool byUniqueId = record->hasParameter("-uid");
  // The address right is asked for only with "-details", as the short reply holds no address.
  const bool showAddress =
      details && invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_remoteaddress_view);
  CommandBuilder reply;
  if (voice) reply.addToken("notifyclientdbfind");
  // Database ids written so far, over all patterns. It keeps a client that matches two patterns
  // from appearing twice, and shows at the end whether anything was found.
  std::set<uint64_t> reported;
  for (; record != nullptr; record = records.next()) {
    if (!record->hasParameter("pattern")) return ERROR_missing_required_parameter;
    DatabaseQuery query;
    query.setSQL("client_get_by_name_or_uid.sql");
    query.setUInt64("server_id", serverId);
    // A column name cannot be passed as a string value, so it is inserted raw, and for that reason
    // it must be one of the two constants. The pattern itself goes through setString.
    query.setRawString("field", byUniqueId ? kUniqueIdColumn : kNicknameColumn);
    query.setString("field_value", record->getStringOnce("pattern"));
    if (const ResultCode error = query.executeQuery(); error != ERROR_ok) return error;
    for (DatabaseQueryResult& rows = query.result(); !rows.eof(); rows.next()) {
      const uint64_t id = rows.getUInt64("client_id");
      // insert() reports false in `second` for an id that is already in the set.
      if (!reported.insert(id).second) continue;
      reply.addUInt64("cldbid", id);
      if (details) {
        reply.addKeyValue("client_unique_identifier", column(rows, "client_unique_id"), true);
        reply.addKeyValue("client_nickname", column(rows, "client_nickname"), true);
        reply.addUInt64("client_lastconnected", rows.getUInt64("client_lastconnected"));
        reply.addUInt64("client_totalconnections", rows.getUInt64("client_totalconnections"));
        reply.addKeyValue("client_lastip", showAddress ? column(rows, "client_lastip") : std::string(), true);
      }
      reply.nextRecord();
    }
  }
  // A pattern without hits is no error by itself; only when all of them found nothing does the
  // command fail.
  if (reported.empty()) return ERROR_database_empty_result_set;
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Answers one record for each cldbid. An entry that cannot be loaded is skipped and its error
// kept, so the others are still sent. With several failures the last one is returned.
ResultCode cmdClientDbInfo(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterRecordList records;
  records.assign(command);
  if (records.size() == 0) return ERROR_invalid_parameter;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_client_dbinfo))
    return refusal(PermissionId::b_virtualserver_client_dbinfo);
  const bool showAddress =
      invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_remoteaddress_view);
  CommandBuilder reply;
  ResultCode result = ERROR_ok;
  bool written = false;
  for (ParameterParser* record = records.next(); record != nullptr; record = records.next()) {
    ParameterReader reader(*record);
    const uint64_t databaseId = reader.u64("cldbid");
    // A missing or malformed cldbid is treated more strictly than an unknown one: it ends the
    // command and the records built so far are not sent.
    if (reader.error() != ERROR_ok) return reader.error();
    if (!dbClientExists(databaseId, serverId)) {
      result = ERROR_invalid_clientid;
      continue;
    }
    StoredClientById row;
    if (const ResultCode error = dbGetClientById(serverId, databaseId, row); error != ERROR_ok) {
      result = error;
      continue;
    }
    // Made anew for each client, so no value of the previous one can show up in this record.
    Variables properties(clientPropertyPrototype());
    // An empty result set counts as a failure here, whereas clientdbedit accepts it.
    if (const ResultCode error = loadPropertiesById(properties, PropertyTable::client, databaseId, serverId);
        error != ERROR_ok) {
      result = error;
      continue;
    }
    // These five come from the client's own row and the requested id. They are set after the
    // property rows are loaded, so they win over whatever those rows held for them.
    properties.setTextVariable(client_prop::client_unique_identifier, row.uniqueId);
    properties.setTextVariable(client_prop::client_nickname, row.nickname);
    properties.setVariableAsUInt64(client_prop::client_database_id, databaseId);
    properties.setVariableAsUInt64(client_prop::client_lastconnected, row.lastConnected);
    properties.setVariableAsUInt64(client_prop::client_totalconnections, row.totalConnections);
    for (uint64_t index : kInfoProperties)
      reply.addKeyValue(properties.prototype().getName(index), properties.getVariableAsString(index), true);
    // Preset to 0, and tested afterwards: if the unique id cannot be converted, the key is still
    // written, with an empty value, and the record goes out.
    unsigned int convertError = 0;
    const std::string letters = uidToLetterId(row.uniqueId, &convertError);
    reply.addKeyValue("client_base64HashClientUID", convertError == 0 ? letters : std::string(), true);
    reply.addKeyValue("client_lastip", showAddress ? row.lastIp : std::string(), true);
    reply.nextRecord();
    written = true;
  }
  // Reply and error can go together: for cldbid=2|cldbid=99 with 99 unknown, the record of 2 is
  // sent and the command returns ERROR_invalid_clientid. If no entry could be loaded, only the
  // error remains.
  if (written) sendCommandReply(reply, invoker, receive, serverId);
  return result;
}

// Edits a client in two stages. The server's records get the first try, and only if they answer
// ERROR_invalid_clientid is the stored entry loaded, changed, checked and saved here. Only the
// first record of the command is used.
ResultCode cmdClientDbEdit(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_modify_dbproperties))
    return refusal(PermissionId::b_client_modify_dbproperties);
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* first = records.next();
  if (first == nullptr) return ERROR_invalid_parameter;
  ParameterReader reader(*first);
  const uint64_t databaseId = reader.u64("cldbid");
  if (reader.error() != ERROR_ok) return reader.error();
  // The command word, cldbid, client_description and at most one more.
  if (first->getParamCount() < 3 || first->getParamCount() > 4) return ERROR_invalid_parameter_count;
  // As cldbid and client_description are both required, a count of 4 leaves room for one further
  // property, such as the nickname handled below.
  if (!first->hasParameter("client_description")) return ERROR_missing_required_parameter;
  // Compares database ids, not the ids of online clients, so it also works for an entry that is
  // offline.
  const bool own = databaseId == parser.getInvokerDbId(invoker, receive, serverId);
  // The general right covers any entry; the right to one's own description counts only for one's
  // own. The refusal names the right that fits: an invoker with database id 12 is refused
  // cldbid=12 with the own right and cldbid=13 with the general one.
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_modify_description) &&
      !(own && invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_modify_own_description)))
    return refusal(own ? PermissionId::b_client_modify_own_description : PermissionId::b_client_modify_description);
  const ResultCode online = server->records().clientDbEdit(invoker.clientId, databaseId, *first);
  // Every other answer, success or error, is final. Going on after a success would write the same
  // edit a second time.
  if (online != ERROR_invalid_clientid) return online;
  if (!dbClientExists(databaseId, serverId)) return ERROR_invalid_clientid;
  Variables properties(clientPropertyPrototype());
  // An empty result set is let through: the client has no property rows yet, and the edit starts
  // from the prototype's values.
  if (const ResultCode error = loadPropertiesById(properties, PropertyTable::client, databaseId, serverId);
      error != ERROR_ok && error != ERROR_database_empty_result_set)
    return error;
  // Applied after the loading, so that the new values replace the stored ones and not the other
  // way round.
  if (const ResultCode error = properties.setFromParameterString(first->getText()); error != ERROR_ok) return error;
  // Asked before the nickname is written back below, so it tells what the command changed.
  const bool renamed = properties.isVariableChanged(client_prop::client_nickname);
  std::string nickname;
  if (renamed) {
    nickname = properties.getVariableAsString(client_prop::client_nickname);
    // Malformed UTF-8 is left for checkChangedVariables below, which refuses
    // it (ERROR_convert_error).
    checkDisplayText(nickname).ignore();
    trimDisplayText(nickname).ignore();
    // Written back so that the check, the property rows and dbStoreClientName all work with the
    // same tidied name.
    properties.setTextVariable(client_prop::client_nickname, nickname);
  }
  // Has to follow the write-back, as it must judge the name that will be stored. It also comes
  // before the transaction, so a refused value writes nothing.
  if (const ResultCode error = Client::checkChangedVariables(properties); error != ERROR_ok) return error;
  // The property rows and a new name in the client's own row (where the
  // lists and lookups of offline clients read it) as one transaction.
  DatabaseTransaction transaction;
  // Each step runs only if all before it succeeded. After a failure commit() is not reached, and
  // the first error is what the invoker gets.
  ResultCode stored = transaction.opened();
  if (stored.ok()) stored = saveVariablesToDatabase(properties, PropertyTable::client, databaseId, serverId);
  if (stored.ok() && renamed) {
    stored = dbStoreClientName(serverId, databaseId, nickname);
    // A row that already holds this name reports no modification. Without this line that would
    // count as a failure, the commit would be skipped and the new description lost with it.
    if (stored == ERROR_database_no_modifications) stored = ERROR_ok;
  }
  if (stored.ok()) stored = transaction.commit();
  return stored;
}

// Reads cldbid from the command as a whole and passes on a single id, so one command concerns one
// entry. There is no reply besides the result code.
ResultCode cmdClientDbDelete(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t databaseId = reader.u64("cldbid");
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().clientDbDelete(invoker.clientId, databaseId);
}

}  // namespace

// These handlers are stored as they are, without onSelectedServer. Each must therefore look up the
// server and answer ERROR_invalid_serverid itself, and none is limited to voice clients.
void registerClientDatabaseCommands(ServerParser& parser) {
  parser.setCommandHandler("clientdblist", cmdClientDbList);
  parser.setCommandHandler("clientdbfind", cmdClientDbFind);
  parser.setCommandHandler("clientdbinfo", cmdClientDbInfo);
  parser.setCommandHandler("clientdbedit", cmdClientDbEdit);
  parser.setCommandHandler("clientdbdelete", cmdClientDbDelete);
}
