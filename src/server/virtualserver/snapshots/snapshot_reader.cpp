/*
 * Turns a deploy command into snapshot text and checks that text before it is stored.
 * decodeSnapshotCommand unpacks the payload; checkSnapshotText then walks the server record,
 * channels, clients, permissions and API keys in that order, each section starting where the one
 * before it stopped. The ids gathered from earlier sections are what later ones are checked
 * against, so the order cannot change. SnapshotSummary collects the results and the offsets for a
 * second reading. A broken rule ends the check with its code, while records that can be done
 * without are counted in SnapshotLeftOut.
 */
#include "server/virtualserver/snapshots/snapshot_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/variables.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "log/log_repeat_limit.h"
#include "server/permissions/perm_group_mgr.h"
#include "server/records/snapshot_codec.h"
#include "server/permissions/snapshot_permission_reader.h"
#include "server/records/snapshot_value_checks.h"
#include "server/virtualserver/settings/client_serveredit.h"
#include "server/virtualserver/channels/stored_channels.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

constexpr const char* kLogChannel = "ServerParser";
// Key times are stored in 100 ns units.
constexpr uint64_t kKeyTimeMax = kStoredNumberMax / 10000000;
// What the answer names of what a deploy leaves out, at most.
constexpr size_t kNamedLeftOut = 5;
// A longer name is not quoted in the answer; it only sets moreUnknownNames.
constexpr size_t kLongestNamedPermission = 64;

// A refusal of one value: logged, and named for the answer.
ResultCode refuseValue(uint32_t code, std::string field, SnapshotRefusal* refusal) {
  // Logged first, because the move below takes the string away. The log line is written even when
  // the caller passes no refusal.
  logMessage("Snapshot value refused (" + getErrorMessage(code) + "): " + field, LOG_WARNING, kLogChannel, 0);
  if (refusal != nullptr) refusal->field = std::move(field);
  return code;
}

// recordName("server group", 6) gives "server group 6"; callers append the field after a space.
std::string recordName(const char* kind, uint64_t id) { return std::string(kind) + " " + std::to_string(id); }

// The server record by the rules of serveredit and of a start.
ResultCode checkServerRecord(const Variables& server, SnapshotRefusal* refusal) {
  const VariablesPrototype& table = server.prototype();
  // The pair rule of maxclients and reserved slots binds an edit that sets
  // both at once; a snapshot carries both as the server held them, each
  // accepted on its own.
  Variables values(server);
  // Only the copy is reset, so the summary keeps the reserved slots the snapshot gave.
  values.resetVariable(server_prop::virtualserver_reserved_slots);
  uint64_t failed = 0;
  uint32_t code = checkVirtualServerProperties(values, &failed);
  if (code == ERROR_ok) {
    // This check does not report a property itself, so the index is set beforehand for the refusal
    // to name the right field. The same holds for the next check.
    failed = server_prop::virtualserver_nickname;
    code = checkServerNicknameList(server.getVariableAsString(server_prop::virtualserver_nickname));
  }
  if (code == ERROR_ok) {
    failed = server_prop::virtualserver_priority_speaker_dimm_modificator;
    code = checkPriorityDimmFactor(server);
  }
  if (code == ERROR_ok) code = VirtualServerBase::checkKeyProperties(server, &failed);
  if (code == ERROR_ok) return ERROR_ok;
  return refuseValue(code, "virtualserver " + std::string(table.getName(failed)), refusal);
}

// What the later checks need of one channel.
struct ChannelFacts {
  size_t placement = 0;  // position in the placement list
  bool permanent = false;
  bool semiPermanent = false;
};

// Works in two passes. The first takes the channels in text order and checks ids, parents and
// values; the second checks the sort orders, which may name a channel further down the text. Ids
// and counts reach the caller only after the first pass succeeds.
ResultCode readChannels(SnapshotChannelReader& reader, SnapshotSummary& summary, SnapshotRefusal* refusal,
                        const SnapshotCheckOptions& options, std::set<uint64_t>& channelIds) {
  std::unordered_map<uint64_t, ChannelFacts> facts;
  std::vector<ChannelPlacement> placements;
  // Sibling names, as the parent's id and the name.
  std::set<std::pair<uint64_t, std::string>> names;
  bool defaultSeen = false;
  SnapshotChannel channel;
  for (bool done = false;;) {
    if (const uint32_t code = reader.next(channel, done); code != ERROR_ok) return code;
    if (done) break;
    const uint64_t id = channel.id;
    const uint64_t parent = channel.parentId;
    // Id 0 means no parent or no predecessor elsewhere in the text, so a channel cannot carry it.
    if (id == 0 || facts.contains(id)) {
      logMessage("Invalid or duplicate channel id found " + std::to_string(id), LOG_WARNING, kLogChannel, 0);
      return ERROR_invalid_channelid;
    }
    // Only channels already read are found, so a parent must precede its children and a cycle of
    // parents cannot pass. The iterator is good only until the insertion into facts further down,
    // which may rehash the map.
    const auto parentFacts = parent != 0 ? facts.find(parent) : facts.end();
    if (parent != 0 && parentFacts == facts.end()) {
      logMessage("Invalid parent channel id found " + std::to_string(id) + " " + std::to_string(parent), LOG_WARNING,
                 kLogChannel, 0);
      return ERROR_invalid_channelid;
    }

    // The values by the rules of a channel edit and of the tree a start
    // builds: a channel the start would not take is refused here.
    const Variables& properties = *channel.properties;
    // A lambda, so the text is built only when a value is refused.
    const auto fieldOf = [&](uint64_t index) {
      return recordName("channel", id) + " " + std::string(properties.prototype().getName(index));
    };
    const bool permanent = properties.getVariableAsBool(channel_prop::channel_flag_permanent);
    const bool semiPermanent = properties.getVariableAsBool(channel_prop::channel_flag_semi_permanent);
    const bool isDefault = properties.getVariableAsBool(channel_prop::channel_flag_default);
    if (options.valueRules) {
      uint64_t failed = 0;
      uint32_t code = Channel::checkChangedVariables(properties, &failed);
      if (code == ERROR_ok) code = Channel::checkValueRules(properties, &failed);
      if (code != ERROR_ok) return refuseValue(code, fieldOf(failed), refusal);
      // A top channel has no parent flags to compare with, and parentFacts is then the end
      // iterator, which must not be dereferenced.
      if (parent != 0) {
        const uint32_t code = Channel::checkPermanence(parentFacts->second.permanent, parentFacts->second.semiPermanent,
                                                       permanent, semiPermanent);
        if (code != ERROR_ok) return refuseValue(code, fieldOf(channel_prop::channel_flag_permanent), refusal);
      }
      // The first default channel passes and sets defaultSeen below; the second is the one
      // refused.
      if (isDefault && defaultSeen)
        return refuseValue(ERROR_invalid_channel_flags, fieldOf(channel_prop::channel_flag_default), refusal);
      // Names need to differ only among siblings: "Lobby" below 0 and "Lobby" below 5 both pass, a
      // second one below 5 does not.
      if (!names.emplace(parent, properties.getVariableAsString(channel_prop::channel_name)).second)
        return refuseValue(ERROR_channel_name_is_already_in_use, fieldOf(channel_prop::channel_name), refusal);
    }
    defaultSeen = defaultSeen || isDefault;

    facts[id] = {placements.size(), permanent, semiPermanent};
    placements.push_back({id, parent, properties.getVariableAsUInt64(channel_prop::channel_order), isDefault});
    // Parents come first, so one look at the direct parent carries the mark down any depth: if 4
    // is not permanent, 5 below 4 is marked, and then 6 below 5. A parent of 0 is never in the
    // set.
    if (!permanent || summary.removedAtStart.contains(parent)) summary.removedAtStart.insert(id);
    if (options.withUniqueIds) {
      const std::string uniqueId = properties.getVariableAsString(channel_prop::channel_unique_identifier);
      // When two channels share a unique id, emplace keeps the first one in the text.
      if (!uniqueId.empty()) summary.channelsByUniqueId.emplace(uniqueId, id);
    }
  }
  summary.channels = placements.size();
  for (const ChannelPlacement& placement : placements) channelIds.insert(placement.channelId);

  // A channel's order names the channel it sorts below: none (0) or one of
  // the snapshot, whose new id the deploy puts in its place; and the orders
  // of each parent's children must form the one chain a start follows.
  for (const ChannelPlacement& placement : placements) {
    // Holds with value rules off as well, because every order must be translatable to a new
    // channel id.
    if (placement.order != 0 && !facts.contains(placement.order)) {
      logMessage("Invalid channel order found " + std::to_string(placement.channelId), LOG_WARNING, kLogChannel, 0);
      return ERROR_invalid_channelid;
    }
  }
  if (!options.valueRules) return ERROR_ok;
  const StoredChannelOrder order = orderChannelPlacements(placements);
  if (!order.invalid.empty()) {
    // The invalid list holds positions in placements, not channel ids, and the refusal names the
    // first of them.
    const uint64_t id = placements[order.invalid.front()].channelId;
    return refuseValue(ERROR_invalid_channel_order, recordName("channel", id) + " channel_order", refusal);
  }
  return ERROR_ok;
}

// Repeated and missing ids never get here, as the reader skips them, so the count equals the
// number of distinct ids. Row and properties are reused for each record, and only the id is kept.
ResultCode readClients(SnapshotClientReader& reader, SnapshotSummary& summary, SnapshotRefusal* refusal,
                       bool valueRules, std::set<uint64_t>& clientIds) {
  DeployClientRow row;
  std::unique_ptr<Variables> properties;
  for (bool done = false;;) {
    if (const uint32_t code = reader.next(row, properties, done); code != ERROR_ok) return code;
    if (done) return ERROR_ok;
    // By the rules of a client edit (clientdbedit, clientedit).
    uint64_t failed = 0;
    if (const uint32_t code = valueRules ? Client::checkChangedVariables(*properties, &failed) : ERROR_ok;
        code != ERROR_ok)
      return refuseValue(
          code, recordName("client", row.clientDbId) + " " + std::string(properties->prototype().getName(failed)),
          refusal);
    clientIds.insert(row.clientDbId);
    ++summary.clients;
  }
}

// A permission this build does not know: left out, counted and named.
void noteUnknownPermission(const SnapshotPermission& permission, SnapshotLeftOut& leftOut) {
  // Counts settings, not names: one unknown name set in three groups adds 3 here but is listed
  // once.
  ++leftOut.unknownPermissions;
  std::vector<std::string>& names = leftOut.unknownNames;
  if (std::find(names.begin(), names.end(), permission.name) != names.end()) return;
  // A name that is empty, too long or beyond the limit of the list is shown only as "more".
  if (names.size() < kNamedLeftOut && !permission.name.empty() && permission.name.size() <= kLongestNamedPermission)
    names.push_back(permission.name);
  else leftOut.moreUnknownNames = true;
}

// The checks of the group store's reader, in memory, and the rules of a
// group's creation: names of 1 to 30 code points, no name twice.
ResultCode checkGroupSection(SnapshotPermissionReader& reader, bool serverGroups, const std::set<uint64_t>& clients,
                             const std::set<uint64_t>& channels, std::set<uint64_t>& groups, bool valueRules,
                             SnapshotSummary& summary, SnapshotRefusal* refusal) {
  // Serves both kinds of group. The groups come first in the text and the memberships after them,
  // so the id set is complete when the members are checked.
  const char* kind = serverGroups ? "server group" : "channel group";
  std::set<std::string> names;
  SnapshotGroup group;
  for (bool done = false;;) {
    if (const uint32_t code = reader.nextGroup(group, done); code != ERROR_ok) return code;
    if (done) break;
    // Each kind has its own set, so server group 6 and channel group 6 can stand side by side.
    if (!groups.insert(group.id).second) return ERROR_invalid_group_id;
    // The name check applies even with value rules off; only the test for a repeated name depends
    // on them.
    if (const uint32_t code = PermGroupMgr::checkGroupName(group.name); code != ERROR_ok)
      return refuseValue(code, recordName(kind, group.id) + " name", refusal);
    if (valueRules && !names.insert(group.name).second)
      return refuseValue(ERROR_database_duplicate_entry, recordName(kind, group.id) + " name", refusal);
    for (const SnapshotPermission& permission : group.permissions)
      if (permission.item.permissionId == -1) noteUnknownPermission(permission, summary.leftOut);
  }
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> members;
  SnapshotMember member;
  for (bool done = false;;) {
    if (const uint32_t code = reader.nextMember(member, done); code != ERROR_ok) return code;
    if (done) return ERROR_ok;
    if (!clients.contains(member.clientId)) return ERROR_invalid_clientid;
    // For channel groups the index is the channel the membership applies to; for server groups it
    // is not checked.
    if (!serverGroups && !channels.contains(member.indexId)) return ERROR_invalid_clientid;
    if (!groups.contains(member.groupId)) return ERROR_invalid_group_id;
    // Only an exact repeat of index, client and group is refused. Client 7 may be in groups 6 and
    // 8, but not twice in 6 with the same index.
    if (!members.emplace(member.indexId, member.clientId, member.groupId).second) return ERROR_duplicate_entry;
  }
}

// The owners of one flat section: clients, channels, or channels (id1) with
// clients (id2).
struct FlatOwners {
  // References into the caller's id sets, which have to outlive this struct.
  const std::set<uint64_t>& first;
  // Null when the entries of the section have a single owner id; id2 is then not looked at.
  const std::set<uint64_t>* second;
};

// Refuses nothing on its own account: an error can come only from the reader, and entries that
// cannot be applied are counted.
ResultCode checkFlatSection(SnapshotPermissionReader& reader, FlatOwners owners, SnapshotLeftOut& leftOut) {
  SnapshotFlatEntry entry;
  for (bool done = false;;) {
    if (const uint32_t code = reader.nextFlat(entry, done); code != ERROR_ok) return code;
    if (done) return ERROR_ok;
    // The stored permission managers skip what these do; the deploy says so.
    if (!entry.hasOwner || !owners.first.contains(entry.id1) ||
        (owners.second != nullptr && !owners.second->contains(entry.id2))) {
      // Tested before the name, so an entry with neither a known owner nor a known name is counted
      // once, as ownerless.
      ++leftOut.ownerlessPermissions;
    } else if (entry.permission.item.permissionId == -1) {
      noteUnknownPermission(entry.permission, leftOut);
    }
  }
}

ResultCode readPermissions(ParameterRecordReader& records, SnapshotSummary& summary, const std::set<uint64_t>& clients,
                           const std::set<uint64_t>& channels, bool valueRules, SnapshotRefusal* refusal) {
  // Taken before the marker is consumed, so a later seek to this offset meets begin_permissions
  // again.
  summary.permissionOffset = records.position();
  SnapshotPermissionReader reader(records);
  uint32_t code = reader.skipMarker();  // begin_permissions
  if (code == ERROR_ok)
    code = checkGroupSection(reader, true, clients, channels, summary.serverGroups, valueRules, summary, refusal);
  if (code == ERROR_ok)
    code = checkGroupSection(reader, false, clients, channels, summary.channelGroups, valueRules, summary, refusal);
  // The order of this table is the order of the sections in the text: clients, channels, then
  // channels with clients.
  const FlatOwners flats[] = {{clients, nullptr}, {channels, nullptr}, {channels, &clients}};
  for (const FlatOwners& owners : flats)
    if (code == ERROR_ok) code = checkFlatSection(reader, owners, summary.leftOut);
  if (code != ERROR_ok) return code;
  return reader.skipMarker();  // end_permissions
}

// The section is optional: when the text ends here or another record follows, the result is
// success with no keys. Once begun, it must be closed by end_apikeys.
ResultCode readApiKeys(ParameterRecordReader& records, SnapshotSummary& summary) {
  ParameterParser* record = records.next();
  if (record == nullptr || !record->hasParameter("begin_apikeys")) return ERROR_ok;
  LogRepeatLimit dropped("dropping api key because its hash is invalid", LOG_WARNING, kLogChannel, 0);
  // Starts with the record that held begin_apikeys, since the first key shares it. In an empty
  // section that same record also holds end_apikeys and ends the loop at once.
  for (;; record = records.next()) {
    if (record == nullptr) return ERROR_invalid_parameter_count;
    if (record->hasParameter("end_apikeys")) return ERROR_ok;
    SnapshotApiKey key;
    key.ownerUniqueId = recordText(*record, "cluid");
    std::string hash;
    // The decoded hash must have exactly the 32 bytes of the array, which is what makes the memcpy
    // below fit. A key dropped here does not have its numbers checked.
    if (snapshot_codec::fromBase64(recordText(*record, "hash"), hash) != ERROR_ok || hash.size() != key.hash.size()) {
      dropped.log("dropping api key because its hash is invalid; " + key.ownerUniqueId);
      ++summary.leftOut.badApiKeys;
      continue;
    }
    std::memcpy(key.hash.data(), hash.data(), key.hash.size());
    uint64_t scope = 0, createdAt = 0, expiresAt = 0;
    // The limit makes the later cast to 32 bits lossless. The two times are bounded by
    // kKeyTimeMax, so that multiplying them back into 100 ns units stays within a stored number.
    uint32_t code =
        readRecordNumber(*record, "scope", ERROR_invalid_parameter, scope, std::numeric_limits<uint32_t>::max());
    if (code == ERROR_ok)
      code = readRecordNumber(*record, "created_at", ERROR_invalid_parameter, createdAt, kKeyTimeMax);
    if (code == ERROR_ok)
      code = readRecordNumber(*record, "expires_at", ERROR_invalid_parameter, expiresAt, kKeyTimeMax);
    if (code != ERROR_ok) return code;
    key.scope = static_cast<uint32_t>(scope);
    key.createdAt = static_cast<int64_t>(createdAt);
    key.expiresAt = static_cast<int64_t>(expiresAt);
    summary.apiKeys.push_back(std::move(key));
  }
}

// Needs both group sets filled, so it runs after the permission section. The default server group
// is looked up among server groups, the other two among channel groups.
ResultCode checkDefaultGroups(const SnapshotSummary& summary) {
  const Variables& server = *summary.server;
  if (!summary.serverGroups.contains(server.getVariableAsUInt64(server_prop::virtualserver_default_server_group)) ||
      !summary.channelGroups.contains(server.getVariableAsUInt64(server_prop::virtualserver_default_channel_group)) ||
      !summary.channelGroups.contains(
          server.getVariableAsUInt64(server_prop::virtualserver_default_channel_admin_group)))
    return ERROR_invalid_group_id;
  return ERROR_ok;
}

}  // namespace

std::string describeLeftOut(const SnapshotLeftOut& leftOut) {
  std::string text;
  // Adds one kind, or nothing for a count of 0. Count 3 with names a and b and more unnamed gives
  // "left out: permissions of unknown names 3 (a, b, ...)"; later kinds follow after "; ".
  const auto add = [&text](const char* what, uint64_t count, const std::vector<std::string>& named = {},
                           bool more = false) {
    if (count == 0) return;
    text += text.empty() ? "left out: " : "; ";
    text += what + (" " + std::to_string(count));
    if (named.empty() && !more) return;
    std::string list;
    for (const std::string& name : named) list += (list.empty() ? "" : ", ") + name;
    // With no name worth listing, the brackets hold just the dots.
    if (more) list += list.empty() ? "..." : ", ...";
    text += " (" + list + ")";
  };
  std::vector<std::string> clientIds;
  for (const uint64_t id : leftOut.skippedClientIds) clientIds.push_back(std::to_string(id));
  add("permissions of unknown names", leftOut.unknownPermissions, leftOut.unknownNames, leftOut.moreUnknownNames);
  add("permissions of channels or clients the snapshot lacks", leftOut.ownerlessPermissions);
  add("client records of a repeated or missing client_id", leftOut.skippedClients, clientIds,
      leftOut.moreSkippedClientIds);
  add("api keys of an invalid hash", leftOut.badApiKeys);
  add("api keys whose owner was not found", leftOut.ownerlessApiKeys);
  return text;
}

// Defined here because the header only declares Variables, and destroying the unique_ptr needs the
// complete type.
SnapshotSummary::SnapshotSummary() = default;
SnapshotSummary::~SnapshotSummary() = default;

ResultCode decodeSnapshotCommand(ParameterParser& command, std::string_view commandText, size_t maxContent,
                                 std::string& text) {
  // A command without a version parameter counts as version 1.
  int32_t version = 1;
  if (command.hasParameter("version")) {
    uint32_t cursor = 0;
    version = command.getInt32("version", cursor);
    // The error is saved and then cleared, so that it does not stay on the parser for the reads
    // that follow.
    const bool bad = command.getError() != ERROR_ok;
    command.clearError();
    if (bad) return ERROR_invalid_parameter;
  }
  if (version < 1 || version > 3) return ERROR_invalid_parameter;
  const std::string password = recordText(command, "password");
  const std::string salt = recordText(command, "salt");
  if (command.hasParameter("salt") && password.empty()) return ERROR_missing_required_parameter;

  // Versions 1 and 2 carry their payload in the raw line after the first bar, version 3 in the
  // data parameter. The raw line is used because the hash of version 1 covers those exact bytes.
  const size_t bar = commandText.find('|');
  if (version == 1) {
    if (bar == std::string_view::npos) return ERROR_invalid_parameter_count;
    const std::string_view rest = commandText.substr(bar + 1);
    if (recordText(command, "hash") != sha1Base64(rest)) return ERROR_invalid_checksum;
    // Version 1 content is the plain text itself, so no decoding step follows.
    text.assign(rest);
    return text.empty() ? ERROR_invalid_parameter_count : ERROR_ok;
  }
  std::string data;
  if (version == 2) {
    if (bar == std::string_view::npos) return ERROR_invalid_parameter_count;
    const std::string_view rest = commandText.substr(bar + 1);
    // Takes the part up to the next bar, or all of the rest if there is none: "x|abc|y" gives
    // "abc".
    data.assign(rest.substr(0, rest.find('|')));
  } else {
    data = recordText(command, "data");
  }
  const uint32_t code = snapshot_codec::decodePayload(data, salt, password, maxContent, text);
  if (code != ERROR_ok) return code;
  return text.empty() ? ERROR_invalid_parameter_count : ERROR_ok;
}

// Reads past the server record, so the first call of next meets the first channel.
SnapshotChannelReader::SnapshotChannelReader(std::string_view text) : m_records(text) { m_records.next(); }

ResultCode SnapshotChannelReader::next(SnapshotChannel& channel, bool& done) {
  done = false;
  ParameterParser* record = m_records.next();
  if (record == nullptr) return ERROR_invalid_parameter_count;
  // Tested before the ids, because the closing record has no channel_id and would otherwise be
  // refused.
  if (record->hasParameter("end_channels")) {
    done = true;
    return ERROR_ok;
  }
  uint32_t code = readRecordNumber(*record, "channel_id", ERROR_invalid_channelid, channel.id);
  if (code == ERROR_ok) code = readRecordNumber(*record, "channel_pid", ERROR_invalid_channelid, channel.parentId);
  if (code != ERROR_ok) return code;
  // A new object for each record, so no value of the previous channel can carry over.
  channel.properties = std::make_unique<Variables>(channelPropertyPrototype());
  return channel.properties->setFromParameters(*record, 0xffff);
}

// The two pointers are borrowed and may be null; when given, they must outlive the reader.
SnapshotClientReader::SnapshotClientReader(std::string_view text, size_t offset, LogRepeatLimit* warnings,
                                           SnapshotLeftOut* leftOut)
    : m_records(text), m_warnings(warnings), m_leftOut(leftOut) {
  m_records.seek(offset);
}

SnapshotClientReader::~SnapshotClientReader() = default;

// Gives the next usable client, looping over the skipped ones. The properties are replaced before
// the id is examined, so row and properties belong together only after success with done false.
ResultCode SnapshotClientReader::next(DeployClientRow& row, std::unique_ptr<Variables>& properties, bool& done) {
  done = false;
  for (;;) {
    ParameterParser* record = m_records.next();
    if (record == nullptr) return ERROR_invalid_parameter_count;
    if (record->hasParameter("end_clients")) {
      done = true;
      return ERROR_ok;
    }
    properties = std::make_unique<Variables>(clientPropertyPrototype());
    // Comes before the test for a repeated id, so a bad value refuses the snapshot even in a
    // record that would have been skipped.
    if (const uint32_t code = properties->setFromParameters(*record, 0xffff); code != ERROR_ok) return code;
    uint64_t id = 0, lastConnected = 0, totalConnections = 0;
    uint32_t code = readRecordNumber(*record, "client_id", ERROR_invalid_clientid, id);
    if (code == ERROR_ok)
      code = readRecordNumber(*record, "client_lastconnected", ERROR_invalid_parameter, lastConnected);
    if (code == ERROR_ok)
      code = readRecordNumber(*record, "client_totalconnections", ERROR_invalid_parameter, totalConnections);
    if (code != ERROR_ok) return code;
    // The first record of an id wins. Ids 4, 4, 0, 5 deliver 4 and 5, count two skipped records
    // and name 4 and 0.
    if (id == 0 || !m_seen.insert(id).second) {
      if (m_warnings != nullptr) m_warnings->log("Invalid or duplicate client id found " + std::to_string(id));
      if (m_leftOut != nullptr) {
        ++m_leftOut->skippedClients;
        std::vector<uint64_t>& ids = m_leftOut->skippedClientIds;
        // Each id is listed once, however often it repeats; the counter above still rises for
        // every record.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
          if (ids.size() < kNamedLeftOut) ids.push_back(id);
          else m_leftOut->moreSkippedClientIds = true;
        }
      }
      continue;
    }
    row.clientDbId = id;
    row.uniqueId = recordText(*record, "client_unique_id");
    row.nickname = recordText(*record, "client_nickname");
    row.lastConnected = static_cast<int64_t>(lastConnected);
    row.totalConnections = static_cast<int64_t>(totalConnections);
    return ERROR_ok;
  }
}

ResultCode checkSnapshotText(std::string_view text, SnapshotSummary& summary, SnapshotRefusal* refusal,
                             SnapshotCheckOptions options) {
  // Runs over the whole text before any record is parsed.
  if (const uint32_t code = options.valueRules ? checkSnapshotBytes(text) : ERROR_ok; code != ERROR_ok) {
    logMessage("Snapshot holds bytes or escapes that cannot be stored", LOG_WARNING, kLogChannel, 0);
    return code;
  }
  ParameterRecordReader records(text);
  ParameterParser* first = records.next();
  if (first == nullptr) return ERROR_invalid_parameter_count;
  summary.server = std::make_unique<Variables>(virtualServerPropertyPrototype());
  if (const uint32_t code = summary.server->setFromParameters(*first, 0xffff); code != ERROR_ok) return code;
  // Whatever the text says, the summary holds no request for a privilege key and no old key. The
  // writer leaves out both properties too.
  summary.server->setVariableAsBool(server_prop::virtualserver_ask_for_privilegekey, false);
  summary.server->setTextVariable(server_prop::virtualserver_autogenerated_privilegekey, "");
  if (options.valueRules) {
    if (const uint32_t code = checkServerRecord(*summary.server, refusal); code != ERROR_ok) return code;
  }

  SnapshotChannelReader channelReader(text);
  std::set<uint64_t> channelIds;
  uint32_t code = readChannels(channelReader, summary, refusal, options, channelIds);
  if (code != ERROR_ok) return code;
  std::set<uint64_t> clientIds;
  // Declared before the client reader, which keeps a pointer to it, and so destroyed after it.
  LogRepeatLimit repeated("Invalid or duplicate client id found", LOG_WARNING, kLogChannel, 0);
  // Kept so that a deploy can open its own client reader at the same place without reading the
  // channels again.
  summary.clientsOffset = channelReader.position();
  SnapshotClientReader clientReader(text, summary.clientsOffset, &repeated, &summary.leftOut);
  code = readClients(clientReader, summary, refusal, options.valueRules, clientIds);
  if (code != ERROR_ok) return code;

  // This reader has consumed only the server record; the seek takes it past the channels and
  // clients the other two have read.
  records.seek(clientReader.position());
  code = readPermissions(records, summary, clientIds, channelIds, options.valueRules, refusal);
  // Each step runs only if the one before it succeeded. On failure the summary is left partly
  // filled and is not fit for a deploy.
  if (code == ERROR_ok) code = readApiKeys(records, summary);
  if (code == ERROR_ok) code = checkDefaultGroups(summary);
  return code;
}
