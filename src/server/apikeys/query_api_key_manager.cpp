/*
 * Keeps API keys in memory beside their database rows. m_keys holds the records by id and m_byHash
 * leads from a text's hash to the id; m_lock guards both, and they must change together. add and
 * deleteIf change the database first and memory second, then register an undo for an enclosing
 * transaction. verify answers from memory alone, and a timer started by the constructor removes
 * expired keys at intervals of kPruneInterval.
 */
#include "server/apikeys/query_api_key_manager.h"

#include <cstring>
#include <vector>

#include "common/ids/error_codes.h"
#include "log/log.h"
#include "server/database/channel_statements.h"
#include "server/database/database_transaction.h"

size_t Query_Api_Key_Manager::HashOfHash::operator()(const ApiKeyHash& hash) const {
  // The bytes are a SHA-256 digest already: any eight of them are well spread.
  uint64_t value;
  // memcpy is used because the byte array need not be aligned for a 64-bit read.
  std::memcpy(&value, hash.data(), sizeof value);
  return static_cast<size_t>(value);
}

Query_Api_Key_Manager::Query_Api_Key_Manager(boost::asio::io_context& context, Clock clock)
    : m_timer(context), m_clock(std::move(clock)) {
  if (!m_generator.seeded()) logMessage("unable to initialize entropy", LOG_CRITICAL, "", 0);
  std::vector<Query_Api_Key> stored;
  if (dbListApiKeys(stored) == ERROR_ok) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Query_Api_Key& key : stored) {
      m_keys[key.id] = key;
      m_byHash[key.hash] = key.id;
    }
  }
  // Runs after loading, so keys that expired while the server was down go at once; it also starts
  // the timer.
  pruneExpired(true);
}

Query_Api_Key_Manager::~Query_Api_Key_Manager() { m_timer.cancel(); }  // NOLINT(bugprone-exception-escape)

ResultCode Query_Api_Key_Manager::add(Query_Api_Key& key) {
  // The row comes first: if the insert fails, memory is unchanged.
  uint32_t result = dbInsertApiKey(key);
  if (result != ERROR_ok) return result;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_keys[key.id] = key;
    m_byHash[key.hash] = key.id;
  }
  // Inside a larger change (a deploy) the row may still be rolled back.
  DatabaseTransaction::undoOnRollback([this, id = key.id] { erase(id); });
  return ERROR_ok;
}

std::optional<Query_Api_Key> Query_Api_Key_Manager::verify(const std::string& keyText) const {
  // Hashing needs no shared state, so it is done before the lock is taken.
  const ApiKeyHash hash = hashApiKeyText(keyText);
  std::optional<Query_Api_Key> found;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto byHash = m_byHash.find(hash);
    if (byHash == m_byHash.end()) return std::nullopt;
    auto key = m_keys.find(byHash->second);
    if (key == m_keys.end()) return std::nullopt;
    // The record is copied under the lock, so the expiry check and the caller can use it after
    // another thread has deleted the key.
    found = key->second;
  }
  // An expired key is refused here even if pruning has not reached it yet. A key that expires at
  // tick 100 still passes at 100 and fails at 101.
  if (apiKeyExpiredAt(*found, m_clock())) return std::nullopt;
  return found;
}

// `visit` runs with m_lock held, so it must not call back into the manager: std::mutex is not
// recursive.
void Query_Api_Key_Manager::forEach(const std::function<void(const Query_Api_Key&)>& visit) const {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& entry : m_keys) visit(entry.second);
}

// The caller holds m_lock. The hash entry goes first because its key is read from the record, and
// an id already gone is ignored.
void Query_Api_Key_Manager::eraseLocked(uint64_t id) {
  auto key = m_keys.find(id);
  if (key == m_keys.end()) return;
  m_byHash.erase(key->second.hash);
  m_keys.erase(key);
}

// Matching records are copied under the lock, but the database work runs without it, so verify is
// not blocked and still accepts a selected key until the rows are gone. `predicate` runs under
// m_lock and must not call the manager.
ResultCode Query_Api_Key_Manager::deleteIf(const std::function<bool(const Query_Api_Key&)>& predicate) {
  std::vector<Query_Api_Key> selected;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [id, key] : m_keys)
      if (predicate(key)) selected.push_back(key);
  }
  if (selected.empty()) return ERROR_ok;
  // The rows first, all or none; memory follows only once they are gone.
  DatabaseTransaction transaction;
  ResultCode result = transaction.opened();
  for (const Query_Api_Key& key : selected) {
    // The first failure ends the loop and skips the commit. If the second of three deletions
    // fails, the third is not tried and all three keys stay in memory.
    if (result.failed()) break;
    result = dbDeleteApiKey(key.id);
  }
  if (result.ok()) result = transaction.commit();
  if (result.failed()) return result;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Query_Api_Key& key : selected) eraseLocked(key.id);
  }
  // A larger change around this one may still roll the deletions back.
  DatabaseTransaction::undoOnRollback([this, selected = std::move(selected)] {
    std::lock_guard<std::mutex> lock(m_lock);
    // The undo keeps whole records, not ids, because the maps have already dropped them.
    for (const Query_Api_Key& key : selected) {
      m_keys[key.id] = key;
      m_byHash[key.hash] = key.id;
    }
  });
  return ERROR_ok;
}

// Changes memory only: no row is deleted and no undo is registered.
void Query_Api_Key_Manager::forgetOwner(uint64_t ownerDbId) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_keys.begin(); it != m_keys.end();) {
    if (it->second.ownerClientDbId != ownerDbId) {
      ++it;
      continue;
    }
    m_byHash.erase(it->second.hash);
    // erase returns the next element, since the old iterator is no longer valid.
    it = m_keys.erase(it);
  }
}

ResultCode Query_Api_Key_Manager::deleteByServer(uint64_t serverId) {
  // The comparison is exact, so deleting the keys of server 5 leaves a key with server id 0, which
  // is valid on every server.
  return deleteIf([serverId](const Query_Api_Key& key) { return key.serverId == serverId; });
}

ResultCode Query_Api_Key_Manager::deleteByOwner(uint64_t ownerDbId) {
  return deleteIf([ownerDbId](const Query_Api_Key& key) { return key.ownerClientDbId == ownerDbId; });
}

// Unlike verify, this does not look at expiry.
std::optional<Query_Api_Key> Query_Api_Key_Manager::find(uint64_t id) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto key = m_keys.find(id);
  if (key == m_keys.end()) return std::nullopt;
  return key->second;
}

void Query_Api_Key_Manager::erase(uint64_t id) {
  std::lock_guard<std::mutex> lock(m_lock);
  eraseLocked(id);
}

void Query_Api_Key_Manager::pruneExpired(bool rearm) {
  // One reading of the clock judges all keys against the same moment.
  const int64_t now = m_clock();
  uint32_t result = deleteIf([now](const Query_Api_Key& key) { return apiKeyExpiredAt(key, now); });
  // A failure is only logged; the keys stay in memory, so the next pass selects them again.
  if (result != ERROR_ok) logMessage("pruning of expired apikeys failed: " + getErrorMessage(result), LOG_ERROR, "", 0);
  if (!rearm) return;
  // The wait is set after the deletion has finished, so the interval counts from the end of one
  // pass and timer passes do not overlap.
  m_timer.expires_after(kPruneInterval);
  m_timer.async_wait([this](const boost::system::error_code& error) {
    // Cancelled: the manager may be gone already, so touch nothing.
    if (error) return;
    pruneExpired(true);
  });
}
