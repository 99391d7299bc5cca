#pragma once
// The periodic steps the manager's tick runs of one virtual server: ban and
// temporary-password expiry, the idle kick, the decay of the flood points,
// the complaint pruning and the packet-loss averages, with the last run of
// each.
//
// Owned by its VirtualServer, which outlives it. Every step takes the
// server's ServerLock itself; the last-run times are guarded by it. The steps
// reach the records (bans, temporary passwords, complaints), the flood
// counters, the permissions and the admission (disconnect) through the owner.

#include <cstdint>

class VirtualServer;

class ServerHousekeeping {
 public:
  explicit ServerHousekeeping(VirtualServer& server) : m_Server(server) {}
  ServerHousekeeping(const ServerHousekeeping&) = delete;
  ServerHousekeeping& operator=(const ServerHousekeeping&) = delete;

  // --- periodic steps (server_housekeeping.cpp) -------------------------------------
  // Called by the manager's tick with its monotonic time in ms; each takes
  // the lock and works only when its interval has passed since its last run
  // (or the clock went back).
  // Every 2000 ms: deletes the bans whose time ran out, logged when
  // virtualserver_log_client is set.
  void removeExpiredBans(int64_t nowMs);
  // Every 60000 ms: deletes the temporary passwords whose end time is not
  // after the current second.
  void expireTemporaryPasswords(int64_t nowMs);
  // Every 3750 ms: disconnects voice clients idle longer than their
  // i_client_max_idletime seconds (0 and -1: no limit).
  void kickIdleClients(int64_t nowMs);
  // Every 1000 ms: the flood points decay.
  void tickAntiFlood(int64_t nowMs);
  // Every 2000 ms: forgets complaints older than
  // virtualserver_complain_remove_time seconds.
  void pruneComplaints(int64_t nowMs);
  // Every 10000 ms: the server's packet-loss and ping averages over the
  // voice connections.
  void updateTotalPacketLoss(int64_t nowMs);

 private:
  VirtualServer& m_Server;
  // Last runs of the periodic steps (monotonic ms); under the lock.
  int64_t m_BanExpiryLastRunMs = 0;
  int64_t m_PasswordExpiryLastRunMs = 0;
  int64_t m_IdleKickLastRunMs = 0;
  int64_t m_AntiFloodLastRunMs = 0;
  int64_t m_ComplaintPruneLastRunMs = 0;
  int64_t m_PacketLossLastRunMs = 0;
};
