/*
 * Switches the registered features according to how fresh the identity revocation list is. A
 * successful download activates them and arms the expiry timer again; a run of failures with a
 * stale list, or the timer running out, deactivates them. Both directions go through callFeatures,
 * which walks the registry under the shared lock.
 */
#include "identity/myklid_management.h"

#include <boost/asio/error.hpp>

#include "log/log.h"
#include "thread/mutex.h"

namespace {
constexpr int64_t kNsPerSecond = 1000000000;
}  // namespace

Myklid_Manager::Myklid_Manager(boost::asio::io_context& io, int64_t validitySeconds, RevocationClock clock)
    : m_validitySeconds(validitySeconds), m_clock(std::move(clock)), m_expiryTimer(io, m_clock) {}

Myklid_Manager::~Myklid_Manager() {  // NOLINT(bugprone-exception-escape): see the header
  // The timer is cancelled first, then the alive token is dropped, so a handler that still runs
  // later finds its weak pointer expired and leaves the destroyed manager alone.
  m_expiryTimer.cancel();
  m_alive.reset();
  clear_features();
}

void Myklid_Manager::registerFeature(uint64_t key, std::weak_ptr<IMyklid_Feature> feature) {
  UniqueLock<SharedMutex> lock(m_registryLock);
  m_registry[key] = std::move(feature);
}

void Myklid_Manager::unregisterFeature(uint64_t key) {
  UniqueLock<SharedMutex> lock(m_registryLock);
  m_registry.erase(key);
}

void Myklid_Manager::clear_features() {
  UniqueLock<SharedMutex> lock(m_registryLock);
  m_registry.clear();
}

bool Myklid_Manager::is_stale(int64_t timeNs) const {
  return timeNs < m_clock.monotonic() - m_validitySeconds * kNsPerSecond;
}

void Myklid_Manager::notify_features() { callFeatures(Call::Deactivate); }

void Myklid_Manager::callFeatures(Call call) {
  SharedLock<SharedMutex> lock(m_registryLock);
  for (const auto& [key, feature] : m_registry) forEachFeature(feature, call);
}

void Myklid_Manager::forEachFeature(const std::weak_ptr<IMyklid_Feature>& feature, Call call) {
  // The strong pointer keeps the feature alive during the call. An entry whose feature is gone is
  // skipped but stays in the registry until it is unregistered, replaced or cleared.
  const std::shared_ptr<IMyklid_Feature> strong = feature.lock();
  if (!strong) return;
  if (call == Call::Activate) {
    strong->activate();
  } else {
    strong->deactivate();
  }
}

void Myklid_Manager::on_list_download(bool success, uint32_t failures, int64_t lastSuccessNs) {
  if (success) {
    logMessage(
        "myKorvalink identifier revocation list was downloaded successfully - all related features are activated",
        LOG_INFO, "", 0);
    callFeatures(Call::Activate);
    arm_expiry_timer(lastSuccessNs);
    return;
  }
  if (failures > kToleratedFailures && is_stale(lastSuccessNs)) {
    logMessage("myKorvalink identifier revocation list could not be downloaded - all related features are deactivated",
               LOG_INFO, "", 0);
    notify_features();
  }
}

void Myklid_Manager::setInitialState(int64_t lastSuccessNs) {
  if (is_stale(lastSuccessNs)) {
    notify_features();
    return;
  }
  // A fresh list only arms the timer; no feature is activated here.
  arm_expiry_timer(lastSuccessNs);
}

void Myklid_Manager::arm_expiry_timer(int64_t lastSuccessNs) {
  // Counted from the last success, not from now: a list already 10 days (864000 s) old has 1764000
  // s left of the 2628000.
  m_expiryTarget = ClockedTimer::addSeconds(lastSuccessNs, kExpirySeconds);
  std::weak_ptr<int> alive = m_alive;
  m_expiryTimer.waitUntil(m_expiryTarget, [this, alive](const boost::system::error_code& error) {
    if (alive.lock()) on_expired(error);
  });
}

void Myklid_Manager::on_expired(const boost::system::error_code& error) {
  // A cancelled wait also calls the handler, and must not be taken for an expiry.
  if (error == boost::asio::error::operation_aborted) return;
  logMessage("myKorvalink identifier revocation list expired - all related features are deactivated", LOG_INFO, "", 0);
  notify_features();
}

void Myklid_Manager::cancelExpiry() { m_expiryTimer.cancel(); }
