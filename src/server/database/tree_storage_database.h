#pragma once
// The channel tree's storage on the process-wide database: every call is one
// statement wrapper (or the property rows of "channel_properties" and
// "client_properties"), run on g_customDatabase.
//
// Threads: called under a virtual server's lock; the wrappers need no lock.

#include "common/chanclients/tree_storage.h"
#include "common/ids/result_code.h"

class DatabaseTreeStorage : public TreeStorage {
 public:
  ResultCode getClientByUid(uint64_t serverId, const std::string& uniqueId, StoredClient& out) override;
  ResultCode getClientById(uint64_t serverId, uint64_t clientDbId, std::string& uniqueId,
                           std::string& nickname) override;
  ResultCode insertClient(uint64_t serverId, uint64_t& clientDbId, const std::string& uniqueId,
                          const std::string& nickname) override;
  ResultCode deleteClient(uint64_t serverId, uint64_t clientDbId) override;
  ResultCode updateClientName(uint64_t serverId, uint64_t clientDbId, const std::string& nickname) override;
  ResultCode updateClientStats(uint64_t serverId, uint64_t clientDbId, uint64_t lastConnected,
                               const std::string& address) override;
  ResultCode updateClientTrafficStats(uint64_t serverId, uint64_t clientDbId, uint64_t upload,
                                      uint64_t download) override;
  ResultCode updateChannelParent(uint64_t serverId, uint64_t channelId, uint64_t parentId) override;
  ResultCode saveProperties(PropertyOwner owner, const Variables& set, uint64_t ownerId, uint64_t serverId) override;
  ResultCode loadProperties(PropertyOwner owner, Variables& set, uint64_t ownerId, uint64_t serverId) override;
};
