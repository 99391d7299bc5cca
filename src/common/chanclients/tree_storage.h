#pragma once
// What the channel tree, its channels, its clients and the identity cache
// store and read. The server library implements it with the database
// statement wrappers (dbGetClientByUid, dbInsertClient, the property rows of
// "channel_properties" and "client_properties", ...); the tree itself never
// talks to the database directly, which keeps it in the common library.
//
// Every operation returns 0 or an error code: 1281 when a lookup finds no
// row, 1283 when an update changed none, 512 when a client database id of 0
// is passed where one is needed.
//
// Threads: called by whoever holds the virtual server's lock.

#include <cstdint>
#include <string>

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
  virtual uint32_t getClientByUid(uint64_t serverId, const std::string& uniqueId,
                                  StoredClient& out) = 0;
  virtual uint32_t getClientById(uint64_t serverId, uint64_t clientDbId, std::string& uniqueId,
                                 std::string& nickname) = 0;
  // `clientDbId` must be 0 on entry (else 512) and holds the new id after.
  virtual uint32_t insertClient(uint64_t serverId, uint64_t& clientDbId, const std::string& uniqueId,
                                const std::string& nickname) = 0;
  virtual uint32_t deleteClient(uint64_t serverId, uint64_t clientDbId) = 0;
  virtual uint32_t updateClientName(uint64_t serverId, uint64_t clientDbId,
                                    const std::string& nickname) = 0;
  virtual uint32_t updateClientStats(uint64_t serverId, uint64_t clientDbId, uint64_t lastConnected,
                                     const std::string& address) = 0;
  virtual uint32_t updateClientTrafficStats(uint64_t serverId, uint64_t clientDbId, uint64_t upload,
                                            uint64_t download) = 0;
  virtual uint32_t updateChannelParent(uint64_t serverId, uint64_t channelId, uint64_t parentId) = 0;

  // Replaces the owner's property rows by the set's persisted items.
  virtual uint32_t saveProperties(PropertyOwner owner, const Variables& set, uint64_t ownerId,
                                  uint64_t serverId) = 0;
  // Reads the owner's property rows into the set; 1281 when it has none.
  virtual uint32_t loadProperties(PropertyOwner owner, Variables& set, uint64_t ownerId,
                                  uint64_t serverId) = 0;
};
