// banclient, banadd, bandel, bandelall and banlist on one virtual server:
// the permission checks, the bans they make or delete, the clients a new
// ban throws out, and their log lines.

#include <set>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/chanclients/client_type.h"
#include "common/text/command_builder.h"
#include "common/connection/connection.h"
#include "common/text/custom_string_helpers.h"
#include "common/text/display_text.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/ids/permission_ids.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/client_statements.h"
#include "server/database/wrapper_support.h"
#include "server/net/packet_handler_base.h"
#include "server/virtualserver/records/ban_manager.h"
#include "server/records/log_text.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// The reason id that banClient and banAdd both hand to clientDisconnect, so a client leaves in the
// same way whichever command made the ban.
constexpr uint16_t kBanReasonId = 6;
// Counted in code points, not bytes: 80 of them can take up to 320 bytes of UTF-8. The cut text
// goes into the ban and the leave line, while the log line gets the reason as the client sent it.
constexpr uint64_t kReasonCodePoints = 80;
constexpr uint64_t kNicknameCodePoints = 64;
constexpr const char* kLogChannel = "VirtualServer";

// A client-given text in a log line: quoted, and escaped so that a line
// break in it can't forge a line of its own.
std::string logText(const std::string& text) { return quoteString(logSafeText(text)); }

// Cleaned of control and format characters, cut to `codePoints`; a text
// that is not even UTF-8 is left out.
std::string cleanedText(std::string text, uint64_t codePoints) {
  // The check also rewrites its argument, which is why the text is taken by value. Cleaning comes
  // before the cut, so characters that are removed don't use up the limit.
  if (checkDisplayText(text).failed()) return std::string();
  return utf8Substr(text, codePoints);
}

// The ban-and-disconnect fields of the leave line.
std::string banLeaveFields(const std::string& invokerFields, const std::string& reason, uint64_t time) {
  // A permanent ban shows here as bantime=0. The invoker fields arrive as finished text, so they
  // are joined in front with a space and must not pass through the builder again.
  CommandBuilder fields;
  fields.addKeyValue("reasonmsg", reason, true);
  fields.addUInt64("bantime", time);
  return invokerFields + " " + fields.str();
}

}  // namespace

// Fills in who gives the command. Id 0 is the server itself and succeeds without a place, so
// callers must test for id 0 before they check permissions with the place's database id. False
// means that the id belongs to no client here, and callers answer it with ERROR_invalid_clientid.
bool ServerRecords::findRecordInvoker(uint16_t clientId, RecordInvoker& out) {
  out = RecordInvoker{};
  if (clientId == 0) {
    out.nickname = "Server";
    out.uniqueId = "Server";
    return true;
  }
  if (!m_Server.findClientPlace(clientId, out.place)) return false;
  // A client found in a tree has its nickname in the tree's variables; one without a tree gets it
  // from the online list. If neither has the client, the nickname stays empty and the call still
  // succeeds.
  if (out.place.tree != nullptr) {
    out.nickname = out.place.tree->getVariableAsString(client_prop::client_nickname);
  } else if (const OnlineClient* listed = m_Server.getClient(clientId)) {
    out.nickname = listed->nickname;
  }
  out.uniqueId = out.place.uniqueId;
  m_Server.touchClient(clientId);
  return true;
}

// Compares the wanted ban time with the invoker's i_client_ban_max_bantime in the given channel:
// banClient passes the target's channel, banAdd the invoker's own. With a maximum of 3600, a time
// of 3600 passes, 3601 fails and 0 (permanent) fails too. Only -1 allows permanent bans, and a
// maximum of 0 allows none.
bool ServerRecords::banAllows(const RecordInvoker& invoker, uint64_t channelId, uint64_t time) {
  const int32_t maxTime = m_Server.permissions().resolveClientPermission(invoker.place.databaseId, channelId,
                                                                         idOf(PermissionId::i_client_ban_max_bantime));
  // The maxTime > 0 test must come before the cast: another negative value such as -2 would turn
  // into a huge unsigned number and let almost any time through.
  return maxTime == -1 || (time != 0 && maxTime > 0 && time <= static_cast<uint64_t>(maxTime));
}

// The common last step of banClient and banAdd: puts the invoker into the ban, lets BanItem check
// it, stores it, logs it and sends the new id to the invoker. Permissions must have been checked
// before, as none are looked at here. banId is meaningful only after ERROR_ok.
ResultCode ServerRecords::storeBan(const RecordInvoker& invoker, BanFields fields, uint32_t enforcements,
                                   const std::string& logReason, uint64_t& banId) {
  fields.invokerName = invoker.nickname;
  fields.invokerDatabaseId = invoker.place.databaseId;
  fields.invokerUniqueId = invoker.uniqueId;
  uint32_t error = ERROR_ok;
  // The fields are copied into the item, not moved, because the log line below still reads them
  // after the item has gone to the manager.
  auto ban = std::make_unique<BanItem>(fields, enforcements, m_Server.getServerID(), error);
  // The constructor reports a bad rule only through this value, so it has to be read before
  // addBan; otherwise an unusable ban would reach the database.
  if (error != ERROR_ok) return error;
  if (const ResultCode stored = m_Bans->addBan(std::move(ban), banId); stored != ERROR_ok) return stored;
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_client)) {
    std::string line = "ban added reason=" + logText(logReason) + " ";
    if (!fields.address.empty()) line += "ip=" + logText(fields.address) + " ";
    if (!fields.name.empty()) line += "name=" + logText(fields.name) + " ";
    if (!fields.uniqueId.empty()) line += "cluid=" + logText(fields.uniqueId) + " ";
    if (!fields.myKorvalinkId.empty()) line += "myklid=" + logText(fields.myKorvalinkId) + " ";
    line +=
        "bantime=" + std::to_string(fields.duration) + " by client " + m_Server.clientLogName(invoker.place.clientId);
    logMessage(line, LOG_INFO, kLogChannel, m_Server.getServerID());
  }
  // Sent once for each stored ban, so a banClient on one online client can give the invoker up to
  // three banid values.
  m_Server.sendQueryReplyValue(invoker.place.clientId, "banid", std::to_string(banId));
  return ERROR_ok;
}

// Works in two passes. The first turns the named ids, or the database or unique id, into a list of
// targets; the second checks permissions, stores bans and disconnects, target by target. A bad
// client id thus ends the command before anything is stored, unless continueOnError skips it. An
// error in the second pass ends the command too, but bans already stored for earlier targets
// remain.
ResultCode ServerRecords::banClient(uint16_t invokerId, const std::vector<uint16_t>& targetIds,
                                    uint64_t targetDatabaseId, const std::string& targetUniqueId, uint64_t time,
                                    const std::string& reason, uint32_t& failedPermission, bool continueOnError) {
  VirtualServer::ServerLock lock(m_Server);
  if (m_Bans == nullptr || m_Server.chanClients() == nullptr) return ERROR_invalid_clientid;
  // Read once, so that all bans of this command carry the same creation time.
  const uint64_t now = dbwrap::unixNow();
  RecordInvoker invoker;
  if (!findRecordInvoker(invokerId, invoker)) return ERROR_invalid_clientid;

  struct Target {
    uint16_t clientId = 0;  // 0: known only from its database row
    uint64_t databaseId = 0;
    uint64_t channelId = 0;
    std::string nickname;
    std::string lastAddress;  // offline targets
  };
  std::vector<Target> targets;
  if (!targetIds.empty()) {
    // A client named twice is banned once: the first pass disconnects it.
    std::set<uint16_t> namedIds;
    for (uint16_t id : targetIds) {
      if (!namedIds.insert(id).second) continue;
      const Client* client = m_Server.chanClients()->getClient(id);
      if (client == nullptr) {
        // Tells two failures apart: an id that is online but not among the channel clients has the
        // wrong client type, while an id known to neither is invalid.
        if (m_Server.getClient(id) != nullptr) {
          if (continueOnError) continue;
          return ERROR_invalid_client_type;
        }
        if (continueOnError) continue;
        return ERROR_invalid_clientid;
      }
      if (clientTypeOf(*client) != ClientType::Voice) {
        if (continueOnError) continue;
        return ERROR_invalid_client_type;
      }
      targets.push_back({id, client->getDatabaseID(), client->getChannel()->getChannelID(), {}, {}});
    }
  } else {
    uint64_t databaseId = targetDatabaseId;
    // The unique id is looked up only when no database id was given; if both are given, the
    // database id decides.
    if (databaseId == 0 && !targetUniqueId.empty())
      databaseId = m_Server.chanClients()->getQueryClientDatabaseID(targetUniqueId);
    if (databaseId == 0) return ERROR_invalid_clientid;
    std::vector<uint16_t> online;
    m_Server.chanClients()->getClientIDsByDatabaseID(databaseId, online);
    // One database id can be online several times, so every session becomes a target of its own:
    // the channel clients from the call above, and the matching entries of the online list from
    // here.
    for (uint16_t id : m_Server.onlineClientIds())
      if (m_Server.getClient(id)->databaseId == databaseId) online.push_back(id);
    for (uint16_t id : online) {
      const Client* client = m_Server.chanClients()->getClient(id);
      const uint64_t channelId =
          client != nullptr ? client->getChannel()->getChannelID() : m_Server.getClient(id)->channelId;
      targets.push_back({id, databaseId, channelId, {}, {}});
    }
    // Only a client with no session at all is taken from its database row, with the last known
    // nickname and address. A missing row is reported as an invalid client id, other database
    // errors as they are.
    if (targets.empty()) {
      StoredClientById row;
      if (const ResultCode error = dbGetClientById(m_Server.getServerID(), databaseId, row); error != ERROR_ok)
        return error == ERROR_database_empty_result_set ? ERROR_invalid_clientid : error;
      targets.push_back({0, databaseId, 0, row.nickname, row.lastIp});
    }
  }

  const std::string storedReason = cleanedText(reason, kReasonCodePoints);
  std::string invokerFields;
  m_Server.addInvokerFields(invokerFields, invokerId, invoker.nickname);
  const std::string leaveFields = banLeaveFields(invokerFields, storedReason, time);
  // These sets live across all targets, so a value shared by several sessions is banned once. Two
  // sessions with the same unique id, myKorvalink id and address give three bans, not six; the
  // second session stores nothing and is just disconnected.
  std::set<std::string> bannedUniqueIds;
  std::set<std::string> bannedIdentities;
  std::set<std::string> bannedAddresses;

  for (const Target& target : targets) {
    if (invokerId != 0) {
      // Records the permission that failed and tells whether the command has to stop. With
      // continueOnError the target is skipped instead, and failedPermission then holds the most
      // recent refusal even if the command ends with ERROR_ok.
      const auto refuse = [&](PermissionId permission) {
        failedPermission = idOf(permission);
        return !continueOnError;
      };
      if (m_Server.permissions().resolveClientPermission(target.databaseId, target.channelId,
                                                         idOf(PermissionId::b_client_ignore_bans)) != 0) {
        if (refuse(PermissionId::b_client_ignore_bans)) return refusal(PermissionId::b_client_ignore_bans);
        continue;
      }
      // Both powers are taken in the target's channel, as channel permissions can change either
      // value. Equal power is enough: 50 against a needed 50 passes, 49 is refused.
      const int32_t power = m_Server.permissions().resolveClientPermission(invoker.place.databaseId, target.channelId,
                                                                           idOf(PermissionId::i_client_ban_power));
      const int32_t needed = m_Server.permissions().resolveClientPermission(
          target.databaseId, target.channelId, idOf(PermissionId::i_client_needed_ban_power));
      if (power < needed) {
        if (refuse(PermissionId::i_client_needed_ban_power)) return refusal(PermissionId::i_client_needed_ban_power);
        continue;
      }
      if (!banAllows(invoker, target.channelId, time)) {
        if (refuse(PermissionId::i_client_ban_max_bantime)) return refusal(PermissionId::i_client_ban_max_bantime);
        continue;
      }
    }
    // The part shared by the target's bans. Each ban below adds just one criterion to a copy:
    // since a ban matches only when all its criteria hold, putting them into one ban would let the
    // client back in after changing a single one of them.
    BanFields base;
    base.created = now;
    base.duration = time;
    base.reason = storedReason;
    std::string address = target.lastAddress;
    const Client* client = target.clientId != 0 ? m_Server.chanClients()->getClient(target.clientId) : nullptr;
    if (target.clientId != 0 && client == nullptr) {
      // A ServerQuery session of the database id: no connection to ban.
      return ERROR_invalid_clientid;
    }
    if (client != nullptr) {
      base.lastNickname = client->getVariableAsString(client_prop::client_nickname);
      base.hardwareHash = client->m_hwidHash;
      const std::string uniqueId = client->getVariableAsString(client_prop::client_unique_identifier);
      const std::string identity = client->getVariableAsString(client_prop::client_mykorvalink_id);
      uint64_t banId = 0;
      if (!uniqueId.empty() && bannedUniqueIds.insert(uniqueId).second) {
        BanFields byId = base;
        byId.uniqueId = uniqueId;
        if (const ResultCode error = storeBan(invoker, byId, 0, reason, banId); error != ERROR_ok) return error;
      }
      if (!identity.empty() && bannedIdentities.insert(identity).second) {
        BanFields byIdentity = base;
        byIdentity.myKorvalinkId = identity;
        if (const ResultCode error = storeBan(invoker, byIdentity, 0, reason, banId); error != ERROR_ok) return error;
      }
      // The address of a live connection has to be read before the disconnect below.
      address = m_Server.peerAddressText(target.clientId);
      if (address.empty()) return ERROR_invalid_clientid;
    } else {
      base.lastNickname = target.nickname;
    }
    // An offline target gets this ban alone, on its last address. For an online client the ban
    // starts with one enforcement, for the disconnect that follows; its id bans start at 0.
    if (bannedAddresses.insert(address).second) {
      BanFields byAddress = base;
      byAddress.address = address;
      uint64_t banId = 0;
      if (const ResultCode error = storeBan(invoker, byAddress, client != nullptr ? 1 : 0, reason, banId);
          error != ERROR_ok)
        return error;
    }
    if (client != nullptr) {
      // Comes last for each target because the nickname, hash, ids and address above are read from
      // the live client and its connection.
      if (const ResultCode error = m_Server.admission().clientDisconnect(kBanReasonId, leaveFields, target.clientId);
          error != ERROR_ok)
        return error;
    }
  }
  return ERROR_ok;
}

// Stores one ban that combines all given criteria, then applies it at once to the connected voice
// clients. Unlike banClient it names no target, so ban power plays no part, and the time limit is
// that of the invoker's own channel.
ResultCode ServerRecords::banAdd(uint16_t invokerId, const std::string& address, const std::string& name,
                                 const std::string& uniqueId, const std::string& myKorvalinkId, uint64_t time,
                                 const std::string& reason, const std::string& lastNickname) {
  VirtualServer::ServerLock lock(m_Server);
  if (m_Bans == nullptr) return ERROR_invalid_clientid;
  const uint64_t now = dbwrap::unixNow();
  RecordInvoker invoker;
  // The server itself (invoker 0) adds bans without permission checks, as
  // it deletes them.
  if (!findRecordInvoker(invokerId, invoker)) return ERROR_invalid_clientid;
  if (invokerId != 0) {
    const uint64_t channelId = invoker.place.channelId;
    if (m_Server.permissions().resolveClientPermission(invoker.place.databaseId, channelId,
                                                       idOf(PermissionId::b_client_ban_create)) == 0)
      return refusal(PermissionId::b_client_ban_create);
    if (!banAllows(invoker, channelId, time)) return refusal(PermissionId::i_client_ban_max_bantime);
  }
  BanFields fields;
  for (auto [given, field] :
       {std::pair{&address, &fields.address}, std::pair{&name, &fields.name}, std::pair{&uniqueId, &fields.uniqueId},
        std::pair{&myKorvalinkId, &fields.myKorvalinkId}}) {
    std::string cleaned = *given;
    // A criterion that cleaning would change is refused rather than stored altered, since the
    // altered rule could match other clients than the invoker meant. The reason and last nickname
    // below are only shown, so they are simply cleaned and cut.
    if (checkDisplayText(cleaned) != ERROR_ok || cleaned != *given) return ERROR_invalid_parameter;
    *field = std::move(cleaned);
  }
  fields.reason = cleanedText(reason, kReasonCodePoints);
  fields.lastNickname = cleanedText(lastNickname, kNicknameCodePoints);
  fields.created = now;
  fields.duration = time;
  uint64_t banId = 0;
  if (const ResultCode error = storeBan(invoker, fields, 0, reason, banId); error != ERROR_ok) return error;

  BanItem* ban = nullptr;
  // Fetched through forEach because findById gives a const item, while matches() has to count
  // enforcements on it.
  m_Bans->forEach([&](uint64_t id, BanItem& item) {
    if (id == banId) ban = &item;
    return ban != nullptr;
  });
  std::string invokerFields;
  m_Server.addInvokerFields(invokerFields, invokerId, invoker.nickname);
  const std::string leaveFields = banLeaveFields(invokerFields, fields.reason, time);
  std::vector<uint16_t> ids;
  // The ids are copied out first, so the disconnects in the loop can't disturb the list being
  // walked.
  m_Server.chanClients()->getClientIDList(ids);
  for (uint16_t id : ids) {
    const Client* client = m_Server.chanClients()->getClient(id);
    if (client == nullptr || clientTypeOf(*client) != ClientType::Voice) continue;
    // Such a client stays connected even if the ban fits it; the ban itself is already stored.
    if (m_Server.permissions().resolveClientPermission(client->getDatabaseID(), client->getChannel()->getChannelID(),
                                                       idOf(PermissionId::b_client_ignore_bans)) != 0)
      continue;
    const std::string peer = m_Server.peerAddressText(id);
    if (peer.empty() || ban == nullptr) continue;
    // All criteria must hold together: a ban with an address and a name rule throws out only
    // clients that fit both. Each match adds one enforcement, so three clients thrown out here
    // leave the new ban with three.
    if (ban->matches(peer, client->getVariableAsString(client_prop::client_nickname),
                     client->getVariableAsString(client_prop::client_unique_identifier), client->m_hwidHash,
                     client->getVariableAsString(client_prop::client_mykorvalink_id))) {
      // A client of the tree, under the lock: it can't be missed.
      m_Server.admission()
          .clientDisconnect(kBanReasonId, leaveFields, id, {.noIdentity = !ban->fields().myKorvalinkId.empty()})
          .ignore();
    }
  }
  return ERROR_ok;
}

// Deletes one ban if the invoker holds b_client_ban_delete, or made the ban and holds
// b_client_ban_delete_own. For database id 12 with only the second permission, a ban made by 12
// can go, while one made by 15 is refused with b_client_ban_delete named as missing.
ResultCode ServerRecords::banDelete(uint16_t invokerId, uint64_t banId) {
  VirtualServer::ServerLock lock(m_Server);
  RecordInvoker invoker;
  if (m_Bans == nullptr || !findRecordInvoker(invokerId, invoker)) return ERROR_invalid_clientid;
  const BanItem* ban = m_Bans->findById(banId);
  if (ban == nullptr) return ERROR_invalid_ban_id;
  // A reference into the item held by the manager, valid only until deleteBan below.
  const BanFields& fields = ban->fields();
  if (invokerId != 0) {
    const uint64_t channelId = invoker.place.channelId;
    const uint64_t self = invoker.place.databaseId;
    const bool any =
        m_Server.permissions().resolveClientPermission(self, channelId, idOf(PermissionId::b_client_ban_delete)) != 0;
    const bool ownBan = fields.invokerDatabaseId == self;
    const bool own = ownBan && m_Server.permissions().resolveClientPermission(
                                   self, channelId, idOf(PermissionId::b_client_ban_delete_own)) != 0;
    if (!any && !own)
      return refusal(ownBan ? PermissionId::b_client_ban_delete_own : PermissionId::b_client_ban_delete);
  }
  // Built before the delete, which destroys the item these fields belong to, but written only
  // after the delete succeeded.
  std::string line = "ban deleted reason=" + logText(fields.reason) + " ";
  if (!fields.address.empty()) line += "ip=" + logText(fields.address) + " ";
  if (!fields.name.empty()) line += "name=" + logText(fields.name) + " ";
  if (!fields.uniqueId.empty()) line += "cluid=" + logText(fields.uniqueId) + " ";
  line += "bantime=" + std::to_string(fields.duration) + " by client " + m_Server.clientLogName(invokerId);
  if (const ResultCode error = m_Bans->deleteBan(banId); error != ERROR_ok) return error;
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_client))
    logMessage(line, LOG_INFO, kLogChannel, m_Server.getServerID());
  return ERROR_ok;
}

// Needs b_client_ban_delete, as the bans of other invokers go too; b_client_ban_delete_own is not
// enough. If a database error stops the run halfway, the bans deleted up to then stay deleted and
// no log line is written.
ResultCode ServerRecords::banDeleteAll(uint16_t invokerId) {
  VirtualServer::ServerLock lock(m_Server);
  RecordInvoker invoker;
  if (m_Bans == nullptr || !findRecordInvoker(invokerId, invoker)) return ERROR_invalid_clientid;
  if (invokerId != 0 &&
      m_Server.permissions().resolveClientPermission(invoker.place.databaseId, invoker.place.channelId,
                                                     idOf(PermissionId::b_client_ban_delete)) == 0)
    return refusal(PermissionId::b_client_ban_delete);
  if (const ResultCode error = m_Bans->deleteAllBans(); error != ERROR_ok) return error;
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_client))
    logMessage("all bans deleted by client " + m_Server.clientLogName(invokerId), LOG_INFO, kLogChannel,
               m_Server.getServerID());
  return ERROR_ok;
}

// Sends the ban list to the invoker as one command. The server itself (id 0) is turned away,
// because there would be no client to send the answer to.
ResultCode ServerRecords::banList(uint16_t invokerId, uint64_t start, uint64_t limit, bool withCount) {
  VirtualServer::ServerLock lock(m_Server);
  RecordInvoker invoker;
  if (invokerId == 0 || m_Bans == nullptr || !findRecordInvoker(invokerId, invoker)) return ERROR_invalid_clientid;
  if (m_Server.permissions().resolveClientPermission(invoker.place.databaseId, invoker.place.channelId,
                                                     idOf(PermissionId::b_client_ban_list)) == 0)
    return refusal(PermissionId::b_client_ban_list);
  ClientIDCache& cache = m_Server.chanClients()->clientIDCache();
  const std::string text =
      m_Bans->buildBanList(!invoker.place.isQuery, start, limit, withCount, [&cache](const std::string& uniqueId) {
        std::string nickname;
        uint64_t databaseId = 0;
        // A client the cache can't name is listed without a name.
        cache.getByUniqueID(uniqueId, nickname, databaseId).ignore();
        return nickname;
      });
  // An empty list is answered with an error code instead of an empty command.
  if (text.empty()) return ERROR_database_empty_result_set;
  m_Server.sendCommandToClient(std::make_unique<OutgoingCommandPacket>(text, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}
