#pragma once
// The channel tree's storage on the process-wide database: every call is one
// statement wrapper (or the property rows of "channel_properties" and
// "client_properties"), run on g_customDatabase.
//
// Threads: called under a virtual server's lock; the wrappers need no lock.

#include "common/chanclients/tree_storage.h"

class DatabaseTreeStorage : public TreeStorage {
 public:
  uint32_t getClientByUid(uint64_t serverId, const std::string& uniqueId, StoredClient& out) override;
  uint32_t getClientById(uint64_t serverId, uint64_t clientDbId, std::string& uniqueId,
                         std::string& nickname) override;
  uint32_t insertClient(uint64_t serverId, uint64_t& clientDbId, const std::string& uniqueId,
                        const std::string& nickname) override;
  uint32_t deleteClient(uint64_t serverId, uint64_t clientDbId) override;
  uint32_t updateClientName(uint64_t serverId, uint64_t clientDbId, const std::string& nickname) override;
  uint32_t updateClientStats(uint64_t serverId, uint64_t clientDbId, uint64_t lastConnected,
                             const std::string& address) override;
  uint32_t updateClientTrafficStats(uint64_t serverId, uint64_t clientDbId, uint64_t upload,
                                    uint64_t download) override;
  uint32_t updateChannelParent(uint64_t serverId, uint64_t channelId, uint64_t parentId) override;
  uint32_t saveProperties(PropertyOwner owner, const Variables& set, uint64_t ownerId,
                          uint64_t serverId) override;
  uint32_t loadProperties(PropertyOwner owner, Variables& set, uint64_t ownerId, uint64_t serverId) override;
};
