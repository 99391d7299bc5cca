/*
 * Turns the flat property rows of one server into channel creation parameters, parents ahead of
 * their children. loadStoredChannels drives the path: rows are grouped into entries, entries are
 * ordered into a tree, unplaced ones are deleted from the database, and the rest are repaired and
 * moved out. Between these steps a channel is known by its position in the entry list, so that
 * list must not be reordered or shortened before the last move. Repairs change the loaded
 * properties only; no statement here stores them.
 */
#include "server/virtualserver/stored_channels.h"

#include "common/ids/error_codes.h"
#include "common/text/number_conversions.h"
#include "common/variables/channel_properties.h"
#include "log/log.h"
#include "server/database/database_query.h"

namespace {
constexpr const char* kChannel = "VirtualSvrMgr";

// The id is assigned even when the text does not convert, so a caller that needs a usable number
// has to look at the return value.
bool parseId(std::string_view text, uint64_t& id) {
  std::error_code error;
  id = strings::to_uint64(text, error);
  return !error;
}

void warnRepair(const char* text, uint64_t channelId) {
  logMessage(text + std::to_string(channelId), LOG_WARNING, kChannel, 0);
}

// Positions 0 and 2 of entries with the ids 5, 7, 9 give "5,9"; no positions give an empty string.
std::string joinIds(const std::vector<StoredChannelEntry>& entries, const std::vector<size_t>& positions) {
  std::string ids;
  for (size_t position : positions) {
    if (!ids.empty()) ids += ",";
    ids += std::to_string(entries[position].channelId);
  }
  return ids;
}

// Places the children of `parentId` as one order chain, then the blocks
// below each of them, depth first.
void placeChildren(const std::vector<StoredChannelEntry>& entries, uint64_t parentId, std::vector<bool>& placed,
                   bool& defaultFound, std::vector<size_t>& order) {
  std::vector<size_t> block;
  uint64_t previous = 0;  // a chain starts at channel_order 0
  // Each pass looks for the sibling whose channel_order names the channel placed last: ids 5
  // (order 0), 9 (order 7) and 7 (order 5) come out as 5, 7, 9. The scan restarts at the first
  // entry because the next link may stand anywhere in the list. Of two siblings with the same
  // order the earlier entry wins and the other stays unplaced.
  for (;;) {
    bool found = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      const StoredChannelEntry& entry = entries[i];
      if (placed[i] || entry.parentId != parentId) continue;
      if (entry.properties->getVariableAsUInt64(channel_prop::channel_order) != previous) continue;
      const bool isDefault = entry.properties->getVariableAsBool(channel_prop::channel_flag_default);
      // A further default channel is passed over, not stripped of its flag, so it stays unplaced
      // together with its subtree and the siblings whose chain runs through it.
      if (isDefault && defaultFound) continue;
      if (isDefault) defaultFound = true;
      placed[i] = true;
      block.push_back(i);
      previous = entry.channelId;
      found = true;
      break;
    }
    if (!found) break;
  }
  order.insert(order.end(), block.begin(), block.end());
  // Only placed channels are descended into, so the children of an unplaced channel, or channels
  // that name each other as parent, are never reached from parent 0.
  for (size_t child : block) placeChildren(entries, entries[child].channelId, placed, defaultFound, order);
}
}  // namespace

std::vector<StoredChannelEntry> readStoredChannelRows(const std::vector<StoredChannelRow>& rows) {
  const VariablesPrototype& table = channelPropertyPrototype();
  std::vector<StoredChannelEntry> entries;
  for (const StoredChannelRow& row : rows) {
    uint64_t channelId = 0;
    // Id 0 stands for the top level as a parent and for the chain start as an order, so no channel
    // may carry it.
    if (!parseId(row.channelId, channelId) || channelId == 0) continue;
    // Only the last entry is compared, which is why a channel's rows must be adjacent: ids 5, 5, 7
    // make two entries, while 5, 7, 5 would make three. The parent id is taken from the first row
    // of each group.
    if (entries.empty() || entries.back().channelId != channelId) {
      StoredChannelEntry entry;
      entry.channelId = channelId;
      parseId(row.parentId, entry.parentId);
      entry.properties = std::make_unique<Variables>(table);
      entries.push_back(std::move(entry));
    }
    // A channel without property rows comes as one row with an empty ident.
    if (row.ident.empty()) continue;
    const int64_t index = table.findIndex(row.ident);
    // This has to come before the cast below, which would turn a negative index into a huge
    // unsigned one.
    if (index < 0) {
      logMessage("load channel From Database found unregistered ident: " + row.ident, LOG_WARNING, kChannel, 0);
      continue;
    }
    if (entries.back().properties->setVariableAsString(static_cast<uint64_t>(index), row.value) ==
        ERROR_convert_error) {
      logMessage("load channel From Database encounterd a conversion error on " + row.ident, LOG_ERROR, kChannel, 0);
    }
  }
  return entries;
}

StoredChannelOrder orderStoredChannels(const std::vector<StoredChannelEntry>& entries) {
  StoredChannelOrder result;
  std::vector<bool> placed(entries.size(), false);
  bool defaultFound = false;
  placeChildren(entries, 0, placed, defaultFound, result.valid);
  // Invalid is whatever the walk did not mark, so each position lands in exactly one of the two
  // lists.
  for (size_t i = 0; i < entries.size(); ++i)
    if (!placed[i]) result.invalid.push_back(i);
  return result;
}

// The steps build on each other and must keep their order: the password step tests the default
// flag after the permanent check may have cleared it. A non-permanent channel with both a default
// flag and a password therefore loses the flag and keeps the password.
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
  // The flag and the password go together, so the channel is not left with a password that its
  // flag denies.
  if (p.getVariableAsBool(channel_flag_password) && p.getVariableAsBool(channel_flag_default)) {
    p.resetVariable(channel_flag_password);
    p.resetVariable(channel_password);
    warnRepair("removed password from default channel ", id);
  }
  // 10 itself is kept; 11 becomes 10.
  if (p.getVariableAsUInt(channel_codec_quality) > 10) {
    p.setVariableAsUInt(channel_codec_quality, 10);
    warnRepair("set invalid codec_quality to 10 for channel ", id);
  }
  if (p.getVariableAsUInt(channel_codec) > 5) {
    p.setVariableAsUInt(channel_codec, 4);
    warnRepair("set invalid codec to OPUS_VOICE for channel ", id);
  }
  // Runs last because it depends on the settled flags: a limit of 0 is kept on permanent and
  // semi-permanent channels and reset on the others.
  if (!p.getVariableAsBool(channel_flag_permanent) && !p.getVariableAsBool(channel_flag_semi_permanent) &&
      p.isVariableChanged(channel_maxclients) && p.getVariableAsInt(channel_maxclients) == 0) {
    p.resetVariable(channel_maxclients);
    warnRepair("removed invalid maxclients flag channel ", id);
  }
}

uint32_t loadStoredChannels(uint64_t serverId, KL3ChannelCreationParamsList& out) {
  DatabaseQuery list;
  list.setSQL("channel_server_list_properties_bulk.sql");
  list.setUInt64("server_id", serverId);
  if (const uint32_t error = list.executeQuery(); error != ERROR_ok) {
    // A server without stored channels is no failure: the caller gets ERROR_ok and nothing is
    // appended.
    return error == ERROR_database_empty_result_set ? ERROR_ok : error;
  }
  std::vector<StoredChannelRow> rows;
  DatabaseQueryResult& result = list.result();
  const int32_t idColumn = result.columnIndex("channel_id");
  const int32_t parentColumn = result.columnIndex("channel_parent_id");
  const int32_t identColumn = result.columnIndex("ident");
  const int32_t valueColumn = result.columnIndex("value");
  for (; !result.eof(); result.next()) {
    rows.push_back({std::string(result.getString(idColumn)), std::string(result.getString(parentColumn)),
                    std::string(result.getString(identColumn)), std::string(result.getString(valueColumn))});
  }

  std::vector<StoredChannelEntry> entries = readStoredChannelRows(rows);
  const StoredChannelOrder order = orderStoredChannels(entries);
  if (!order.invalid.empty()) {
    const std::string ids = joinIds(entries, order.invalid);
    // Logged ahead of the delete, so the ids are on record even when the statement fails.
    logMessage("The following channels are invalid and will be deleted. They had either invalid parent channel id, "
               "channel order, or duplicate default channel flag " + ids,
               LOG_ERROR, kChannel, 0);
    DatabaseQuery remove;
    remove.setSQL("channel_delete_bulk.sql");
    remove.setUInt64("server_id", serverId);
    remove.setRawString("channel_id", ids);  // built from parsed numbers only
    // `out` is not touched before the last loop, so a failed delete hands over no channels at all,
    // not even the valid ones.
    if (const uint32_t error = remove.execute(); error != ERROR_ok) return error;
  }
  for (size_t position : order.valid) repairStoredChannel(entries[position]);
  for (size_t position : order.invalid) repairStoredChannel(entries[position]);
  // The move leaves the entry without properties, so repairs, which dereference them, have to be
  // finished by now.
  for (size_t position : order.valid) {
    KL3ChannelCreationParams params;
    params.parentChannelId = entries[position].parentId;
    params.channelId = entries[position].channelId;
    params.channelProperties = std::move(entries[position].properties);
    out.push_back(std::move(params));
  }
  return ERROR_ok;
}
