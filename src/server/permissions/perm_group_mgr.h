#pragma once
// The server groups or the channel groups of one virtual server, or of the
// instance (server id 0: template and query groups). Names, types,
// permissions and members live in memory and answer every read; each change
// is written through to the database first (several statements as one
// transaction), and memory changes only once the database took it: a
// refused change leaves both as they were.
//
// Threads: no lock of its own. A virtual server's managers are used under
// that server's lock; the instance's two are shared and used under the
// permission manager's instance lock (shared for reads, exclusive for
// changes).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ids/result_code.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "server/permissions/group_type.h"
#include "server/permissions/permission_item.h"

class CommandBuilder;
class SnapshotPermissionReader;

// Group rows of one load, filled by the permission manager; a manager reads
// the rows of its own kind.
struct GroupLoadData {
  struct GroupRow {
    uint64_t gid = 0;
    GroupType type = GroupType::Regular;
    std::string name;
  };
  struct GroupPermissionRow {
    uint64_t gid = 0;
    PermissionItem item;
  };
  struct GroupMemberRow {
    uint64_t gid = 0;
    uint64_t cldbid = 0;
    uint64_t channelId = 0;
  };
  std::vector<GroupRow> serverGroups, channelGroups;
  std::vector<GroupPermissionRow> serverGroupPerms, channelGroupPerms;
  std::vector<GroupMemberRow> serverGroupMembers, channelGroupMembers;
};

// How PermGroupMgr::addMember adds a membership.
struct MemberAddOptions {
  bool writeToDatabase = true;  // false: memory only (a group whose members are not stored)
  bool checkClient = true;      // the client must exist in the database (else ERROR_invalid_clientid)
};

class PermGroupMgr {
 public:
  using PermissionMap = std::map<int32_t, std::unique_ptr<PermissionItem>>;
  // (value, flags) with bit 0 = negated, bit 1 = skip.
  using CollectedValues = std::vector<std::pair<int32_t, uint32_t>>;

  PermGroupMgr(uint64_t serverId, bool serverGroups);

  uint64_t serverId() const { return m_serverId; }
  bool isServerGroups() const { return m_serverGroups; }
  const std::string& groupTable() const { return m_groupTable; }
  const std::string& permTable() const { return m_permTable; }
  const std::string& memberTable() const { return m_memberTable; }

  bool hasGroup(uint64_t gid) const;
  std::string getGroupName(uint64_t gid) const;
  GroupType getGroupType(uint64_t gid) const;  // Unknown for an unknown group
  void listGroups(std::map<uint64_t, std::string>& groups) const;
  // ERROR_invalid_group_id for an unknown group; perms is null when the group never had one.
  ResultCode getGroupPerms(uint64_t gid, const PermissionMap*& perms) const;
  int32_t getPermValue(uint64_t gid, int32_t permissionId) const;
  // Whether the permission is set on the group at all, whatever its value.
  bool hasPerm(uint64_t gid, int32_t permissionId) const;
  // Whether it is set with exactly this value and these flags.
  bool hasPermSetTo(uint64_t gid, int32_t permissionId, int32_t value, PermissionFlags flags) const;
  // Appends (index id, cldbid) of every membership.
  ResultCode getMembers(uint64_t gid, std::vector<std::pair<uint64_t, uint64_t>>& members) const;
  void getClientGroups(uint64_t indexId, uint64_t cldbid, std::set<uint64_t>& gids) const;
  std::vector<uint64_t> listIndexIds() const;
  // For each group of gids (ascending) and each permission ids[i] set on it,
  // appends (value, flags) to lists[i].
  void collectPermissions(const std::vector<int32_t>& ids, const std::set<uint64_t>& gids,
                          std::vector<CollectedValues>& lists) const;

  ResultCode addGroup(const std::string& name, GroupType type, uint64_t& gid, bool writeToDatabase);
  ResultCode renameGroup(uint64_t gid, const std::string& name);
  // The group with its permissions and members (ERROR_group_is_not_empty while it has members
  // and force is off).
  ResultCode deleteGroup(uint64_t gid, bool force);
  // Copies the permissions into a new group of the target server, or into an
  // existing target group (replacing its permissions); only the database
  // changes, all or nothing.
  ResultCode copyGroup(uint64_t targetServerId, uint64_t sourceGid, GroupType type, uint64_t targetGid,
                       const std::string& name, uint64_t& outGid);
  ResultCode loadGroups(const GroupLoadData& data, uint64_t gid);
  ResultCode reloadGroup(const GroupLoadData& data, uint64_t gid);

  ResultCode addMember(uint64_t clientServerId, uint64_t indexId, uint64_t gid, uint64_t cldbid,
                       MemberAddOptions options = {});
  // Writing: ERROR_empty_result_set when the database holds no such membership; a stored one
  // is deleted even when memory had lost it. Not writing: 0 for an index id
  // without members, ERROR_invalid_clientid for a client that does not hold the group there.
  ResultCode removeMember(uint64_t indexId, uint64_t gid, uint64_t cldbid, bool writeToDatabase);
  // Every membership of the client (its stored ones in one transaction).
  ResultCode removeClient(uint64_t cldbid);
  // Drops every membership under the index id from memory (its channel was
  // deleted, and its rows with it).
  void forgetIndex(uint64_t indexId) { m_members.erase(indexId); }
  // Moves the group's memberships into (store: one row each, all or none)
  // or out of the database; out of it, only the members in keep stay in
  // memory, once the rows are gone.
  ResultCode updateGroupDataBaseRecords(uint64_t gid, bool store, const std::set<uint64_t>& keep);

  // Sets or replaces the permission; a replace keeps the old value when the
  // database refuses the new one.
  ResultCode addPerm(uint64_t gid, int32_t permissionId, int32_t value, PermissionFlags flags, bool writeToDatabase);
  ResultCode deletePerm(uint64_t gid, int32_t permissionId);

  // Memory only: drops a group as if it had never been loaded.
  void forgetGroup(uint64_t gid);

  // Snapshot text: the regular groups with their permissions, then the
  // members of the permanent ones.
  void writeSnapshot(CommandBuilder& builder) const;
  // Fills this fresh manager from the section up to "end_relations" and
  // stores the groups under new ids; groupMap gets snapshot gid -> new gid.
  // A permission this build does not know is skipped (counted by the
  // deploy's checks for its answer).
  ResultCode readSnapshot(SnapshotPermissionReader& reader, const std::unordered_map<uint64_t, uint64_t>& channelMap,
                          const std::unordered_map<uint64_t, uint64_t>& clientMap,
                          std::map<uint64_t, uint64_t>& groupMap);

  // ERROR_convert_error for malformed UTF-8, ERROR_invalid_parameter_size outside 1..30 code points.
  static ResultCode checkGroupName(const std::string& name);

 private:
  using Members = std::unordered_multimap<uint64_t, uint64_t>;  // cldbid -> gid

  const PermissionItem* findPerm(uint64_t gid, int32_t permissionId) const;  // null when unset
  void loadGroupPermissions(const GroupLoadData& data, uint64_t gid);
  void loadGroupToClients(const GroupLoadData& data, uint64_t gid);
  bool holds(uint64_t indexId, uint64_t cldbid, uint64_t gid) const;
  // Memory only: one membership (false when it was not held), or every
  // membership of the group; an index id left without members goes.
  bool forgetMembership(uint64_t indexId, uint64_t gid, uint64_t cldbid);
  void forgetMemberships(uint64_t gid);
  // The same, taken back should the caller's transaction roll back.
  bool forgetMembershipUndoably(uint64_t indexId, uint64_t gid, uint64_t cldbid);
  // Memory only: puts a permission back as it was (absent without item).
  void restorePerm(uint64_t gid, int32_t permissionId, const std::optional<PermissionItem>& item);
  // Each change of memory registers how to take it back, for a caller that
  // runs it inside a transaction of its own (DatabaseTransaction).
  void undoOnRollback(std::function<void()> undo) const { m_undo.undoOnRollback(std::move(undo)); }
  // Rewrites the member rows of a membership loaded twice.
  ResultCode repairMemberRows(const GroupLoadData::GroupMemberRow& row);
  ResultCode runMemberStatement(const char* script, uint64_t serverId, uint64_t gid, uint64_t cldbid, uint64_t indexId,
                                uint64_t* rowCount = nullptr) const;
  void log(const std::string& text, LogLevel level) const;

  UndoLifetime m_undo;
  uint64_t m_serverId;
  bool m_serverGroups;
  std::string m_groupTable;
  std::string m_permTable;
  std::string m_memberTable;
  std::map<uint64_t, std::string> m_names;
  std::map<uint64_t, GroupType> m_types;
  std::map<uint64_t, PermissionMap> m_perms;
  std::unordered_map<uint64_t, Members> m_members;  // index id -> members
};
