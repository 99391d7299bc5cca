/*
 * Turns a snapshot command into its text, and the text into a SnapshotContent that is checked
 * while it is read. decodeSnapshotCommand unpacks the three command versions; readSnapshotText
 * then moves one Records cursor through the server record, channels, clients, permissions and API
 * keys. The section readers share that cursor, so each must stop exactly behind its end marker and
 * their order is fixed. Later sections also check ids against those the earlier ones collected. A
 * failure stops the reading and leaves the content partly filled.
 */
#include "server/records/snapshot_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/variables.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/permissions/perm_group_mgr.h"
#include "server/records/snapshot_codec.h"
#include "server/records/snapshot_value_checks.h"

namespace {

constexpr const char* kLogChannel = "ServerParser";
constexpr uint32_t kPersisted = 0x1;
// Ids and counters are stored in signed 64-bit columns.
constexpr uint64_t kStoredMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// Key times are stored in 100 ns units.
constexpr uint64_t kKeyTimeMax = kStoredMax / 10000000;

// The number `name` of a record (0 when absent) into `value`; `error` when it
// is present but no decimal the database would store as written.
uint32_t numberOf(ParameterParser& record, std::string_view name, uint32_t error, uint64_t& value,
                  uint64_t max = kStoredMax) {
  // On failure value keeps what it had, so callers must look at the returned code first.
  const std::optional<uint64_t> number = recordUnsigned(record, name, max);
  if (!number) {
    logMessage("Invalid number found for " + std::string(name), LOG_WARNING, kLogChannel, 0);
    return error;
  }
  value = *number;
  return ERROR_ok;
}

// An absent parameter and an empty one look the same to the caller. The error state is cleared so
// that a failed read here is not taken for the failure of a later one.
std::string textOf(ParameterParser& record, std::string_view name) {
  if (!record.hasParameter(name)) return {};
  uint32_t cursor = 0;
  std::string value = record.getString(name, cursor);
  record.clearError();
  return value;
}

// The records of the text, read one after another; running out is 1537.
class Records {
 public:
  explicit Records(std::string_view text) {
    // The parser measures a length of 0 up to a NUL, which an empty view
    // into a received buffer need not have.
    if (!text.empty()) m_line.parse(text.data(), text.size());
    m_records.assign(m_line);
  }
  size_t size() const { return m_records.size(); }
  // Counts only the records handed out, so it is also the zero-based index of the record that
  // next() gives next.
  size_t consumed() const { return m_consumed; }
  ParameterParser* next() {
    ParameterParser* record = m_records.next();
    if (record != nullptr) ++m_consumed;
    return record;
  }

 private:
  ParameterParser m_line;
  ParameterRecordList m_records;
  size_t m_consumed = 0;
};

// One property row per persisted item of the set, except `skip`.
void queueProperties(const Variables& properties, uint64_t owner, std::string_view skip,
                     std::vector<DeployPropertyRow>& rows) {
  for (uint64_t index : properties.prototype().getIndicesWithFlags(kPersisted)) {
    const std::string_view name = properties.prototype().getName(index);
    if (name == skip) continue;
    rows.push_back({owner, std::string(name), properties.getVariableAsString(index)});
  }
}

// A channel's order names the channel it sorts below: none (0) or one of the
// snapshot, whose new id the deploy puts in its place.
uint32_t checkChannelOrder(const std::set<uint64_t>& channels, const SnapshotContent& content) {
  // Runs only at end_channels, because an order may name a channel that comes later in the text. A
  // parent, in contrast, must come earlier.
  for (const DeployPropertyRow& property : content.channelProperties) {
    if (property.ident != "channel_order") continue;
    const std::optional<uint64_t> above = parseStoredUnsigned(property.value, kStoredMax);
    if (!above || (*above != 0 && !channels.contains(*above))) {
      logMessage("Invalid channel order found " + std::to_string(property.ownerId), LOG_WARNING, kLogChannel, 0);
      return ERROR_invalid_channelid;
    }
  }
  return ERROR_ok;
}

uint32_t readChannels(Records& records, SnapshotContent& content) {
  std::set<uint64_t> seen;
  // The loop has no end condition of its own: it leaves through end_channels or an error, and a
  // text that stops early counts as an error.
  for (ParameterParser* record = records.next();; record = records.next()) {
    if (record == nullptr) return ERROR_invalid_parameter_count;
    if (record->hasParameter("end_channels")) return checkChannelOrder(seen, content);
    uint64_t id = 0, parent = 0;
    if (const uint32_t code = numberOf(*record, "channel_id", ERROR_invalid_channelid, id); code != ERROR_ok)
      return code;
    if (const uint32_t code = numberOf(*record, "channel_pid", ERROR_invalid_channelid, parent); code != ERROR_ok)
      return code;
    Variables properties(channelPropertyPrototype());
    if (const uint32_t code = properties.setFromParameters(*record, 0xffff); code != ERROR_ok) return code;
    // Id 0 means "no parent" in channel_pid, so no channel may have it. A record without
    // channel_id reads as 0 and is refused here too.
    if (id == 0 || seen.contains(id)) {
      logMessage("Invalid or duplicate channel id found " + std::to_string(id), LOG_WARNING, kLogChannel, 0);
      return ERROR_invalid_channelid;
    }
    // Parents must already have been read, which rules out cycles. Channel 5 with parent 5 fails
    // because 5 is inserted only below, and of two channels naming each other the first one fails.
    if (parent != 0 && !seen.contains(parent)) {
      logMessage("Invalid parent channel id found " + std::to_string(id) + " " + std::to_string(parent), LOG_WARNING,
                 kLogChannel, 0);
      return ERROR_invalid_channelid;
    }
    seen.insert(id);
    content.channels.push_back({id, parent});
    queueProperties(properties, id, "channel_filepath", content.channelProperties);
    // The snapshot's own file path is skipped above and an empty one is queued in its place, so
    // the old path is never carried over.
    content.channelProperties.push_back({id, "channel_filepath", ""});
    const std::string uniqueId = properties.getVariableAsString(channel_prop::channel_unique_identifier);
    if (!uniqueId.empty()) content.channelsByUniqueId.emplace(uniqueId, id);
  }
}

uint32_t readClients(Records& records, SnapshotContent& content) {
  std::set<uint64_t> seen;
  for (ParameterParser* record = records.next();; record = records.next()) {
    if (record == nullptr) return ERROR_invalid_parameter_count;
    if (record->hasParameter("end_clients")) return ERROR_ok;
    Variables properties(clientPropertyPrototype());
    if (const uint32_t code = properties.setFromParameters(*record, 0xffff); code != ERROR_ok) return code;
    uint64_t id = 0, lastConnected = 0, totalConnections = 0;
    // The numbers are checked before the id is tested for duplicates, so a malformed number fails
    // the whole snapshot even in a record that would be dropped.
    uint32_t code = numberOf(*record, "client_id", ERROR_invalid_clientid, id);
    if (code == ERROR_ok) code = numberOf(*record, "client_lastconnected", ERROR_invalid_parameter, lastConnected);
    if (code == ERROR_ok)
      code = numberOf(*record, "client_totalconnections", ERROR_invalid_parameter, totalConnections);
    if (code != ERROR_ok) return code;
    if (id == 0 || seen.contains(id)) {
      logMessage("Invalid or duplicate client id found " + std::to_string(id), LOG_WARNING, kLogChannel, 0);
      // Unlike a channel, a bad client is dropped and reading goes on. If two records have
      // client_id 7, the first is kept and the second loses its row and its properties.
      continue;
    }
    seen.insert(id);
    DeployClientRow row;
    row.clientDbId = id;
    row.uniqueId = textOf(*record, "client_unique_id");
    row.nickname = textOf(*record, "client_nickname");
    // The cast cannot overflow, since numberOf refuses values above kStoredMax.
    row.lastConnected = static_cast<int64_t>(lastConnected);
    row.totalConnections = static_cast<int64_t>(totalConnections);
    content.clients.push_back(std::move(row));
    queueProperties(properties, id, {}, content.clientProperties);
  }
}

// The checks of the group store's reader, in memory.
uint32_t checkGroupSection(Records& records, bool serverGroups, const std::set<uint64_t>& clients,
                           const std::set<uint64_t>& channels, std::set<uint64_t>& groups) {
  ParameterParser* record = records.next();
  if (record == nullptr) return ERROR_invalid_parameter_count;
  // The record that names a group may also carry its first permission, so the inner loop starts on
  // that same record. For "id, name, permission | permission | end_group | end_groups" it checks
  // two records, stops at end_group, and the outer loop ends on the next.
  while (!record->hasParameter("end_groups")) {
    uint64_t gid = 0;
    if (const uint32_t code = numberOf(*record, "id", ERROR_invalid_group_id, gid); code != ERROR_ok) return code;
    // groups holds only this section's ids, so a server group and a channel group may share a
    // number.
    if (gid == 0 || groups.contains(gid)) return ERROR_invalid_group_id;
    groups.insert(gid);
    if (const uint32_t code = PermGroupMgr::checkGroupName(textOf(*record, "name")); code != ERROR_ok) return code;
    while (!record->hasParameter("end_group")) {
      if (const uint32_t code = checkPermissionFields(*record); code != ERROR_ok) return code;
      if ((record = records.next()) == nullptr) return ERROR_invalid_parameter_count;
    }
    if ((record = records.next()) == nullptr) return ERROR_invalid_parameter_count;
  }
  if ((record = records.next()) == nullptr) return ERROR_invalid_parameter_count;
  // Lives outside the loop because a record without iid takes the last one given. After "iid=4
  // cldbid=2 gid=8", a record "cldbid=3 gid=8" also belongs to channel 4.
  uint64_t indexId = 0;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> members;
  while (!record->hasParameter("end_relations")) {
    uint64_t client = 0, gid = 0;
    uint32_t code = record->hasParameter("iid") ? numberOf(*record, "iid", ERROR_invalid_clientid, indexId) : ERROR_ok;
    if (code == ERROR_ok) code = numberOf(*record, "cldbid", ERROR_invalid_clientid, client);
    if (code == ERROR_ok) code = numberOf(*record, "gid", ERROR_invalid_group_id, gid);
    if (code != ERROR_ok) return code;
    if (!clients.contains(client)) return ERROR_invalid_clientid;
    // Only channel groups need the index to be a known channel; for server groups it is just part
    // of the duplicate check.
    if (!serverGroups && !channels.contains(indexId)) return ERROR_invalid_clientid;
    if (!groups.contains(gid)) return ERROR_invalid_group_id;
    // The key is the whole triple: a client may be in several groups, or in the same group under
    // another index, but an exact repeat is refused.
    if (!members.emplace(indexId, client, gid).second) return ERROR_duplicate_entry;
    if ((record = records.next()) == nullptr) return ERROR_invalid_parameter_count;
  }
  return ERROR_ok;
}

uint32_t checkFlatSection(Records& records) {
  for (ParameterParser* record = records.next();; record = records.next()) {
    if (record == nullptr) return ERROR_invalid_parameter_count;
    if (record->hasParameter("end_flat")) return ERROR_ok;
    // Takes id1 and then id2, as only their form is checked here and neither value is kept. An
    // absent id reads as 0 and passes.
    uint64_t owner = 0;
    uint32_t code = numberOf(*record, "id1", ERROR_invalid_parameter, owner);
    if (code == ERROR_ok) code = numberOf(*record, "id2", ERROR_invalid_parameter, owner);
    if (code == ERROR_ok) code = checkPermissionFields(*record);
    if (code != ERROR_ok) return code;
  }
}

uint32_t readPermissions(Records& records, SnapshotContent& content) {
  // Taken before begin_permissions is read, so it is that record's index. With one server record,
  // two channels, one client and the two end markers it is 1 + 3 + 2 = 6, and skipping six records
  // leads to the permission sections.
  content.permissionRecord = records.consumed();
  if (records.next() == nullptr) return ERROR_invalid_parameter_count;  // begin_permissions
  std::set<uint64_t> clients, channels;
  // Only clients that readClients kept are in the set, so memberships of any other client id fail
  // the snapshot.
  for (const DeployClientRow& client : content.clients) clients.insert(client.clientDbId);
  for (const DeployChannelRow& channel : content.channels) channels.insert(channel.channelId);
  uint32_t code = checkGroupSection(records, true, clients, channels, content.serverGroups);
  if (code == ERROR_ok) code = checkGroupSection(records, false, clients, channels, content.channelGroups);
  // The three flat sections follow one another and have the same form, each closed by its own
  // end_flat. The first error ends the loop.
  for (int flat = 0; flat < 3 && code == ERROR_ok; ++flat) code = checkFlatSection(records);
  if (code != ERROR_ok) return code;
  return records.next() == nullptr ? ERROR_invalid_parameter_count : ERROR_ok;  // end_permissions
}

uint32_t readApiKeys(Records& records, SnapshotContent& content) {
  ParameterParser* record = records.next();
  // The section is optional: a text that ends here, or goes on with another record, simply has no
  // keys.
  if (record == nullptr || !record->hasParameter("begin_apikeys")) return ERROR_ok;
  // Starts on the begin_apikeys record itself, so that record can carry the first key.
  for (;; record = records.next()) {
    if (record == nullptr) return ERROR_invalid_parameter_count;
    if (record->hasParameter("end_apikeys")) return ERROR_ok;
    SnapshotApiKey key;
    key.ownerUniqueId = textOf(*record, "cluid");
    std::string hash;
    // The decoded length must equal the fixed array, or the memcpy below would read or leave a
    // wrong number of bytes. A bad hash drops only this key, while a bad number further down fails
    // the snapshot.
    if (snapshot_codec::fromBase64(textOf(*record, "hash"), hash) != ERROR_ok || hash.size() != key.hash.size()) {
      logMessage("dropping api key because its hash is invalid; " + key.ownerUniqueId, LOG_WARNING, kLogChannel, 0);
      continue;
    }
    std::memcpy(key.hash.data(), hash.data(), key.hash.size());
    uint64_t scope = 0, createdAt = 0, expiresAt = 0;
    // Limited to 32 bits so that the cast to uint32_t below loses nothing.
    uint32_t code = numberOf(*record, "scope", ERROR_invalid_parameter, scope, std::numeric_limits<uint32_t>::max());
    // kKeyTimeMax is 922337203685, the largest number of seconds that still fits a signed 64-bit
    // column once multiplied by 10000000.
    if (code == ERROR_ok) code = numberOf(*record, "created_at", ERROR_invalid_parameter, createdAt, kKeyTimeMax);
    if (code == ERROR_ok) code = numberOf(*record, "expires_at", ERROR_invalid_parameter, expiresAt, kKeyTimeMax);
    if (code != ERROR_ok) return code;
    key.scope = static_cast<uint32_t>(scope);
    key.createdAt = static_cast<int64_t>(createdAt);
    key.expiresAt = static_cast<int64_t>(expiresAt);
    content.apiKeys.push_back(std::move(key));
  }
}

// Needs both group sets, so it runs after the permission sections. The channel admin group is
// looked up among the channel groups. A default of 0 fails, since no group may have id 0.
uint32_t checkDefaultGroups(const SnapshotContent& content) {
  const Variables& server = *content.server;
  if (!content.serverGroups.contains(server.getVariableAsUInt64(server_prop::virtualserver_default_server_group)) ||
      !content.channelGroups.contains(server.getVariableAsUInt64(server_prop::virtualserver_default_channel_group)) ||
      !content.channelGroups.contains(
          server.getVariableAsUInt64(server_prop::virtualserver_default_channel_admin_group)))
    return ERROR_invalid_group_id;
  return ERROR_ok;
}

}  // namespace

SnapshotContent::SnapshotContent() = default;
SnapshotContent::~SnapshotContent() = default;

uint32_t decodeSnapshotCommand(ParameterParser& command, std::string_view commandText, size_t maxContent,
                               std::string& text) {
  // A command without a version parameter is read as version 1.
  int32_t version = 1;
  if (command.hasParameter("version")) {
    uint32_t cursor = 0;
    version = command.getInt32("version", cursor);
    const bool bad = command.getError() != ERROR_ok;
    // The error is saved first and then cleared, so the command is not left in an error state for
    // its next user.
    command.clearError();
    if (bad) return ERROR_invalid_parameter;
  }
  if (version < 1 || version > 3) return ERROR_invalid_parameter;
  const std::string password = textOf(command, "password");
  const std::string salt = textOf(command, "salt");
  // A salt calls for a password, but not the other way round: a password without a salt passes,
  // and decodePayload then treats the data as unencrypted.
  if (command.hasParameter("salt") && password.empty()) return ERROR_missing_required_parameter;

  const size_t bar = commandText.find('|');
  if (version == 1) {
    if (bar == std::string_view::npos) return ERROR_invalid_parameter_count;
    const std::string_view rest = commandText.substr(bar + 1);
    // The hash covers the raw bytes behind the first bar, later bars included: for
    // "hash=...|a=1|b=2" that is "a=1|b=2". It must be compared before any parsing changes those
    // bytes.
    if (textOf(command, "hash") != sha1Base64(rest)) return ERROR_invalid_checksum;
    text.assign(rest);
    return text.empty() ? ERROR_invalid_parameter_count : ERROR_ok;
  }
  std::string data;
  if (version == 2) {
    if (bar == std::string_view::npos) return ERROR_invalid_parameter_count;
    const std::string_view rest = commandText.substr(bar + 1);
    // Takes the raw text between the first and second bar, or up to the end when there is no
    // second: "version=2|abcd|x" gives "abcd".
    data.assign(rest.substr(0, rest.find('|')));
  } else {
    data = textOf(command, "data");
  }
  const uint32_t code = snapshot_codec::decodePayload(data, salt, password, maxContent, text);
  if (code != ERROR_ok) return code;
  return text.empty() ? ERROR_invalid_parameter_count : ERROR_ok;
}

uint32_t readSnapshotText(std::string_view text, SnapshotContent& content) {
  // Comes before the parsing, so unstorable input is refused before any section is read.
  if (const uint32_t code = checkSnapshotBytes(text); code != ERROR_ok) {
    logMessage("Snapshot holds bytes or escapes that cannot be stored", LOG_WARNING, kLogChannel, 0);
    return code;
  }
  Records records(text);
  ParameterParser* first = records.next();
  if (first == nullptr || text.empty()) return ERROR_invalid_parameter_count;
  content.server = std::make_unique<Variables>(virtualServerPropertyPrototype());
  if (const uint32_t code = content.server->setFromParameters(*first, 0xffff); code != ERROR_ok) return code;
  // The snapshot's values for these two are overwritten, so the stored server neither asks for a
  // privilege key nor keeps the text of an old one.
  content.server->setVariableAsBool(server_prop::virtualserver_ask_for_privilegekey, false);
  content.server->setVariableAsString(server_prop::virtualserver_autogenerated_privilegekey, "");

  // Each step runs only if the one before succeeded, as it starts where that one left the cursor.
  uint32_t code = readChannels(records, content);
  if (code == ERROR_ok) code = readClients(records, content);
  if (code == ERROR_ok) code = readPermissions(records, content);
  if (code == ERROR_ok) code = readApiKeys(records, content);
  if (code == ERROR_ok) code = checkDefaultGroups(content);
  return code;
}
