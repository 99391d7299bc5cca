#pragma once
// Maps between a client's three identities (database id, unique identifier
// and, while connected, the 16-bit client id) and keeps the nickname, so
// commands naming clients need no database query for clients that are
// connected or were looked up recently. Entries of connected clients follow
// the Client; others are loaded on demand and dropped at least 1800 s after
// they were loaded or their client left (a pass runs at most every 60 s).
//
// Lookups answer from the earliest entry of an identity; one identity may be
// connected more than once. Failed lookups are not remembered.
//
// Threads: no lock of its own; callers hold the virtual server's lock, and a
// miss queries the database synchronously under it.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "common/ids/result_code.h"

class Client;
class TreeStorage;

// Shown in place of a nickname when getByDatabaseID knows no such client.
extern const std::string invalidClientName;

class ClientIDCache {
 public:
  struct Entry;
  using DatabaseIDMap = std::multimap<uint64_t, Entry*>;
  using UniqueIDMap = std::multimap<std::string, Entry*>;

  struct Entry {
    std::string uniqueIdentifier;
    uint64_t databaseID = 0;
    uint16_t clientID = 0;  // 0 while offline
    std::string nickname;
    int64_t lastUsed = 0;  // wall seconds; 0 while connected
    DatabaseIDMap::iterator databaseIDPosition;
  };

  ClientIDCache(TreeStorage& storage, uint64_t serverId);
  ClientIDCache(const ClientIDCache&) = delete;
  ClientIDCache& operator=(const ClientIDCache&) = delete;
  ~ClientIDCache();

  void addOnlineClient(const Client* client);
  void removeOnlineClient(uint16_t clientId);
  // The client's nickname changed.
  void updateOnlineClient(const Client* client);

  // 0 when there is none (or the lookup failed).
  uint64_t getDatabaseIDByUniqueID(const std::string& uniqueId);
  // 0, ERROR_invalid_clientid when no client has the id, or the database's error.
  ResultCode getByDatabaseID(uint64_t databaseId, std::string& nickname, std::string& uniqueId);
  ResultCode getByUniqueID(const std::string& uniqueId, std::string& nickname, uint64_t& databaseId);
  // 0, ERROR_invalid_clientid when no cached entry has the id, ERROR_client_is_online when one of them is online.
  ResultCode removeDatabaseClient(uint64_t databaseId);
  // Called on every server tick; works at most once a minute.
  void expireEntries();

  // Read-only views for ChanClients' lookups of connected clients.
  const DatabaseIDMap& databaseIDs() const { return m_DatabaseIDMap; }
  const UniqueIDMap& uniqueIDs() const { return m_UniqueIDMap; }
  size_t size() const { return m_UniqueIDMap.size(); }

 private:
  Entry* insertEntry(Entry* entry);
  void eraseEntry(UniqueIDMap::iterator position);
  void pruneOfflineDuplicate(const std::string& uniqueId);

  TreeStorage& m_Storage;
  DatabaseIDMap m_DatabaseIDMap;
  UniqueIDMap m_UniqueIDMap;  // owns the entries
  std::map<uint16_t, Entry*> m_ClientIDMap;
  uint64_t m_ServerID;
  int64_t m_LastExpiry;
};
