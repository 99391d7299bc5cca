// permoverview, permget, permidgetbyname, permfind and permissionlist: who
// holds which permission where, and the permission catalogue. Permissions
// are named as the permission commands name them (permsid or permid, grants
// with bit 0x8000).

#include <memory>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/permission_records.h"
#include "server/commands/register_query_commands.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "thread/mutex.h"

namespace {

// Refuses with ERROR_insufficient_client_permissions naming `id` unless the invoker holds it at instance level.
ResultCode requireInstancePermission(ServerParser& parser, const CommandInvoker& invoker,
                                     const TransmissionReceiveBase& receive, uint32_t id, CommandReply& result) {
  // The null server limits the evaluation to the instance, so rights held only on the selected
  // server do not count.
  if (parser.invokerPermission(nullptr, invoker, receive, id) != 0) return ERROR_ok;
  // Sixteen bits are enough even for a grant id: 0x8000 plus 248 is 33016. The field is written
  // only on refusal, together with the error code.
  result.failedPermission = static_cast<uint16_t>(id);
  return ERROR_insufficient_client_permissions;
}

// The permission ids of every record (permsid wins over permid); ERROR_invalid_parameter for
// none, ERROR_invalid_permission_id for one that is 0, out of range or unknown.
ResultCode readIdList(ParameterParser& command, std::vector<int32_t>& ids) {
  ParameterRecordList records;
  // Splits the command into its records; next() hands them out one at a time and gives null at the
  // end, so a null on the first call means there was nothing to read.
  records.assign(command);
  ParameterParser* record = records.next();
  if (record == nullptr) return ERROR_invalid_parameter;
  for (; record != nullptr; record = records.next()) {
    uint32_t id = 0;
    // The first bad record ends the reading, and ids gathered before it stay in `ids`. The caller
    // must not use the list unless ERROR_ok comes back.
    if (const ResultCode error = readPermissionId(*record, id); error != ERROR_ok) return error;
    ids.push_back(static_cast<int32_t>(id));
  }
  return ERROR_ok;
}

// Reads a single permission rather than a list of records and leaves both the lookup and the reply
// to permOverview.
ResultCode cmdPermOverview(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t databaseId = reader.u64("cldbid");
  const uint64_t channelId = reader.u64("cid");
  if (reader.error() != ERROR_ok) return reader.error();
  uint32_t id = 0;
  // The name wins when both forms are present. With neither, the required read of "permid" fails
  // and the command ends with ERROR_parameter_not_found.
  if (command.hasParameter("permsid")) {
    id = getPermissionIdByName(reader.text("permsid"));
  } else {
    id = static_cast<uint32_t>(reader.u64("permid"));
  }
  if (reader.error() != ERROR_ok) return reader.error();
  // Id 0 is let through to permOverview on purpose of this test, whereas the other handlers here
  // refuse it. Other ids must be assignable, with or without the grant bit.
  if (id != 0 && !isAssignablePermissionId(id)) return ERROR_invalid_permission_id;
  // Passed along with the query because this handler sends no reply of its own; an absent code
  // becomes an empty string.
  const std::string returnCode = reader.text("return_code", "");
  if (reader.error() != ERROR_ok) return reader.error();
  return server->permissions().permOverview(invoker.clientId, databaseId, channelId, static_cast<int32_t>(id),
                                            returnCode);
}

// Reports the invoker's own value for each named permission. A missing server is not an error
// here: the pointer stays null, and the values are then evaluated without a server or channel.
ResultCode cmdPermGet(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                      TransmissionReceiveBase& receive, uint64_t serverId, CommandReply& result) {
  constexpr uint32_t viewOwn = idOf(PermissionId::b_client_permissionoverview_own);
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  const uint64_t instanceDbId = parser.getInstanceClientDbId(invoker, receive);
  if (parser.clientPermissionValue(invoker.clientId, instanceDbId, server.get(), viewOwn) == 0) {
    result.failedPermission = static_cast<uint16_t>(viewOwn);
    return ERROR_insufficient_client_permissions;
  }
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* record = records.next();
  if (record == nullptr) return ERROR_invalid_parameter;
  // Filled over the whole loop and sent only at the end, so an error in any record means that no
  // partial answer goes out.
  CommandBuilder reply;
  for (; record != nullptr; record = records.next()) {
    ParameterReader reader(*record);
    uint32_t id = 0;
    std::string name;
    // "permid" wins over "permsid" here, the reverse of readPermissionId and cmdPermOverview. The
    // missing half of the pair is looked up, since the reply carries both.
    if (record->hasParameter("permid")) {
      id = static_cast<uint32_t>(reader.u64("permid"));
      name = getPermissionName(id);
    } else {
      name = reader.text("permsid");
      id = getPermissionIdByName(name);
    }
    if (reader.error() != ERROR_ok) return reader.error();
    if (!isAssignablePermissionId(id)) return ERROR_invalid_permission_id;
    std::optional<uint64_t> channelId;
    if (server) {
      // Held only while the invoker's channel is found and released before clientPermissionValue
      // is called. The channel is looked up anew for each record, so a client that moves in
      // between can get values for two channels in one reply.
      VirtualServerBase::ServerLock lock(*server);
      const VirtualServerBase::OnlineClient* session = server->getClient(invoker.clientId);
      const Client* voice =
          server->chanClients() != nullptr ? server->chanClients()->getClient(invoker.clientId) : nullptr;
      if (session == nullptr && voice == nullptr) return ERROR_invalid_clientid;
      // The entry from getClient comes first, the voice client tree second. An invoker found in
      // neither is refused; a voice client without a channel leaves `channelId` unset.
      if (session != nullptr) {
        channelId = session->channelId;
      } else if (voice->getChannel() != nullptr) {
        channelId = voice->getChannel()->getChannelID();
      }
    }
    const int32_t value = parser.clientPermissionValue(invoker.clientId, instanceDbId, server.get(), id, channelId);
    reply.addKeyValue("permsid", name, true);
    reply.addUInt("permid", id);
    reply.addInt("permvalue", value);
    reply.nextRecord();
  }
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

ResultCode cmdPermIdGetByName(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                              TransmissionReceiveBase& receive, uint64_t serverId, CommandReply& result) {
  // The invoker's own value: on its server for a voice client, whose
  // groups there may grant it.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  constexpr uint32_t listRight = idOf(PermissionId::b_serverinstance_permission_list);
  // Unlike requireInstancePermission this passes the server, so a right granted there counts. The
  // pointer may be null when no server was found, and the test is still made.
  if (parser.invokerPermission(server.get(), invoker, receive, listRight) == 0) {
    result.failedPermission = static_cast<uint16_t>(listRight);
    return ERROR_insufficient_client_permissions;
  }
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* record = records.next();
  if (record == nullptr) return ERROR_invalid_parameter;
  CommandBuilder reply;
  for (; record != nullptr; record = records.next()) {
    ParameterReader reader(*record);
    const std::string name = reader.text("permsid");
    if (reader.error() != ERROR_ok) return reader.error();
    const uint32_t id = getPermissionIdByName(name);
    // A single name that gives no assignable id fails the whole command, and the entries already
    // built are dropped with `reply`.
    if (!isAssignablePermissionId(id)) return ERROR_invalid_permission_id;
    reply.addKeyValue("permsid", name, true);
    reply.addUInt("permid", id);
    reply.nextRecord();
  }
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// The ids are read before any right is tested, so a malformed request gets its parameter error
// even from an invoker who may not search. After that the paths split: with a server selected,
// permFind gets the client id and its result is returned; otherwise the right is tested and the
// reply built here.
ResultCode cmdPermFind(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                       TransmissionReceiveBase& receive, uint64_t serverId, CommandReply& result) {
  std::vector<int32_t> ids;
  if (const ResultCode error = readIdList(command, ids); error != ERROR_ok) return error;
  if (serverId != 0) {
    std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
    if (!server) return ERROR_invalid_serverid;
    return server->permissions().permFind(invoker.clientId, ids);
  }
  if (const ResultCode error = requireInstancePermission(parser, invoker, receive,
                                                         idOf(PermissionId::b_serverinstance_permission_find), result);
      error != ERROR_ok)
    return error;
  CommandBuilder reply;
  {
    // The inner block ends the lock before the reply is sent, so sending does not hold up other
    // users of the instance permissions.
    LockGuard<RecursiveMutex> lock(parser.instancePermissionLock);
    parser.instancePermissions().findPermission(reply, ids);
  }
  // Must come after the search: a builder that still holds a single token is answered with an
  // error rather than sent.
  if (reply.isSingleToken()) return ERROR_invalid_permission_id;
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

ResultCode cmdPermissionList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase& receive, uint64_t serverId, CommandReply& result) {
  // Voice connections get their own form of the catalogue and return before the permission test;
  // only other connections need the list right.
  if (receive.isVoiceConnection()) {
    sendCommandReplyText(parser.permissionListNotify(), invoker, receive, serverId);
    return ERROR_ok;
  }
  if (const ResultCode error = requireInstancePermission(parser, invoker, receive,
                                                         idOf(PermissionId::b_serverinstance_permission_list), result);
      error != ERROR_ok)
    return error;
  // Only the presence of "-new" matters, not a value. It selects the grouped catalogue instead of
  // the one by id.
  sendCommandReplyText(command.hasParameter("-new") ? parser.permissionListGrouped() : parser.permissionListById(),
                       invoker, receive, serverId);
  return ERROR_ok;
}

}  // namespace

// Ties the command names to the handlers above; a handler missing here cannot be reached by name,
// since none is visible outside this file.
void registerPermissionQueryCommands(ServerParser& parser) {
  parser.setCommandHandler("permoverview", cmdPermOverview);
  parser.setCommandHandler("permget", cmdPermGet);
  parser.setCommandHandler("permidgetbyname", cmdPermIdGetByName);
  parser.setCommandHandler("permfind", cmdPermFind);
  parser.setCommandHandler("permissionlist", cmdPermissionList);
}
