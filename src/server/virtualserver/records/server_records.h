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
// deleteTemporaryPasswordsOf, removeEndedTemporaryPasswords and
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

#include "server/records/temporary_password.h"
#include "server/virtualserver/client_place.h"

class BanManager;
class ComplainMgr;
class ParameterParser;
class VirtualServer;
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
  uint32_t loadComplaints();
  uint32_t loadBans();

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
  // address. A 2568 names the permission in `failedPermission`.
  uint32_t banClient(uint16_t invokerId, const std::vector<uint16_t>& targetIds, uint64_t targetDatabaseId,
                     const std::string& targetUniqueId, uint64_t time, const std::string& reason,
                     uint32_t& failedPermission, bool continueOnError);
  // A rule; online voice clients it matches are disconnected at once.
  uint32_t banAdd(uint16_t invokerId, const std::string& address, const std::string& name, const std::string& uniqueId,
                  const std::string& myKorvalinkId, uint64_t time, const std::string& reason,
                  const std::string& lastNickname);
  uint32_t banDelete(uint16_t invokerId, uint64_t banId);
  uint32_t banDeleteAll(uint16_t invokerId);
  // The list to the invoker (limit 0: to the end); 1281 when it is empty.
  uint32_t banList(uint16_t invokerId, uint64_t start, uint64_t limit, bool withCount);

  // --- temporary passwords (temporary_password_operations.cpp) --------------
  // Invoker 0 is the server. Adding needs a password (1541), a duration
  // (1538) and an existing target channel (768); the same password again
  // gives 1282. A client may touch all passwords with
  // b_virtualserver_modify_temporary_passwords, its own with the _own form.
  uint32_t serverTempPasswordAdd(uint16_t invokerId, const std::string& password, const std::string& description,
                                 uint64_t duration, uint64_t targetChannelId, const std::string& targetChannelPassword);
  // 1281 for a password that is not in the table.
  uint32_t serverTempPasswordDel(uint16_t invokerId, const std::string& password);
  // The records the invoker may see (not those the server made); 1281 for none.
  uint32_t serverTempPasswordList(uint16_t invokerId);
  // The stored form of a temporary password on this server (its table key).
  std::string temporaryPasswordHash(const std::string& plaintext);
  // Deletes the passwords a client entry made, rows and records; callers
  // hold the lock.
  void deleteTemporaryPasswordsOf(uint64_t creatorId);
  // Deletes the temporary passwords that ended by `nowSeconds` (since 1970);
  // a row that can't be deleted is still dropped from the table.
  void removeEndedTemporaryPasswords(uint64_t nowSeconds);

  // --- password checks and offline messages (message_operations.cpp) --------
  // 1028 / 781 for a password that does not match; 512 for an unknown
  // invoker, 768 for an unknown channel.
  uint32_t verifyServerPassword(uint16_t invokerId, const std::string& password);
  uint32_t verifyChannelPassword(uint16_t invokerId, uint64_t channelId, const std::string& password);
  // A message for a client identity, online or not: 1541 for a text over
  // 4096 or a subject over 200 code points (or not UTF-8), 512 for an
  // unknown receiver, 515 while it has more than 100 unread.
  uint32_t messageAdd(uint16_t invokerId, const std::string& receiverUniqueId, const std::string& subject,
                      const std::string& message);
  // The invoker's own messages only: 3072 when none was deleted, 1281 when
  // there is nothing to read or list.
  uint32_t messageDelete(uint16_t invokerId, uint64_t messageId);
  uint32_t messageGet(uint16_t invokerId, uint64_t messageId);
  uint32_t messageList(uint16_t invokerId);
  uint32_t messageUpdateFlag(uint16_t invokerId, uint64_t messageId, int32_t flag);
  // client_unread_messages of the entry: announced to its online clients,
  // else stored with its properties.
  uint32_t updateUnreadMessageCount(uint64_t databaseId);

  // --- complaints (complaint_operations.cpp) --------------------------------
  // Only an online client can be complained about (512); a second complaint
  // of one complainer or one machine gives 1282. Reaching
  // virtualserver_complain_autoban_count bans the target's clients instead.
  uint32_t complainAdd(uint16_t invokerId, uint64_t targetDatabaseId, const std::string& message);
  // Target 0: all complaints. 1281 when there is none.
  uint32_t complainList(uint16_t invokerId, uint64_t targetDatabaseId);
  uint32_t complainDelete(uint16_t invokerId, uint64_t targetDatabaseId, uint64_t complainerDatabaseId);
  uint32_t complainDeleteAll(uint16_t invokerId, uint64_t targetDatabaseId);

  // --- client database entries (client_entry_operations.cpp) ----------------
  // 512 when no client of the id is online (the caller then edits the
  // stored properties).
  uint32_t clientDbEdit(uint16_t invokerId, uint64_t databaseId, ParameterParser& command);
  // Needs b_client_delete_dbproperties from a client invoker.
  uint32_t clientDbDelete(uint16_t invokerId, uint64_t databaseId);
  // The maintenance's removal of an entry not seen for long; true when it
  // was deleted.
  bool pruneClients(uint64_t databaseId);
  // Everything of one entry: refuses online clients (523) and the
  // "serveradmin" entry (516); deletes the avatar, permissions, temporary
  // passwords, API keys, rows and complaints. Callers hold the lock.
  uint32_t deleteClientEntry(uint64_t databaseId, const std::string& reason, bool log, uint16_t invokerId);

 private:
  // An acting client of a records operation with the fields a ban or a
  // message names it by; invoker 0 is the server ("Server"). False when the
  // client is not online; a found client's idle time restarts.
  struct RecordInvoker {
    ClientPlace place;
    std::string nickname;
    std::string uniqueId;
  };
  bool findRecordInvoker(uint16_t clientId, RecordInvoker& out);
  // The online client that deletes complaints: never the server, and only
  // on a server that keeps complaints. Callers hold the lock.
  bool findComplaintDeleter(uint16_t invokerId, ClientPlace& invoker);
  // Nickname and unique id of a client entry of this server, or of an
  // instance ServerQuery login; 512 when neither has the id.
  uint32_t creatorIdentity(uint64_t databaseId, std::string& nickname, std::string& uniqueId);
  // Whether i_client_ban_max_bantime of the invoker allows `time` (0:
  // permanent, which needs -1).
  bool banAllows(const RecordInvoker& invoker, uint64_t channelId, uint64_t time);
  // Makes and stores one ban with the invoker's fields, logs it and answers
  // its id; the construction or database error otherwise.
  uint32_t storeBan(const RecordInvoker& invoker, BanFields fields, uint32_t enforcements, const std::string& logReason,
                    uint64_t& banId);

  VirtualServer& m_Server;
  std::unique_ptr<ComplainMgr> m_Complaints;
  std::unique_ptr<BanManager> m_Bans;
  std::unordered_map<std::string, TemporaryPassword> m_TemporaryPasswords;
};
