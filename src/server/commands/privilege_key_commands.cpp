// privilegekeylist, privilegekeyadd, privilegekeyuse and privilegekeydelete,
// each also under its older name (tokenlist, tokenadd, tokenuse,
// tokendelete). The server's key operations check the rights and keep the
// rows; the listing is built here.

#include <memory>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/database/database_query.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/keys/privilege_keys.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// One listed key, copied out of the query result so that the rows stay usable after the query is
// gone and the filtering under the server lock needs no database access.
struct TokenRow {
  std::string key;
  // Decides how id1 is read: with 0 it is a server group, with 1 a channel group. The listing
  // checks the needed power of that group.
  int32_t type = 0;
  uint64_t id1 = 0;
  uint64_t id2 = 0;
  uint64_t created = 0;
  std::string description;
  std::string customSet;
};

// Appends every row of the server's token list to `rows`. An empty list is turned into
// ERROR_database_empty_result_set, so a caller that gets ERROR_ok has at least one row.
ResultCode readTokenRows(uint64_t serverId, std::vector<TokenRow>& rows) {
  DatabaseQuery query;
  query.setSQL("token_list.sql");
  query.setUInt64("server_id", serverId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  for (DatabaseQueryResult& row = query.result(); !row.eof(); row.next()) {
    TokenRow token;
    token.key = std::string(row.getString(row.columnIndex("token_key")));
    token.type = row.getInt("token_type");
    token.id1 = row.getUInt64("token_id1");
    token.id2 = row.getUInt64("token_id2");
    token.created = row.getUInt64("token_created");
    token.description = std::string(row.getString(row.columnIndex("token_description")));
    token.customSet = std::string(row.getString(row.columnIndex("token_customset")));
    rows.push_back(std::move(token));
  }
  return rows.empty() ? ERROR_database_empty_result_set : ERROR_ok;
}

// Works in two passes: the rows are read without the server lock, then filtered and written under
// it. The permission to list is checked before the client counts as active and before the database
// is asked. A key is left out silently when the invoker could not add members to its group.
ResultCode cmdPrivilegeKeyList(ServerParser& parser, ParameterParser&, CommandInvoker& invoker,
                               TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  // The shared pointer keeps the server alive until the handler returns, also in the stretches
  // where its lock is not held.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  const uint16_t clientId = invoker.clientId;
  const uint64_t instanceDbId = parser.getInstanceClientDbId(invoker, receive);
  if (parser.clientPermissionValue(clientId, instanceDbId, server.get(),
                                   idOf(PermissionId::b_virtualserver_token_list)) == 0)
    return refusal(PermissionId::b_virtualserver_token_list);
  {
    // The lock covers only this call. It is released before the database query, so other users of
    // the server do not wait for it.
    VirtualServerBase::ServerLock lock(*server);
    server->touchClient(clientId);
  }

  std::vector<TokenRow> rows;
  if (const ResultCode code = readTokenRows(serverId, rows); code != ERROR_ok) return code;
  // Both sides compare as unsigned: a negative needed power is out of reach.
  const auto power = static_cast<uint32_t>(
      parser.clientPermissionValue(clientId, instanceDbId, server.get(), idOf(PermissionId::i_group_member_add_power)));
  // Read per group in the loop below. With a power of 50, a key for a group that needs 75 is left
  // out and one for a group that needs 50 is listed, since only a smaller power skips. A power of
  // -1 turns into 4294967295 and reaches every group.
  const uint32_t neededPower = idOf(PermissionId::i_group_needed_member_add_power);

  // A voice client gets the list as a named notification; a query session gets the bare records.
  CommandBuilder reply(receive.isVoiceConnection() ? "notifytokenlist" : "");
  bool any = false;
  {
    // Taken again because the group permissions are read from the server's own permission manager.
    // The loop works in memory only, so the lock is not held across a query.
    VirtualServerBase::ServerLock lock(*server);
    PermissionManager& permissions = server->permissionManager();
    for (const TokenRow& token : rows) {
      if (token.type == 0 &&
          power < static_cast<uint32_t>(permissions.getServerGroupPermission(token.id1, neededPower)))
        continue;
      if (token.type == 1 &&
          power < static_cast<uint32_t>(permissions.getChannelGroupPermission(token.id1, neededPower)))
        continue;
      reply.addKeyValue("token", token.key, true);
      reply.addInt("token_type", token.type);
      reply.addUInt64("token_id1", token.id1);
      reply.addUInt64("token_id2", token.id2);
      reply.addUInt64("token_created", token.created);
      reply.addKeyValue("token_description", token.description, true);
      reply.addKeyValue("token_customset", token.customSet, true);
      // Reached only for a listed key, so a skipped one leaves no empty record in the reply.
      reply.nextRecord();
      any = true;
    }
  }
  // The rows were not empty, but all of them may have been filtered out. The answer is then the
  // same as for a server without keys.
  if (!any) return ERROR_database_empty_result_set;
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Reads all the parameters first and checks the reader once, so a bad one ends the command before
// privilegeKeyAdd is called. The custom set and the description are optional and default to empty
// text.
ResultCode cmdPrivilegeKeyAdd(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                              TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const int32_t type = reader.i32("tokentype");
  const uint64_t id1 = reader.u64("tokenid1");
  const uint64_t id2 = reader.u64("tokenid2");
  const std::string customSet = reader.text("tokencustomset", "");
  const std::string description = reader.text("tokendescription", "");
  if (reader.error() != ERROR_ok) return reader.error();
  std::string key;
  return privilegeKeyAdd(*server, invoker.clientId, type, id1, id2, key, description, customSet);
}

// Only finds the server and reads the key; the result of privilegeKeyUse is passed on unchanged as
// the answer.
ResultCode cmdPrivilegeKeyUse(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                              TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const std::string key = reader.text("token");
  if (reader.error() != ERROR_ok) return reader.error();
  return privilegeKeyUse(*server, invoker.clientId, key, 0, true);
}

ResultCode cmdPrivilegeKeyDelete(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                 TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const std::string key = reader.text("token");
  if (reader.error() != ERROR_ok) return reader.error();
  return privilegeKeyDelete(*server, invoker.clientId, key);
}

}  // namespace

// Both names of a command share one handler, so they cannot drift apart in behaviour.
void registerPrivilegeKeyCommands(ServerParser& parser) {
  for (const char* name : {"privilegekeylist", "tokenlist"}) parser.setCommandHandler(name, cmdPrivilegeKeyList);
  for (const char* name : {"privilegekeyadd", "tokenadd"}) parser.setCommandHandler(name, cmdPrivilegeKeyAdd);
  for (const char* name : {"privilegekeyuse", "tokenuse"}) parser.setCommandHandler(name, cmdPrivilegeKeyUse);
  for (const char* name : {"privilegekeydelete", "tokendelete"}) parser.setCommandHandler(name, cmdPrivilegeKeyDelete);
}
