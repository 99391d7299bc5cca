#pragma once
// Server and channel groups of one virtual server: their lists, creation,
// copies, deletes and renames, the permissions set on them, the members of
// server groups and the channel groups clients hold in channels. It keeps no
// state of its own: the groups live in the server's permission manager and,
// for templates and query groups, in the instance's stores (group_stores.h).
//
// Owned by its VirtualServer, which outlives it. Every public operation
// takes the server's ServerLock itself (the lock is re-entrant, so a caller
// holding it may call in), as do the group lists and the add, copy, rename,
// permission and member steps; the smaller private steps (invoker and rights
// checks, group reads, announcements) expect the caller to hold it.
//
// Calls the permission operations (resolution, the grant check, the
// recalculation of clients' permissions and server groups, needed
// permissions and hints), the user integrations (whether an action adds
// clients to a group) and the owner's shared helpers.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "server/permissions/group_type.h"
#include "server/virtualserver/virtualserver_kl3.h"

class Channel;
struct ClientPlace;
struct PermissionEntry;

// How GroupOperations::serverGroupAddClient adds the listed clients.
struct ServerGroupAddOptions {
  bool continueOnError = false;  // a refused client is skipped, the others still join
  bool announce = true;          // false: nothing is sent, only client_servergroups moves
};

// How GroupOperations::setClientChannelGroup gives the group.
struct ChannelGroupSetOptions {
  bool notify = true;           // the clients that see the change are told
  bool storeForServer = false;  // invoker 0 stores the entry as any invoker would
};

class GroupOperations {
 public:
  explicit GroupOperations(VirtualServer& server) : m_Server(server) {}
  GroupOperations(const GroupOperations&) = delete;
  GroupOperations& operator=(const GroupOperations&) = delete;

  // --- server and channel groups (server_groups.cpp, channel_groups.cpp) ----
  // Invoker 0 is the server: no checks, named 'server'(id:0) in log lines. A client invoker must be online
  // (ERROR_invalid_clientid); every refused right is a refusal naming it. Template and query groups
  // live in the instance store. Each change logs (virtualserver_log_permissions) and broadcasts the group list to the
  // voice clients; a ServerQuery invoker is answered the id of a new group. The group list to one client (a reply;
  // without the notify word for a ServerQuery client); ERROR_invalid_clientid for an unknown client.
  ResultCode notifyServerGroupList(uint16_t clientId);
  ResultCode notifyChannelGroupList(uint16_t clientId);
  // The group list to every voice client (after a change).
  void broadcastGroupList(bool serverGroups);
  // Type 0 template, 1 regular, 2 query (server groups only; channel groups
  // refuse it with ERROR_invalid_parameter). The name has 1..30 code points (ERROR_invalid_parameter_size), is UTF-8
  // (ERROR_convert_error) and unique in its store (ERROR_database_duplicate_entry). A client's new group needs the
  // client's own modify and member powers.
  ResultCode serverGroupAdd(uint16_t invokerId, const std::string& name, GroupType type, uint64_t& groupId);
  ResultCode channelGroupAdd(uint16_t invokerId, const std::string& name, GroupType type, uint64_t& groupId);
  // Copies the source's permissions into a new group (target 0) or over an
  // existing one of the same type (else ERROR_invalid_parameter), which keeps its name. The
  // target store is this server's id for regular groups, else 0.
  ResultCode serverGroupCopy(uint16_t invokerId, uint64_t sourceId, uint64_t targetId, GroupType type,
                             const std::string& name, uint64_t targetStoreId);
  ResultCode channelGroupCopy(uint16_t invokerId, uint64_t sourceId, uint64_t targetId, GroupType type,
                              const std::string& name, uint64_t targetStoreId);
  // ERROR_group_is_not_empty for a group with members unless forced; ERROR_access_to_default_group_is_forbidden for the
  // default groups, ERROR_template_group_is_currently_used for the templates the instance uses. Online members of a
  // deleted channel group fall back to the default channel group.
  ResultCode serverGroupDel(uint16_t invokerId, uint64_t groupId, bool force);
  ResultCode channelGroupDel(uint16_t invokerId, uint64_t groupId, bool force);
  // ERROR_database_duplicate_entry also for the group's own name.
  ResultCode serverGroupRename(uint16_t invokerId, uint64_t groupId, const std::string& name);
  ResultCode channelGroupRename(uint16_t invokerId, uint64_t groupId, const std::string& name);
  // `name`, `sgid`, `cldbid` per group of the client entry (ERROR_invalid_clientid when
  // unknown) to the invoker.
  ResultCode serverGroupsByClientId(uint16_t invokerId, uint64_t clientDatabaseId);

  // --- group permissions (group_permissions.cpp) ------------------------------
  // Entries are applied in order; without `continueOnError` the first
  // failure ends the list. The result is the last failure, or 0. An entry
  // the group already holds unchanged (or a delete of one it lacks) is
  // skipped quietly.
  ResultCode serverGroupAddPerm(uint16_t invokerId, uint64_t groupId, const std::vector<PermissionEntry>& entries,
                                bool continueOnError);
  ResultCode serverGroupDelPerm(uint16_t invokerId, uint64_t groupId, const std::vector<uint32_t>& permissionIds,
                                bool continueOnError);
  ResultCode channelGroupAddPerm(uint16_t invokerId, uint64_t groupId, const std::vector<PermissionEntry>& entries,
                                 bool continueOnError);
  ResultCode channelGroupDelPerm(uint16_t invokerId, uint64_t groupId, const std::vector<uint32_t>& permissionIds,
                                 bool continueOnError);
  // The group's settings to the invoker, by name or number; ERROR_database_empty_result_set for none.
  ResultCode serverGroupPermList(uint16_t invokerId, uint64_t groupId, bool byName);
  ResultCode channelGroupPermList(uint16_t invokerId, uint64_t groupId, bool byName);

  // --- server-group members (server_group_members.cpp) ------------------------
  // The listed client entries join (leave) one group, in order, with the
  // continue rule above; the clients that see a changed client are told.
  // Without `announce` nothing is sent and only client_servergroups moves.
  ResultCode serverGroupAddClient(uint16_t invokerId, uint64_t groupId, const std::vector<uint64_t>& databaseIds,
                                  ServerGroupAddOptions options = {});
  ResultCode serverGroupDelClient(uint16_t invokerId, uint64_t groupId, const std::vector<uint64_t>& databaseIds,
                                  bool continueOnError);
  // One client entry joins (leaves) the listed groups; one notification for
  // all changed groups.
  ResultCode clientAddServerGroup(uint16_t invokerId, uint64_t databaseId, const std::vector<uint64_t>& groupIds,
                                  bool continueOnError);
  ResultCode clientDelServerGroup(uint16_t invokerId, uint64_t databaseId, const std::vector<uint64_t>& groupIds,
                                  bool continueOnError);
  // `cldbid` (with names: nickname and unique id) per member to the invoker; ERROR_access_to_default_group_is_forbidden
  // for the default server group, ERROR_invalid_clientid for a member known nowhere.
  ResultCode serverGroupClientList(uint16_t invokerId, uint64_t groupId, bool withNames);

  // --- channel-group membership (channel_group_membership.cpp) --------------
  // Gives a client database id a channel group in one channel. Invoker 0 is the server: no checks, and unless
  // `options.storeForServer` only the entry the id held in the channel is removed (the group then shows as inherited). A client
  // invoker needs the member remove power over the current group and the add power over the new one, both in the target
  // channel (a refusal naming the power). ERROR_invalid_clientid for an invoker that is not online,
  // ERROR_invalid_channelid for an unknown channel, ERROR_invalid_group_id for a group that is no channel group of this
  // server.
  ResultCode setClientChannelGroup(uint16_t invokerId, uint64_t channelGroupId, uint64_t channelId,
                                   uint64_t clientDatabaseId, ChannelGroupSetOptions options = {});
  // Shows the group to the online clients of the database id that the
  // change in `channelId` reaches (there or below, unless a channel on the
  // way ends inheritance) and, with `notify`, tells their channels' voice
  // subscribers. ERROR_invalid_clientid for an invoker that is not online.
  ResultCode applyClientChannelGroup(uint16_t invokerId, uint64_t clientDatabaseId, uint64_t channelId,
                                     uint64_t channelGroupId, bool notify);
  // The stored channel-group memberships, each filter 0 meaning any: `cid`,
  // `cldbid`, `cgid` rows to the invoker (led by
  // notifychannelgroupclientlist for a voice client). ERROR_database_empty_result_set when no row
  // matches or the asked channel has no entries; ERROR_invalid_clientid for invoker 0.
  ResultCode channelGroupClientList(uint16_t invokerId, uint64_t channelId, uint64_t channelGroupId,
                                    uint64_t clientDatabaseId);

 private:
  // Shared steps of the operations above.
  // 0 for invoker 0 or an online client (idle time reset when `touch`).
  ResultCode findGroupInvoker(uint16_t invokerId, bool touch, ClientPlace& invoker) REQUIRES(m_Server.serverMutex());
  // The query-group and template rights a group of that type asks for.
  ResultCode checkGroupTypeRights(const ClientPlace& invoker, GroupType type);
  bool reachesGroupPower(const ClientPlace& invoker, PermissionId power, int32_t needed);
  std::string groupListText(bool serverGroups, bool withWord);
  ResultCode sendGroupList(bool serverGroups, uint16_t clientId);
  int32_t groupPermissionValue(bool serverGroups, uint64_t groupId, PermissionId permission);
  GroupType groupType(bool serverGroups, uint64_t groupId);  // Unknown for an unknown group
  std::string groupName(bool serverGroups, uint64_t groupId);
  // Add and copy of either kind (group_creation.cpp).
  ResultCode groupAdd(uint16_t invokerId, bool serverGroups, const std::string& name, GroupType type,
                      uint64_t& groupId);
  ResultCode groupCopy(uint16_t invokerId, bool serverGroups, uint64_t sourceId, uint64_t targetId, GroupType type,
                       const std::string& name, uint64_t targetStoreId);
  ResultCode groupRename(uint16_t invokerId, bool serverGroups, uint64_t groupId, const std::string& name);
  // Whether an action of one of the server's user integrations adds clients
  // to the group (such a group can't be deleted).
  bool serverGroupUsedByIntegration(uint64_t groupId) const;
  // A new group needs the modify and member powers its client creator has:
  // (needed-power permission id, the creator's power) of each.
  std::vector<std::pair<int32_t, int32_t>> invokerPowers(const ClientPlace& invoker);
  ResultCode checkGroupModifyRights(const ClientPlace& invoker, bool serverGroups, uint64_t groupId);
  // Whether the clients' permissions follow from the group: the server's
  // default group, or another of its groups with members.
  bool groupReachesClients(bool serverGroups, uint64_t groupId);
  // What follows an applied permission list: the clients' permissions
  // computed again when the group reaches any, the group list again when a
  // listed attribute changed, the hints of the group's members when anything
  // changed.
  void finishGroupPermissionChange(bool serverGroups, uint64_t groupId, bool changed, bool listChanged);
  // Sets (value) or deletes b_group_is_permanent with the move of the
  // group's memberships into or out of the database (the online clients stay
  // members in memory), as one change.
  ResultCode setGroupPermanence(bool serverGroups, uint64_t groupId, std::optional<int32_t> value)
      REQUIRES(m_Server.serverMutex());
  ResultCode groupAddPerm(uint16_t invokerId, bool serverGroups, uint64_t groupId,
                          const std::vector<PermissionEntry>& entries, bool continueOnError);
  ResultCode groupDelPerm(uint16_t invokerId, bool serverGroups, uint64_t groupId,
                          const std::vector<uint32_t>& permissionIds, bool continueOnError);
  ResultCode groupPermList(uint16_t invokerId, bool serverGroups, uint64_t groupId, bool byName);
  ResultCode checkMemberPower(const ClientPlace& invoker, uint64_t groupId, bool adding);
  // Logs and tells the subscribers of the entry's online clients about the
  // changed groups, then refreshes what follows from them.
  void announceServerGroupMembership(uint16_t invokerId, uint64_t databaseId, const std::vector<uint64_t>& groupIds,
                                     bool adding, bool announce) REQUIRES(m_Server.serverMutex());
  ResultCode changeServerGroupMembers(uint16_t invokerId, uint64_t groupId, const std::vector<uint64_t>& databaseIds,
                                      bool continueOnError, bool adding, bool announce);
  ResultCode changeClientServerGroups(uint16_t invokerId, uint64_t databaseId, const std::vector<uint64_t>& groupIds,
                                      bool continueOnError, bool adding);
  // Whether a channel-group change in `changedChannelId` reaches a client:
  // the client's channel is that channel, or below it with no channel on the way (its
  // own included) that ends inheritance. Callers hold the lock.
  bool channelGroupChangeReaches(const Channel* clientChannel, uint64_t changedChannelId);
  // The member remove power over the current group and the add power over
  // the new one in the channel; a refusal naming the missing power.
  ResultCode checkChannelGroupMemberPowers(const ClientPlace& invoker, uint64_t channelId, uint64_t currentGroup,
                                           uint64_t newGroup);

  VirtualServer& m_Server;
};
