#pragma once
// A virtual server with its operations. So far: its permission set, its flood
// counters and the command flood check the dispatcher calls.
//
// Threads: the permission manager and the flood counters are guarded by the
// ServerLock.

#include <cstdint>
#include <memory>

#include "server/antiflood.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserverbase.h"

class VirtualServer : public VirtualServerBase {
 public:
  VirtualServer(uint64_t serverId, boost::asio::io_context& io, AntiFlood::Clock floodClock = AntiFlood::steadyNanoseconds);

  PermissionManager& permissionManager() { return m_Permissions; }
  AntiFlood& antiFlood() { return m_AntiFlood; }

  // Takes the anti-flood properties into the counters (after set-up or an
  // edit of the server).
  void applyAntiFloodSettings();

  // Charges a client command; the wait in milliseconds before the client may
  // send it, 0 to go on. Costs nothing for cost 0, unknown clients, query
  // clients and clients with b_client_ignore_antiflood.
  int64_t checkCommandFlood(uint16_t clientId, FloodCost cost);

  // Sets the run state to "deploy running" (a snapshot replaces the server).
  void markDeployRunning();

  // Voice clients receive everything. ServerQuery clients receive direct
  // replies, never voice-only lines, and other kinds only when registered:
  // any entry for the text kinds, else one aimed at channel 0 or this channel.
  void wantsServerNotify(const OnlineClient& client, bool& veto, uint32_t notifyKind, uint64_t channelId) override;

 private:
  PermissionManager m_Permissions;
  AntiFlood m_AntiFlood;
};
