#pragma once
// The complaints of one virtual server: entries indexed by (hardware hash,
// target), by time, by (target, complainer) and by complainer, mirrored by
// the server's complaint rows. At most one complaint per target and
// complainer, and one per target from one machine.
//
// Threads: no lock of its own; used under the virtual server's ServerLock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ids/result_code.h"

struct ComplainEntry {
  uint64_t target = 0;      // database id of the client complained about
  uint64_t complainer = 0;  // database id of the complaining client
  std::string message;
  uint64_t time = 0;  // seconds since 1970-01-01 UTC
  std::string hash;   // the complainer's hardware hash
};

class ComplainMgr {
 public:
  explicit ComplainMgr(uint64_t serverId) : m_ServerId(serverId) {}
  ComplainMgr(const ComplainMgr&) = delete;
  ComplainMgr& operator=(const ComplainMgr&) = delete;

  // Reads the server's stored complaints; rows that repeat a held (target,
  // complainer) or (hash, target) are skipped with one ERROR line. A
  // database error is returned.
  ResultCode loadFromDatabase();
  // Stores a complaint made now: ERROR_database_duplicate_entry when (target, complainer) or (hash,
  // target) is held; a failed insert leaves memory as it was.
  ResultCode add(uint64_t target, uint64_t complainer, const std::string& hash, const std::string& message,
                 uint64_t now);
  // ERROR_invalid_clientid when the pair is not held; a database error keeps the entry.
  ResultCode remove(uint64_t target, uint64_t complainer);
  // Forgets every complaint about the target, then deletes the rows.
  ResultCode removeAllFor(uint64_t target);
  // True when every complaint about the target is the complainer's own
  // (and there is one).
  bool isOwnComplaintSet(uint64_t target, uint64_t complainer) const;
  // Deletes the rows of the complaints made at or before now - age, then
  // forgets them; a refused delete keeps them in memory too.
  ResultCode pruneOld(uint64_t ageSeconds, uint64_t now);
  // Forgets, in memory only, the complaints made by or about a client.
  void removeForClient(uint64_t databaseId);
  // Whether (target, complainer) or (hash, target) is held.
  bool holds(uint64_t target, uint64_t complainer, const std::string& hash) const;
  // How many complaints about the target are held.
  size_t countFor(uint64_t target) const;

  // Links a new entry into every index; none when (target, complainer) or
  // (hash, target) is held already. Memory only.
  const ComplainEntry* insertEntry(uint64_t target, uint64_t complainer, std::string message, uint64_t time,
                                   std::string hash);
  // Unlinks the entry from every index and frees it.
  void eraseEntry(const ComplainEntry* entry);
  // Copies of the entries about `target` in complainer order; with 0 every
  // entry in (target, complainer) order.
  void collect(uint64_t target, std::vector<ComplainEntry>& out) const;
  size_t size() const { return m_ByTarget.size(); }

 private:
  using Owned = std::unique_ptr<ComplainEntry>;

  const uint64_t m_ServerId;
  std::map<std::pair<std::string, uint64_t>, ComplainEntry*> m_ByHash;
  std::multimap<uint64_t, ComplainEntry*> m_ByTime;
  std::map<std::pair<uint64_t, uint64_t>, Owned> m_ByTarget;  // owns the entries
  std::multimap<uint64_t, ComplainEntry*> m_ByComplainer;
};
