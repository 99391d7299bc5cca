#pragma once
// The process-wide store of API keys: every stored key in memory, found by
// the hash of a presented key text. Expired keys are pruned every 60 s.
//
// Threads and locks: add, verify, forEach, deleteIf, find and erase may run on
// any thread; m_lock guards both maps. Database work happens before holding
// m_lock, never under it: memory follows the rows once they are stored or
// gone, and inside a larger transaction of the caller's it is put back when
// that one rolls back. The prune runs on the
// I/O context given to the constructor. Invariant: every key in m_keys has
// exactly one entry in m_byHash and a row in the database.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/ids/result_code.h"
#include "server/apikeys/api_key_generator.h"

class Query_Api_Key_Manager {
 public:
  using Clock = std::function<int64_t()>;  // 100-ns ticks since 1970
  static constexpr std::chrono::seconds kPruneInterval{60};

  // Loads every stored key and prunes the expired ones at once.
  explicit Query_Api_Key_Manager(boost::asio::io_context& context, Clock clock = apiKeyNowTicks);
  // Cancels the prune timer; a pending prune then touches nothing. The
  // timer's cancel never reports an error, so nothing throws here.
  ~Query_Api_Key_Manager();  // NOLINT(bugprone-exception-escape)
  Query_Api_Key_Manager(const Query_Api_Key_Manager&) = delete;
  Query_Api_Key_Manager& operator=(const Query_Api_Key_Manager&) = delete;

  ApiKeyGenerator& generator() { return m_generator; }

  // Stores the key (its id is set from the new row), then keeps it. A
  // database error is returned and nothing changes in memory.
  ResultCode add(Query_Api_Key& key);

  // The key whose hash matches the text exactly as given. A key whose expiry
  // has passed is refused at once, even before the prune removes it.
  std::optional<Query_Api_Key> verify(const std::string& keyText) const;

  // Calls `visit` for every key in ascending id order, with the lock held:
  // `visit` must not call the manager.
  void forEach(const std::function<void(const Query_Api_Key&)>& visit) const;

  // Deletes the rows of every key the predicate selects (all in one
  // transaction), then removes the keys from memory: 0, or the database's
  // code with every key kept, stored and in memory.
  ResultCode deleteIf(const std::function<bool(const Query_Api_Key&)>& predicate);
  ResultCode deleteByServer(uint64_t serverId);
  ResultCode deleteByOwner(uint64_t ownerDbId);
  // Memory only: the owner's keys after their rows went in the transaction
  // that deleted the owner.
  void forgetOwner(uint64_t ownerDbId);

  // One key by id (for apikeydel), and its removal from memory after its row
  // was deleted.
  std::optional<Query_Api_Key> find(uint64_t id) const;
  void erase(uint64_t id);

  // One prune step: removes expired keys; `rearm` schedules the next step.
  void pruneExpired(bool rearm);

 private:
  struct HashOfHash {
    size_t operator()(const ApiKeyHash& hash) const;
  };

  void eraseLocked(uint64_t id);

  boost::asio::steady_timer m_timer;
  Clock m_clock;
  mutable std::mutex m_lock;
  std::map<uint64_t, Query_Api_Key> m_keys;                       // guarded by m_lock
  std::unordered_map<ApiKeyHash, uint64_t, HashOfHash> m_byHash;  // guarded by m_lock
  ApiKeyGenerator m_generator;
};
