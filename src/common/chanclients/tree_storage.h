#pragma once
// What the channel tree, its channels, its clients and the identity cache
// store and read. The server library implements it with the database
// statement wrappers (dbGetClientByUid, dbInsertClient, the property rows of
// "channel_properties" and "client_properties", ...); the tree itself never
// talks to the database directly, which keeps it in the common library.
//
// Every operation returns 0 or an error code: ERROR_database_empty_result_set when a lookup finds no row,
// ERROR_database_no_modifications when an update changed none, ERROR_invalid_clientid when a client database id of 0 is
// passed where one is needed.
//
// Threads: called by whoever holds the virtual server's lock.

#include <cstdint>
#include <string>

#include "common/ids/result_code.h"

class Variables;

// The stored identity record of a client (one row of "clients").
struct StoredClient {
  uint64_t clientDbId = 0;
  std::string nickname;
  uint64_t lastConnected = 0;
  uint64_t totalConnections = 0;
  uint64_t monthUpload = 0;
  uint64_t totalUpload = 0;
  uint64_t monthDownload = 0;
  uint64_t totalDownload = 0;
  std::string lastIp;
};

enum class PropertyOwner { channel, client };

class TreeStorage {
 public:
  virtual ~TreeStorage() = default;

  // By server id and unique identifier; `out.clientDbId` is 0 on failure.
  virtual ResultCode getClientByUid(uint64_t serverId, const std::string& uniqueId, StoredClient& out) = 0;
  virtual ResultCode getClientById(uint64_t serverId, uint64_t clientDbId, std::string& uniqueId,
                                   std::string& nickname) = 0;
  // `clientDbId` must be 0 on entry (else ERROR_invalid_clientid) and holds the new id after.
  virtual ResultCode insertClient(uint64_t serverId, uint64_t& clientDbId, const std::string& uniqueId,
                                  const std::string& nickname) = 0;
  virtual ResultCode deleteClient(uint64_t serverId, uint64_t clientDbId) = 0;
  virtual ResultCode updateClientName(uint64_t serverId, uint64_t clientDbId, const std::string& nickname) = 0;
  virtual ResultCode updateClientStats(uint64_t serverId, uint64_t clientDbId, uint64_t lastConnected,
                                       const std::string& address) = 0;
  virtual ResultCode updateClientTrafficStats(uint64_t serverId, uint64_t clientDbId, uint64_t upload,
                                              uint64_t download) = 0;
  virtual ResultCode updateChannelParent(uint64_t serverId, uint64_t channelId, uint64_t parentId) = 0;

  // Replaces the owner's property rows by the set's persisted items.
  virtual ResultCode saveProperties(PropertyOwner owner, const Variables& set, uint64_t ownerId, uint64_t serverId) = 0;
  // Reads the owner's property rows into the set; ERROR_database_empty_result_set when it has none.
  virtual ResultCode loadProperties(PropertyOwner owner, Variables& set, uint64_t ownerId, uint64_t serverId) = 0;
};
