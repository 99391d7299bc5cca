// clientlist, clientinfo and clientfind: reports on the online clients of
// the selected server, voice clients of the channel tree and ServerQuery
// sessions alike, built under the server lock and sent before the result
// line.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/chanclients/client_type.h"
#include "common/ids/result_code.h"
#include "common/text/command_builder.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/connection/connection.h"
#include "common/text/custom_string_helpers.h"
#include "common/ids/error_codes.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/packet_types.h"
#include "common/text/parameter_parser.h"
#include "common/ids/permission_ids.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "server/commands/client_command_support.h"
#include "server/commands/command_support.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/net/packet_handler_base.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/traffic/server_traffic.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/manager/virtualservermanager.h"

namespace {

using namespace client_prop;

// Prototype entries carrying this bit are left out by clientinfo's property loop.
constexpr uint32_t kFlagInternal = 0x200;

// One online client as the reports read it: the tree's Client, or for a
// ServerQuery session a property set made from the online table.
struct ReportedClient {
  uint16_t id = 0;
  uint64_t channelId = 0;
  // On the steady clock, since idleMs subtracts it from steadyNowMs().
  int64_t lastActivityMs = 0;
  // May be null; addressOf then gives an empty address.
  TransmissionReceiveBase* transmission = nullptr;
  // Borrowed: it points either into the caller's `sessions` vector or at the tree's Client itself,
  // so it must not be used after that vector is gone or the server lock is released.
  const Variables* properties = nullptr;
};

// Every online client in id order. `sessions` keeps the sets made for
// ServerQuery sessions alive. Caller holds the server lock.
std::vector<ReportedClient> onlineClients(VirtualServer& server, std::vector<std::unique_ptr<Variables>>& sessions)
    REQUIRES(server.serverMutex()) {
  std::vector<ReportedClient> clients;
  for (uint16_t id : server.onlineClientIds()) {
    // The id was listed under the same lock, which is why the entry is used without a null check.
    const VirtualServerBase::OnlineClient* session = server.getClient(id);
    // What the session set for itself (away, description, ...), with the
    // table's identity and name over it.
    auto set = session->properties != nullptr ? std::make_unique<Variables>(*session->properties)
                                              : std::make_unique<Variables>(clientPropertyPrototype());
    // These writes go to a fresh copy, so the session's own property set is left as it was. They
    // come after the copy because the online table's values have to win over whatever the session
    // had stored.
    set->setTextVariable(client_unique_identifier, session->uniqueId);
    set->setTextVariable(client_nickname, session->nickname);
    set->setVariableAsUInt64(client_database_id, session->databaseId);
    setClientType(*set, session->isQuery ? ClientType::Query : ClientType::Voice);
    // The raw pointer is taken before the move below. Moving the unique_ptr, or growing `sessions`
    // later, moves only the owning pointer and not the set, so `properties` stays valid.
    clients.push_back({id, session->channelId, session->lastActivityMs, session->transmission, set.get()});
    sessions.push_back(std::move(set));
  }
  // A server without a channel tree reports its online table alone.
  if (ChanClients* tree = server.chanClients()) {
    std::vector<uint16_t> ids;
    tree->getClientIDList(ids);
    for (uint16_t id : ids) {
      const Client* client = tree->getClient(id);
      // A client that is in no channel is reported with channel id 0. Its property set is the
      // Client object itself, not a copy, so it shows live values for as long as the lock is held.
      clients.push_back({id, client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0,
                         static_cast<int64_t>(client->m_lastActivity), client->m_pTransmission, client});
    }
  }
  // The two sources were appended one after the other, so only this sort gives the single id order
  // the reports rely on.
  std::sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return clients;
}

// The invoker's permission: a voice client's in the server's groups, a
// ServerQuery session's through its login.
int32_t invokerValue(ServerParser& parser, VirtualServer& server, const CommandInvoker& invoker,
                     const TransmissionReceiveBase& receive, PermissionId permission,
                     std::optional<uint64_t> channelId = std::nullopt) {
  const uint32_t permissionId = idOf(permission);
  // clientlist calls this while it already holds the server lock, so for a voice invoker the same
  // thread takes ServerLock a second time and depends on it being recursive.
  if (receive.isVoiceConnection()) {
    VirtualServerBase::ServerLock lock(server);
    const Client* client =
        server.chanClients() != nullptr ? server.chanClients()->getClient(invoker.clientId) : nullptr;
    // An invoker that is no longer in the tree gets 0, which the callers' permission tests read as
    // not granted.
    if (client == nullptr) return 0;
    // An explicit channel wins; without one the invoker's current channel is used, or 0 if it is
    // in none.
    const uint64_t channel =
        channelId.value_or(client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0);
    return server.permissions().resolveClientPermission(client->getDatabaseID(), channel, permissionId);
  }
  return parser.invokerPermission(&server, invoker, receive, permissionId, channelId);
}

// Writes one property under the name its prototype gives it. The icon id is the exception: its low
// 32 bits are written as a signed number, so a stored 3000000000 goes out as -1294967296.
void addValue(CommandBuilder& record, const Variables& set, uint64_t index) {
  if (index == client_icon_id) {
    record.addInt(set.prototype().getName(index), static_cast<int32_t>(set.getVariableAsUInt64(index) & 0xFFFFFFFFull));
    return;
  }
  record.addKeyValue(set.prototype().getName(index), set.getVariableAsString(index), true);
}

// The peer's address (the second of the pair; the first is the server's own).
std::string addressOf(const ReportedClient& client, uint64_t serverId) {
  if (client.transmission == nullptr) return {};
  boost::system::error_code error;
  // The error_code overload reports a failed conversion through `error` instead of throwing, and
  // the next line turns that into an empty address.
  std::string text = client.transmission->getRemoteEndpoint(serverId, client.id).second.to_string(error);
  return error ? std::string() : text;
}

// Can be negative when the last activity is stamped later than this clock reading, so callers
// clamp it before casting: now 5000 and last 5200 gives -200, which unclamped would become a huge
// unsigned number.
int64_t idleMs(const ReportedClient& client) { return static_cast<int64_t>(steadyNowMs()) - client.lastActivityMs; }

// Walks the online clients in id order, drops those in channels the invoker may not see, and
// writes one record for each of the rest. Three base fields are always present; the options add
// further groups in a fixed order, whatever order they were given in.
ResultCode cmdClientList(ServerParser& parser, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive) {
  if (invokerValue(parser, server, invoker, receive, PermissionId::b_virtualserver_client_list) == 0)
    return refusal(PermissionId::b_virtualserver_client_list);
  const ParameterReader read(command);
  const auto option = [&](const char* name) { return read.has(name); };
  CommandBuilder reply;
  // Tells an empty report caused by the subscribe check, which is refused, from one where there
  // was nobody to list, which is ok.
  bool hidden = false;
  size_t records = 0;
  {
    VirtualServerBase::ServerLock lock(server);
    std::vector<std::unique_ptr<Variables>> sessions;
    // Remembers the last channel checked, so a run of clients in one channel costs one check.
    // Clients come by id, not by channel: channels 5, 5, 7, 5 are checked three times. It starts
    // unset so that the first client is checked even when its channel id is 0.
    std::optional<uint64_t> lastChannel;
    bool visible = true;
    for (const ReportedClient& client : onlineClients(server, sessions)) {
      if (lastChannel != client.channelId) {
        lastChannel = client.channelId;
        const int32_t needed = invokerValue(parser, server, invoker, receive,
                                            PermissionId::i_channel_needed_subscribe_power, client.channelId);
        const int32_t power =
            invokerValue(parser, server, invoker, receive, PermissionId::i_channel_subscribe_power, client.channelId);
        // Equal power is enough: with 50 needed, 50 sees the channel and 49 does not.
        visible = power >= needed;
      }
      if (!visible) {
        hidden = true;
        continue;
      }
      const Variables& set = *client.properties;
      // The separator goes before every record but the first, and skipped clients don't count, so
      // no empty record appears between two listed ones.
      if (records++ != 0) reply.nextRecord();
      reply.addInt("clid", client.id);
      reply.addUInt64("cid", client.channelId);
      for (uint64_t index : {client_database_id, client_nickname, client_type}) addValue(reply, set, index);
      if (option("-away"))
        for (uint64_t index : {client_away, client_away_message}) addValue(reply, set, index);
      if (option("-voice")) {
        for (uint64_t index : {client_flag_talking, client_input_muted, client_output_muted, client_input_hardware,
                               client_output_hardware, client_talk_power, client_is_talker, client_is_priority_speaker,
                               client_is_recording, client_is_channel_commander})
          addValue(reply, set, index);
      }
      if (option("-uid")) addValue(reply, set, client_unique_identifier);
      if (option("-groups"))
        for (uint64_t index : {client_servergroups, client_channel_group_id, client_channel_group_inherited_channel_id})
          addValue(reply, set, index);
      if (option("-info"))
        for (uint64_t index : {client_version, client_platform}) addValue(reply, set, index);
      if (option("-times")) {
        // Clamped at 0 because the cast to unsigned would turn a negative idle time into an
        // enormous one.
        reply.addUInt64("client_idle_time", static_cast<uint64_t>(std::max<int64_t>(0, idleMs(client))));
        reply.addUInt64("client_created", set.getVariableAsUInt64(client_created));
        reply.addUInt64("client_lastconnected", set.getVariableAsUInt64(client_lastconnected));
      }
      if (option("-icon")) addValue(reply, set, client_icon_id);
      if (option("-country")) addValue(reply, set, client_country);
      if (option("-ip")) {
        const bool mayView =
            invokerValue(parser, server, invoker, receive, PermissionId::b_client_remoteaddress_view) != 0;
        // Without the permission the key is still sent, with an empty value. clientinfo differs
        // here and leaves the key out.
        reply.addKeyValue("connection_client_ip", mayView ? addressOf(client, server.getServerID()) : std::string(),
                          true);
      }
      if (option("-badges")) {
        std::string badges = set.getVariableAsString(client_badges);
        const std::string signedBadges = set.getVariableAsString(client_signed_badges);
        // The signed badges are joined to the plain ones as a further colon-separated part: "a=1"
        // with signed "x,y" gives "a=1:badges=x,y", and with no plain badges it is just
        // "badges=x,y".
        if (!signedBadges.empty()) badges += (badges.empty() ? "" : ":") + std::string("badges=") + signedBadges;
        reply.addKeyValue("client_badges", badges, true);
      }
    }
  }
  // Every client was in a channel whose subscribe power the invoker lacks.
  if (records == 0) return hidden ? refusal(PermissionId::i_channel_subscribe_power) : ResultCode(ERROR_ok);
  sendCommandReply(reply, invoker, receive, server.getServerID());
  return ERROR_ok;
}

// The nine traffic figures of a client's connection; 0 for a client
// without one.
void addConnectionFigures(CommandBuilder& record, VirtualServer& server, uint16_t clientId) {
  // The cast gives null both for a server with no packet handler and for a handler of another
  // type; all nine figures are then 0.
  auto* handler = dynamic_cast<PacketHandler_Base*>(server.getPacketHandler());
  // Holding the shared_ptr keeps the connection alive while the figures are read one after
  // another.
  std::shared_ptr<Connection> connection = handler != nullptr ? handler->findConnection(clientId) : nullptr;
  const auto figure = [&](auto read) -> uint64_t { return connection ? read(*connection) : 0; };
  record.addUInt64("connection_packets_sent_total", figure([](Connection& c) { return c.getPacketsSent(KIND_TOTAL); }));
  record.addUInt64("connection_bytes_sent_total", figure([](Connection& c) { return c.getBytesSent(KIND_TOTAL); }));
  record.addUInt64("connection_packets_received_total",
                   figure([](Connection& c) { return c.getPacketsReceived(KIND_TOTAL); }));
  record.addUInt64("connection_bytes_received_total",
                   figure([](Connection& c) { return c.getBytesReceived(KIND_TOTAL); }));
  // In the bandwidth pairs `second` is the sent rate and `first` the received one; swapping them
  // would exchange the two directions in the report.
  record.addUInt64("connection_bandwidth_sent_last_second_total",
                   figure([](Connection& c) { return c.getBandwidthLastSecond().second; }));
  record.addUInt64("connection_bandwidth_sent_last_minute_total",
                   figure([](Connection& c) { return c.getBandwidthLastMinute().second; }));
  record.addUInt64("connection_bandwidth_received_last_second_total",
                   figure([](Connection& c) { return c.getBandwidthLastSecond().first; }));
  record.addUInt64("connection_bandwidth_received_last_minute_total",
                   figure([](Connection& c) { return c.getBandwidthLastMinute().first; }));
  record.addUInt64("connection_connected_time", figure([](Connection& c) {
                     const uint64_t now = steadyNowMs();
                     // Both times are unsigned, so a creation time at or after `now` must give 0
                     // here: 900 - 1000 would wrap round to nearly 2^64.
                     return now > c.getCreatedMs() ? now - c.getCreatedMs() : 0;
                   }));
}

// Answers one or more `clid` records with a single reply that is sent at the end. An unknown id is
// skipped but remembered: for 5, 9 and 7 with 9 offline, the records of 5 and 7 are sent and the
// command still returns ERROR_invalid_clientid.
ResultCode cmdClientInfo(ServerParser& parser, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive) {
  ParameterRecordList records;
  records.assign(command);
  if (records.size() == 0) return ERROR_invalid_parameter;
  if (invokerValue(parser, server, invoker, receive, PermissionId::b_client_info_view) == 0)
    return refusal(PermissionId::b_client_info_view);
  const bool mayViewAddress =
      invokerValue(parser, server, invoker, receive, PermissionId::b_client_remoteaddress_view) != 0;
  CommandBuilder reply;
  uint32_t result = ERROR_ok;
  size_t found = 0;
  while (ParameterParser* record = records.next()) {
    ParameterReader read(*record);
    const uint16_t id = read.u16("clid");
    // Returning here drops the records built so far, because nothing is sent until the loop is
    // done.
    if (read.error() != ERROR_ok) return read.error();
    // Lock and client list are taken anew for each record, so references into them, such as `set`,
    // hold for one pass of the loop only.
    VirtualServerBase::ServerLock lock(server);
    std::vector<std::unique_ptr<Variables>> sessions;
    const std::vector<ReportedClient> clients = onlineClients(server, sessions);
    auto client = std::find_if(clients.begin(), clients.end(), [id](const auto& c) { return c.id == id; });
    if (client == clients.end()) {
      result = ERROR_invalid_clientid;
      continue;
    }
    const Variables& set = *client->properties;
    // Counts written records, not requested ones, so an unknown id leaves no empty record behind.
    if (found++ != 0) reply.nextRecord();
    reply.addUInt64("cid", client->channelId);
    reply.addUInt64("client_idle_time", static_cast<uint64_t>(std::max<int64_t>(0, idleMs(*client))));
    const VariablesPrototype& table = set.prototype();
    for (uint64_t index = 0; index < set.itemCount(); ++index) {
      // Entries without flags, internal ones, nameless ones and the two properties named below are
      // held back; a property added to the table with other flags shows up in this report by
      // itself.
      const uint32_t flags = table.defaults()[index].flags;
      if (flags == 0 || (flags & kFlagInternal) != 0 || index == client_flag_talking || index == client_key_offset ||
          table.getName(index).empty())
        continue;
      // The unread message count is shown only to the client it belongs to.
      if (index == client_unread_messages && id != invoker.clientId) continue;
      addValue(reply, set, index);
    }
    unsigned int letterError = 0;
    const std::string letters = uidToLetterId(set.getVariableAsString(client_unique_identifier), &letterError);
    // A unique identifier that can't be converted still gives the key, with an empty value.
    reply.addKeyValue("client_base64HashClientUID", letterError == 0 ? letters : std::string(), true);
    if (const ResultCode error = server.traffic().appendFileTransferStatsById(id, reply); error != ERROR_ok)
      return error;
    addConnectionFigures(reply, server, id);
    if (mayViewAddress) reply.addKeyValue("connection_client_ip", addressOf(*client, server.getServerID()), true);
  }
  // If no id was found nothing is sent, and `result` already holds ERROR_invalid_clientid.
  if (found != 0) sendCommandReply(reply, invoker, receive, server.getServerID());
  return result;
}

ResultCode cmdClientFind(ServerParser& parser, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive) {
  if (invokerValue(parser, server, invoker, receive, PermissionId::b_virtualserver_client_search) == 0)
    return refusal(PermissionId::b_virtualserver_client_search);
  ParameterReader read(command);
  // Pattern and nickname are both lowered before a substring search, so "Ann" finds "Joanna".
  const std::string pattern = toLowerString(read.text("pattern"));
  if (read.error() != ERROR_ok) return read.error();
  // An empty pattern is found in every string and would list all clients.
  if (pattern.empty()) return ERROR_missing_required_parameter;
  CommandBuilder reply;
  size_t found = 0;
  {
    VirtualServerBase::ServerLock lock(server);
    std::vector<std::unique_ptr<Variables>> sessions;
    for (const ReportedClient& client : onlineClients(server, sessions)) {
      const std::string nickname = client.properties->getVariableAsString(client_nickname);
      if (toLowerString(nickname).find(pattern) == std::string::npos) continue;
      if (found++ != 0) reply.nextRecord();
      reply.addInt("clid", client.id);
      // Sends the nickname in its stored spelling; the lowered form serves the comparison only.
      reply.addKeyValue("client_nickname", nickname, true);
    }
  }
  // No match is reported as an error, not as an empty success.
  if (found == 0) return ERROR_invalid_clientid;
  sendCommandReply(reply, invoker, receive, server.getServerID());
  return ERROR_ok;
}

}  // namespace

void registerClientListCommands(ServerParser& parser) {
  // The handlers above take a VirtualServer where the parser's handler type has a server id;
  // onSelectedServer bridges the two signatures.
  parser.setCommandHandler("clientlist", onSelectedServer(cmdClientList));
  parser.setCommandHandler("clientinfo", onSelectedServer(cmdClientInfo));
  parser.setCommandHandler("clientfind", onSelectedServer(cmdClientFind));
}
