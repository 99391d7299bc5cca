#pragma once
// Stored channels of one virtual server, read back before the server starts:
// property rows become one property set per channel, the channels are put in
// tree order (parents first, every sibling list one complete order chain, at
// most one default channel), the ones that don't fit are named and left out,
// and contradicting or out-of-range values are repaired.
//
// Threads: no shared state; runs on the caller's thread without manager locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/result_code.h"
#include "common/variables/variables.h"
#include "server/host/host_interface.h"

// One stored channel while it is being loaded.
struct StoredChannelEntry {
  uint64_t channelId = 0;
  uint64_t parentId = 0;  // 0: top level
  std::unique_ptr<Variables> properties;
};

// One property row: channel id and parent id as stored text, ident, value.
struct StoredChannelRow {
  std::string channelId;
  std::string parentId;
  std::string ident;
  std::string value;
};

// Builds the entries from rows in statement order (a channel's rows together).
// Rows whose channel id is no number or 0 are skipped silently; unknown idents
// and values that don't convert are logged and skipped.
std::vector<StoredChannelEntry> readStoredChannelRows(const std::vector<StoredChannelRow>& rows);

// Appends one row to the entries: a new entry when the channel id changes,
// else a property of the last one (the rules of readStoredChannelRows).
void appendStoredChannelRow(std::vector<StoredChannelEntry>& entries, std::string_view channelId,
                            std::string_view parentId, std::string_view ident, std::string_view value);

// Where a channel goes in the tree: its id, its parent (0: top level), the
// sibling it sorts below (channel_order, 0: first) and its default flag.
struct ChannelPlacement {
  uint64_t channelId = 0;
  uint64_t parentId = 0;
  uint64_t order = 0;
  bool isDefault = false;
};

// Positions into the entry list: the placed ones in tree order, and the rest.
struct StoredChannelOrder {
  std::vector<size_t> valid;
  std::vector<size_t> invalid;
};
// The tree order a start puts channels in: from the top, each parent's
// children as one chain (the first has order 0, each next one the id of the
// one before; the first fitting entry in list order wins), then the children
// of each of them in chain order, depth first; at most one default channel
// (a second one is skipped). Entries no chain reaches are invalid. Runs in
// about n log n steps and without recursion, however deep the tree.
StoredChannelOrder orderChannelPlacements(const std::vector<ChannelPlacement>& placements);
StoredChannelOrder orderStoredChannels(const std::vector<StoredChannelEntry>& entries);

// Repairs one entry's properties in place, logging each repair with its id.
void repairStoredChannel(StoredChannelEntry& entry);

// The whole load: the rows of the server, repairs, and the channels that fit
// appended to `out` in tree order. Channels that don't fit are named in the
// log and on standard error and left out; their rows stay as they are. 0,
// or the statement's code with `out` left empty. Only reads: it may run
// inside a transaction of the caller's.
ResultCode loadStoredChannels(uint64_t serverId, KL3ChannelCreationParamsList& out);
