// The periodic steps the manager's tick runs for an online server.

#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/chanclients/client_type.h"
#include "common/text/command_builder.h"
#include "common/connection/connection.h"
#include "common/ids/error_codes.h"
#include "common/packet/packet_types.h"
#include "common/ids/permission_ids.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "log/log.h"
#include "common/variables/virtual_server_properties.h"
#include "server/net/packet_handler_base.h"
#include "server/database/wrapper_support.h"
#include "server/virtualserver/base/antiflood.h"
#include "server/virtualserver/records/ban_manager.h"
#include "server/virtualserver/records/complain_mgr.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/housekeeping/server_housekeeping.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Does the timed upkeep of one virtual server. Each step takes the ServerLock and asks stepDue
// whether its interval has passed, which also records the run, so calling a step more often than
// its interval is harmless. Three clocks are in use: the caller's nowMs paces the steps,
// steadyNowMs measures idle time, and unixNow is compared with stored times of passwords and
// complaints. They must not be mixed.
constexpr int64_t kBanExpiryIntervalMs = 2000;
constexpr int64_t kPasswordExpiryIntervalMs = 60000;
constexpr int64_t kIdleKickIntervalMs = 3750;
constexpr int64_t kAntiFloodIntervalMs = 1000;
constexpr int64_t kComplaintPruneIntervalMs = 2000;
constexpr int64_t kPacketLossIntervalMs = 10000;
// The reason code that kickIdleClients passes to clientDisconnect.
constexpr uint16_t kKickedFromServer = 5;

// True when a step with the given last run has work at `nowMs`, which then
// becomes its last run. A time before the last run (the clock went back)
// counts as due, so the step doesn't stall until the clock catches up.
bool stepDue(int64_t& lastRunMs, int64_t nowMs, int64_t intervalMs) {
  // With a last run at 10000 and an interval of 2000, 11999 is too early and 12000 is due. With a
  // last run at 10000 and a time of 9000, the first test fails and the step is due.
  if (nowMs >= lastRunMs && nowMs - lastRunMs < intervalMs) return false;
  // Set to the current time, not to the last run plus the interval, so a long pause leads to one
  // run and not to a series that catches up.
  lastRunMs = nowMs;
  return true;
}

}  // namespace

void ServerHousekeeping::removeExpiredBans(int64_t nowMs) {
  VirtualServer::ServerLock lock(m_Server);
  // Checked under the lock because stepDue also writes the last run time.
  if (!stepDue(m_BanExpiryLastRunMs, nowMs, kBanExpiryIntervalMs)) return;
  if (m_Server.records().bans() != nullptr)
    m_Server.records().bans()->removeExpiredBans(m_Server.getVariableAsBool(server_prop::virtualserver_log_client));
}

void ServerHousekeeping::expireTemporaryPasswords(int64_t nowMs) {
  VirtualServer::ServerLock lock(m_Server);
  if (!stepDue(m_PasswordExpiryLastRunMs, nowMs, kPasswordExpiryIntervalMs)) return;
  // End times are in Unix seconds, so nowMs, which only paces the step, can't be used here.
  m_Server.records().removeEndedTemporaryPasswords(dbwrap::unixNow());
}

void ServerHousekeeping::kickIdleClients(int64_t nowMs) {
  VirtualServer::ServerLock lock(m_Server);
  // stepDue stands first, so a run without a tree still counts and the next try comes a full
  // interval later.
  if (!stepDue(m_IdleKickLastRunMs, nowMs, kIdleKickIntervalMs) || m_Server.chanClients() == nullptr) return;
  std::vector<uint16_t> ids;
  // The ids are copied because disconnecting clients in the loop can change the tree.
  m_Server.chanClients()->getClientIDList(ids);
  const uint64_t now = static_cast<uint64_t>(steadyNowMs());
  constexpr uint32_t maxIdle = idOf(PermissionId::i_client_max_idletime);
  for (uint16_t id : ids) {
    const Client* client = m_Server.chanClients()->getClient(id);
    // Each id is looked up afresh, since a client may have left after the ids were copied. Other
    // client types, such as query clients, aren't kicked for being idle.
    if (client == nullptr || clientTypeOf(*client) != ClientType::Voice) continue;
    // Resolved for the channel the client is in now, so the limit can change when it moves.
    const int32_t limit = m_Server.permissions().resolveClientPermission(client->getDatabaseID(),
                                                                         client->getChannel()->getChannelID(), maxIdle);
    if (limit <= 0) continue;
    // The values are unsigned: if the last activity were later than now, the plain difference
    // would wrap to a huge idle time and kick an active client.
    const uint64_t idle = now > client->m_lastActivity ? now - client->m_lastActivity : 0;
    // The limit is in seconds and the idle time in milliseconds. A limit of 60 keeps a client at
    // 60000 and kicks at 60001. The cast comes before the multiplication because a limit of
    // 3000000 times 1000 doesn't fit in 32 bits.
    if (idle <= static_cast<uint64_t>(limit) * 1000) continue;
    std::string fields;
    m_Server.addInvokerFields(fields, 0, "server");
    CommandBuilder reason;
    reason.addKeyValue("reasonmsg", "idle time exceeded", true);
    // A client of the tree, under the lock: it can't be missed.
    m_Server.admission().clientDisconnect(kKickedFromServer, fields + " " + reason.str(), id).ignore();
  }
}

void ServerHousekeeping::tickAntiFlood(int64_t nowMs) {
  VirtualServer::ServerLock lock(m_Server);
  // The counters are made with the server and never go.
  if (!stepDue(m_AntiFloodLastRunMs, nowMs, kAntiFloodIntervalMs)) return;
  // Each category decays once per due run, however long ago the last run was.
  for (uint32_t category = 0; category < AntiFlood::CATEGORY_COUNT; ++category)
    m_Server.antiFlood().decayAndPrune(category);
}

void ServerHousekeeping::pruneComplaints(int64_t nowMs) {
  VirtualServer::ServerLock lock(m_Server);
  ComplainMgr* complaints = m_Server.records().complaints();
  if (!stepDue(m_ComplaintPruneLastRunMs, nowMs, kComplaintPruneIntervalMs) || complaints == nullptr) return;
  // Refused, the old complaints stay and the next run tries again.
  if (const ResultCode pruned = complaints->pruneOld(
          m_Server.getVariableAsUInt64(server_prop::virtualserver_complain_remove_time), dbwrap::unixNow());
      pruned.failed())
    logMessage(std::string("unable to remove old complaints: ") + pruned.message(), LOG_WARNING, "VirtualServer",
               m_Server.getServerID());
}

void ServerHousekeeping::updateTotalPacketLoss(int64_t nowMs) {
  VirtualServer::ServerLock lock(m_Server);
  if (!stepDue(m_PacketLossLastRunMs, nowMs, kPacketLossIntervalMs) || m_Server.chanClients() == nullptr) return;
  // If the handler is of another type this is null, no connection is found, and all averages are
  // set to 0.
  auto* handler = dynamic_cast<PacketHandler_Base*>(m_Server.getPacketHandler());
  std::vector<uint16_t> ids;
  m_Server.chanClients()->getClientIDList(ids);
  float losses[4] = {0, 0, 0, 0};
  float pingSum = 0;
  uint32_t counted = 0;
  uint32_t pinged = 0;
  for (uint16_t id : ids) {
    std::shared_ptr<Connection> connection = handler != nullptr ? handler->findConnection(id) : nullptr;
    if (!connection) continue;
    float speech = 0;
    // Serves as a probe: a connection without loss figures is left out of the count, so it doesn't
    // pull the averages down.
    if (connection->getPacketLoss(KIND_SPEECH, speech) == ERROR_ok) {
      ++counted;
      // The order fixes the meaning of losses[0] to losses[3], which are written to the properties
      // below by index.
      const int kinds[4] = {KIND_SPEECH, KIND_KEEPALIVE, KIND_CONTROL, KIND_TOTAL};
      for (int i = 0; i < 4; ++i) {
        float loss = 0;
        // Every kind is known, and the speech figure above showed the losses are there.
        connection->getPacketLoss(kinds[i], loss).ignore();
        losses[i] += loss;
      }
    }
    // Held while the estimate is tested and read, so that both belong together.
    ConnectionLock connectionLock(*connection);
    if (connection->hasRoundTripEstimate()) {
      pingSum += static_cast<float>(connection->getRoundTripTime());
      // Counted apart from the losses, because a connection can have one figure without the other.
      ++pinged;
    }
  }
  auto average = [](float sum, uint32_t count) {
    // With nothing counted the result is 0 instead of a division by zero. Round trips of 40 and 60
    // give 100 / 2 = 50.
    return count == 0 ? 0.0 : static_cast<double>(sum / static_cast<float>(count));
  };
  m_Server.setVariableAsDouble(server_prop::virtualserver_total_ping, average(pingSum, pinged));
  m_Server.setVariableAsDouble(server_prop::virtualserver_total_packetloss_speech, average(losses[0], counted));
  m_Server.setVariableAsDouble(server_prop::virtualserver_total_packetloss_keepalive, average(losses[1], counted));
  m_Server.setVariableAsDouble(server_prop::virtualserver_total_packetloss_control, average(losses[2], counted));
  m_Server.setVariableAsDouble(server_prop::virtualserver_total_packetloss_total, average(losses[3], counted));
}
