#pragma once
// The permission state of one virtual server, or with server id 0 of the
// instance for ServerQuery clients that have not selected a server: its own
// server-group and channel-group stores, its client, channel and
// channel-client tables, its default groups, and a share of the instance's
// template and query groups, which the first manager loads and the last one
// frees. Every read is answered from memory; every change goes through a
// store, which writes it to the database.
//
// Threads: the own stores and tables take no lock; the owning virtual server
// serialises all work on them under its ServerLock (the instance-level
// manager's own parts stay empty). The instance stores and their share count
// are guarded by InstanceGroupLock (instance_group_lock.h), taken shared for
// reads and exclusively for changes with no other permission lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/ids/result_code.h"
#include "log/log.h"
#include "server/permissions/group_type.h"
#include "server/permissions/perm_flat_mgr.h"
#include "server/permissions/perm_group_mgr.h"

class CommandBuilder;
class SnapshotPermissionReader;
class RandomNumberSlot;

class PermissionManager {
 public:
  // Parent of a channel in the server's channel tree, 0 at the top.
  using ParentLookup = std::function<uint64_t(uint64_t channelId)>;
  // (index id: channel id or 0, client database id).
  using MemberList = std::vector<std::pair<uint64_t, uint64_t>>;

  // Loads the state of server `serverId` (nothing of its own for 0) and takes
  // a share of the instance stores, loading them when no manager holds them.
  // `error` is 0, a load's database code, or ERROR_invalid_group_id when a default group is no
  // group of this server. The object is usable in every case.
  PermissionManager(uint64_t serverId, uint64_t guestQueryClientId, uint64_t defaultServerGroup,
                    uint64_t defaultChannelGroup, uint64_t defaultChannelAdminGroup, ResultCode& error);
  // A manager that has loaded nothing and holds no share of the instance
  // stores: the state of a server before it has checked its default groups.
  // Every permission resolves to the start value.
  explicit PermissionManager(uint64_t serverId);
  virtual ~PermissionManager();
  PermissionManager(const PermissionManager&) = delete;
  PermissionManager& operator=(const PermissionManager&) = delete;

  uint64_t serverId() const { return m_serverId; }
  uint64_t defaultServerGroup() const { return m_defaultServerGroup; }
  uint64_t defaultChannelGroup() const { return m_defaultChannelGroup; }
  uint64_t defaultChannelAdminGroup() const { return m_defaultChannelAdminGroup; }
  // An edit of the server's default groups (the caller checked the groups).
  void setDefaultGroups(uint64_t serverGroup, uint64_t channelGroup, uint64_t channelAdminGroup) {
    m_defaultServerGroup = serverGroup;
    m_defaultChannelGroup = channelGroup;
    m_defaultChannelAdminGroup = channelAdminGroup;
  }
  // Privilege keys are made with the calling thread's generator of this slot.
  void setRandomSource(RandomNumberSlot& slot) { m_randomSource = &slot; }

  // --- groups: the own store when it holds the id, else the instance store --
  void listServerGroups(std::map<uint64_t, std::string>& groups) const;
  void listChannelGroups(std::map<uint64_t, std::string>& groups) const;
  bool hasServerGroup(uint64_t gid) const;
  bool hasChannelGroup(uint64_t gid) const;
  std::string getServerGroupName(uint64_t gid) const;
  std::string getChannelGroupName(uint64_t gid) const;
  GroupType getServerGroupType(uint64_t gid) const;   // Unknown for an unknown group
  GroupType getChannelGroupType(uint64_t gid) const;  // Unknown for an unknown group
  // The value set on the group, 0 when unset or no group. Records the id.
  int32_t getServerGroupPermission(uint64_t gid, uint32_t permissionId);
  // 0 when unset; an unknown group is logged.
  int32_t getChannelGroupPermission(uint64_t gid, uint32_t permissionId) const;
  // The group's settings in ascending permission id; ERROR_invalid_group_id for no group.
  ResultCode getServerGroupPerms(uint64_t gid, std::vector<PermissionItem>& perms) const;
  // Whether the permission is set on the group at all (hasPerm) or with
  // exactly this value and flags (hasPermSetTo); false for an unknown group.
  bool serverGroupHasPerm(uint64_t gid, int32_t permissionId) const;
  bool serverGroupHasPermSetTo(uint64_t gid, int32_t permissionId, int32_t value, PermissionFlags flags) const;
  bool channelGroupHasPerm(uint64_t gid, int32_t permissionId) const;
  bool channelGroupHasPermSetTo(uint64_t gid, int32_t permissionId, int32_t value) const;
  // ERROR_invalid_permission_id for b_group_is_permanent on the default server group: its members
  // are never stored.
  ResultCode serverGroupAddPerm(uint64_t gid, int32_t permissionId, int32_t value, PermissionFlags flags = {});
  ResultCode serverGroupDelPerm(uint64_t gid, int32_t permissionId);
  ResultCode channelGroupAddPerm(uint64_t gid, int32_t permissionId, int32_t value);
  ResultCode channelGroupDelPerm(uint64_t gid, int32_t permissionId);
  // Sets (value) or deletes (none) b_group_is_permanent of the group and
  // moves its memberships into the database (a nonzero value) or out of it
  // (keeping the clients in keep in memory), as one transaction. Instance
  // channel groups only change the permission.
  ResultCode setGroupPermanence(bool serverGroups, uint64_t gid, std::optional<int32_t> value,
                                const std::set<uint64_t>& keep);
  // Copies a group of this server (source server id = its id) or of the
  // instance (0) into a new group (target gid 0) or over an existing one of
  // the target (this server or the instance), then loads the result again;
  // a failure leaves the target as it was.
  ResultCode copyServerGroup(uint64_t sourceServerId, uint64_t targetServerId, uint64_t sourceGid, GroupType type,
                             uint64_t targetGid, const std::string& name, uint64_t& outGid);
  ResultCode copyChannelGroup(uint64_t sourceServerId, uint64_t targetServerId, uint64_t sourceGid, GroupType type,
                              uint64_t targetGid, const std::string& name, uint64_t& outGid);

  // --- own stores and tables (no lock; the owner serialises) --------------
  PermGroupMgr& serverGroups() { return m_serverGroups; }
  PermGroupMgr& channelGroups() { return m_channelGroups; }
  PermFlatMgr& clientPerms() { return m_clientPerms; }
  PermFlatMgr& channelPerms() { return m_channelPerms; }
  PermFlatMgr& channelClientPerms() { return m_channelClientPerms; }
  int32_t getChannelPermission(uint64_t channelId, int32_t permissionId) const;
  int32_t getClientIconId(uint64_t cldbid) const;
  int32_t getChannelClientIconId(uint64_t cldbid, uint64_t channelId) const;

  // --- resolution -----------------------------------------------------------
  // Effective value of a permission for a client in a channel (none: no
  // channel). Later sources override earlier ones: server groups (instance,
  // then own), the client's own setting, the channel's setting and the
  // client's channel group (both left out when a skip applies), the
  // client's setting in the channel. `startValue` when no source holds it.
  // Without `parents` the channel is taken as one without parents.
  int32_t resolvePermission(uint64_t cldbid, std::optional<uint64_t> channelId, uint32_t permissionId,
                            const ParentLookup* parents, int32_t startValue);
  // The server groups that count for the client, instance groups included;
  // the default server group when it holds none.
  std::set<uint64_t> getClientServerGroups(uint64_t cldbid) const;
  // The same as "6,8,9".
  std::string getClientServerGroupText(uint64_t cldbid) const;
  // (channel where the group was found, channel group) of the client in the
  // channel, inherited from its parents up to an inheritance end.
  std::pair<uint64_t, uint64_t> findClientChannelGroup(uint64_t channelId, uint64_t cldbid,
                                                       const ParentLookup* parents) const;

  // --- reports (permission_reports.cpp) -------------------------------------
  // Every setting the resolution of the client in the channel consults, as
  // records t (0 server group, 1 client, 2 channel, 3 channel group, 4 client
  // in channel), id1, id2, p, v, n, s; only permission `filter` unless it is
  // 0. Unknown groups are logged and give no rows.
  void permissionOverview(CommandBuilder& out, uint64_t cldbid, uint64_t channelId, int32_t filter,
                          const ParentLookup* parents) const;
  // Where the permissions are set, as records t, id1, id2, p, grouped by
  // kind. Template groups are never listed, query groups only by the
  // instance-level manager.
  void findPermission(CommandBuilder& out, const std::vector<int32_t>& ids) const;

  // --- memberships and clean-up ---------------------------------------------
  ResultCode serverGroupAddClient(uint64_t gid, uint64_t cldbid);
  ResultCode serverGroupDelClient(uint64_t gid, uint64_t cldbid);
  ResultCode getServerGroupClients(uint64_t gid, MemberList& members) const;
  ResultCode serverGroupSetUseDB(uint64_t gid, const std::set<uint64_t>& keep, bool store);
  // Gives the client group `gid` in the channel; the default channel group
  // and an inherited group are not stored as memberships. The old group goes
  // and the new one comes in one transaction.
  ResultCode channelGroupSetClient(uint64_t gid, uint64_t channelId, uint64_t cldbid, bool inherited);
  ResultCode channelGroupSetUseDB(uint64_t gid, bool store, const std::set<uint64_t>& keep);
  ResultCode getChannelGroupClients(uint64_t gid, MemberList& members) const;
  // Drops the memberships of groups that are not permanent.
  ResultCode clientDisconnected(uint64_t cldbid, bool alsoChannelGroups);
  // A client's database entry goes: its stored memberships (instance groups
  // included) and then `deleteRows` (the caller's delete of the client's
  // rows, may be empty) run as one transaction; memory follows the commit.
  ResultCode clientDeleted(uint64_t cldbid, const std::function<ResultCode()>& deleteRows = {});
  void channelDeleted(uint64_t channelId);

  // --- server snapshots -----------------------------------------------------
  // The five permission sections (server_groups, channel_groups, client_flat,
  // channel_flat, channel_client_flat), each its name, its body and "|".
  void writeSnapshot(CommandBuilder& builder) const;
  // Reads the five sections of a fresh manager's server and stores them; the
  // maps take snapshot ids to the deploy's new ids, the group maps are
  // filled here. The first reader's error ends it.
  ResultCode readSnapshot(SnapshotPermissionReader& reader, PermFlatMgr::IdMap& channelMap,
                          PermFlatMgr::IdMap& clientMap, std::map<uint64_t, uint64_t>& serverGroupMap,
                          std::map<uint64_t, uint64_t>& channelGroupMap);
  // Takes i_icon_id settings of exactly `iconId` off clients and off clients
  // in channels; `clients` becomes the set of client database ids touched.
  std::set<uint64_t>& removeIconIds(std::set<uint64_t>& clients, int32_t iconId);

  // --- privilege key rows ---------------------------------------------------
  // Makes a key (40 characters: letters, digits, "+") into `key`, then stores
  // the row; creator 0 is stored as no creator.
  ResultCode addToken(uint64_t creatorCldbid, int32_t type, std::string& key, uint64_t id1, uint64_t id2,
                      const std::string& description, const std::string& customSet);
  // The first row of the key with type 0 or 1; ERROR_invalid_privilege_key when there is none. The
  // row stays.
  ResultCode useToken(const std::string& key, int32_t& type, uint64_t& id1, uint64_t& id2, std::string& customSet);
  // 3 when no row was deleted.
  ResultCode deleteToken(const std::string& key);

  // --- loading --------------------------------------------------------------
  static ResultCode loadGroupRows(uint64_t serverId, GroupLoadData& data, const std::string& script);
  static ResultCode loadAllGroupRows(uint64_t serverId, GroupLoadData& data);
  static ResultCode loadServerGroupRows(uint64_t serverId, GroupLoadData& data);
  static ResultCode loadChannelGroupRows(uint64_t serverId, GroupLoadData& data);

  // Whether the instance stores exist now.
  static bool instanceStoresLoaded();

 private:
  ResultCode copyGroup(bool serverGroups, uint64_t sourceServerId, uint64_t targetServerId, uint64_t sourceGid,
                       GroupType type, uint64_t targetGid, const std::string& name, uint64_t& outGid);
  // The server and instance groups of the client before the defaults.
  void collectServerGroups(uint64_t cldbid, std::set<uint64_t>& own, std::set<uint64_t>& instance) const;
  void addDefaultServerGroups(uint64_t cldbid, std::set<uint64_t>& own, std::set<uint64_t>& instance) const;
  bool serverGroupIsStored(uint64_t gid) const;
  void log(const std::string& text, LogLevel level) const;

  const uint64_t m_serverId;
  const uint64_t m_guestQueryClientId;
  uint64_t m_defaultServerGroup;
  uint64_t m_defaultChannelGroup;
  uint64_t m_defaultChannelAdminGroup;
  RandomNumberSlot* m_randomSource = nullptr;
  bool m_counted = false;  // holds a share of the instance stores
  PermGroupMgr m_serverGroups;
  PermGroupMgr m_channelGroups;
  PermFlatMgr m_clientPerms;
  PermFlatMgr m_channelPerms;
  PermFlatMgr m_channelClientPerms;
};

// Rows of "permission_load_other.sql" for one server (table types 1 client,
// 2 channel, 4 channel-client).
ResultCode loadFlatPermissionRows(uint64_t serverId, std::vector<FlatPermissionRow>& rows);

// The query login whose name and stored password match exactly one client;
// ERROR_invalid_loginname_or_password for none or several.
ResultCode getClientByLogin(const std::string& loginName, const std::string& storedPassword, uint64_t& cldbid,
                            std::string& uniqueId, std::string& nickname, uint64_t& serverId);
