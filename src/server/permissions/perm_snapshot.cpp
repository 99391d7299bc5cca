// Snapshot text of the group stores and the flat permission tables.

#include <string>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "server/permissions/snapshot_permission_reader.h"
#include "server/permissions/perm_flat_mgr.h"
#include "server/permissions/perm_group_mgr.h"
#include "server/permissions/permission_statements.h"

namespace {

// The permission goes out by name, so the text does not depend on its number. Each call ends the
// record, which also closes any id fields the caller put in front.
void writePermission(CommandBuilder& builder, const PermissionItem& item) {
  builder.addKeyValue("permid", getPermissionName(static_cast<uint32_t>(item.permissionId)), true);
  builder.addInt("permvalue", item.value);
  builder.addToken(item.skip ? "permskip=1" : "permskip=0");
  builder.addToken(item.negated ? "permnegated=1" : "permnegated=0");
  builder.nextRecord();
}

}  // namespace

void PermGroupMgr::writeSnapshot(CommandBuilder& builder) const {
  for (const auto& [gid, name] : m_names) {
    // Only regular groups are exported; the member loop below applies the same test, so no
    // relation refers to a group missing from the text.
    if (getGroupType(gid) != GroupType::Regular) continue;
    // Id and name share a record with the group's first permission. A group with two permissions
    // gives three records: id, name and first permission; second permission; end_group. Without
    // permissions they stand in the end_group record.
    builder.addUInt64("id", gid);
    builder.addKeyValue("name", name, true);
    const auto perms = m_perms.find(gid);
    if (perms != m_perms.end())
      for (const auto& [id, item] : perms->second) writePermission(builder, *item);
    builder.addToken("end_group");
    builder.nextRecord();
  }
  builder.addToken("end_groups");
  builder.nextRecord();
  const int32_t permanent = storedIdOf(PermissionId::b_group_is_permanent);
  for (const auto& [indexId, members] : m_members) {
    bool first = true;
    for (const auto& [cldbid, gid] : members) {
      if (getGroupType(gid) != GroupType::Regular || getPermValue(gid, permanent) == 0) continue;
      // The index id is written once, before the first member that passes the filter: members 3
      // and 4 of index 12 give "iid=12 cldbid=3 ..." and then "cldbid=4 ...". An index whose
      // members are all filtered out leaves no trace.
      if (first) builder.addUInt64("iid", indexId);
      first = false;
      builder.addUInt64("cldbid", cldbid);
      builder.addUInt64("gid", gid);
      builder.nextRecord();
    }
  }
  builder.addToken("end_relations");
  builder.nextRecord();
}

// Works in two stages. Groups, permissions and members are first collected in memory under their
// snapshot ids; then the rows are inserted in bulk, groups first, because the other rows need the
// new group ids. Memory stays keyed by snapshot ids.
ResultCode PermGroupMgr::readSnapshot(SnapshotPermissionReader& reader,
                                      const std::unordered_map<uint64_t, uint64_t>& channelMap,
                                      const std::unordered_map<uint64_t, uint64_t>& clientMap,
                                      std::map<uint64_t, uint64_t>& groupMap) {
  SnapshotGroup read;
  for (bool done = false;;) {
    if (const ResultCode code = reader.nextGroup(read, done); code != ERROR_ok) return code;
    if (done) break;
    // A group id that occurs twice fails the read. The 0 stored next is only a placeholder until
    // the mapping step, so groupMap is of no use to the caller after an error.
    if (groupMap.contains(read.id)) return ERROR_invalid_group_id;
    groupMap[read.id] = 0;
    if (const ResultCode code = checkGroupName(read.name); code != ERROR_ok) return code;
    m_types[read.id] = GroupType::Regular;
    m_names[read.id] = read.name;
    // A name this build does not know is left out (the deploy names it).
    for (const SnapshotPermission& permission : read.permissions) {
      const PermissionItem& item = permission.item;
      if (item.permissionId == -1) continue;
      // Memory only; the rows follow in one bulk insert below.
      if (const ResultCode code = addPerm(read.id, item.permissionId, item.value, item.flags(), false);
          code != ERROR_ok)
        return code;
    }
  }

  SnapshotMember member;
  for (bool done = false;;) {
    if (const ResultCode code = reader.nextMember(member, done); code != ERROR_ok) return code;
    if (done) break;
    const auto client = clientMap.find(member.clientId);
    // A member with an unmapped client fails the whole read, unlike the flat tables, where such an
    // entry is skipped.
    if (client == clientMap.end()) return ERROR_invalid_clientid;
    uint64_t targetIndex = member.indexId;
    // For channel groups the index id is a channel id and has to be translated, say 12 to 40; for
    // server groups it is kept as read.
    if (!m_serverGroups) {
      const auto channel = channelMap.find(member.indexId);
      if (channel == channelMap.end()) return ERROR_invalid_clientid;
      targetIndex = channel->second;
    }
    if (const ResultCode code = addMember(m_serverId, targetIndex, member.groupId, client->second,
                                          {.writeToDatabase = false, .checkClient = false});
        code != ERROR_ok)
      return code;
  }

  ResultCode code = dbInsertGroupsBulk(m_groupTable, m_serverId, m_names);
  if (code != ERROR_ok) return code;
  // Fills in the new ids that replace the placeholders. Permissions and members must come after
  // this, or their rows would carry group id 0.
  code = dbInsertGroupsBulkMapping(m_groupTable, m_serverId, groupMap);
  if (code != ERROR_ok) return code;

  // The iterators live outside the lambda because each call hands out one row and the next call
  // resumes there. `started` says whether `item` belongs to the current group. With two
  // permissions in group 6, none in 7 and one in 8, the calls give three rows and then nullopt.
  auto group = m_perms.begin();
  PermissionMap::const_iterator item;
  bool started = false;
  code = dbInsertPermissionsBulk(m_permTable, m_serverId, [&]() -> std::optional<PermissionRow> {
    while (group != m_perms.end()) {
      if (!started) {
        item = group->second.begin();
        started = true;
      }
      if (item != group->second.end()) {
        const PermissionRow row{groupMap[group->first], 0, *item->second};
        ++item;
        return row;
      }
      ++group;
      started = false;
    }
    return std::nullopt;
  });
  if (code != ERROR_ok) return code;

  // Members are handed over with their snapshot group ids, together with groupMap for the
  // translation.
  GroupMembers members;
  for (const auto& [index, clients] : m_members)
    for (const auto& [cldbid, gid] : clients) members[index].emplace(cldbid, gid);
  return dbInsertGroupMembersBulk(m_memberTable, m_serverId, members, groupMap);
}

void PermFlatMgr::writeSnapshot(CommandBuilder& builder) const {
  bool first = true;
  uint64_t id1 = 0, id2 = 0;
  for (const auto& [key, item] : m_entries) {
    // The owner ids are written only when they change, so (5,0), (5,0), (6,0) puts them on the
    // first and third record. `first` is needed because an owner (0,0) would equal the initial
    // values and lose its ids.
    if (first || std::get<0>(key) != id1 || std::get<1>(key) != id2) {
      id1 = std::get<0>(key);
      id2 = std::get<1>(key);
      builder.addUInt64("id1", id1);
      builder.addUInt64("id2", id2);
      first = false;
    }
    writePermission(builder, item);
  }
  builder.addToken("end_flat");
  builder.nextRecord();
}

// Without a second map the second id is stored as 0, whatever the snapshot holds there.
ResultCode PermFlatMgr::readClientSnapshot(SnapshotPermissionReader& reader, IdMap& clientMap) {
  return readSnapshot(reader, clientMap, nullptr);
}

ResultCode PermFlatMgr::readChannelSnapshot(SnapshotPermissionReader& reader, IdMap& channelMap) {
  return readSnapshot(reader, channelMap, nullptr);
}

ResultCode PermFlatMgr::readChannelClientSnapshot(SnapshotPermissionReader& reader, IdMap& channelMap,
                                                  IdMap& clientMap) {
  return readSnapshot(reader, channelMap, &clientMap);
}

// Collects the mapped entries in m_entries, then inserts everything m_entries holds. The manager
// therefore has to start empty, or its earlier entries would be inserted again.
ResultCode PermFlatMgr::readSnapshot(SnapshotPermissionReader& reader, IdMap& firstMap, IdMap* secondMap) {
  SnapshotFlatEntry read;
  for (bool done = false;;) {
    if (const ResultCode code = reader.nextFlat(read, done); code != ERROR_ok) return code;
    if (done) break;
    // Entries of an owner the snapshot lacks, or of a permission this build
    // does not know, are left out (the deploy names them), never filed
    // under another owner.
    if (!read.hasOwner || read.permission.item.permissionId == -1) continue;
    const auto first = firstMap.find(read.id1);
    if (first == firstMap.end()) continue;
    uint64_t id2 = 0;
    if (secondMap != nullptr) {
      const auto second = secondMap->find(read.id2);
      if (second == secondMap->end()) continue;
      id2 = second->second;
    }
    const PermissionItem& item = read.permission.item;
    // If the same owner and permission occur twice, the later entry replaces the earlier one, so
    // one row per key is inserted.
    m_entries[{first->second, id2, item.permissionId}] = item;
  }
  auto entry = m_entries.begin();
  return dbInsertPermissionsBulk(m_table, m_serverId, [&]() -> std::optional<PermissionRow> {
    if (entry == m_entries.end()) return std::nullopt;
    const PermissionRow row{std::get<0>(entry->first), std::get<1>(entry->first), entry->second};
    ++entry;
    return row;
  });
}
