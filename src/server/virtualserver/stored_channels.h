#pragma once
// Stored channels of one virtual server, read back before the server starts:
// property rows become one property set per channel, the channels are put in
// tree order (parents first, every sibling list one complete order chain, at
// most one default channel), the ones that don't fit are named for deletion,
// and contradicting or out-of-range values are repaired.
//
// Threads: no shared state; runs on the caller's thread without manager locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/variables/variables.h"
#include "server/instance/host_interface.h"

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

// Positions into the entry list: the placed ones in tree order, and the rest.
struct StoredChannelOrder {
  std::vector<size_t> valid;
  std::vector<size_t> invalid;
};
StoredChannelOrder orderStoredChannels(const std::vector<StoredChannelEntry>& entries);

// Repairs one entry's properties in place, logging each repair with its id.
void repairStoredChannel(StoredChannelEntry& entry);

// The whole load: the rows of the server, invalid channels deleted from the
// database, repairs, and the survivors appended to `out` in tree order.
// 0, or the statement's code with `out` left empty.
uint32_t loadStoredChannels(uint64_t serverId, KL3ChannelCreationParamsList& out);
