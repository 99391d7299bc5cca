/*
 * Connects the channel tree's storage interface to the statement wrappers of the database layer.
 * The class holds no state; calls pass their arguments on and return the wrapper's result code
 * unchanged. The client lookups also copy a row structure into the caller's variables, and the
 * property calls first translate the owner kind into a table.
 */
#include "server/database/tree_storage_database.h"

#include "server/database/channel_statements.h"
#include "server/database/client_statements.h"
#include "server/database/property_rows.h"

namespace {
// Whatever is not a channel maps to the client table, so a further owner kind would need its own
// case here.
PropertyTable tableOf(PropertyOwner owner) {
  return owner == PropertyOwner::channel ? PropertyTable::channel : PropertyTable::client;
}
}  // namespace

// The fields are copied whatever the result code is, so a failed lookup also overwrites them in
// out, with what the local row then holds. Callers must check the code before using them.
ResultCode DatabaseTreeStorage::getClientByUid(uint64_t serverId, const std::string& uniqueId, StoredClient& out) {
  StoredClientByUid row;
  ResultCode error = dbGetClientByUid(serverId, uniqueId, row);
  out.clientDbId = row.clientId;
  out.nickname = row.nickname;
  out.lastConnected = row.lastConnected;
  out.totalConnections = row.totalConnections;
  out.monthUpload = row.monthUpload;
  out.totalUpload = row.totalUpload;
  out.monthDownload = row.monthDownload;
  out.totalDownload = row.totalDownload;
  out.lastIp = row.lastIp;
  return error;
}

ResultCode DatabaseTreeStorage::getClientById(uint64_t serverId, uint64_t clientDbId, std::string& uniqueId,
                                              std::string& nickname) {
  StoredClientById row;
  ResultCode error = dbGetClientById(serverId, clientDbId, row);
  // In contrast to getClientByUid, the caller's strings are written only on success and keep their
  // old contents otherwise.
  if (error == 0) {
    uniqueId = row.uniqueId;
    nickname = row.nickname;
  }
  return error;
}

// clientDbId is passed on by reference, so whatever dbInsertClient writes to it reaches the caller
// directly.
ResultCode DatabaseTreeStorage::insertClient(uint64_t serverId, uint64_t& clientDbId, const std::string& uniqueId,
                                             const std::string& nickname) {
  return dbInsertClient(serverId, clientDbId, uniqueId, nickname);
}

ResultCode DatabaseTreeStorage::deleteClient(uint64_t serverId, uint64_t clientDbId) {
  return dbDeleteClient(serverId, clientDbId);
}

ResultCode DatabaseTreeStorage::updateClientName(uint64_t serverId, uint64_t clientDbId, const std::string& nickname) {
  return dbUpdateClientName(serverId, clientDbId, nickname);
}

ResultCode DatabaseTreeStorage::updateClientStats(uint64_t serverId, uint64_t clientDbId, uint64_t lastConnected,
                                                  const std::string& address) {
  return dbUpdateClientStats(serverId, clientDbId, lastConnected, address);
}

ResultCode DatabaseTreeStorage::updateClientTrafficStats(uint64_t serverId, uint64_t clientDbId, uint64_t upload,
                                                         uint64_t download) {
  return dbUpdateClientTrafficStats(serverId, clientDbId, upload, download);
}

ResultCode DatabaseTreeStorage::updateChannelParent(uint64_t serverId, uint64_t channelId, uint64_t parentId) {
  return dbUpdateChannelParent(serverId, channelId, parentId);
}

// The argument order changes here: the wrapper takes the set before the table. ownerId and
// serverId are both uint64_t, so the compiler would not notice if they were swapped.
ResultCode DatabaseTreeStorage::saveProperties(PropertyOwner owner, const Variables& set, uint64_t ownerId,
                                               uint64_t serverId) {
  return saveVariablesToDatabase(set, tableOf(owner), ownerId, serverId);
}

// Takes the same owner mapping as saveProperties, so properties are read from the table they were
// saved to.
ResultCode DatabaseTreeStorage::loadProperties(PropertyOwner owner, Variables& set, uint64_t ownerId,
                                               uint64_t serverId) {
  return loadPropertiesById(set, tableOf(owner), ownerId, serverId);
}
