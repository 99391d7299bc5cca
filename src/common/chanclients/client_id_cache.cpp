/*
 * Indexes the same heap-allocated entries by unique id, database id and client id. A connecting
 * client adds an entry; when it leaves, the entry turns offline, with clientID 0 and lastUsed set
 * to the time of leaving. Lookups answer from the maps and on a miss keep what the database
 * returned as an offline entry. Offline entries are dropped as duplicates, on removal of the
 * database client or by age, each time through eraseEntry.
 */
#include "common/chanclients/client_id_cache.h"

#include <set>

#include "common/chanclients/client.h"
#include "common/chanclients/tree_clock.h"
#include "common/chanclients/tree_storage.h"
#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/variables/client_properties.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "ClientIDCache";
constexpr uint64_t kExpiryPassInterval = 60;
constexpr uint64_t kOfflineLifetime = 1800;

// Turns an empty result into the answer for an unknown client; other codes pass unchanged.
ResultCode lookupResult(ResultCode error) {
  return error == ERROR_database_empty_result_set ? ERROR_invalid_clientid : error;
}
}  // namespace

const std::string invalidClientName = "<invalid client>";

ClientIDCache::ClientIDCache(TreeStorage& storage, uint64_t serverId)
    : m_Storage(storage), m_ServerID(serverId), m_LastExpiry(treeWallSeconds()) {}

ClientIDCache::~ClientIDCache() {
  for (auto& entry : m_UniqueIDMap) delete entry.second;
}

// uniqueIdentifier and databaseID must be filled in before this, as they become the keys. The kept
// multimap position stays valid while other entries come and go, and lets eraseEntry remove this
// very entry among equal database ids.
ClientIDCache::Entry* ClientIDCache::insertEntry(Entry* entry) {
  // multimap::insert puts an equal key after the existing ones.
  m_UniqueIDMap.insert({entry->uniqueIdentifier, entry});
  entry->databaseIDPosition = m_DatabaseIDMap.insert({entry->databaseID, entry});
  return entry;
}

// Only for offline entries: m_ClientIDMap is not touched and would keep a dangling pointer to a
// connected one. `position` is invalid afterwards, so loops fetch the next iterator first.
void ClientIDCache::eraseEntry(UniqueIDMap::iterator position) {
  Entry* entry = position->second;
  m_DatabaseIDMap.erase(entry->databaseIDPosition);
  m_UniqueIDMap.erase(position);
  delete entry;
}

void ClientIDCache::addOnlineClient(const Client* client) {
  KL3_ASSERT(client != 0, kChannel, "");
  KL3_ASSERT(client->getClientID() != 0, kChannel, "");
  KL3_ASSERT(m_ClientIDMap.find(client->getClientID()) == m_ClientIDMap.end(), kChannel, "");
  auto* entry = new Entry;
  entry->uniqueIdentifier = client->getVariableAsString(client_prop::client_unique_identifier);
  entry->nickname = client->getVariableAsString(client_prop::client_nickname);
  entry->databaseID = client->getDatabaseID();
  entry->clientID = client->getClientID();
  entry->lastUsed = 0;
  m_ClientIDMap[entry->clientID] = entry;
  insertEntry(entry);
  pruneOfflineDuplicate(entry->uniqueIdentifier);
}

void ClientIDCache::removeOnlineClient(uint16_t clientId) {
  auto iter_id = m_ClientIDMap.find(clientId);
  KL3_ASSERT(iter_id != m_ClientIDMap.end(), kChannel, "");
  Entry* entry = iter_id->second;
  entry->clientID = 0;
  entry->lastUsed = treeWallSeconds();
  // Must come before the pruning, which may delete the entry.
  m_ClientIDMap.erase(iter_id);
  pruneOfflineDuplicate(entry->uniqueIdentifier);
}

// Drops at most one offline entry, and only if the identity has another entry. When one of two
// connections ends, its entry is the offline one of two and goes; when the last one ends, the
// count is 1 and the entry stays for later lookups. `uniqueId` may belong to the entry being
// erased, so it must not be read after eraseEntry.
void ClientIDCache::pruneOfflineDuplicate(const std::string& uniqueId) {
  auto range = m_UniqueIDMap.equal_range(uniqueId);
  size_t count = 0;
  UniqueIDMap::iterator offline = m_UniqueIDMap.end();
  for (auto it = range.first; it != range.second; ++it) {
    ++count;
    if (it->second->clientID == 0) offline = it;
  }
  if (count >= 2 && offline != m_UniqueIDMap.end()) eraseEntry(offline);
}

void ClientIDCache::updateOnlineClient(const Client* client) {
  auto iter_id = m_ClientIDMap.find(client->getClientID());
  KL3_ASSERT(iter_id != m_ClientIDMap.end(), kChannel, "");
  iter_id->second->nickname = client->getVariableAsString(client_prop::client_nickname);
}

// A hit does not renew lastUsed, so an offline entry expires by age however often it is asked for.
ResultCode ClientIDCache::getByUniqueID(const std::string& uniqueId, std::string& nickname, uint64_t& databaseId) {
  auto it = m_UniqueIDMap.find(uniqueId);  // the first of equal keys
  if (it != m_UniqueIDMap.end()) {
    nickname = it->second->nickname;
    databaseId = it->second->databaseID;
    return ERROR_ok;
  }
  StoredClient record;
  ResultCode error = m_Storage.getClientByUid(m_ServerID, uniqueId, record);
  // Set before the error check, so a failed lookup overwrites the caller's values too.
  nickname = record.nickname;
  databaseId = record.clientDbId;
  if (error != ERROR_ok) return lookupResult(error);
  auto* entry = new Entry;
  entry->uniqueIdentifier = uniqueId;
  entry->databaseID = record.clientDbId;
  entry->nickname = record.nickname;
  entry->lastUsed = treeWallSeconds();
  insertEntry(entry);
  return ERROR_ok;
}

ResultCode ClientIDCache::getByDatabaseID(uint64_t databaseId, std::string& nickname, std::string& uniqueId) {
  auto it = m_DatabaseIDMap.find(databaseId);
  if (it != m_DatabaseIDMap.end()) {
    nickname = it->second->nickname;
    uniqueId = it->second->uniqueIdentifier;
    return ERROR_ok;
  }
  ResultCode error = m_Storage.getClientById(m_ServerID, databaseId, uniqueId, nickname);
  if (error != ERROR_ok) return lookupResult(error);
  auto* entry = new Entry;
  entry->uniqueIdentifier = uniqueId;
  entry->databaseID = databaseId;
  entry->nickname = nickname;
  entry->lastUsed = treeWallSeconds();
  insertEntry(entry);
  return ERROR_ok;
}

uint64_t ClientIDCache::getDatabaseIDByUniqueID(const std::string& uniqueId) {
  std::string nickname;
  uint64_t databaseId = 0;
  return getByUniqueID(uniqueId, nickname, databaseId) == ERROR_ok ? databaseId : 0;
}

// Changes the cache alone, not the stored record. The online check covers the whole range before
// anything is erased, so a refusal leaves the cache as it was.
ResultCode ClientIDCache::removeDatabaseClient(uint64_t databaseId) {
  auto range = m_DatabaseIDMap.equal_range(databaseId);
  if (range.first == range.second) return ERROR_invalid_clientid;
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->clientID != 0) return ERROR_client_is_online;
  }
  std::string uniqueId = range.first->second->uniqueIdentifier;
  // A set, since the same entry can be found under both keys. Erasing waits for the pass over
  // m_UniqueIDMap because eraseEntry takes an iterator of that map.
  std::set<Entry*> doomed;
  for (auto it = range.first; it != range.second; ++it) doomed.insert(it->second);
  auto uniqueRange = m_UniqueIDMap.equal_range(uniqueId);
  for (auto it = uniqueRange.first; it != uniqueRange.second; ++it) doomed.insert(it->second);
  for (auto it = m_UniqueIDMap.begin(); it != m_UniqueIDMap.end();) {
    if (doomed.count(it->second)) {
      // An online entry of the same unique id under another database id is
      // only possible when the stored identity changed under us; keep it.
      if (it->second->clientID != 0) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      eraseEntry(it);
      it = next;
    } else {
      ++it;
    }
  }
  return ERROR_ok;
}

// After a pass at second 1000 the next one runs at 1060 or later; if the wall clock is set back,
// passes wait until it catches up. An entry that went offline at 5000 is dropped by the first pass
// at 6800 or later. Connected entries are skipped through their lastUsed of 0.
void ClientIDCache::expireEntries() {
  int64_t now = treeWallSeconds();
  if (static_cast<uint64_t>(m_LastExpiry) + kExpiryPassInterval > static_cast<uint64_t>(now)) return;
  m_LastExpiry = now;
  for (auto i = m_UniqueIDMap.begin(); i != m_UniqueIDMap.end();) {
    Entry* entry = i->second;
    if (entry->lastUsed != 0 &&
        static_cast<uint64_t>(entry->lastUsed) + kOfflineLifetime <= static_cast<uint64_t>(now)) {
      KL3_ASSERT(i->second->clientID == 0, kChannel, "");
      auto next = std::next(i);
      eraseEntry(i);
      i = next;
    } else {
      ++i;
    }
  }
}
