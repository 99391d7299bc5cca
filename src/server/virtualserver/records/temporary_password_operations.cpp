// servertemppasswordadd, servertemppassworddel and servertemppasswordlist on
// one virtual server, the removal of a client's passwords, the expiry step
// and the filter of loaded records. The table holds a record under the
// stored form of its password.

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/text/command_builder.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/ids/permission_ids.h"
#include "common/crypt/sha1_base64.h"
#include "server/database/channel_statements.h"
#include "server/database/client_statements.h"
#include "server/database/wrapper_support.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/records/server_records.h"
#include "log/log.h"
#include "server/virtualserver/records/temporary_passwords.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// What the invoker may do with temporary passwords.
enum class PasswordRight { None, Own, All };

// Deletes the records `drop` picks, row and entry. A row that stays behind
// is read again at the next load and picked again then.
void dropPasswordsIf(std::unordered_map<std::string, TemporaryPassword>& table, uint64_t serverId,
                     const std::function<bool(const TemporaryPassword&)>& drop) {
  // Walks the table by iterator because entries disappear on the way. A kept record advances with
  // ++it, while a dropped one takes its next position from erase, so no entry is skipped or read
  // after it is gone.
  for (auto it = table.begin(); it != table.end();) {
    if (!drop(it->second)) {
      ++it;
      continue;
    }
    // The row goes before the entry because the hash passed here is the entry's own key, which
    // erase destroys. A failure is only logged and the loop carries on, so one bad row does not
    // stop the others from being dropped.
    if (const ResultCode deleted = deleteTemporaryPassword(serverId, it->first); deleted.failed())
      logMessage(std::string("unable to delete a temporary password: ") + deleted.message(), LOG_WARNING,
                 "VirtualServer", serverId);
    it = table.erase(it);
  }
}

}  // namespace

// Adding, deleting and the filter of loaded records all derive the hash here, so the same
// plaintext finds the same entry and row as long as the server key stays the same. A change to
// either step would make existing rows fail the comparison in dropStaleTemporaryPasswords.
std::string ServerRecords::temporaryPasswordHash(const std::string& plaintext) {
  // The inner step is the form clients send their server password in, so a
  // joining client's password needs only the outer one.
  return m_Server.hashWithServerKey(sha1Base64(plaintext));
}

namespace {

// Resolves the wider permission first, so a client holding both gets All, and the _own form is
// looked up only when the first resolves to 0. The channel matters because permissions are
// resolved for the client in that channel.
PasswordRight passwordRight(VirtualServer& server, uint64_t databaseId, uint64_t channelId) {
  if (server.permissions().resolveClientPermission(databaseId, channelId,
                                                   idOf(PermissionId::b_virtualserver_modify_temporary_passwords)) != 0)
    return PasswordRight::All;
  if (server.permissions().resolveClientPermission(
          databaseId, channelId, idOf(PermissionId::b_virtualserver_modify_temporary_passwords_own)) != 0)
    return PasswordRight::Own;
  return PasswordRight::None;
}

}  // namespace

ResultCode ServerRecords::creatorIdentity(uint64_t databaseId, std::string& nickname, std::string& uniqueId) {
  const ResultCode error = m_Server.chanClients()->clientIDCache().getByDatabaseID(databaseId, nickname, uniqueId);
  // Only an unknown id goes on to the instance lookup; success and other errors are returned as
  // they are.
  if (error != ERROR_invalid_clientid) return error;
  // ServerQuery logins of the instance act on a server without an entry
  // there; their records name them by the instance entry.
  uint64_t serverId = 0;
  // An entry counts only when it belongs to server 0, the instance. In the other cases, a failed
  // lookup included, the caller gets the ERROR_invalid_clientid from the first lookup.
  if (dbGetClient(databaseId, uniqueId, nickname, serverId) != ERROR_ok || serverId != 0) return error;
  return ERROR_ok;
}

ResultCode ServerRecords::serverTempPasswordAdd(uint16_t invokerId, const std::string& password,
                                                const std::string& description, uint64_t duration,
                                                uint64_t targetChannelId, const std::string& targetChannelPassword) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  // Invoker 0 skips the lookup, so `invoker` keeps its default values for the rest of the call.
  if (invokerId != 0 && !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  if (password.empty()) return ERROR_invalid_parameter_size;
  if (duration == 0) return ERROR_invalid_parameter;
  // Target channel 0 means no target and needs no channel tree; any other id must exist in the
  // tree now.
  if (targetChannelId != 0 &&
      (m_Server.chanClients() == nullptr || m_Server.chanClients()->getChannel(targetChannelId) == nullptr))
    return ERROR_invalid_channelid;
  // The right is checked after the arguments, so a client without it still gets the parameter
  // error for an empty password or a zero duration. The refusal names the _own permission, the
  // lesser of the two that would do.
  if (invokerId != 0 && passwordRight(m_Server, invoker.databaseId, invoker.channelId) == PasswordRight::None)
    return refusal(PermissionId::b_virtualserver_modify_temporary_passwords_own);
  TemporaryPassword record;
  record.hash = temporaryPasswordHash(password);
  record.plaintext = password;
  record.creatorId = invoker.databaseId;
  record.startTime = dbwrap::unixNow();
  // A duration past the clock's range never ends.
  record.endTime = duration > UINT64_MAX - record.startTime ? UINT64_MAX : record.startTime + duration;
  record.channelId = targetChannelId;
  record.channelPassword = targetChannelPassword;
  record.description = description;
  // The check looks at the hash alone, so an ended password that has not been removed yet still
  // counts as a duplicate, whoever made it.
  if (m_TemporaryPasswords.count(record.hash) != 0) return ERROR_database_duplicate_entry;
  // The row is written before the table changes, so a database error leaves the table as it was
  // and the same call can be repeated.
  if (const ResultCode error = dbInsertTemporaryPassword(m_Server.getServerID(), record); error != ERROR_ok)
    return error;
  // The key is copied from record.hash before the record is moved into the value, since a pair
  // builds its first member first.
  m_TemporaryPasswords.emplace(record.hash, std::move(record));
  return ERROR_ok;
}

ResultCode ServerRecords::serverTempPasswordDel(uint16_t invokerId, const std::string& password) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (invokerId != 0 && !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  // The server has no permissions to resolve and gets All directly.
  const PasswordRight right =
      invokerId == 0 ? PasswordRight::All : passwordRight(m_Server, invoker.databaseId, invoker.channelId);
  if (right == PasswordRight::None) return refusal(PermissionId::b_virtualserver_modify_temporary_passwords_own);
  auto it = m_TemporaryPasswords.find(temporaryPasswordHash(password));
  if (it == m_TemporaryPasswords.end()) return ERROR_database_empty_result_set;
  // An _own invoker may delete only records carrying its database id; the comparison needs the
  // record, so it follows the lookup.
  if (right == PasswordRight::Own && it->second.creatorId != invoker.databaseId)
    return refusal(PermissionId::b_virtualserver_modify_temporary_passwords_own);
  // A row left behind would admit again after the next load, so a failed
  // delete keeps the record and says so.
  const ResultCode error = deleteTemporaryPassword(m_Server.getServerID(), it->first);
  // ERROR_ok_3 means there was no row to delete. The aim is reached all the same, so the entry is
  // dropped from the table too.
  if (error != ERROR_ok && error != ERROR_ok_3) return error;
  m_TemporaryPasswords.erase(it);
  return ERROR_ok;
}

ResultCode ServerRecords::serverTempPasswordList(uint16_t invokerId) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (invokerId != 0 && !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  const PasswordRight right =
      invokerId == 0 ? PasswordRight::All : passwordRight(m_Server, invoker.databaseId, invoker.channelId);
  if (right == PasswordRight::None) return refusal(PermissionId::b_virtualserver_modify_temporary_passwords_own);
  CommandBuilder list;
  // Only a client that is not a ServerQuery gets the notification name in front; a query receives
  // the bare records.
  if (!invoker.isQuery) list.addToken("notifyservertemppasswordlist");
  bool any = false;
  for (const auto& [hash, record] : m_TemporaryPasswords) {
    // Records with creator 0 are left out even for All, as there is no client entry to name them
    // by.
    if (record.creatorId == 0 || (right == PasswordRight::Own && record.creatorId != invoker.databaseId)) continue;
    std::string nickname;
    std::string uniqueId;
    // One creator that cannot be resolved ends the whole listing with that error, and nothing has
    // been sent by then.
    if (const ResultCode error = creatorIdentity(record.creatorId, nickname, uniqueId); error != ERROR_ok) return error;
    list.addKeyValue("nickname", nickname, true);
    list.addKeyValue("uid", uniqueId, true);
    list.addKeyValue("desc", record.description, true);
    list.addKeyValue("pw_clear", record.plaintext, true);
    list.addUInt64("start", record.startTime);
    list.addUInt64("end", record.endTime);
    list.addUInt64("tcid", record.channelId);
    list.addKeyValue("tcpw", record.channelPassword, true);
    list.nextRecord();
    any = true;
  }
  // `any` tells an empty result from a filled one, since the builder may already hold the
  // notification name.
  if (!any) return ERROR_database_empty_result_set;
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(list, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}

void ServerRecords::forgetTemporaryPasswordsOf(uint64_t creatorId) {
  // Touches the table only and runs no delete on the database. Creator 0 would match the records
  // the list treats as the server's own.
  std::erase_if(m_TemporaryPasswords, [creatorId](const auto& entry) { return entry.second.creatorId == creatorId; });
}

void ServerRecords::removeEndedTemporaryPasswords(uint64_t nowSeconds) {
  // The end second itself counts as ended: a password made at 1000 for 60 seconds ends at 1060,
  // stays in a pass at 1059 and goes in one at 1060.
  dropPasswordsIf(m_TemporaryPasswords, m_Server.getServerID(),
                  [nowSeconds](const TemporaryPassword& record) { return record.endTime <= nowSeconds; });
}

std::vector<TemporaryPassword> ServerRecords::dropStaleTemporaryPasswords(std::vector<TemporaryPassword> passwords) {
  std::vector<TemporaryPassword> kept;
  kept.reserve(passwords.size());
  for (TemporaryPassword& password : passwords) {
    // Hashes the stored plaintext again under the current key and compares before the move empties
    // the record. A mismatch only leaves the record out of the result, in which the order is kept;
    // its row is not deleted here.
    if (password.hash == temporaryPasswordHash(password.plaintext)) kept.push_back(std::move(password));
  }
  return kept;
}
