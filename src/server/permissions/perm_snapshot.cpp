// Snapshot text of the group stores and the flat permission tables.

#include <string>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "log/log.h"
#include "log/log_repeat_limit.h"
#include "server/permissions/perm_flat_mgr.h"
#include "server/permissions/perm_group_mgr.h"
#include "server/permissions/permission_statements.h"

namespace {

void writePermission(CommandBuilder& builder, const PermissionItem& item) {
  builder.addKeyValue("permid", getPermissionName(static_cast<uint32_t>(item.permissionId)), true);
  builder.addInt("permvalue", item.value);
  builder.addToken(item.skip ? "permskip=1" : "permskip=0");
  builder.addToken(item.negated ? "permnegated=1" : "permnegated=0");
  builder.nextRecord();
}

uint64_t getId(ParameterParser& record, std::string_view name) {
  uint32_t cursor = 0;
  return record.getUInt64(name, cursor);
}

// The permission of the record, or -1 when its name is unknown here.
PermissionItem readPermission(ParameterParser& record) {
  uint32_t cursor = 0;
  const uint32_t id = getPermissionIdByName(record.getString("permid", cursor));
  PermissionItem item;
  if (id == kInvalidPermissionId) return item;
  item.permissionId = static_cast<int32_t>(id);
  cursor = 0;
  item.value = record.getInt32("permvalue", cursor);
  cursor = 0;
  item.skip = record.getBool("permskip", cursor);
  cursor = 0;
  item.negated = record.getBool("permnegated", cursor);
  return item;
}

}  // namespace

void PermGroupMgr::writeSnapshot(CommandBuilder& builder) const {
  for (const auto& [gid, name] : m_names) {
    if (getGroupType(gid) != GroupType::Regular) continue;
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
  const int32_t permanent = static_cast<int32_t>(getPermissionIdByName("b_group_is_permanent"));
  for (const auto& [indexId, members] : m_members) {
    bool first = true;
    for (const auto& [cldbid, gid] : members) {
      if (getGroupType(gid) != GroupType::Regular || getPermValue(gid, permanent) == 0) continue;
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

ResultCode PermGroupMgr::readSnapshot(ParameterRecordList& records,
                                      const std::unordered_map<uint64_t, uint64_t>& channelMap,
                                      const std::unordered_map<uint64_t, uint64_t>& clientMap,
                                      std::map<uint64_t, uint64_t>& groupMap) {
  ParameterParser* record = records.next();
  if (record == nullptr) return ERROR_invalid_parameter_count;
  while (!record->hasParameter("end_groups")) {
    const uint64_t gid = getId(*record, "id");
    if (gid == 0 || groupMap.contains(gid)) return ERROR_invalid_group_id;
    groupMap[gid] = 0;
    uint32_t cursor = 0;
    const std::string name = record->getString("name", cursor);
    uint32_t code = checkGroupName(name);
    if (code != ERROR_ok) return code;
    m_types[gid] = GroupType::Regular;
    m_names[gid] = name;
    while (!record->hasParameter("end_group")) {
      const PermissionItem item = readPermission(*record);
      if (item.permissionId != -1) {
        code = addPerm(gid, item.permissionId, item.value, item.flags(), false);
        if (code != ERROR_ok) return code;
      }
      record = records.next();
      if (record == nullptr) return ERROR_invalid_parameter_count;
    }
    record = records.next();
    if (record == nullptr) return ERROR_invalid_parameter_count;
  }

  record = records.next();
  if (record == nullptr) return ERROR_invalid_parameter_count;
  uint64_t indexId = 0;
  while (!record->hasParameter("end_relations")) {
    if (record->hasParameter("iid")) indexId = getId(*record, "iid");
    const auto client = clientMap.find(getId(*record, "cldbid"));
    if (client == clientMap.end()) return ERROR_invalid_clientid;
    uint64_t targetIndex = indexId;
    if (!m_serverGroups) {
      const auto channel = channelMap.find(indexId);
      if (channel == channelMap.end()) return ERROR_invalid_clientid;
      targetIndex = channel->second;
    }
    const uint32_t code = addMember(m_serverId, targetIndex, getId(*record, "gid"), client->second,
                                    {.writeToDatabase = false, .checkClient = false});
    if (code != ERROR_ok) return code;
    record = records.next();
    if (record == nullptr) return ERROR_invalid_parameter_count;
  }

  uint32_t code = dbInsertGroupsBulk(m_groupTable, m_serverId, m_names);
  if (code != ERROR_ok) return code;
  code = dbInsertGroupsBulkMapping(m_groupTable, m_serverId, groupMap);
  if (code != ERROR_ok) return code;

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

  GroupMembers members;
  for (const auto& [index, clients] : m_members)
    for (const auto& [cldbid, gid] : clients) members[index].emplace(cldbid, gid);
  return dbInsertGroupMembersBulk(m_memberTable, m_serverId, members, groupMap);
}

void PermFlatMgr::writeSnapshot(CommandBuilder& builder) const {
  bool first = true;
  uint64_t id1 = 0, id2 = 0;
  for (const auto& [key, item] : m_entries) {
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

ResultCode PermFlatMgr::readClientSnapshot(ParameterRecordList& records, IdMap& clientMap) {
  return readSnapshot(records, clientMap, nullptr);
}

ResultCode PermFlatMgr::readChannelSnapshot(ParameterRecordList& records, IdMap& channelMap) {
  return readSnapshot(records, channelMap, nullptr);
}

ResultCode PermFlatMgr::readChannelClientSnapshot(ParameterRecordList& records, IdMap& channelMap, IdMap& clientMap) {
  return readSnapshot(records, channelMap, &clientMap);
}

ResultCode PermFlatMgr::readSnapshot(ParameterRecordList& records, IdMap& firstMap, IdMap* secondMap) {
  ParameterParser* record = records.next();
  if (record == nullptr) return ERROR_invalid_parameter_count;
  uint64_t id1 = 0, id2 = 0;
  bool known = false;  // entries before the first owner belong to none
  LogRepeatLimit skipped("snapshot permissions of unknown owner skipped", LOG_WARNING, "PermissionMgr", m_serverId);
  while (!record->hasParameter("end_flat")) {
    if (record->hasParameter("id1")) {
      // Entries of an owner the snapshot lacks are dropped, never filed
      // under another owner.
      const uint64_t first = getId(*record, "id1");
      const uint64_t second = getId(*record, "id2");
      const auto mappedFirst = firstMap.find(first);
      const auto mappedSecond = secondMap != nullptr ? secondMap->find(second) : firstMap.end();
      known = mappedFirst != firstMap.end() && (secondMap == nullptr || mappedSecond != secondMap->end());
      if (known) {
        id1 = mappedFirst->second;
        id2 = secondMap != nullptr ? mappedSecond->second : 0;
      } else {
        skipped.log("snapshot permissions of unknown owner " + std::to_string(first) + "/" + std::to_string(second) +
                    " in " + m_table + " skipped");
      }
    }
    const PermissionItem item = readPermission(*record);
    if (known && item.permissionId != -1) m_entries[{id1, id2, item.permissionId}] = item;
    record = records.next();
    if (record == nullptr) return ERROR_invalid_parameter_count;
  }
  auto entry = m_entries.begin();
  return dbInsertPermissionsBulk(m_table, m_serverId, [&]() -> std::optional<PermissionRow> {
    if (entry == m_entries.end()) return std::nullopt;
    const PermissionRow row{std::get<0>(entry->first), std::get<1>(entry->first), entry->second};
    ++entry;
    return row;
  });
}
