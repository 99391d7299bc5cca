/*
 * Client rows are keyed by database id and carry their server id inside, so lookups compare the
 * server themselves. Inserting hands out the id that the update, delete and property calls then
 * use. Property rows live in a separate map keyed by owner kind, owner id and server, and deleting
 * a client leaves them in place. Tests read and set the public members directly, both to check
 * results and to provoke failures.
 */
#pragma once
// Stand-in for the database-backed TreeStorage until the statement wrappers
// are available: keeps client rows and property rows in memory with the
// wrappers' result codes, counts calls, and fails on request.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/chanclients/tree_storage.h"
#include "common/ids/error_codes.h"
#include "common/variables/variables.h"

class MemoryTreeStorage : public TreeStorage {
 public:
  struct ClientRow {
    uint64_t serverId;
    std::string uniqueId;
    StoredClient record;
  };
  using PropertyKey = std::tuple<PropertyOwner, uint64_t, uint64_t>;  // owner, id, server
  using PropertyRows = std::map<std::string, std::string>;            // name -> value

  // Scans in order of database id, so the lowest id wins if two rows share server and unique id;
  // insertClient doesn't prevent that. The id in out is zeroed before anything can fail, so after
  // an error it reads 0 while the other fields keep their old values.
  ResultCode getClientByUid(uint64_t serverId, const std::string& uniqueId, StoredClient& out) override {
    ++uidLookups;
    out.clientDbId = 0;
    if (failLookups) return *failLookups;
    for (const auto& [id, row] : clients) {
      if (row.serverId == serverId && row.uniqueId == uniqueId) {
        out = row.record;
        return ERROR_ok;
      }
    }
    return ERROR_database_empty_result_set;
  }
  ResultCode getClientById(uint64_t serverId, uint64_t clientDbId, std::string& uniqueId,
                           std::string& nickname) override {
    ++idLookups;
    if (failLookups) return *failLookups;
    auto it = clients.find(clientDbId);
    // A row that belongs to another server counts as not found, and the output strings stay
    // untouched.
    if (it == clients.end() || it->second.serverId != serverId) return ERROR_database_empty_result_set;
    uniqueId = it->second.uniqueId;
    nickname = it->second.record.nickname;
    return ERROR_ok;
  }
  ResultCode insertClient(uint64_t serverId, uint64_t& clientDbId, const std::string& uniqueId,
                          const std::string& nickname) override {
    // clientDbId is both input and output: it must be 0 on entry and holds the new id afterwards.
    if (clientDbId != 0) return ERROR_invalid_clientid;
    clientDbId = nextClientId++;
    ClientRow row{serverId, uniqueId, {}};
    row.record.clientDbId = clientDbId;
    row.record.nickname = nickname;
    clients[clientDbId] = row;
    return ERROR_ok;
  }
  // Adds a row directly (an account made elsewhere).
  uint64_t addStoredClient(uint64_t serverId, const std::string& uniqueId, const std::string& nickname) {
    uint64_t id = 0;
    insertClient(serverId, id, uniqueId, nickname).ignore();  // id 0 on entry: taken
    return id;
  }
  ResultCode deleteClient(uint64_t serverId, uint64_t clientDbId) override {
    if (clientDbId == 0) return ERROR_invalid_clientid;
    if (failDelete) return *failDelete;
    // erase returns the number of rows removed, so deleting the same id twice gives
    // ERROR_database_no_modifications the second time.
    return clients.erase(clientDbId) ? ERROR_ok : ERROR_database_no_modifications;
  }
  ResultCode updateClientName(uint64_t, uint64_t clientDbId, const std::string& nickname) override {
    if (clientDbId == 0) return ERROR_invalid_clientid;
    // Counted before the failure check, so refused updates and those for an unknown id count too.
    ++nameUpdates;
    if (failNameUpdate) return *failNameUpdate;
    auto it = clients.find(clientDbId);
    if (it != clients.end()) it->second.record.nickname = nickname;
    return ERROR_ok;
  }
  ResultCode updateClientStats(uint64_t, uint64_t clientDbId, uint64_t lastConnected,
                               const std::string& address) override {
    if (clientDbId == 0) return ERROR_invalid_clientid;
    // at() throws for an id without a row, unlike updateClientName, which answers ERROR_ok there.
    auto& r = clients.at(clientDbId).record;
    r.lastConnected = lastConnected;
    r.lastIp = address;
    ++r.totalConnections;
    return ERROR_ok;
  }
  ResultCode updateClientTrafficStats(uint64_t, uint64_t clientDbId, uint64_t upload, uint64_t download) override {
    if (clientDbId == 0) return ERROR_invalid_clientid;
    auto& r = clients.at(clientDbId).record;
    // Amounts are added, not stored: uploads of 10 and then 5 raise both upload counters by 15.
    r.monthUpload += upload;
    r.totalUpload += upload;
    r.monthDownload += download;
    r.totalDownload += download;
    return ERROR_ok;
  }
  ResultCode updateChannelParent(uint64_t, uint64_t channelId, uint64_t parentId) override {
    if (channelId == 0) return ERROR_invalid_channelid;
    channelParents[channelId] = parentId;
    return ERROR_ok;
  }
  ResultCode saveProperties(PropertyOwner owner, const Variables& set, uint64_t ownerId, uint64_t serverId) override {
    ++saves;
    if (failSave) return *failSave;
    // Looked up by owner id alone, so an entry for 1 refuses the saves of client 1 and of channel
    // 1 alike. failSave is checked first and wins.
    if (const auto refused = failSaveOf.find(ownerId); refused != failSaveOf.end()) return refused->second;
    PropertyRows rows;
    for (uint64_t i = 0; i < set.itemCount(); ++i) {
      // Items without flag bit 0x1 are left out, so stored() gives nothing for them and a later
      // load doesn't touch them.
      if (set.prototype().defaults()[i].flags & 0x1) {
        rows[std::string(set.prototype().getName(i))] = set.getVariableAsString(i);
      }
    }
    // Replaces the owner's rows as a whole, so nothing from an earlier save survives.
    properties[{owner, ownerId, serverId}] = rows;
    return ERROR_ok;
  }
  // failLookups has no effect here. Without rows the set stays as it was.
  ResultCode loadProperties(PropertyOwner owner, Variables& set, uint64_t ownerId, uint64_t serverId) override {
    auto it = properties.find({owner, ownerId, serverId});
    if (it == properties.end()) return ERROR_database_empty_result_set;
    for (const auto& [name, value] : it->second) {
      // findIndex is negative for a name the set's table lacks, and such a row is skipped.
      int64_t index = set.prototype().findIndex(name);
      // Each value was written from an item of the same table, so it converts back.
      if (index >= 0) set.setVariableAsString(static_cast<uint64_t>(index), value).ignore();
    }
    return ERROR_ok;
  }

  // The stored value of one property, if the owner has rows.
  std::optional<std::string> stored(PropertyOwner owner, uint64_t ownerId, uint64_t serverId,
                                    const std::string& name) const {
    auto it = properties.find({owner, ownerId, serverId});
    if (it == properties.end()) return std::nullopt;
    auto row = it->second.find(name);
    if (row == it->second.end()) return std::nullopt;
    return row->second;
  }

  std::map<uint64_t, ClientRow> clients;
  std::map<PropertyKey, PropertyRows> properties;
  std::map<uint64_t, uint64_t> channelParents;
  // Starts at 1 because 0 means "no id" to the checks above.
  uint64_t nextClientId = 1;
  int uidLookups = 0;
  int idLookups = 0;
  int nameUpdates = 0;
  int saves = 0;
  // Assigning a code makes the matching calls return it until reset() is called.
  std::optional<uint32_t> failLookups;
  std::optional<uint32_t> failSave;
  std::map<uint64_t, uint32_t> failSaveOf;  // owner id -> the code its saves give
  std::optional<uint32_t> failDelete;
  std::optional<uint32_t> failNameUpdate;
};
