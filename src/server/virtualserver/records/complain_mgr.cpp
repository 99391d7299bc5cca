/*
 * Keeps a server's complaints in four in-memory indexes and in database rows, and holds the two in
 * step. insertEntry and eraseEntry do the linking and unlinking, and the other changing methods
 * pair them with a query. m_ByTarget owns the entries while the other three indexes hold plain
 * pointers to them, so an entry has to leave those three before it is freed. add links first and
 * takes the entry out again if the insert fails; the deletions run their query first and touch
 * memory only once it succeeded. removeForClient runs no query, so its caller must see to the
 * rows.
 */
#include "server/virtualserver/records/complain_mgr.h"

#include "common/ids/error_codes.h"
#include "log/log.h"
#include "server/database/database_query.h"

namespace {

// Both multimaps can hold several entries under one key, such as two complaints made in the same
// second, so the entry is picked by its address; erasing by key would drop its neighbours too.
template <typename MultiMap>
void unlink(MultiMap& index, uint64_t key, const ComplainEntry* entry) {
  auto [first, last] = index.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == entry) {
      index.erase(it);
      // The erase has made the iterator invalid, so the loop must not go on.
      return;
    }
  }
}

}  // namespace

const ComplainEntry* ComplainMgr::insertEntry(uint64_t target, uint64_t complainer, std::string message, uint64_t time,
                                              std::string hash) {
  // Both keys are tested before anything is linked, so a refused entry leaves no index half
  // filled.
  if (m_ByTarget.count({target, complainer}) != 0 || m_ByHash.count({hash, target}) != 0) return nullptr;
  auto entry =
      std::make_unique<ComplainEntry>(ComplainEntry{target, complainer, std::move(message), time, std::move(hash)});
  ComplainEntry* raw = entry.get();
  // The hash parameter has been moved from by now, so the key is copied from the entry. The entry
  // itself stays at the same address when its unique_ptr moves into m_ByTarget below.
  m_ByHash.emplace(std::make_pair(raw->hash, target), raw);
  m_ByTarget.emplace(std::make_pair(target, complainer), std::move(entry));
  m_ByTime.emplace(time, raw);
  m_ByComplainer.emplace(complainer, raw);
  return raw;
}

void ComplainMgr::eraseEntry(const ComplainEntry* entry) {
  if (entry == nullptr) return;
  m_ByHash.erase({entry->hash, entry->target});
  unlink(m_ByTime, entry->time, entry);
  unlink(m_ByComplainer, entry->complainer, entry);
  m_ByTarget.erase({entry->target, entry->complainer});  // frees it: last
}

void ComplainMgr::collect(uint64_t target, std::vector<ComplainEntry>& out) const {
  // Database ids are unsigned, so {target, 0} is the lowest possible key of a target and
  // lower_bound lands on its first complaint.
  auto it = target == 0 ? m_ByTarget.begin() : m_ByTarget.lower_bound({target, 0});
  for (; it != m_ByTarget.end() && (target == 0 || it->first.first == target); ++it) out.push_back(*it->second);
}

ResultCode ComplainMgr::loadFromDatabase() {
  DatabaseQuery query;
  query.setSQL("complain_get_by_serverid.sql");
  query.setUInt64("server_id", m_ServerId);
  const uint32_t error = query.executeQuery();
  if (error != ERROR_ok) return error;
  bool skipped = false;
  for (DatabaseQueryResult& row = query.result(); !row.eof(); row.next()) {
    const ComplainEntry* entry =
        insertEntry(row.getUInt64("complain_to_client_id"), row.getUInt64("complain_from_client_id"),
                    std::string(row.getString(row.columnIndex("complain_message"))),
                    row.getUInt64("complain_timestamp"), std::string(row.getString(row.columnIndex("complain_hash"))));
    // The first row with a key wins. Later ones are left out of memory, but their rows are not
    // deleted here.
    skipped = skipped || entry == nullptr;
  }
  if (skipped) {
    logMessage(
        "Some complaint entries from the database were not loaded because they were duplicates of already "
        "loaded ones",
        LOG_ERROR, "ComplainMgr", m_ServerId);
  }
  return ERROR_ok;
}

bool ComplainMgr::holds(uint64_t target, uint64_t complainer, const std::string& hash) const {
  return m_ByTarget.count({target, complainer}) != 0 || m_ByHash.count({hash, target}) != 0;
}

size_t ComplainMgr::countFor(uint64_t target) const {
  auto first = m_ByTarget.lower_bound({target, 0});
  size_t count = 0;
  for (auto it = first; it != m_ByTarget.end() && it->first.first == target; ++it) ++count;
  return count;
}

ResultCode ComplainMgr::add(uint64_t target, uint64_t complainer, const std::string& hash, const std::string& message,
                            uint64_t now) {
  const ComplainEntry* entry = insertEntry(target, complainer, message, now, hash);
  if (entry == nullptr) return ERROR_database_duplicate_entry;
  DatabaseQuery query;
  query.setSQL("complain_insert.sql");
  query.setUInt64("server_id", m_ServerId);
  query.setUInt64("complain_from_client_id", complainer);
  query.setUInt64("complain_to_client_id", target);
  query.setString("complain_message", message);
  query.setUInt64("complain_timestamp", now);
  query.setString("complain_hash", hash);
  const uint32_t error = query.execute();
  // The entry was linked before the insert ran, so it has to go again or memory would hold a
  // complaint that has no row.
  if (error != ERROR_ok) eraseEntry(entry);
  return error;
}

ResultCode ComplainMgr::remove(uint64_t target, uint64_t complainer) {
  auto it = m_ByTarget.find({target, complainer});
  if (it == m_ByTarget.end()) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("complain_delete.sql");
  query.setUInt64("server_id", m_ServerId);
  query.setUInt64("complain_from_client_id", complainer);
  query.setUInt64("complain_to_client_id", target);
  const uint32_t error = query.execute();
  // Nothing has touched m_ByTarget since the lookup, so the iterator still points at the entry.
  if (error == ERROR_ok) eraseEntry(it->second.get());
  return error;
}

ResultCode ComplainMgr::removeAllFor(uint64_t target) {
  DatabaseQuery query;
  query.setSQL("complain_delete_all.sql");
  query.setUInt64("server_id", m_ServerId);
  query.setUInt64("complain_to_client_id", target);
  // Complaints the database keeps stay counted, as they would be after a
  // restart.
  if (const uint32_t error = query.execute(); error != ERROR_ok) return error;
  for (auto it = m_ByTarget.lower_bound({target, 0}); it != m_ByTarget.end() && it->first.first == target;) {
    const ComplainEntry* entry = it->second.get();
    // The iterator steps on before eraseEntry frees the node it stood on.
    ++it;
    eraseEntry(entry);
  }
  return ERROR_ok;
}

bool ComplainMgr::isOwnComplaintSet(uint64_t target, uint64_t complainer) const {
  bool any = false;
  for (auto it = m_ByTarget.lower_bound({target, 0}); it != m_ByTarget.end() && it->first.first == target; ++it) {
    // Pairs are unique, so the answer is true just when the target has a single complaint and it
    // is this complainer's.
    if (it->first.second != complainer) return false;
    any = true;
  }
  return any;
}

ResultCode ComplainMgr::pruneOld(uint64_t ageSeconds, uint64_t now) {
  // Keeps the unsigned subtraction below from wrapping round to a huge cut-off that would prune
  // everything.
  if (ageSeconds > now) return ERROR_ok;
  const uint64_t cutOff = now - ageSeconds;
  // m_ByTime is sorted, so its first entry is the oldest and spares the query when nothing is due.
  // With now 1000 and an age of 300 the cut-off is 700: a complaint made at 700 goes, one made at
  // 701 stays.
  if (m_ByTime.empty() || m_ByTime.begin()->first > cutOff) return ERROR_ok;
  // The rows go first: complaints the database keeps stay in memory too.
  DatabaseQuery query;
  query.setSQL("complain_delete_prune.sql");
  query.setUInt64("server_id", m_ServerId);
  query.setUInt64("timestamp", cutOff);
  if (const ResultCode deleted = query.execute(); deleted.failed()) return deleted;
  while (!m_ByTime.empty() && m_ByTime.begin()->first <= cutOff) eraseEntry(m_ByTime.begin()->second);
  return ERROR_ok;
}

void ComplainMgr::removeForClient(uint64_t databaseId) {
  while (true) {
    // Looked up afresh each round because eraseEntry removes the found node from this same index.
    // A complaint a client made about itself goes here and is not met again in the loop below.
    auto made = m_ByComplainer.find(databaseId);
    if (made == m_ByComplainer.end()) break;
    eraseEntry(made->second);
  }
  for (auto it = m_ByTarget.lower_bound({databaseId, 0}); it != m_ByTarget.end() && it->first.first == databaseId;) {
    const ComplainEntry* entry = it->second.get();
    ++it;
    eraseEntry(entry);
  }
}
