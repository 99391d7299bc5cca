#pragma once
// The identity-feature switch: features that rely on identities may only run
// while the server holds a current identity revocation list. The manager
// switches every registered feature on after each successful download of
// that list, and off when the list expires (2628000 s after its last
// success) or when downloads keep failing (the 25th failure in a row and
// later) while the last success is older than the validity (2592000 s).
// It does not remember whether the features are on.
//
// Times given to the manager are monotonic nanoseconds of its clock; a list
// that never succeeded passes 0.
//
// Threads: on_list_download, on_expired and setInitialState run on the
// auxiliary I/O thread (or on the starting thread before the identity list's
// refresh starts), never at the same time; the expiry timer has no lock of
// its own. The registry is read under the shared side of m_registryLock and
// changed under the exclusive side; features are called with the shared
// side held and must not change the registry.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "identity/clocked_timer.h"
#include "identity/revocation_clock.h"
#include "thread/mutex.h"

class IMyklid_Feature {
 public:
  virtual ~IMyklid_Feature() = default;
  virtual void deactivate() = 0;
  virtual void activate() = 0;
};

class Myklid_Manager {
 public:
  static constexpr int64_t kValiditySeconds = 2592000;
  static constexpr int64_t kExpirySeconds = 2628000;
  // Failures beyond this many in a row (with a stale list) switch off.
  static constexpr uint32_t kToleratedFailures = 24;

  Myklid_Manager(boost::asio::io_context& io, int64_t validitySeconds = kValiditySeconds, RevocationClock clock = {});
  // Cancelling the timer and taking the registry lock throw only on a broken
  // lock, where ending the process is right.
  ~Myklid_Manager();  // NOLINT(bugprone-exception-escape)
  Myklid_Manager(const Myklid_Manager&) = delete;
  Myklid_Manager& operator=(const Myklid_Manager&) = delete;

  // A feature under `key` (a second registration under the key replaces the
  // first); the manager holds it weakly.
  void registerFeature(uint64_t key, std::weak_ptr<IMyklid_Feature> feature);
  void unregisterFeature(uint64_t key);
  void clear_features();

  // True when `timeNs` lies more than the validity before now.
  bool is_stale(int64_t timeNs) const;
  // Switches every feature off.
  void notify_features();
  // The identity list's download outcome.
  void on_list_download(bool success, uint32_t failures, int64_t lastSuccessNs);
  // The state at start, from the stored identity list's last success.
  void setInitialState(int64_t lastSuccessNs);
  void on_expired(const boost::system::error_code& error);
  // Cancels a pending expiry wait (its handler sees the cancellation).
  void cancelExpiry();
  // Monotonic nanoseconds at which the features expire; 0 = not armed.
  int64_t expiryTarget() const { return m_expiryTarget; }

 private:
  enum class Call { Activate, Deactivate };
  void callFeatures(Call call);
  void forEachFeature(const std::weak_ptr<IMyklid_Feature>& feature, Call call) REQUIRES_SHARED(m_registryLock);
  void arm_expiry_timer(int64_t lastSuccessNs);

  mutable SharedMutex m_registryLock;
  std::unordered_map<uint64_t, std::weak_ptr<IMyklid_Feature>> m_registry GUARDED_BY(m_registryLock);
  const int64_t m_validitySeconds;
  const RevocationClock m_clock;
  ClockedTimer m_expiryTimer;
  int64_t m_expiryTarget = 0;
  // Lets a cancelled wait that completes after destruction see that the
  // manager is gone.
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
