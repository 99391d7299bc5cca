// The server-group and channel-group commands: lists, create, copy, delete,
// rename, members and channel-group assignment. The handlers read the
// parameters and call the selected server's operation, which checks the
// rights; only the members of instance-wide query groups are changed here.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/parameter_parser.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/permissions/group_type.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "thread/mutex.h"

namespace {

// A handler that needs the selected server: ERROR_invalid_serverid before anything is read.
using GroupCommand = ResultCode (*)(VirtualServer&, ParameterReader&, ParameterParser&, CommandInvoker&,
                                    TransmissionReceiveBase&, ServerParser&);

// Adapts a GroupCommand to the signature setCommandHandler takes. The command is a template
// argument rather than a captured value, so each instance is a plain function of its own.
template <GroupCommand Command>
ResultCode onServer(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                    TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  // Owning the server here keeps it alive for the whole call, as the command gets a bare
  // reference.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  // The reader works on the same parser that is passed beside it: commands with single values use
  // the reader, those with flags or several records go to the parser.
  ParameterReader reader(command);
  return Command(*server, reader, command, invoker, receive, parser);
}

// The listed group kind: a voice client gets the list unasked, a ServerQuery
// session needs the list right.
template <bool ServerGroups>
ResultCode groupList(VirtualServer& server, ParameterReader&, ParameterParser&, CommandInvoker& invoker,
                     TransmissionReceiveBase& receive, ServerParser& parser) {
  // Chosen once, so that the right that is checked and the right named in the refusal can't drift
  // apart.
  const PermissionId right =
      ServerGroups ? PermissionId::b_virtualserver_servergroup_list : PermissionId::b_virtualserver_channelgroup_list;
  // The order of the tests matters: for a voice connection the first one is false and the right
  // isn't looked up at all.
  if (!receive.isVoiceConnection() && !invokerHolds(parser, &server, invoker, receive, right)) return refusal(right);
  return ServerGroups ? server.groups().notifyServerGroupList(invoker.clientId)
                      : server.groups().notifyChannelGroupList(invoker.clientId);
}

template <bool ServerGroups>
ResultCode groupAdd(VirtualServer& server, ParameterReader& reader, ParameterParser&, CommandInvoker& invoker,
                    TransmissionReceiveBase&, ServerParser&) {
  const std::string name = reader.text("name");
  // An omitted type stays an empty optional, which keeps it apart from a type given as 0: the
  // first means a regular group, the second goes through groupTypeOf like other numbers.
  const std::optional<int32_t> typeNumber = reader.optional<int32_t>("type", &ParameterReader::i32);
  if (reader.error() != ERROR_ok) return reader.error();
  const GroupType type = typeNumber ? groupTypeOf(*typeNumber) : GroupType::Regular;
  // Needed as an argument of the operations; the handler doesn't use the id afterwards.
  uint64_t groupId = 0;
  return ServerGroups ? server.groups().serverGroupAdd(invoker.clientId, name, type, groupId)
                      : server.groups().channelGroupAdd(invoker.clientId, name, type, groupId);
}

template <bool ServerGroups>
ResultCode groupCopy(VirtualServer& server, ParameterReader& reader, ParameterParser&, CommandInvoker& invoker,
                     TransmissionReceiveBase&, ServerParser&) {
  const std::string name = reader.text("name");
  const uint64_t sourceId = reader.u64(ServerGroups ? "ssgid" : "scgid");
  const uint64_t targetId = reader.u64(ServerGroups ? "tsgid" : "tcgid");
  // The type is read as a plain value here, not as an optional one with a default as in groupAdd.
  // The conversion runs before the error check, which does no harm because the result isn't used
  // if reading failed.
  const GroupType type = groupTypeOf(reader.i32("type"));
  if (reader.error() != ERROR_ok) return reader.error();
  // Copies into templates and query groups land in the instance store.
  const uint64_t targetStore = type == GroupType::Regular ? server.getServerID() : 0;
  // On server 3 a regular copy gets targetStore 3, and a copy of another type gets 0. Source,
  // target and store are all uint64_t, so their order needs care.
  return ServerGroups ? server.groups().serverGroupCopy(invoker.clientId, sourceId, targetId, type, name, targetStore)
                      : server.groups().channelGroupCopy(invoker.clientId, sourceId, targetId, type, name, targetStore);
}

template <bool ServerGroups>
ResultCode groupDel(VirtualServer& server, ParameterReader& reader, ParameterParser&, CommandInvoker& invoker,
                    TransmissionReceiveBase&, ServerParser&) {
  const uint64_t groupId = reader.u64(ServerGroups ? "sgid" : "cgid");
  const std::optional<uint16_t> force = reader.optional<uint16_t>("force", &ParameterReader::u16);
  if (reader.error() != ERROR_ok) return reader.error();
  // Leaving force out and sending force=0 mean the same; another value, such as 1 or 2, forces the
  // deletion.
  const bool forced = force.value_or(0) != 0;
  return ServerGroups ? server.groups().serverGroupDel(invoker.clientId, groupId, forced)
                      : server.groups().channelGroupDel(invoker.clientId, groupId, forced);
}

template <bool ServerGroups>
ResultCode groupRename(VirtualServer& server, ParameterReader& reader, ParameterParser&, CommandInvoker& invoker,
                       TransmissionReceiveBase&, ServerParser&) {
  const uint64_t groupId = reader.u64(ServerGroups ? "sgid" : "cgid");
  const std::string name = reader.text("name");
  // One check covers both the id and the name, so the rename isn't started with half of its
  // parameters.
  if (reader.error() != ERROR_ok) return reader.error();
  return ServerGroups ? server.groups().serverGroupRename(invoker.clientId, groupId, name)
                      : server.groups().channelGroupRename(invoker.clientId, groupId, name);
}

ResultCode groupsByClientId(VirtualServer& server, ParameterReader& reader, ParameterParser&, CommandInvoker& invoker,
                            TransmissionReceiveBase&, ServerParser&) {
  const uint64_t databaseId = reader.u64("cldbid");
  if (reader.error() != ERROR_ok) return reader.error();
  return server.groups().serverGroupsByClientId(invoker.clientId, databaseId);
}

ResultCode groupClientList(VirtualServer& server, ParameterReader& reader, ParameterParser& command,
                           CommandInvoker& invoker, TransmissionReceiveBase&, ServerParser&) {
  const uint64_t groupId = reader.u64("sgid");
  if (reader.error() != ERROR_ok) return reader.error();
  return server.groups().serverGroupClientList(invoker.clientId, groupId, command.hasParameter("-names"));
}

ResultCode channelGroupClientList(VirtualServer& server, ParameterReader& reader, ParameterParser&,
                                  CommandInvoker& invoker, TransmissionReceiveBase&, ServerParser&) {
  // The three ids are filters with 0 as the default: cid=7 alone gives group 0, channel 7, client
  // entry 0. The operation takes the channel before the group, the reverse of the reading order
  // here.
  const uint64_t groupId = reader.u64("cgid", 0);
  const uint64_t channelId = reader.u64("cid", 0);
  const uint64_t databaseId = reader.u64("cldbid", 0);
  if (reader.error() != ERROR_ok) return reader.error();
  return server.groups().channelGroupClientList(invoker.clientId, channelId, groupId, databaseId);
}

// Records are applied one by one; the first failure ends the command and
// the records before it stay.
ResultCode setClientChannelGroup(VirtualServer& server, ParameterReader&, ParameterParser& command,
                                 CommandInvoker& invoker, TransmissionReceiveBase&, ServerParser&) {
  ParameterRecordList records;
  records.assign(command);
  // Without this check an empty list would skip the loop and be reported as a success.
  if (records.size() == 0) return ERROR_invalid_parameter;
  while (ParameterParser* record = records.next()) {
    // A new reader for each record, so an error belongs to that record. If the third of three
    // records is malformed, this is noticed when the first two have already been applied.
    ParameterReader reader(*record);
    const uint64_t groupId = reader.u64("cgid");
    const uint64_t channelId = reader.u64("cid");
    const uint64_t databaseId = reader.u64("cldbid");
    if (reader.error() != ERROR_ok) return reader.error();
    const ResultCode result = server.groups().setClientChannelGroup(invoker.clientId, groupId, channelId, databaseId);
    if (result != ERROR_ok) return result;
  }
  return ERROR_ok;
}

// What a member command carries: the group, the continue flag and the
// client entries of every record, all read before anything changes.
struct MemberChange {
  // One group for the whole command, taken from the first record; an sgid in later records isn't
  // looked at.
  uint64_t groupId = 0;
  bool continueOnError = false;
  // Kept in the order sent, duplicates included, since nothing here sorts or merges them.
  std::vector<uint64_t> databaseIds;
};

// Fills `change` from the command's records. For a first record with sgid=6 and cldbid=10 and a
// second with cldbid=11, the group is 6 and the entries are 10 and 11. On an error `change` may be
// partly filled, so callers must drop it.
ResultCode readMemberChange(const ParameterParser& command, MemberChange& change) {
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* first = records.next();
  if (first == nullptr) return ERROR_invalid_parameter;
  ParameterReader owner(*first);
  change.groupId = owner.u64("sgid");
  if (owner.error() != ERROR_ok) return owner.error();
  // Both spellings are accepted, but just in the first record; the flag in a later record has no
  // effect.
  change.continueOnError = first->hasParameter("continueonerror") || first->hasParameter("-continueonerror");
  // Starts with the record already fetched, because the first one carries a client entry besides
  // the group. Calling next() first would lose that entry.
  for (ParameterParser* record = first; record != nullptr; record = records.next()) {
    ParameterReader reader(*record);
    const uint64_t databaseId = reader.u64("cldbid");
    if (reader.error() != ERROR_ok) return reader.error();
    change.databaseIds.push_back(databaseId);
  }
  return ERROR_ok;
}

// Memberships of instance query groups, (group, client entry) in order,
// changed by a ServerQuery session with the rights of its login (or of the
// guest group without one). Callers hold the parser's instance lock. A
// refusal names the power or right that fell short.
ResultCode changeQueryGroupMembers(ServerParser& parser, CommandInvoker& invoker, TransmissionReceiveBase& receive,
                                   const std::vector<std::pair<uint64_t, uint64_t>>& memberships, bool continueOnError,
                                   bool adding, std::set<uint64_t>& changedEntries) {
  PermissionManager& instance = parser.instancePermissions();
  const uint64_t loginId = parser.getInstanceClientDbId(invoker, receive);
  // Looks up a right of the invoker's login, not of the client entry being changed. It is a
  // function and not a stored value, so the rights are asked for again with each membership.
  const auto own = [&](PermissionId permission) {
    return parser.clientPermissionValue(0, loginId, nullptr, idOf(permission));
  };
  // The power and the needed power below must switch together on `adding`, as checkMembership
  // compares one with the other.
  const PermissionId power =
      adding ? PermissionId::i_group_member_add_power : PermissionId::i_group_member_remove_power;
  const PermissionId needed =
      adding ? PermissionId::i_group_needed_member_add_power : PermissionId::i_group_needed_member_remove_power;
  // Three tests in order, and the first that falls short gives the refusal: the group's needed
  // member power, the right to modify query groups, then the needed modify power of the client
  // entry.
  const auto checkMembership = [&](uint64_t groupId, uint64_t databaseId) -> ResultCode {
    // Equal power is enough: a group needing 75 accepts a login holding 75 and refuses one holding
    // 74.
    if (instance.getServerGroupPermission(groupId, idOf(needed)) > own(power)) return refusal(power);
    if (own(PermissionId::b_serverinstance_modify_querygroup) == 0)
      return refusal(PermissionId::b_serverinstance_modify_querygroup);
    if (instance.resolvePermission(databaseId, std::nullopt,
                                   idOf(PermissionId::i_client_needed_permission_modify_power), nullptr,
                                   0) > own(PermissionId::i_client_permission_modify_power))
      return refusal(PermissionId::i_client_permission_modify_power);
    return ERROR_ok;
  };
  // Holds the latest failure and isn't reset by a later success. With the continue flag, a refused
  // first membership and a successful second one return the refusal, yet the second change stays
  // and its entry is recorded.
  ResultCode result = ERROR_ok;
  for (const auto& [groupId, databaseId] : memberships) {
    // Tested at the top of the loop, so a refusal and a failed change end it the same way.
    // Memberships changed before that point aren't undone.
    if (result != ERROR_ok && !continueOnError) break;
    if (const ResultCode refused = checkMembership(groupId, databaseId); refused.failed()) {
      result = refused;
      continue;
    }
    const ResultCode changed = adding ? instance.serverGroupAddClient(groupId, databaseId)
                                      : instance.serverGroupDelClient(groupId, databaseId);
    if (changed != ERROR_ok) {
      result = changed;
    } else {
      // Only successful changes are recorded, and the set merges repeats: an entry added to three
      // query groups is refreshed once. The caller needs this set even if the result is an error.
      changedEntries.insert(databaseId);
    }
  }
  return result;
}

// A query group counts on every server: the ServerQuery sessions of the
// changed entries go through the refresh step wherever they are. Runs once
// the membership locks are released (a server's lock is never taken inside
// the instance lock).
void refreshQueryGroupMembers(ServerParser& parser, const std::set<uint64_t>& databaseIds) {
  if (databaseIds.empty()) return;
  std::set<uint64_t> serverIds;
  parser.manager().getServerIds(serverIds);
  for (uint64_t serverId : serverIds) {
    // The ids are a snapshot, so a server may be gone by the time its turn comes; it is then
    // skipped. The pointer keeps a found server alive while its entries are refreshed.
    std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
    if (!server) continue;
    // ERROR_invalid_clientid only: an identity without clients on the server has nothing to refresh.
    for (uint64_t databaseId : databaseIds) server->permissions().refreshIdentityRights(databaseId, true).ignore();
  }
}

// The server's lock (when one is selected), then the parser's instance lock,
// held for the whole membership command.
struct MembershipLocks {
  // The fixed order, server before instance, is what keeps two commands from waiting for each
  // other's lock. With no server selected only the instance lock is taken, which is enough for
  // query groups.
  MembershipLocks(ServerParser& parser, VirtualServer* server) {
    if (server != nullptr) serverLock.emplace(*server);
    instanceLock = std::unique_lock<RecursiveMutex>(parser.instancePermissionLock);
  }
  // Declared before the instance lock, and members are destroyed in reverse, so the instance lock
  // is released first and the server's last.
  std::optional<VirtualServerBase::ServerLock> serverLock;
  // A standard lock: it is taken after the server's, in the body, which a
  // scoped capability can't be.
  std::unique_lock<RecursiveMutex> instanceLock;
};

template <bool Adding>
ResultCode cmdGroupMembers(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  MemberChange change;
  // Parsing needs no lock, so a malformed command is turned away before it holds up others.
  if (const ResultCode error = readMemberChange(command, change); error != ERROR_ok) return error;
  // May be null, and that isn't an error yet: query groups can be changed without a selected
  // server. The pointer is declared before the locks, so it outlives the lock on the server it
  // owns.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  // An optional so that the locks can be dropped before the function ends; the early returns
  // release them through its destructor.
  std::optional<MembershipLocks> locks(std::in_place, parser, server.get());
  // The group's type is looked up under the same locks that cover the change, so the branch taken
  // still fits the group when the change is made.
  if (parser.instancePermissions().getServerGroupType(change.groupId) == GroupType::Query) {
    if (receive.isVoiceConnection()) return ERROR_not_implemented;
    std::vector<std::pair<uint64_t, uint64_t>> memberships;
    for (uint64_t databaseId : change.databaseIds) memberships.emplace_back(change.groupId, databaseId);
    std::set<uint64_t> changed;
    const ResultCode result =
        changeQueryGroupMembers(parser, invoker, receive, memberships, change.continueOnError, Adding, changed);
    // Must come before the refresh, which works on one server after another; doing that with the
    // instance lock held would reverse the lock order. The refresh also runs after a failure, for
    // the entries that were changed.
    locks.reset();
    refreshQueryGroupMembers(parser, changed);
    return result;
  }
  if (!server) return ERROR_invalid_serverid;
  // Both locks are still held during this call. The two operations take the continue flag
  // differently, as a field of an options struct for adding and as a plain bool for removing.
  return Adding ? server->groups().serverGroupAddClient(invoker.clientId, change.groupId, change.databaseIds,
                                                        {.continueOnError = change.continueOnError})
                : server->groups().serverGroupDelClient(invoker.clientId, change.groupId, change.databaseIds,
                                                        change.continueOnError);
}

// clientaddservergroup / clientdelservergroup: one client entry, the groups
// of every record; query groups are changed at instance level first.
template <bool Adding>
ResultCode cmdClientServerGroups(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                 TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* first = records.next();
  if (first == nullptr) return ERROR_invalid_parameter;
  ParameterReader owner(*first);
  // The mirror image of readMemberChange: here the client entry comes from the first record alone
  // and each record names a group.
  const uint64_t databaseId = owner.u64("cldbid");
  if (owner.error() != ERROR_ok) return owner.error();
  const bool continueOnError = first->hasParameter("continueonerror") || first->hasParameter("-continueonerror");

  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  std::optional<MembershipLocks> locks(std::in_place, parser, server.get());
  std::vector<std::pair<uint64_t, uint64_t>> queryGroups;
  std::vector<uint64_t> regularGroups;
  // This loop only sorts the groups and changes nothing, so a bad record can still end the command
  // without effect.
  for (ParameterParser* record = first; record != nullptr; record = records.next()) {
    ParameterReader reader(*record);
    const uint64_t groupId = reader.u64("sgid");
    if (reader.error() != ERROR_ok) return reader.error();
    if (parser.instancePermissions().getServerGroupType(groupId) == GroupType::Query) {
      queryGroups.emplace_back(groupId, databaseId);
    } else {
      // Whatever isn't a query group lands here, and the server's operation decides what to do
      // with it.
      regularGroups.push_back(groupId);
    }
  }
  ResultCode result = ERROR_ok;
  std::set<uint64_t> changedEntries;
  if (!queryGroups.empty()) {
    // One query group is enough to turn the whole command away for a voice connection, including
    // its regular groups, as nothing has been changed yet.
    if (receive.isVoiceConnection()) return ERROR_not_implemented;
    result = changeQueryGroupMembers(parser, invoker, receive, queryGroups, continueOnError, Adding, changedEntries);
  }
  ResultCode changed = ERROR_ok;
  // Without the continue flag a failed query group keeps the regular ones from being tried.
  if (!regularGroups.empty() && (result == ERROR_ok || continueOnError)) {
    if (!server) {
      // Kept as a result rather than returned, because query groups may already have changed and
      // their sessions still need the refresh below.
      changed = ERROR_invalid_serverid;
    } else {
      changed =
          Adding ? server->groups().clientAddServerGroup(invoker.clientId, databaseId, regularGroups, continueOnError)
                 : server->groups().clientDelServerGroup(invoker.clientId, databaseId, regularGroups, continueOnError);
    }
  }
  locks.reset();
  refreshQueryGroupMembers(parser, changedEntries);
  // If both parts fail, the regular groups' error is the one reported. If just the query part
  // failed, its error comes back even though the regular groups were changed.
  return changed != ERROR_ok ? changed : result;
}

}  // namespace

// The bool template argument selects the server-group or channel-group form of a handler, so each
// pair of names must get opposite values.
void registerGroupCommands(ServerParser& parser) {
  parser.setCommandHandler("servergrouplist", onServer<groupList<true>>);
  parser.setCommandHandler("channelgrouplist", onServer<groupList<false>>);
  parser.setCommandHandler("servergroupadd", onServer<groupAdd<true>>);
  parser.setCommandHandler("channelgroupadd", onServer<groupAdd<false>>);
  parser.setCommandHandler("servergroupcopy", onServer<groupCopy<true>>);
  parser.setCommandHandler("channelgroupcopy", onServer<groupCopy<false>>);
  parser.setCommandHandler("servergroupdel", onServer<groupDel<true>>);
  parser.setCommandHandler("channelgroupdel", onServer<groupDel<false>>);
  parser.setCommandHandler("servergrouprename", onServer<groupRename<true>>);
  parser.setCommandHandler("channelgrouprename", onServer<groupRename<false>>);
  parser.setCommandHandler("servergroupsbyclientid", onServer<groupsByClientId>);
  parser.setCommandHandler("servergroupclientlist", onServer<groupClientList>);
  parser.setCommandHandler("channelgroupclientlist", onServer<channelGroupClientList>);
  parser.setCommandHandler("setclientchannelgroup", onServer<setClientChannelGroup>);
  // These four take the raw handler signature instead of going through onServer, which would
  // refuse them without a selected server. For them the bool means adding or removing.
  parser.setCommandHandler("servergroupaddclient", cmdGroupMembers<true>);
  parser.setCommandHandler("servergroupdelclient", cmdGroupMembers<false>);
  parser.setCommandHandler("clientaddservergroup", cmdClientServerGroups<true>);
  parser.setCommandHandler("clientdelservergroup", cmdClientServerGroups<false>);
}
