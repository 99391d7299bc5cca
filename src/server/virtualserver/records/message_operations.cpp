// verifyserverpassword, verifychannelpassword and the offline messages of
// one virtual server: a text left for a client identity, read, flagged and
// deleted by that identity, with its unread count kept in
// client_unread_messages.

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/text/command_builder.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/ids/permission_ids.h"
#include "common/text/utf8.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/client_statements.h"
#include "server/database/database_query.h"
#include "server/database/property_rows.h"
#include "server/database/wrapper_support.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/clients/client_operations.h"

namespace {

// Both limits count code points, so the stored text can take several times as many bytes.
constexpr size_t kMaxMessageCodePoints = 4096;
constexpr size_t kMaxSubjectCodePoints = 200;
// A receiver takes no new message while it has more unread ones than this.
constexpr uint32_t kMaxUnreadMessages = 100;
constexpr const char* kLogChannel = "VirtualServer";

// Text that is not valid UTF-8 counts as not fitting, so messageAdd answers it with the same size
// error as text that is too long.
bool withinCodePoints(const std::string& text, size_t limit) {
  std::error_code error;
  const size_t length = strings::utf8_length(text.data(), text.size(), error);
  return !error && length <= limit;
}

// The start of an operation on the invoker's own messages: the invoker must
// be online (0, the server, has no entry and so reaches none); then `query`
// is made to run `script` on the server's messages to its entry. False, and
// no query, for an invoker that is not online.
bool ownMessagesQuery(VirtualServer& server, uint16_t invokerId, const char* script, ClientPlace& invoker,
                      std::optional<DatabaseQuery>& query) REQUIRES(server.serverMutex()) {
  // The place is looked up first because its database id is bound below. That id ties the script
  // to the invoker's own messages, so a caller adds only what is particular to its command, such
  // as message_id.
  if (invokerId != 0 && !server.findClientPlace(invokerId, invoker)) return false;
  query.emplace();
  query->setSQL(script);
  query->setUInt64("server_id", server.getServerID());
  query->setUInt64("message_to_client_id", invoker.databaseId);
  return true;
}

}  // namespace

// The stored password is in the hashed form, so the given one is hashed with the server key before
// the two are compared.
ResultCode ServerRecords::verifyServerPassword(uint16_t invokerId, const std::string& password) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  const std::string stored = m_Server.getVariableAsString(server_prop::virtualserver_password);
  // Without a password in force, be it that the flag is off or that nothing is stored, whatever
  // the client sent is accepted.
  if (!m_Server.getVariableAsBool(server_prop::virtualserver_flag_password) || stored.empty()) return ERROR_ok;
  return m_Server.hashWithServerKey(password) == stored ? ERROR_ok : ERROR_invalid_server_password;
}

ResultCode ServerRecords::verifyChannelPassword(uint16_t invokerId, uint64_t channelId, const std::string& password) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  const Channel* channel = m_Server.chanClients() != nullptr ? m_Server.chanClients()->getChannel(channelId) : nullptr;
  // An unknown channel is told apart from a wrong password. The channel gets the hash, not the
  // plain text, to check against its own.
  if (channel == nullptr) return ERROR_invalid_channelid;
  return channel->checkPassword(m_Server.hashWithServerKey(password)) ? ERROR_ok : ERROR_invalid_channel_password;
}

// Leaves a message for an identity whether or not it is online. The sender's right to send is
// checked first, then the receiver is resolved to a database id, and only then can the power
// between the two and the receiver's unread count be judged. The unread count is refreshed after
// the insert so that it includes the new message.
ResultCode ServerRecords::messageAdd(uint16_t invokerId, const std::string& receiverUniqueId,
                                     const std::string& subject, const std::string& message) {
  // Needs nothing from the server, so it runs before the lock is taken.
  if (!withinCodePoints(message, kMaxMessageCodePoints) || !withinCodePoints(subject, kMaxSubjectCodePoints))
    return ERROR_invalid_parameter_size;
  VirtualServer::ServerLock lock(m_Server);
  if (m_Server.chanClients() == nullptr) return ERROR_invalid_clientid;
  RecordInvoker invoker;
  if (!findRecordInvoker(invokerId, invoker)) return ERROR_invalid_clientid;
  // Invoker 0, the server itself, skips this check and the power check further down.
  if (invokerId != 0 &&
      m_Server.permissions().resolveClientPermission(invoker.place.databaseId, invoker.place.channelId,
                                                     idOf(PermissionId::b_client_offline_textmessage_send)) == 0)
    return refusal(PermissionId::b_client_offline_textmessage_send);

  // Two ways to find the receiver: a non-zero id from getQueryClientDatabaseID is used once its
  // entry is confirmed on this server; otherwise the unique id is looked up among the stored
  // clients.
  uint64_t receiver = m_Server.chanClients()->getQueryClientDatabaseID(receiverUniqueId);
  if (receiver != 0) {
    if (!dbClientExists(receiver, m_Server.getServerID())) return ERROR_invalid_clientid;
  } else {
    StoredClientByUid row;
    const ResultCode error = dbGetClientByUid(m_Server.getServerID(), receiverUniqueId, row);
    // No such client is the sender's mistake and becomes an invalid client id; other database
    // errors are passed on as they are.
    if (error == ERROR_database_empty_result_set) return ERROR_invalid_clientid;
    if (error != ERROR_ok) return error;
    receiver = row.clientId;
  }
  if (invokerId != 0) {
    const int32_t power = m_Server.permissions().resolveClientPermission(
        invoker.place.databaseId, invoker.place.channelId, idOf(PermissionId::i_client_private_textmessage_power));
    // The needed power is resolved with channel 0, as the message goes to a stored identity that
    // may be in no channel. Equal powers pass.
    const int32_t needed = m_Server.permissions().resolveClientPermission(
        receiver, 0, idOf(PermissionId::i_client_needed_private_textmessage_power));
    if (power < needed) return refusal(PermissionId::i_client_needed_private_textmessage_power);
  }
  uint32_t unread = 0;
  if (const ResultCode error = dbCountUnreadMessages(receiver, unread); error != ERROR_ok) return error;
  // The comparison is strict: a receiver with 100 unread messages still takes one more and then
  // has 101, and the next is refused.
  if (unread > kMaxUnreadMessages) return ERROR_max_clients_protocol_limit_reached;

  DatabaseQuery query;
  query.setSQL("message_insert.sql");
  query.setUInt64("server_id", m_Server.getServerID());
  query.setUInt64("message_from_client_id", invoker.place.databaseId);
  // The unique id is stored beside the database id; messageGet and messageList read the sender
  // from this column.
  query.setString("message_from_client_uid", invoker.uniqueId);
  query.setUInt64("message_to_client_id", receiver);
  query.setString("message_subject", subject);
  query.setString("message_msg", message);
  query.setUInt64("message_timestamp", dbwrap::unixNow());
  if (const ResultCode error = query.execute(); error != ERROR_ok) return error;
  return updateUnreadMessageCount(receiver);
}

// Counts the unread messages anew instead of adding or subtracting one, so it gives the right
// figure after an insert, a delete or a flag change alike. An online identity is updated through
// its connections, an offline one in its stored properties. Database failures here are logged and
// answered with ERROR_ok, because the message change that led here is already done; only a failing
// clientUpdate is returned.
ResultCode ServerRecords::updateUnreadMessageCount(uint64_t databaseId) {
  // The callers in this file already hold this lock, so ServerLock has to be one that the same
  // thread can take again.
  VirtualServer::ServerLock lock(m_Server);
  uint32_t unread = 0;
  if (const ResultCode error = dbCountUnreadMessages(databaseId, unread); error != ERROR_ok) {
    // The count is told to nobody; the message itself is stored.
    logMessage(
        "failed to read message count for cldbid: " + std::to_string(databaseId) + ", error: " + getErrorMessage(error),
        LOG_ERROR, kLogChannel, m_Server.getServerID());
    return ERROR_ok;
  }
  const uint16_t count = static_cast<uint16_t>(unread);
  std::vector<uint16_t> online;
  if (m_Server.chanClients() != nullptr) m_Server.chanClients()->getClientIDsByDatabaseID(databaseId, online);
  if (!online.empty()) {
    // Each connection of the identity takes the count as a server-made
    // update, told to those who see that connection.
    const std::string change = "client_unread_messages=" + std::to_string(count);
    for (uint16_t id : online)
      if (const ResultCode error = m_Server.clients().clientUpdate(id, change, true); error != ERROR_ok) return error;
    // Ends here for an online identity; the stored properties below are written directly only when
    // no connection carries them.
    return ERROR_ok;
  }
  // Loading the stored values first keeps the other properties of the client as they were when the
  // whole set is saved again. An entry with no stored properties is no failure: the set then
  // starts from the prototype.
  Variables properties(clientPropertyPrototype());
  if (const ResultCode error =
          loadPropertiesById(properties, PropertyTable::client, databaseId, m_Server.getServerID());
      error != ERROR_ok && error != ERROR_database_empty_result_set) {
    logMessage("failed to read message properties for cldbid: " + std::to_string(databaseId) +
                   ", error: " + getErrorMessage(error),
               LOG_ERROR, kLogChannel, m_Server.getServerID());
    // Returning before the save matters: after a failed load the set may lack stored values, and
    // saving it could overwrite them.
    return ERROR_ok;
  }
  properties.setVariableAsUInt(client_prop::client_unread_messages, count);
  if (const ResultCode error =
          saveVariablesToDatabase(properties, PropertyTable::client, databaseId, m_Server.getServerID());
      error != ERROR_ok) {
    logMessage("failed to write message properties for cldbid: " + std::to_string(databaseId) +
                   ", error: " + getErrorMessage(error),
               LOG_ERROR, kLogChannel, m_Server.getServerID());
  }
  return ERROR_ok;
}

// Deletes one message of the invoker and then brings its unread count up to date, since the
// deleted message may have been an unread one.
ResultCode ServerRecords::messageDelete(uint16_t invokerId, uint64_t messageId) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  std::optional<DatabaseQuery> query;
  if (!ownMessagesQuery(m_Server, invokerId, "message_delete.sql", invoker, query)) return ERROR_invalid_clientid;
  query->setUInt64("message_id", messageId);
  if (const ResultCode error = query->execute(); error != ERROR_ok) return error;
  // A delete that matches nothing is not a database error, so the row count has to tell. An id
  // that does not exist and one that belongs to another receiver get the same answer.
  if (query->affectedRows() == 0) return ERROR_invalid_message_id;
  return updateUnreadMessageCount(invoker.databaseId);
}

// Sends one message with its full text. Reading changes neither the read flag nor the unread
// count; a client does that through messageUpdateFlag.
ResultCode ServerRecords::messageGet(uint16_t invokerId, uint64_t messageId) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  std::optional<DatabaseQuery> query;
  if (!ownMessagesQuery(m_Server, invokerId, "message_get_by_clientid.sql", invoker, query))
    return ERROR_invalid_clientid;
  query->setUInt64("message_id", messageId);
  if (const ResultCode error = query->executeQuery(); error != ERROR_ok) return error;
  DatabaseQueryResult& row = query->result();
  // Must be tested before the columns are read, as there is no row to read from when the id is not
  // among the invoker's messages.
  if (row.eof()) return ERROR_database_empty_result_set;
  CommandBuilder reply;
  if (!invoker.isQuery) reply.addToken("notifymessage");
  reply.addUInt64("msgid", row.getUInt64("message_id"));
  reply.addKeyValue("cluid", row.getString(row.columnIndex("message_from_client_uid")), true);
  reply.addKeyValue("subject", row.getString(row.columnIndex("message_subject")), true);
  reply.addKeyValue("message", row.getString(row.columnIndex("message_msg")), true);
  reply.addUInt64("timestamp", row.getUInt64("message_timestamp"));
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(reply, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}

// Sends the headers of all messages to the invoker, without their texts; the text of each is
// fetched with messageGet by its msgid.
ResultCode ServerRecords::messageList(uint16_t invokerId) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  std::optional<DatabaseQuery> query;
  if (!ownMessagesQuery(m_Server, invokerId, "message_list_by_clientid.sql", invoker, query))
    return ERROR_invalid_clientid;
  if (const ResultCode error = query->executeQuery(); error != ERROR_ok) return error;
  DatabaseQueryResult& row = query->result();
  // An empty mailbox is answered with an error, so no packet without records is sent.
  if (row.eof()) return ERROR_database_empty_result_set;
  CommandBuilder reply;
  if (!invoker.isQuery) reply.addToken("notifymessagelist");
  for (; !row.eof(); row.next()) {
    reply.addUInt64("msgid", row.getUInt64("message_id"));
    reply.addKeyValue("cluid", row.getString(row.columnIndex("message_from_client_uid")), true);
    reply.addKeyValue("subject", row.getString(row.columnIndex("message_subject")), true);
    reply.addUInt64("timestamp", row.getUInt64("message_timestamp"));
    reply.addKeyValue("flag_read", row.getString(row.columnIndex("message_flag_read")), true);
    // Closes the record, so that the next row's keys start a new one instead of repeating within
    // this one.
    reply.nextRecord();
  }
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(reply, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}

// Marks a message of the invoker as read or unread. Setting the flag to the value it already has
// may be reported as ERROR_database_no_modifications, which is taken as success.
ResultCode ServerRecords::messageUpdateFlag(uint16_t invokerId, uint64_t messageId, int32_t flag) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  std::optional<DatabaseQuery> query;
  if (!ownMessagesQuery(m_Server, invokerId, "message_update_flag.sql", invoker, query)) return ERROR_invalid_clientid;
  query->setUInt64("message_id", messageId);
  query->setInt("message_flag_read", flag);
  // A database failure is the command's answer, not the end of the process.
  if (const ResultCode error = query->execute(); error != ERROR_ok && error != ERROR_database_no_modifications)
    return error;
  // Recounting also when nothing was modified costs a query but corrects a stored count that had
  // gone stale, for instance after an earlier failure that was only logged.
  return updateUnreadMessageCount(invoker.databaseId);
}
