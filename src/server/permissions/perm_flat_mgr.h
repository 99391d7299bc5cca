#pragma once
// Permissions set directly on clients, channels or a client within one
// channel, for one virtual server. Memory answers every read; each change is
// written to the database first (a replace as one transaction) and reaches
// memory only once the database took it.
//
// Threads: no lock of its own; used under the owning virtual server's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

#include "common/ids/result_code.h"
#include "server/database/database_transaction.h"
#include "server/permissions/permission_item.h"

class CommandBuilder;
class SnapshotPermissionReader;

// One row of the flat permission load: table type 1 client, 2 channel,
// 4 channel-client.
struct FlatPermissionRow {
  int32_t tableType = 0;
  uint64_t id1 = 0;
  uint64_t id2 = 0;
  PermissionItem item;
};

class PermFlatMgr {
 public:
  enum class Kind { client, channel, channelClient };

  PermFlatMgr(uint64_t serverId, Kind kind);

  Kind kind() const { return m_kind; }
  const std::string& table() const { return m_table; }
  int32_t tableType() const;

  // Client and channel tables (id = cldbid or channel id).
  std::vector<PermissionItem> listPerms(uint64_t id) const;
  std::optional<PermissionItem> findPerm(uint64_t id, int32_t permissionId) const;
  ResultCode addClientPerm(uint64_t cldbid, const PermissionItem& item);
  ResultCode addChannelPerm(uint64_t channelId, const PermissionItem& item);
  ResultCode delClientPerm(uint64_t cldbid, int32_t permissionId);
  ResultCode delChannelPerm(uint64_t channelId, int32_t permissionId);
  ResultCode loadClientPerms(const std::vector<FlatPermissionRow>& rows);
  ResultCode loadChannelPerms(const std::vector<FlatPermissionRow>& rows);

  // Channel-client table.
  std::vector<PermissionItem> listChannelClientPerms(uint64_t channelId, uint64_t cldbid) const;
  std::optional<PermissionItem> findChannelClientPerm(uint64_t channelId, uint64_t cldbid, int32_t permissionId) const;
  ResultCode addChannelClientPerm(uint64_t channelId, uint64_t cldbid, const PermissionItem& item);
  ResultCode delChannelClientPerm(uint64_t channelId, uint64_t cldbid, int32_t permissionId);
  ResultCode loadChannelClientPerms(const std::vector<FlatPermissionRow>& rows);

  // Every owner (id1, id2: 0 outside the channel-client table) that has the
  // permission set, with `value` only those whose entry holds that value, in
  // ascending owner order.
  std::vector<std::pair<uint64_t, uint64_t>> findOwners(int32_t permissionId,
                                                        std::optional<int32_t> value = std::nullopt) const;

  // Memory only, after the owner's rows were deleted by other statements:
  // every entry of a client or channel (the channel of a channel-client
  // entry), or every channel-client entry of a client.
  void forgetOwner(uint64_t id);
  void forgetClient(uint64_t cldbid);

  // Snapshot text of the entries, up to "end_flat".
  void writeSnapshot(CommandBuilder& builder) const;
  void writeChannelClientSnapshot(CommandBuilder& builder) const { writeSnapshot(builder); }
  // Fill this fresh table from the section up to "end_flat" and store it.
  // An owner id a map lacks (a channel or client the snapshot does not hold)
  // is skipped, its entries with it, and so is a permission this build does
  // not know: the deploy's checks count them for its answer.
  using IdMap = std::unordered_map<uint64_t, uint64_t>;
  ResultCode readClientSnapshot(SnapshotPermissionReader& reader, IdMap& clientMap);
  ResultCode readChannelSnapshot(SnapshotPermissionReader& reader, IdMap& channelMap);
  ResultCode readChannelClientSnapshot(SnapshotPermissionReader& reader, IdMap& channelMap, IdMap& clientMap);

 private:
  ResultCode readSnapshot(SnapshotPermissionReader& reader, IdMap& firstMap, IdMap* secondMap);

  // (id1, id2, permission id): the entries of one owner are adjacent and in
  // ascending permission id, grants (bit 0x8000) last.
  using Key = std::tuple<uint64_t, uint64_t, int32_t>;

  std::vector<PermissionItem> list(uint64_t id1, uint64_t id2) const;
  std::optional<PermissionItem> find(const Key& key) const;
  // Sets or replaces one entry; a replace keeps the old value when the
  // database refuses the new one.
  ResultCode set(uint64_t id1, uint64_t id2, const PermissionItem& item);
  ResultCode remove(uint64_t id1, uint64_t id2, int32_t permissionId);
  ResultCode load(const std::vector<FlatPermissionRow>& rows);

  UndoLifetime m_undo;  // the undo steps of set and remove
  uint64_t m_serverId;
  Kind m_kind;
  std::string m_table;
  std::map<Key, PermissionItem> m_entries;
};
