// servergroupautoaddperm and servergroupautodelperm: one permission list
// rolled out to every regular server group of every server of this machine
// whose i_group_auto_update_type matches. Servers that are down are brought
// up for the change alone and stopped again.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/permission_records.h"
#include "server/commands/register_query_commands.h"
#include "server/database/database_transaction.h"
#include "server/database/server_statements.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/permissions/group_type.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Applies the list to the matching groups of one loaded server, as the
// server itself, in one transaction: a group the database refuses takes the
// server's other groups back with it, in memory too.
ResultCode applyToServer(VirtualServer& server, int32_t autoUpdateType, const PermissionRecords& records, bool adding) {
  VirtualServerBase::ServerLock lock(server);
  PermissionManager& permissions = server.permissionManager();
  std::map<uint64_t, std::string> groups;
  permissions.listServerGroups(groups);
  const uint32_t typePermission = idOf(PermissionId::i_group_auto_update_type);
  std::vector<uint32_t> ids;
  for (const PermissionEntry& entry : records.entries) ids.push_back(entry.id);
  std::vector<uint64_t> reached;
  DatabaseTransaction transaction;
  ResultCode result = transaction.opened();
  for (const auto& group : groups) {
    const uint64_t groupId = group.first;
    if (result.failed()) break;
    if (permissions.getServerGroupType(groupId) != GroupType::Regular) continue;
    if (permissions.getServerGroupPermission(groupId, typePermission) != autoUpdateType) continue;
    reached.push_back(groupId);
    result = adding ? server.groups().serverGroupAddPerm(0, groupId, records.entries, false)
                    : server.groups().serverGroupDelPerm(0, groupId, ids, false);
  }
  if (result.ok()) result = transaction.commit();
  if (result.ok()) return ERROR_ok;
  // The rollback put the groups' permissions back; what was worked out from
  // the changed ones follows them.
  transaction.rollback();
  server.permissions().updateAllClientPermissions();
  for (uint64_t groupId : reached) server.permissions().updateHintsForServerGroup(groupId);
  return result;
}

template <bool Adding>
ResultCode cmdGroupAutoPerm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                            TransmissionReceiveBase& receive, uint64_t, CommandReply&) {
  // Judged at instance level: the login's own right, not the selected
  // server's groups.
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_permission_modify_power_ignore))
    return refusal(PermissionId::b_permission_modify_power_ignore);
  int32_t autoUpdateType = 0;
  PermissionRecords records;
  const ResultCode read = readPermissionRecords(
      command, Adding ? kServerGroupPermissionFields : kPermissionIdsOnly,
      [&](ParameterParser& first) {
        ParameterReader reader(first);
        autoUpdateType = reader.i32("sgtype");
        return reader.error();
      },
      records);
  if (read != ERROR_ok) return read;

  std::set<uint64_t> serverIds;
  if (const ResultCode listed = dbListServerIds(serverIds); listed != ERROR_ok) return listed;
  if (serverIds.empty()) return ERROR_database_empty_result_set;
  for (uint64_t id : serverIds) {
    parser.manager().awaitStartingServer(id);
    const bool startedHere = !isRunningStatus(getServerStatus(id));
    if (startedHere) {
      if (const ResultCode started = parser.manager().startServer(id, true); started != ERROR_ok) return started;
    }
    ResultCode result = ERROR_ok;
    if (std::shared_ptr<VirtualServer> server = parser.manager().getServer(id)) {
      result = applyToServer(*server, autoUpdateType, records, Adding);
    }
    // ERROR_server_is_not_running only: a server stopped meanwhile needs no stop.
    if (startedHere) parser.manager().stopServer(id, true, "").ignore();
    if (result != ERROR_ok) return result;
  }
  return ERROR_ok;
}

}  // namespace

void registerGroupAutoPermissionCommands(ServerParser& parser) {
  parser.setCommandHandler("servergroupautoaddperm", cmdGroupAutoPerm<true>);
  parser.setCommandHandler("servergroupautodelperm", cmdGroupAutoPerm<false>);
}
