#pragma once
// Bans, complaints, offline messages, temporary passwords, password checks
// and client database entries of one virtual server: the operations the
// records commands call, the ban list, the complaint table and the table of
// temporary server passwords.
//
// Owned by its VirtualServer, which outlives it. Threads: all state here is
// guarded by the server's ServerLock. The command operations (ban*,
// serverTempPassword*, verify*, message*, complain*, clientDb*,
// pruneClients, updateUnreadMessageCount) take the lock themselves; the
// accessors, temporaryPasswordHash, dropStaleTemporaryPasswords,
// forgetTemporaryPasswordsOf, removeEndedTemporaryPasswords and
// deleteClientEntry expect the caller to hold it.
//
// Calls the owner's shared helpers (client lookups, log names, replies,
// the avatar file), the permission resolution, clientDisconnect of the
// admission, clientEdit and clientUpdate of the client operations.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ids/result_code.h"
#include "server/records/temporary_password.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

class BanManager;
class ComplainMgr;
class ParameterParser;
struct BanFields;

class ServerRecords {
 public:
  explicit ServerRecords(VirtualServer& server);
  ~ServerRecords();
  ServerRecords(const ServerRecords&) = delete;
  ServerRecords& operator=(const ServerRecords&) = delete;

  // The complaints and bans, loaded by checkDefaultGroups; null before.
  ComplainMgr* complaints() { return m_Complaints.get(); }
  BanManager* bans() { return m_Bans.get(); }
  // A new complaint table / ban list of the server, filled from the
  // database; the database error otherwise (what was read stays).
  ResultCode loadComplaints();
  ResultCode loadBans();

  // The temporary server passwords by stored hash; callers hold the lock.
  std::unordered_map<std::string, TemporaryPassword>& temporaryPasswords() { return m_TemporaryPasswords; }
  // The records whose stored hash still matches their password under this
  // server's key; records made under another key are left out.
  std::vector<TemporaryPassword> dropStaleTemporaryPasswords(std::vector<TemporaryPassword> passwords);

  // --- bans (ban_operations.cpp) ---------------------------------------------
  // Invoker 0 is the server: no permission checks, logged and named as the
  // server. Each made ban answers a ServerQuery invoker with `banid`.
  // banClient bans online voice clients (by client id, or every client of a
  // database id or unique id) by unique id, myKorvalink id and address and
  // disconnects them; an offline database entry gets a ban on its last
  // address. A refusal names the permission it lacked, also in `failedPermission`.
  ResultCode banClient(uint16_t invokerId, const std::vector<uint16_t>& targetIds, uint64_t targetDatabaseId,
                       const std::string& targetUniqueId, uint64_t time, const std::string& reason,
                       uint32_t& failedPermission, bool continueOnError);
  // A rule; online voice clients it matches are disconnected at once.
  ResultCode banAdd(uint16_t invokerId, const std::string& address, const std::string& name,
                    const std::string& uniqueId, const std::string& myKorvalinkId, uint64_t time,
                    const std::string& reason, const std::string& lastNickname);
  ResultCode banDelete(uint16_t invokerId, uint64_t banId);
  ResultCode banDeleteAll(uint16_t invokerId);
  // The list to the invoker (limit 0: to the end); ERROR_database_empty_result_set when it is empty.
  ResultCode banList(uint16_t invokerId, uint64_t start, uint64_t limit, bool withCount);

  // --- temporary passwords (temporary_password_operations.cpp) --------------
  // Invoker 0 is the server. Adding needs a password (ERROR_invalid_parameter_size), a duration
  // (ERROR_invalid_parameter) and an existing target channel (ERROR_invalid_channelid); the same password again
  // gives ERROR_database_duplicate_entry. A client may touch all passwords with
  // b_virtualserver_modify_temporary_passwords, its own with the _own form.
  ResultCode serverTempPasswordAdd(uint16_t invokerId, const std::string& password, const std::string& description,
                                   uint64_t duration, uint64_t targetChannelId,
                                   const std::string& targetChannelPassword);
  // ERROR_database_empty_result_set for a password that is not in the table.
  ResultCode serverTempPasswordDel(uint16_t invokerId, const std::string& password);
  // The records the invoker may see (not those the server made); ERROR_database_empty_result_set for none.
  ResultCode serverTempPasswordList(uint16_t invokerId);
  // The stored form of a temporary password on this server (its table key).
  std::string temporaryPasswordHash(const std::string& plaintext);
  // Forgets the passwords a client entry made, once their rows went with the
  // entry's; callers hold the lock.
  void forgetTemporaryPasswordsOf(uint64_t creatorId);
  // Deletes the temporary passwords that ended by `nowSeconds` (since 1970);
  // a row that can't be deleted is still dropped from the table.
  void removeEndedTemporaryPasswords(uint64_t nowSeconds);

  // --- password checks and offline messages (message_operations.cpp) --------
  // ERROR_invalid_server_password / ERROR_invalid_channel_password for a password that does not match;
  // ERROR_invalid_clientid for an unknown invoker, ERROR_invalid_channelid for an unknown channel.
  ResultCode verifyServerPassword(uint16_t invokerId, const std::string& password);
  ResultCode verifyChannelPassword(uint16_t invokerId, uint64_t channelId, const std::string& password);
  // A message for a client identity, online or not: ERROR_invalid_parameter_size for a text over
  // 4096 or a subject over 200 code points (or not UTF-8), ERROR_invalid_clientid for an
  // unknown receiver, ERROR_max_clients_protocol_limit_reached while it has more than 100 unread.
  ResultCode messageAdd(uint16_t invokerId, const std::string& receiverUniqueId, const std::string& subject,
                        const std::string& message);
  // The invoker's own messages only: ERROR_invalid_message_id when none was deleted, ERROR_database_empty_result_set
  // when there is nothing to read or list.
  ResultCode messageDelete(uint16_t invokerId, uint64_t messageId);
  ResultCode messageGet(uint16_t invokerId, uint64_t messageId);
  ResultCode messageList(uint16_t invokerId);
  ResultCode messageUpdateFlag(uint16_t invokerId, uint64_t messageId, int32_t flag);
  // client_unread_messages of the entry: announced to its online clients,
  // else stored with its properties. Only an announcement's failure is
  // answered: the message it follows is stored (or deleted) already, and a
  // count that cannot be read or stored is logged, so a retry does not
  // store the message twice.
  ResultCode updateUnreadMessageCount(uint64_t databaseId);

  // --- complaints (complaint_operations.cpp) --------------------------------
  // Only an online client can be complained about (ERROR_invalid_clientid); a second complaint
  // of one complainer or one machine gives ERROR_database_duplicate_entry. Reaching
  // virtualserver_complain_autoban_count bans the target's clients instead.
  ResultCode complainAdd(uint16_t invokerId, uint64_t targetDatabaseId, const std::string& message);
  // Target 0: all complaints. ERROR_database_empty_result_set when there is none.
  ResultCode complainList(uint16_t invokerId, uint64_t targetDatabaseId);
  ResultCode complainDelete(uint16_t invokerId, uint64_t targetDatabaseId, uint64_t complainerDatabaseId);
  ResultCode complainDeleteAll(uint16_t invokerId, uint64_t targetDatabaseId);

  // --- client database entries (client_entry_operations.cpp) ----------------
  // ERROR_invalid_clientid when no client of the id is online (the caller then edits the
  // stored properties).
  ResultCode clientDbEdit(uint16_t invokerId, uint64_t databaseId, ParameterParser& command);
  // Needs b_client_delete_dbproperties from a client invoker.
  ResultCode clientDbDelete(uint16_t invokerId, uint64_t databaseId);
  // The maintenance's removal of an entry not seen for long; true when it
  // was deleted.
  bool pruneClients(uint64_t databaseId);
  // Everything of one entry: refuses online clients (ERROR_client_is_online) and the
  // "serveradmin" entry (ERROR_invalid_client_type); deletes the avatar, permissions, temporary
  // passwords, API keys, rows and complaints. Callers hold the lock.
  ResultCode deleteClientEntry(uint64_t databaseId, const std::string& reason, bool log, uint16_t invokerId)
      REQUIRES(m_Server.serverMutex());

 private:
  // An acting client of a records operation with the fields a ban or a
  // message names it by; invoker 0 is the server ("Server"). False when the
  // client is not online; a found client's idle time restarts.
  struct RecordInvoker {
    ClientPlace place;
    std::string nickname;
    std::string uniqueId;
  };
  bool findRecordInvoker(uint16_t clientId, RecordInvoker& out) REQUIRES(m_Server.serverMutex());
  // The online client that deletes complaints: never the server, and only
  // on a server that keeps complaints.
  bool findComplaintDeleter(uint16_t invokerId, ClientPlace& invoker) REQUIRES(m_Server.serverMutex());
  // Nickname and unique id of a client entry of this server, or of an
  // instance ServerQuery login; ERROR_invalid_clientid when neither has the id.
  ResultCode creatorIdentity(uint64_t databaseId, std::string& nickname, std::string& uniqueId)
      REQUIRES(m_Server.serverMutex());
  // Whether i_client_ban_max_bantime of the invoker allows `time` (0:
  // permanent, which needs -1).
  bool banAllows(const RecordInvoker& invoker, uint64_t channelId, uint64_t time);
  // Makes and stores one ban with the invoker's fields, logs it and answers
  // its id; the construction or database error otherwise.
  ResultCode storeBan(const RecordInvoker& invoker, BanFields fields, uint32_t enforcements,
                      const std::string& logReason, uint64_t& banId) REQUIRES(m_Server.serverMutex());

  VirtualServer& m_Server;
  std::unique_ptr<ComplainMgr> m_Complaints;
  std::unique_ptr<BanManager> m_Bans;
  std::unordered_map<std::string, TemporaryPassword> m_TemporaryPasswords;
};
