// complainadd, complainlist, complaindel and complaindelall on one virtual
// server: complaints about online clients, the autoban once a client
// collected enough of them, and their log lines.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/text/command_builder.h"
#include "common/text/custom_string_helpers.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/ids/permission_ids.h"
#include "common/crypt/sha1_base64.h"
#include "common/text/utf8.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/wrapper_support.h"
#include "server/virtualserver/records/complain_mgr.h"
#include "server/records/log_text.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Counted in code points, not bytes: 200 two-byte characters take 400 bytes and still fit.
constexpr size_t kMaxComplaintCodePoints = 200;
constexpr const char* kAutobanReason = "You received too many complaints";
constexpr const char* kLogChannel = "VirtualServer";

// Whether `client` holds `permission` in its channel.
bool holds(VirtualServer& server, const ClientPlace& client, PermissionId permission) {
  // Any value other than 0 counts as held. The permission is resolved for the channel recorded in
  // the ClientPlace, so the same client may hold it in one channel and lack it in another.
  return server.permissions().resolveClientPermission(client.databaseId, client.channelId, idOf(permission)) != 0;
}

}  // namespace

// Checks run from cheap to costly: text, invoker, target, power, duplicate. Only then does the
// complaint either get stored or, when it is the one that reaches the autoban count, lead to bans
// and the clearing of the target's complaints.
ResultCode ServerRecords::complainAdd(uint16_t invokerId, uint64_t targetDatabaseId, const std::string& message) {
  VirtualServer::ServerLock lock(m_Server);
  std::error_code utf8Error;
  const size_t length = strings::utf8_length(message.data(), message.size(), utf8Error);
  // Text that is not valid UTF-8 gets an error of its own, apart from text that is too long.
  if (utf8Error) return ERROR_convert_error;
  if (length > kMaxComplaintCodePoints) return ERROR_invalid_parameter_size;
  if (targetDatabaseId == 0 || m_Complaints == nullptr || m_Server.chanClients() == nullptr)
    return ERROR_invalid_clientid;
  // The server has no hardware hash or powers to complain with.
  if (invokerId == 0) return ERROR_invalid_clientid;
  RecordInvoker invoker;
  if (!findRecordInvoker(invokerId, invoker)) return ERROR_invalid_clientid;
  const Client* invokerClient = invoker.place.tree;
  // A ServerQuery client sends no hwid: its unique id stands in, as at a join.
  const std::string hash = invokerClient != nullptr ? invokerClient->m_hwidHash : sha1Base64(invoker.uniqueId);

  std::vector<uint16_t> targets;
  m_Server.chanClients()->getClientIDsByDatabaseID(targetDatabaseId, targets);
  // Only an online identity can be complained about. It may be connected several times, and each
  // connection is checked, logged and, if it comes to that, banned.
  if (targets.empty()) return ERROR_invalid_clientid;
  for (uint16_t id : targets) {
    const Client* target = m_Server.chanClients()->getClient(id);
    if (target == nullptr) continue;
    const uint64_t channelId = target->getChannel()->getChannelID();
    // The complainer's power is resolved in the target's channel, not in the complainer's own, so
    // both sides are measured in the same place. Equal values pass: 50 against a needed 50 is
    // enough, 49 is refused. One connection out of reach refuses the whole complaint.
    const int32_t power = m_Server.permissions().resolveClientPermission(invoker.place.databaseId, channelId,
                                                                         idOf(PermissionId::i_client_complain_power));
    const int32_t needed = m_Server.permissions().resolveClientPermission(
        targetDatabaseId, channelId, idOf(PermissionId::i_client_needed_complain_power));
    if (power < needed) return refusal(PermissionId::i_client_needed_complain_power);
  }
  // Must come before the autoban count: the + 1 below stands for a complaint not yet held, and a
  // repeat from the same client or the same hash would otherwise count again towards the ban.
  if (m_Complaints->holds(targetDatabaseId, invoker.place.databaseId, hash)) return ERROR_database_duplicate_entry;
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_client)) {
    for (uint16_t id : targets) {
      logMessage("complaint added for client " + m_Server.clientLogName(id) + " reason " +
                     quoteString(logSafeText(message)) + " by client " + m_Server.clientLogName(invokerId),
                 LOG_INFO, kLogChannel, m_Server.getServerID());
    }
  }
  const uint32_t autobanCount = m_Server.getVariableAsUInt(server_prop::virtualserver_complain_autoban_count);
  // With a count of 5 and 4 complaints held, 4 + 1 >= 5 makes this fifth one trigger the ban. A
  // count of 0 turns the autoban off.
  if (autobanCount != 0 && m_Complaints->countFor(targetDatabaseId) + 1 >= autobanCount) {
    const uint64_t time = m_Server.getVariableAsUInt(server_prop::virtualserver_complain_autoban_time);
    for (uint16_t id : targets) {
      uint32_t failedPermission = 0;
      // A ban that fails ends the command before the complaints are cleared, so they stay held and
      // still count at the next complaint.
      if (const ResultCode error = banClient(0, {id}, 0, "", time, kAutobanReason, failedPermission, false);
          error != ERROR_ok)
        return error;
    }
    // The triggering complaint is never stored itself, and the target starts again from none.
    return m_Complaints->removeAllFor(targetDatabaseId);
  }
  return m_Complaints->add(targetDatabaseId, invoker.place.databaseId, hash, message, dbwrap::unixNow());
}

// A target id of 0 lists the complaints about all clients, since collect reads 0 as no filter. No
// complaints at all is answered with an error, not with an empty list.
ResultCode ServerRecords::complainList(uint16_t invokerId, uint64_t targetDatabaseId) {
  VirtualServer::ServerLock lock(m_Server);
  RecordInvoker invoker;
  if (invokerId == 0 || m_Complaints == nullptr || !findRecordInvoker(invokerId, invoker))
    return ERROR_invalid_clientid;
  if (m_Server.permissions().resolveClientPermission(invoker.place.databaseId, invoker.place.channelId,
                                                     idOf(PermissionId::b_client_complain_list)) == 0)
    return refusal(PermissionId::b_client_complain_list);
  std::vector<ComplainEntry> entries;
  m_Complaints->collect(targetDatabaseId, entries);
  if (entries.empty()) return ERROR_database_empty_result_set;
  ClientIDCache& cache = m_Server.chanClients()->clientIDCache();
  // A client the cache cannot resolve gets an empty name, so one unknown id does not spoil the
  // whole list.
  auto nicknameOf = [&cache](uint64_t databaseId) {
    std::string nickname;
    std::string uniqueId;
    return cache.getByDatabaseID(databaseId, nickname, uniqueId) == ERROR_ok ? nickname : std::string();
  };
  CommandBuilder reply;
  // ServerQuery clients get the bare records; other clients need the leading command word to tell
  // what the packet is.
  if (!invoker.place.isQuery) reply.addToken("notifycomplainlist");
  for (const ComplainEntry& entry : entries) {
    reply.addUInt64("tcldbid", entry.target);
    reply.addKeyValue("tname", nicknameOf(entry.target), true);
    reply.addUInt64("fcldbid", entry.complainer);
    reply.addKeyValue("fname", nicknameOf(entry.complainer), true);
    reply.addKeyValue("message", entry.message, true);
    reply.addUInt64("timestamp", entry.time);
    reply.nextRecord();
  }
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(reply, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}

// The common entry check of both deletions. Once it returns true, m_Complaints can be dereferenced
// and invoker is filled in for the permission checks.
bool ServerRecords::findComplaintDeleter(uint16_t invokerId, ClientPlace& invoker) {
  return invokerId != 0 && m_Complaints != nullptr && m_Server.findClientPlace(invokerId, invoker);
}

ResultCode ServerRecords::complainDelete(uint16_t invokerId, uint64_t targetDatabaseId, uint64_t complainerDatabaseId) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (!findComplaintDeleter(invokerId, invoker)) return ERROR_invalid_clientid;
  // Two permissions open the way: one for any complaint, one only for complaints the invoker made.
  // Client 7 with just the second may delete a complaint by 7, but for one by 9 it is refused and
  // told the general permission is missing.
  const bool any = holds(m_Server, invoker, PermissionId::b_client_complain_delete);
  const bool ownComplaint = complainerDatabaseId == invoker.databaseId;
  const bool own = ownComplaint && holds(m_Server, invoker, PermissionId::b_client_complain_delete_own);
  if (!any && !own)
    return refusal(ownComplaint ? PermissionId::b_client_complain_delete_own : PermissionId::b_client_complain_delete);
  // The log line follows the deletion, so it is written only for a complaint that was really held
  // and whose row is gone.
  if (const ResultCode error = m_Complaints->remove(targetDatabaseId, complainerDatabaseId); error != ERROR_ok)
    return error;
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_client)) {
    logMessage("complaint got deleted by client " + m_Server.clientLogName(invokerId) + " for client " +
                   m_Server.describeClientForLog(targetDatabaseId) + " complained by " +
                   m_Server.describeClientForLog(complainerDatabaseId),
               LOG_INFO, kLogChannel, m_Server.getServerID());
  }
  return ERROR_ok;
}

ResultCode ServerRecords::complainDeleteAll(uint16_t invokerId, uint64_t targetDatabaseId) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (!findComplaintDeleter(invokerId, invoker)) return ERROR_invalid_clientid;
  const bool any = holds(m_Server, invoker, PermissionId::b_client_complain_delete);
  // The narrower permission is enough only if nobody else complained about the target.
  // isOwnComplaintSet is false for a target without complaints, so such an invoker is refused
  // there too.
  const bool own = !any && holds(m_Server, invoker, PermissionId::b_client_complain_delete_own) &&
                   m_Complaints->isOwnComplaintSet(targetDatabaseId, invoker.databaseId);
  if (!any && !own) return refusal(PermissionId::b_client_complain_delete_own);
  // With the general permission a target without complaints is no special case: the query runs all
  // the same and its result decides.
  if (const ResultCode error = m_Complaints->removeAllFor(targetDatabaseId); error != ERROR_ok) return error;
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_client)) {
    logMessage("all complaints got deleted by client " + m_Server.clientLogName(invokerId) + " for client " +
                   m_Server.describeClientForLog(targetDatabaseId),
               LOG_INFO, kLogChannel, m_Server.getServerID());
  }
  return ERROR_ok;
}
