#pragma once
// Reads a server snapshot before anything is changed: the command's payload
// (versions 1 to 3) into the snapshot text, and the text checked record by
// record by the rules a deploy's readers, the edit commands and a start's
// loaders apply, so a snapshot that passes can only fail on database, file
// or start errors. The records are not kept: a deploy reads them again from
// the text while it stores them (SnapshotChannelReader,
// SnapshotClientReader), so its working memory is the text and a little per
// channel, however large the snapshot.
//
// Outside input: sizes are bounded by the caller's content limit, ids are
// checked before use, nothing is trusted to be in order. No shared state;
// any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/records/deploy_rows.h"

class LogRepeatLimit;
class Variables;

struct SnapshotApiKey {
  std::array<uint8_t, 32> hash{};
  std::string ownerUniqueId;
  uint32_t scope = 0;
  int64_t createdAt = 0;  // seconds since 1970-01-01 UTC
  int64_t expiresAt = 0;
};

// What a deploy leaves out of a snapshot it stores, where the format lets
// it go on without: settings of permission names this build does not know
// (snapshots of other versions carry them), settings of a channel or client
// the snapshot lacks, client records of a repeated or missing id, API keys
// of a bad hash or without an owner. Never in silence: the deploy logs it
// and names it in its answer (describeLeftOut).
struct SnapshotLeftOut {
  uint64_t unknownPermissions = 0;
  std::vector<std::string> unknownNames;  // the first few distinct ones
  bool moreUnknownNames = false;          // and others not named
  uint64_t ownerlessPermissions = 0;
  uint64_t skippedClients = 0;
  std::vector<uint64_t> skippedClientIds;  // the first few distinct ones
  bool moreSkippedClientIds = false;
  uint64_t badApiKeys = 0;
  uint64_t ownerlessApiKeys = 0;  // found only while the keys are stored
};

// "left out: " and what was, by kind with its count (and the first few
// names or ids); empty when nothing was.
std::string describeLeftOut(const SnapshotLeftOut& leftOut);

// What a deploy keeps of a checked snapshot text.
struct SnapshotSummary {
  SnapshotSummary();
  ~SnapshotSummary();

  std::unique_ptr<Variables> server;  // the server record's properties
  uint64_t channels = 0;              // channel records
  // Snapshot ids of the channels a start may remove on purpose: a start
  // deletes semi-permanent channels, its housekeeping empty temporary ones;
  // and the channels below them.
  std::unordered_set<uint64_t> removedAtStart;
  // channel_unique_identifier -> snapshot channel id; filled only when asked.
  std::map<std::string, uint64_t> channelsByUniqueId;
  uint64_t clients = 0;  // client records stored (a repeated id is skipped)
  std::set<uint64_t> serverGroups;
  std::set<uint64_t> channelGroups;
  // Where the record searches for the first client record and for
  // "begin_permissions" start (offsets for ParameterRecordReader::seek).
  size_t clientsOffset = 0;
  size_t permissionOffset = 0;
  std::vector<SnapshotApiKey> apiKeys;
  SnapshotLeftOut leftOut;  // all but the API keys without an owner
};

// Why a snapshot was refused, when one value broke a rule: the record and
// the field, as "channel 12 channel_description" (the answer's extra text).
struct SnapshotRefusal {
  std::string field;
};

// The snapshot text of a serversnapshotdeploy command (its whole line as sent, parsed into `command`):
// ERROR_invalid_parameter_count without the parts a version needs, ERROR_invalid_parameter for a bad version, payload
// or password, ERROR_missing_required_parameter for a salt without password, ERROR_invalid_checksum for a wrong
// version-1 hash, ERROR_invalid_parameter_size for content above `maxContent`.
ResultCode decodeSnapshotCommand(ParameterParser& command, std::string_view commandText, size_t maxContent,
                                 std::string& text);

// What checkSnapshotText applies beyond the structure of the text.
struct SnapshotCheckOptions {
  // The value rules of the edit commands and of a start, and the byte rules
  // of outside text. Off only for a server's own snapshot taken by a deploy
  // to bring it back: what the server held is restored as it was.
  bool valueRules = true;
  // Fills SnapshotSummary::channelsByUniqueId.
  bool withUniqueIds = false;
};

// Checks every record of the snapshot text: ERROR_invalid_parameter_count when the text ends early,
// ERROR_invalid_channelid for a repeated channel id, a parent given after its child or an order below a channel the
// snapshot lacks, ERROR_invalid_channel_order for channels whose orders form no chain, ERROR_invalid_group_id for a bad
// group id or a default group the snapshot lacks, ERROR_invalid_clientid for a membership of an unknown client or
// channel, a property's load error, and the codes of the value rules (ERROR_convert_error,
// ERROR_invalid_parameter_size, ERROR_missing_required_parameter, ERROR_invalid_parameter,
// ERROR_default_channel_requires_permanent, ERROR_invalid_channel_flags,
// ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel, ERROR_channel_name_is_already_in_use,
// ERROR_database_duplicate_entry) with the record and field in `refusal`. Skipped records (a repeated client id, an API
// key of a bad hash) are logged as warnings, the first few of each kind.
ResultCode checkSnapshotText(std::string_view text, SnapshotSummary& summary, SnapshotRefusal* refusal = nullptr,
                             SnapshotCheckOptions options = {});

// One channel record of a snapshot text.
struct SnapshotChannel {
  uint64_t id = 0;
  uint64_t parentId = 0;
  std::unique_ptr<Variables> properties;  // the record's persisted properties
};

// The channel records of a snapshot text, one at a time, in text order.
class SnapshotChannelReader {
 public:
  // Starts after the server record.
  explicit SnapshotChannelReader(std::string_view text);
  // The next channel: 0 with `done` false, or `done` at "end_channels", or
  // ERROR_invalid_parameter_count when the text ends first, ERROR_invalid_channelid for an id that is no stored number,
  // a property's load error.
  ResultCode next(SnapshotChannel& channel, bool& done);
  // Where the records after "end_channels" start.
  size_t position() const { return m_records.position(); }

 private:
  ParameterRecordReader m_records;
};

// The client records of a snapshot text, one at a time: the ones a deploy
// stores, a repeated or missing id skipped (with a warning through
// `warnings`, and counted in `leftOut`, when given).
class SnapshotClientReader {
 public:
  // Starts at `offset` (the position after the channel records).
  SnapshotClientReader(std::string_view text, size_t offset, LogRepeatLimit* warnings,
                       SnapshotLeftOut* leftOut = nullptr);
  ~SnapshotClientReader();
  // The next client: 0 with `done` false, or `done` at "end_clients", or ERROR_invalid_parameter_count
  // when the text ends first, ERROR_invalid_clientid / ERROR_invalid_parameter for numbers that are not stored
  // numbers, a property's load error. `properties` holds the record's
  // properties (nickname included).
  ResultCode next(DeployClientRow& row, std::unique_ptr<Variables>& properties, bool& done);
  size_t position() const { return m_records.position(); }

 private:
  ParameterRecordReader m_records;
  std::unordered_set<uint64_t> m_seen;
  LogRepeatLimit* m_warnings;
  SnapshotLeftOut* m_leftOut;
};
