// custominfo, customsearch, customset and customdelete: free key/value text
// of a client entry, kept only in the database.

#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/database/client_statements.h"
#include "server/database/database_query.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_fwd.h"
#include "server/manager/virtualservermanager.h"

namespace {

// The rows of a custom statement as records: cldbid ahead of the first
// only, or of every one.
void addCustomRows(CommandBuilder& reply, DatabaseQueryResult& rows, bool idInEveryRecord) {
  // Stays true until one record has been written, so the id can be left out of later records when
  // all rows belong to one client.
  bool first = true;
  for (; !rows.eof(); rows.next()) {
    // For two rows of client 7, false gives cldbid, ident, value and then ident, value; true puts
    // cldbid=7 in both records. The id has to come before ident, because fields are added in the
    // order they are written.
    if (first || idInEveryRecord) reply.addUInt64("cldbid", rows.getUInt64("client_id"));
    reply.addKeyValue("ident", rows.getString(rows.columnIndex("ident")), true);
    reply.addKeyValue("value", rows.getString(rows.columnIndex("value")), true);
    // Closes the record after each row, so the next row's ident and value do not run into this
    // one's.
    reply.nextRecord();
    first = false;
  }
}

// Lists what is stored for one client. The right is checked before any parameter is read, so an
// invoker without it gets the refusal even when its cldbid is missing or malformed.
ResultCode cmdCustomInfo(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_custom_info_view))
    return refusal(PermissionId::b_client_custom_info_view);
  ParameterReader reader(command);
  const uint64_t databaseId = reader.u64("cldbid");
  if (reader.error() != ERROR_ok) return reader.error();
  DatabaseQuery query;
  query.setSQL("custom_get_by_id.sql");
  query.setUInt64("server_id", serverId);
  query.setUInt64("client_id", databaseId);
  if (const ResultCode error = query.executeQuery(); error != ERROR_ok) return error;
  // No rows can mean two things, so the client is looked up only in this case: a known client
  // without custom entries gives the empty-result code, an unknown id gives
  // ERROR_invalid_clientid.
  if (query.result().eof())
    return dbClientExists(databaseId, serverId) ? ERROR_database_empty_result_set : ERROR_invalid_clientid;
  CommandBuilder reply;
  // All rows share the requested id, so it is written once, in the first record.
  addCustomRows(reply, query.result(), false);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Searches by ident and pattern across the server's clients instead of reading one client. It
// needs its own permission, separate from the one custominfo checks.
ResultCode cmdCustomSearch(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_custom_search))
    return refusal(PermissionId::b_virtualserver_custom_search);
  ParameterReader reader(command);
  const std::string ident = reader.text("ident");
  const std::string pattern = reader.text("pattern");
  if (reader.error() != ERROR_ok) return reader.error();
  DatabaseQuery query;
  query.setSQL("custom_get_by_ident.sql");
  query.setUInt64("server_id", serverId);
  query.setString("ident", ident);
  // The pattern is passed on exactly as the invoker typed it. No wildcard is added here, so how it
  // matches is decided by the SQL statement alone.
  query.setString("pattern", pattern);
  if (const ResultCode error = query.executeQuery(); error != ERROR_ok) return error;
  // No client was named, so there is no id to verify and an empty result has just this one
  // meaning.
  if (query.result().eof()) return ERROR_database_empty_result_set;
  CommandBuilder reply;
  // Neighbouring rows can belong to different clients, so each record has to carry its own cldbid.
  addCustomRows(reply, query.result(), true);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Stores one value for a client. It sends no data reply: the code returned by the database helper
// is the whole answer.
ResultCode cmdCustomSet(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_modify_dbproperties))
    return refusal(PermissionId::b_client_modify_dbproperties);
  ParameterReader reader(command);
  const uint64_t databaseId = reader.u64("cldbid");
  const std::string ident = reader.text("ident");
  const std::string value = reader.text("value");
  // One check covers the three reads above, and it must stay ahead of the write so that a
  // half-read command changes nothing in the database.
  if (reader.error() != ERROR_ok) return reader.error();
  // The client's existence is not checked in this handler, so whatever the helper returns for an
  // unknown id reaches the invoker unchanged.
  return dbSetCustomProperty(serverId, databaseId, ident, value);
}

// Removes one ident of a client, under a delete permission distinct from the modify permission
// used for setting. Both parameters are required, so leaving out ident is an error and does not
// mean every entry of the client.
ResultCode cmdCustomDelete(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_client_delete_dbproperties))
    return refusal(PermissionId::b_client_delete_dbproperties);
  ParameterReader reader(command);
  const uint64_t databaseId = reader.u64("cldbid");
  const std::string ident = reader.text("ident");
  if (reader.error() != ERROR_ok) return reader.error();
  // The helper's code is passed straight through, including whatever it reports when there was no
  // such entry.
  return dbDeleteCustomProperty(serverId, databaseId, ident);
}

}  // namespace

// Binds the four command words to their handlers. These entries take the server id as it comes,
// which is why each handler looks the server up and checks the permission itself.
void registerCustomInfoCommands(ServerParser& parser) {
  parser.setCommandHandler("custominfo", cmdCustomInfo);
  parser.setCommandHandler("customsearch", cmdCustomSearch);
  parser.setCommandHandler("customset", cmdCustomSet);
  parser.setCommandHandler("customdelete", cmdCustomDelete);
}
