/*
 * Loads the channels of one virtual server in three passes: database rows are folded into one
 * property set per channel, the channels are ordered into a tree, and those that fit are repaired
 * and handed over. The passes pass positions into one entry list to each other instead of copying
 * entries, so that list must not be reordered between them. Ordering works on plain placements and
 * needs no database. The property sets are moved out at the very end, after which the entries no
 * longer own them.
 */
#include "server/virtualserver/channels/stored_channels.h"

#include <algorithm>
#include <unordered_map>

#include "common/ids/error_codes.h"
#include "common/packet/packet_types.h"
#include "common/text/number_conversions.h"
#include "common/variables/channel_properties.h"
#include "log/console_line.h"
#include "log/log.h"
#include "server/database/database_query.h"

namespace {
constexpr const char* kChannel = "VirtualSvrMgr";
// Channels whose rows one statement of the load reads.
constexpr size_t kChannelsPerRead = 2000;

// Writes id even when the text is no number, so only the return value tells whether id can be
// relied on.
bool parseId(std::string_view text, uint64_t& id) {
  std::error_code error;
  id = strings::to_uint64(text, error);
  return !error;
}

void warnRepair(const char* text, uint64_t channelId) {
  logMessage(text + std::to_string(channelId), LOG_WARNING, kChannel, 0);
}

// The positions index into entries; the result is a plain list such as "7,12", or empty text when
// there are no positions.
std::string joinIds(const std::vector<StoredChannelEntry>& entries, const std::vector<size_t>& positions) {
  std::string ids;
  for (size_t position : positions) {
    if (!ids.empty()) ids += ",";
    ids += std::to_string(entries[position].channelId);
  }
  return ids;
}

}  // namespace

// Compares the id with the last entry only, which keeps the load linear but needs the rows of a
// channel to be adjacent. Rows for 4, 5, 4 would give three entries, two of them for channel 4.
void appendStoredChannelRow(std::vector<StoredChannelEntry>& entries, std::string_view channelText,
                            std::string_view parentText, std::string_view ident, std::string_view value) {
  uint64_t channelId = 0;
  // Id 0 stands for the top level in the parent field, so no channel may carry it.
  if (!parseId(channelText, channelId) || channelId == 0) return;
  if (entries.empty() || entries.back().channelId != channelId) {
    StoredChannelEntry entry;
    entry.channelId = channelId;
    // The parent is taken from a channel's first row; the parent text of its later rows isn't
    // looked at.
    parseId(parentText, entry.parentId);
    entry.properties = std::make_unique<Variables>(channelPropertyPrototype());
    entries.push_back(std::move(entry));
  }
  // A channel without property rows comes as one row with an empty ident.
  if (ident.empty()) return;
  // The index found in the prototype also fits the entry's own set, since that set was built from
  // the same prototype.
  const int64_t index = channelPropertyPrototype().findIndex(ident);
  if (index < 0) {
    logMessage("load channel From Database found unregistered ident: " + std::string(ident), LOG_WARNING, kChannel, 0);
    return;
  }
  if (entries.back().properties->setVariableAsString(static_cast<uint64_t>(index), value) == ERROR_convert_error) {
    logMessage("load channel From Database encounterd a conversion error on " + std::string(ident), LOG_ERROR, kChannel,
               0);
  }
}

std::vector<StoredChannelEntry> readStoredChannelRows(const std::vector<StoredChannelRow>& rows) {
  std::vector<StoredChannelEntry> entries;
  for (const StoredChannelRow& row : rows)
    appendStoredChannelRow(entries, row.channelId, row.parentId, row.ident, row.value);
  return entries;
}

// Walks the tree with a stack of parents. Take channels 5 (parent 0, order 0), 9 (parent 0, order
// 5), 7 (parent 5, order 0) and 8 (parent 5, order 99) at positions 0 to 3. Parent 0 gives the
// chain 5, 9; then parent 5 gives 7, and nothing there has order 7, so its chain ends. The result
// is valid 0, 1, 2 and invalid 3.
StoredChannelOrder orderChannelPlacements(const std::vector<ChannelPlacement>& placements) {
  // Per parent, per order value: the candidates in list order.
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, std::vector<size_t>>> candidates;
  for (size_t i = 0; i < placements.size(); ++i) candidates[placements[i].parentId][placements[i].order].push_back(i);

  StoredChannelOrder result;
  std::vector<bool> placed(placements.size(), false);
  bool defaultFound = false;
  // Parents whose children are still to be placed, the next one on top.
  std::vector<uint64_t> pending{0};
  std::vector<size_t> block;
  // Ends because a parent is pushed only for a newly placed entry, and an entry is placed once.
  // Channels whose parents form a ring are never reached from 0 and so end up invalid.
  while (!pending.empty()) {
    const uint64_t parentId = pending.back();
    pending.pop_back();
    const auto children = candidates.find(parentId);
    if (children == candidates.end()) continue;
    block.clear();
    // Each order value comes up once: it is the id of the channel placed
    // just before, and ids are unique.
    for (uint64_t previous = 0;;) {
      const auto next = children->second.find(previous);
      if (next == children->second.end()) break;
      bool found = false;
      for (size_t i : next->second) {
        if (placed[i]) continue;
        // Another candidate with the same order may still take the place. If none does, the chain
        // stops here, and siblings sorted below the skipped default are invalid too, together with
        // their children.
        if (placements[i].isDefault && defaultFound) continue;
        if (placements[i].isDefault) defaultFound = true;
        placed[i] = true;
        block.push_back(i);
        previous = placements[i].channelId;
        found = true;
        break;
      }
      if (!found) break;
    }
    // The whole sibling block goes in before any of its children, so a parent always stands ahead
    // of its children in the result.
    result.valid.insert(result.valid.end(), block.begin(), block.end());
    // Pushed in reverse because the stack hands out the last one first: for the block 5, 9 it
    // pushes 9 and then 5, and the children of 5 come next.
    for (auto child = block.rbegin(); child != block.rend(); ++child) pending.push_back(placements[*child].channelId);
  }
  for (size_t i = 0; i < placements.size(); ++i)
    if (!placed[i]) result.invalid.push_back(i);
  return result;
}

// Makes exactly one placement per entry in the same order, so the positions in the result can be
// used on entries directly.
StoredChannelOrder orderStoredChannels(const std::vector<StoredChannelEntry>& entries) {
  std::vector<ChannelPlacement> placements;
  placements.reserve(entries.size());
  for (const StoredChannelEntry& entry : entries) {
    placements.push_back({entry.channelId, entry.parentId,
                          entry.properties->getVariableAsUInt64(channel_prop::channel_order),
                          entry.properties->getVariableAsBool(channel_prop::channel_flag_default)});
  }
  return orderChannelPlacements(placements);
}

// The order of the checks matters. A non-permanent channel with both a default flag and a password
// first loses the default flag, and so keeps its password; with the password check ahead of that,
// it would lose both.
void repairStoredChannel(StoredChannelEntry& entry) {
  using namespace channel_prop;
  Variables& p = *entry.properties;
  const uint64_t id = entry.channelId;
  if (!p.getVariableAsBool(channel_flag_password) && p.isVariableChanged(channel_password))
    p.resetVariable(channel_password);
  if (p.getVariableAsBool(channel_flag_default) && !p.getVariableAsBool(channel_flag_permanent)) {
    p.resetVariable(channel_flag_default);
    warnRepair("removed default flag from non-permanent channel ", id);
  }
  if (p.getVariableAsBool(channel_flag_permanent) && p.getVariableAsBool(channel_flag_semi_permanent)) {
    p.resetVariable(channel_flag_semi_permanent);
    warnRepair("removed semi permanent flag from permanent channel ", id);
  }
  // Flag and password are reset together, because the check for a password without its flag has
  // already run above and wouldn't catch the leftover.
  if (p.getVariableAsBool(channel_flag_password) && p.getVariableAsBool(channel_flag_default)) {
    p.resetVariable(channel_flag_password);
    p.resetVariable(channel_password);
    warnRepair("removed password from default channel ", id);
  }
  // Qualities 0 to 10 stay as they are; 11 and above become 10.
  if (p.getVariableAsUInt(channel_codec_quality) > 10) {
    p.setVariableAsUInt(channel_codec_quality, 10);
    warnRepair("set invalid codec_quality to 10 for channel ", id);
  }
  if (p.getVariableAsUInt(channel_codec) > CODEC_OPUS_MUSIC) {
    p.setVariableAsUInt(channel_codec, CODEC_OPUS_VOICE);
    warnRepair("set invalid codec to OPUS_VOICE for channel ", id);
  }
  if (!p.getVariableAsBool(channel_flag_permanent) && !p.getVariableAsBool(channel_flag_semi_permanent) &&
      p.isVariableChanged(channel_maxclients) && p.getVariableAsInt(channel_maxclients) == 0) {
    p.resetVariable(channel_maxclients);
    warnRepair("removed invalid maxclients flag channel ", id);
  }
}

// Touches out only after every statement has succeeded, so a failed read adds no partial channel
// list. New channels are appended behind whatever out already holds.
ResultCode loadStoredChannels(uint64_t serverId, KL3ChannelCreationParamsList& out) {
  std::vector<uint64_t> ids;
  {
    DatabaseQuery list;
    list.setSQL("channel_list_ids.sql");
    list.setUInt64("server_id", serverId);
    int32_t idColumn = -1;
    const ResultCode listed = list.executeQueryEachRow([&](const DatabaseQueryResult& row) {
      // The column is looked up on the first row and reused for the rest.
      if (idColumn < 0) idColumn = row.columnIndex("channel_id");
      uint64_t id = 0;
      if (parseId(row.getString(idColumn), id) && id != 0) ids.push_back(id);
    });
    // A server without channels is a valid state, so an empty result is reported as success.
    if (listed != ERROR_ok) return listed == ERROR_database_empty_result_set ? ERROR_ok : listed;
  }
  // Rows become entries as they arrive: a server of many channels is never
  // held as rows and as property sets at once. They are read a batch of
  // channels at a time, as a back end may hold a whole result before it
  // hands out the first row.
  std::vector<StoredChannelEntry> entries;
  // With 4500 ids the batches cover positions 0 to 1999, 2000 to 3999 and 4000 to 4499. A batch is
  // passed on as its first and last id only, so the id list has to come in ascending order for the
  // ranges to cover each channel once.
  for (size_t first = 0; first < ids.size(); first += kChannelsPerRead) {
    const size_t last = std::min(first + kChannelsPerRead, ids.size()) - 1;
    DatabaseQuery list;
    list.setSQL("channel_server_list_properties_bulk.sql");
    list.setUInt64("server_id", serverId);
    list.setUInt64("first_channel_id", ids[first]);
    list.setUInt64("last_channel_id", ids[last]);
    int32_t idColumn = -1, parentColumn = -1, identColumn = -1, valueColumn = -1;
    const ResultCode listed = list.executeQueryEachRow([&](const DatabaseQueryResult& row) {
      if (idColumn < 0) {
        idColumn = row.columnIndex("channel_id");
        parentColumn = row.columnIndex("channel_parent_id");
        identColumn = row.columnIndex("ident");
        valueColumn = row.columnIndex("value");
      }
      appendStoredChannelRow(entries, row.getString(idColumn), row.getString(parentColumn), row.getString(identColumn),
                             row.getString(valueColumn));
    });
    // A batch may come back empty, for instance when its channels were deleted after the ids were
    // read; the load then goes on with the next one.
    if (listed != ERROR_ok && listed != ERROR_database_empty_result_set) return listed;
  }

  const StoredChannelOrder order = orderStoredChannels(entries);
  if (!order.invalid.empty()) {
    // Rows the database acknowledged are never dropped for not fitting: they
    // stay stored, outside the tree, for an administrator to look at.
    const std::string text =
        "The following channels of virtualserver " + std::to_string(serverId) +
        " have an invalid parent channel id, channel order, or duplicate default channel flag; they are kept "
        "aside in the database and not loaded: " +
        joinIds(entries, order.invalid);
    logMessage(text, LOG_ERROR, kChannel, 0);
    writeToStandardError(consoleLogLine(text, LOG_ERROR, kChannel, 0));
  }
  for (size_t position : order.valid) repairStoredChannel(entries[position]);
  out.reserve(out.size() + order.valid.size());
  // Has to stay the last use of the entries, as it moves their property sets away. Following
  // order.valid puts each parent into out before its children.
  for (size_t position : order.valid) {
    KL3ChannelCreationParams params;
    params.parentChannelId = entries[position].parentId;
    params.channelId = entries[position].channelId;
    params.channelProperties = std::move(entries[position].properties);
    out.push_back(std::move(params));
  }
  return ERROR_ok;
}
