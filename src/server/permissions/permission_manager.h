#pragma once
// Permission values of one virtual server (or of the instance: server id 0).
//
// For now this holds only what the command layer asks of it: values set on
// server groups and on clients, kept in memory, and the permission asked
// last. The database-backed groups, channel groups and the full resolution
// over them replace the two maps behind the same calls.
//
// Threads: the owner's lock (the virtual server's ServerLock, or the parser's
// instance permission lock) is held around every call; the id asked last is
// atomic so the dispatcher may read it without that lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

class PermissionManager {
 public:
  // Parent of a channel, 0 at the top.
  using ParentLookup = std::function<uint64_t(uint64_t channelId)>;

  PermissionManager(uint64_t serverId, uint64_t defaultServerGroup)
      : m_ServerId(serverId), m_DefaultServerGroup(defaultServerGroup) {}

  uint64_t serverId() const { return m_ServerId; }
  uint64_t defaultServerGroup() const { return m_DefaultServerGroup; }

  // Effective value of `permissionId` for a client database id (in a channel
  // when given); `startValue` when nothing applies. Records the id as asked.
  int32_t resolvePermission(uint64_t clientDatabaseId, std::optional<uint64_t> channelId, uint32_t permissionId,
                            const ParentLookup* parentLookup, int32_t startValue);
  // The value set on a server group, 0 when not set. Records the id as asked.
  int32_t getServerGroupPermission(uint64_t serverGroupId, uint32_t permissionId);

  void setServerGroupPermission(uint64_t serverGroupId, uint32_t permissionId, int32_t value);
  void setClientPermission(uint64_t clientDatabaseId, uint32_t permissionId, int32_t value);

  // The permission id asked last (reported as failed_permid), 0 before any.
  uint32_t lastAskedPermission() const { return m_LastAsked.load(std::memory_order_relaxed); }

 private:
  const uint64_t m_ServerId;
  const uint64_t m_DefaultServerGroup;
  std::map<std::pair<uint64_t, uint32_t>, int32_t> m_GroupValues;
  std::map<std::pair<uint64_t, uint32_t>, int32_t> m_ClientValues;
  std::atomic<uint32_t> m_LastAsked{0};
};
