// The periodic steps the manager's tick runs for an online server.

#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr int64_t kBanExpiryIntervalMs = 2000;

// True when a step with the given last run has work at `nowMs`, which then
// becomes its last run. A time before the last run (the clock went back)
// counts as due, so the step doesn't stall until the clock catches up.
bool stepDue(int64_t& lastRunMs, int64_t nowMs, int64_t intervalMs) {
  if (nowMs >= lastRunMs && nowMs - lastRunMs < intervalMs) return false;
  lastRunMs = nowMs;
  return true;
}

}  // namespace

void VirtualServer::removeExpiredBans(int64_t nowMs) {
  ServerLock lock(*this);
  if (!stepDue(m_BanExpiryLastRunMs, nowMs, kBanExpiryIntervalMs)) return;
  if (m_Bans != nullptr) m_Bans->removeExpiredBans(getVariableAsBool(server_prop::virtualserver_log_client));
}
