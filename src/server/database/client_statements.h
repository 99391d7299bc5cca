#pragma once
// Statements on the stored clients of the virtual servers, their custom properties, their unread offline messages and
// the pruning of clients that stayed away. Error codes as for every wrapper: 0 success, the database's code,
// ERROR_database_empty_result_set when a row must come back and none does, ERROR_database_no_modifications when an
// update changes nothing, ERROR_invalid_clientid when a client id that must be set is 0 (or, for an insert, is already
// set); guards run before the database is touched.
//
// Nickname, connection statistics and traffic are not written by the
// caller: the statement is queued for the database worker under the server
// id and its result only reaches the log.

#include <cstdint>
#include <map>
#include <string>

#include "common/ids/result_code.h"

// Stores a client seen for the first time; a unique id of exactly
// "ServerQuery" is stored with the nickname "ServerQuery Guest".
ResultCode dbInsertClient(uint64_t serverId, uint64_t& clientId, const std::string& uniqueId,
                          const std::string& nickname);

struct StoredClientByUid {
  uint64_t clientId = 0;
  std::string nickname;
  uint64_t lastConnected = 0;
  uint64_t totalConnections = 0;
  uint64_t monthUpload = 0;
  uint64_t totalUpload = 0;
  uint64_t monthDownload = 0;
  uint64_t totalDownload = 0;
  std::string lastIp;
};
// client.clientId is set to 0 first.
ResultCode dbGetClientByUid(uint64_t serverId, const std::string& uniqueId, StoredClientByUid& client);

struct StoredClientById {
  std::string uniqueId;
  std::string nickname;
  uint64_t lastConnected = 0;
  uint64_t totalConnections = 0;
  std::string lastIp;
};
ResultCode dbGetClientById(uint64_t serverId, uint64_t clientId, StoredClientById& client);

// Account lookup by database id alone; ERROR_invalid_clientid unless exactly one row matches.
ResultCode dbGetClient(uint64_t clientId, std::string& uniqueId, std::string& nickname, uint64_t& serverId);
ResultCode dbGetClientLoginName(uint64_t serverId, uint64_t clientId, std::string& uniqueId, std::string& loginName);
bool dbClientExists(uint64_t clientId, uint64_t serverId);
ResultCode dbDeleteClient(uint64_t serverId, uint64_t clientId);
ResultCode dbUpdateClientLoginInfo(uint64_t serverId, uint64_t clientId, const std::string& loginName,
                                   const std::string& passwordHash);
ResultCode dbRemoveClientQueryLogin(uint64_t clientId, uint64_t serverId);
ResultCode dbUpdateClientName(uint64_t serverId, uint64_t clientId, const std::string& nickname);
// The same at once, for an edit whose caller waits for the result (ERROR_database_no_modifications
// when the name was already stored).
ResultCode dbStoreClientName(uint64_t serverId, uint64_t clientId, const std::string& nickname);
// Also counts one more connection.
ResultCode dbUpdateClientStats(uint64_t serverId, uint64_t clientId, uint64_t lastConnected, const std::string& lastIp);
ResultCode dbUpdateClientTrafficStats(uint64_t serverId, uint64_t clientId, uint64_t upload, uint64_t download);
ResultCode dbCountUnreadMessages(uint64_t clientId, uint32_t& unread);
// Sets a custom property, replacing the value of an existing one silently.
ResultCode dbSetCustomProperty(uint64_t serverId, uint64_t clientId, const std::string& ident,
                               const std::string& value);
ResultCode dbDeleteCustomProperty(uint64_t serverId, uint64_t clientId, const std::string& ident);

// Clients of this machine's servers not seen for dbclientkeepdays days, by
// server id. Nothing runs (0) while the keep period exceeds the current time,
// so a period read as negative never prunes.
ResultCode listClientsToPrune(std::multimap<uint64_t, uint64_t>& clients);
