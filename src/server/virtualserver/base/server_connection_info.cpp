// The server's own connection information: the traffic of its voice port
// and its file transfers, for a client allowed to see them.

#include <algorithm>
#include <ctime>
#include <mutex>

#include "common/chanclients/client_type.h"
#include "common/connection/connection.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/packet/packet_types.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/net/packet_handler_base.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

// Paired by index with the values array in appendVoiceTraffic, so an entry added or moved here
// needs the same change there.
constexpr const char* kTrafficNames[] = {
    "connection_packets_sent_total",
    "connection_bytes_sent_total",
    "connection_packets_received_total",
    "connection_bytes_received_total",
    "connection_bandwidth_sent_last_second_total",
    "connection_bandwidth_sent_last_minute_total",
    "connection_bandwidth_received_last_second_total",
    "connection_bandwidth_received_last_minute_total",
};

// The totals of the voice port in the order of kTrafficNames; all 0 for a
// server without a packet handler.
void appendVoiceTraffic(CommandBuilder& reply, VirtualServerPacketHandler* handler) {
  // The cast yields null both for a null handler and for one that is not a PacketHandler_Base;
  // either way the reply still carries every field, as 0.
  auto* counted = dynamic_cast<PacketHandler_Base*>(handler);
  if (counted == nullptr) {
    for (const char* name : kTrafficNames) reply.addUInt64(name, 0);
    return;
  }
  Connection& stats = counted->statsConnection();
  // Held until the function returns, so the totals and bandwidths are all read under one lock.
  ConnectionLock guard(stats);
  const auto second = stats.getBandwidthLastSecond();  // {received, sent}
  const auto minute = stats.getBandwidthLastMinute();
  // The bandwidth pairs hold received first while the names list sent first, which is why second
  // comes before first here.
  const uint64_t values[] = {stats.getPacketsSent(KIND_TOTAL),
                             stats.getBytesSent(KIND_TOTAL),
                             stats.getPacketsReceived(KIND_TOTAL),
                             stats.getBytesReceived(KIND_TOTAL),
                             second.second,
                             minute.second,
                             second.first,
                             minute.first};
  for (size_t i = 0; i < std::size(kTrafficNames); ++i) reply.addUInt64(kTrafficNames[i], values[i]);
}

}  // namespace

// Checks that the client exists, then that it may see the figures, before anything is gathered; an
// error from either check or from the file transfer figures returns without sending a reply.
ResultCode VirtualServerBase::sendServerConnectionInfo(uint16_t clientId) {
  if (clientId == 0) return ERROR_invalid_clientid;
  ServerLock lock(*this);
  const Client* treeClient = m_ChanClients ? m_ChanClients->getClient(clientId) : nullptr;
  const OnlineClient* listed = getClient(clientId);
  // Being in one of the two tables is enough, since a ServerQuery session may be in the online
  // table without being in the tree.
  if (treeClient == nullptr && listed == nullptr) return ERROR_invalid_clientid;
  if (const ResultCode error = canViewConnectionInfo(lock, clientId); error != ERROR_ok) return error;

  // The tree entry decides when there is one; otherwise listed is not null, because the check
  // above has returned when both are missing.
  const bool voiceClient = treeClient != nullptr ? clientTypeOf(*treeClient) == ClientType::Voice : !listed->isQuery;
  CommandBuilder reply;
  // Only a voice client's reply starts with a command name; a query client gets the bare fields.
  if (voiceClient) reply.reset("notifyserverconnectioninfo");
  if (const ResultCode error = appendServerFileTransferStats(reply); error != ERROR_ok) return error;
  appendVoiceTraffic(reply, m_OwnedPacketHandler.get());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Wall clock time can be set back below the start time. With now 1000 and a start of 1005 the
  // difference is -5, which is sent as 0 instead of wrapping to a huge unsigned number.
  reply.addUInt64("connection_connected_time", static_cast<uint64_t>(std::max<int64_t>(0, now - m_StartTime)));
  reply.addKeyValue("connection_packetloss_total",
                    getVariableAsString(server_prop::virtualserver_total_packetloss_total), false);
  reply.addKeyValue("connection_ping", getVariableAsString(server_prop::virtualserver_total_ping), false);
  sendCommandToClient(makeCommandPacket(reply, clientId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}
