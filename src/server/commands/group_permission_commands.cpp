// servergroupaddperm, servergroupdelperm, servergrouppermlist and their
// channel-group twins: the whole permission list is read first, then the
// selected server's operation applies it.

#include <memory>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/permission_records.h"
#include "server/commands/register_query_commands.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// The group id of the first record, read as the owner of the list.
PermissionOwnerReader groupOwner(const char* key, uint64_t& groupId) {
  // The returned reader holds `groupId` by reference, so the caller's variable has to outlive the
  // read. Both handlers below declare it before readPermissionRecords runs and use it only after
  // the read has succeeded.
  return [key, &groupId](ParameterParser& first) {
    ParameterReader reader(first);
    groupId = reader.u64(key);
    return reader.error();
  };
}

// One body serves both kinds of group. With `true` it reads the key "sgid", accepts
// kServerGroupPermissionFields and ends in serverGroupAddPerm; with `false` it reads "cgid",
// accepts kValuePermissionFields and ends in channelGroupAddPerm.
template <bool ServerGroups>
ResultCode cmdGroupAddPerm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  // The shared pointer is kept for the whole handler, so the server object stays alive during the
  // operation even if the manager lets go of it meanwhile.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  uint64_t groupId = 0;
  PermissionRecords records;
  const ResultCode read =
      readPermissionRecords(command, ServerGroups ? kServerGroupPermissionFields : kValuePermissionFields,
                            groupOwner(ServerGroups ? "sgid" : "cgid", groupId), records);
  // A failed read returns before any group operation is called, so none of its records is applied.
  if (read != ERROR_ok) return read;
  return ServerGroups
             ? server->groups().serverGroupAddPerm(invoker.clientId, groupId, records.entries, records.continueOnError)
             : server->groups().channelGroupAddPerm(invoker.clientId, groupId, records.entries,
                                                    records.continueOnError);
}

// Follows the same path as adding, but the records are read with kPermissionIdsOnly and cut down
// to bare ids before the group operation gets them.
template <bool ServerGroups>
ResultCode cmdGroupDelPerm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  uint64_t groupId = 0;
  PermissionRecords records;
  const ResultCode read =
      readPermissionRecords(command, kPermissionIdsOnly, groupOwner(ServerGroups ? "sgid" : "cgid", groupId), records);
  if (read != ERROR_ok) return read;
  // The ids keep the order of the records, and duplicates stay in: records for 12, 7 and 12 give
  // {12, 7, 12}.
  std::vector<uint32_t> ids;
  for (const PermissionEntry& entry : records.entries) ids.push_back(entry.id);
  return ServerGroups ? server->groups().serverGroupDelPerm(invoker.clientId, groupId, ids, records.continueOnError)
                      : server->groups().channelGroupDelPerm(invoker.clientId, groupId, ids, records.continueOnError);
}

// Listing needs a single group id and no records, so the key is read straight from the command
// instead of through readPermissionRecords.
template <bool ServerGroups>
ResultCode cmdGroupPermList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                            TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t groupId = reader.u64(ServerGroups ? "sgid" : "cgid");
  // The value in `groupId` counts only once this check has passed; a failed read must not reach
  // the group operation.
  if (reader.error() != ERROR_ok) return reader.error();
  const bool byName = command.hasParameter("-permsid");
  return ServerGroups ? server->groups().serverGroupPermList(invoker.clientId, groupId, byName)
                      : server->groups().channelGroupPermList(invoker.clientId, groupId, byName);
}

}  // namespace

// The template argument has to agree with the command name: `true` for the servergroup commands,
// `false` for the channelgroup ones. A swapped flag would read the other key and change the other
// kind of group.
void registerGroupPermissionCommands(ServerParser& parser) {
  parser.setCommandHandler("servergroupaddperm", cmdGroupAddPerm<true>);
  parser.setCommandHandler("channelgroupaddperm", cmdGroupAddPerm<false>);
  parser.setCommandHandler("servergroupdelperm", cmdGroupDelPerm<true>);
  parser.setCommandHandler("channelgroupdelperm", cmdGroupDelPerm<false>);
  parser.setCommandHandler("servergrouppermlist", cmdGroupPermList<true>);
  parser.setCommandHandler("channelgrouppermlist", cmdGroupPermList<false>);
}
