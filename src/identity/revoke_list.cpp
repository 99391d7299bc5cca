/*
 * Keeps the current set of revoked keys and refreshes it in a loop: the timer fires
 * on_refresh_timer, which starts a download, and on_download_done publishes the result and arms
 * the timer for the next round. Lookups work on their own reference to the set, so a refresh does
 * not disturb them. The cache methods carry the state across a restart by translating between
 * monotonic and Unix time. Load a cache after configure, because without a timer its refresh time
 * is dropped.
 */
#include "identity/revoke_list.h"

#include <algorithm>
#include <cstring>

#include "identity/revoke_cache.pb.h"
#include "thread/mutex.h"

namespace {
constexpr int64_t kNsPerSecond = 1000000000;
}  // namespace

size_t RevokedKeyHash::operator()(const kl3cert::PublicKey& key) const {
  // Keys that RevokedKeyEqual calls equal must share a hash, so the bytes of an empty key are
  // ignored.
  if (key.kind == kl3cert::kKeyKindNone) return 0;
  // Byte 0 ends up lowest: a key starting 01 02 with zeros up to byte 7 hashes to 2 * 256 + 1 =
  // 513.
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | key.key[static_cast<size_t>(i)];
  return static_cast<size_t>(value);
}

bool RevokedKeyEqual::operator()(const kl3cert::PublicKey& a, const kl3cert::PublicKey& b) const {
  const bool emptyA = a.kind == kl3cert::kKeyKindNone;
  const bool emptyB = b.kind == kl3cert::kKeyKindNone;
  if (emptyA || emptyB) return emptyA == emptyB;
  return a.key == b.key;
}

Revoke_List::~Revoke_List() {  // NOLINT(bugprone-exception-escape): see the header
  if (m_Timer) m_Timer->cancel();
  // A cancelled wait may still have its handler queued; with this reference gone, the handler's
  // weak pointer fails to lock and it leaves the list alone.
  m_Alive.reset();
}

void Revoke_List::configure(boost::asio::io_context& io, std::unique_ptr<IGet_Revocation_List> downloader,
                            OnDownload onDownload, int64_t retryIntervalSeconds, int64_t maximumDelaySeconds,
                            RevocationClock clock) {
  // Set before the timer is built, because the timer keeps a reference to this member.
  m_Clock = std::move(clock);
  m_RetryInterval = retryIntervalSeconds;
  m_MaximumDelay = maximumDelaySeconds;
  m_OnDownload = std::move(onDownload);
  {
    LockGuard<Mutex> lock(m_DownloaderLock);
    m_Downloader = std::move(downloader);
  }
  std::weak_ptr<int> alive = m_Alive;
  m_Timer = std::make_unique<RefreshTimer>(io, m_Clock, [this, alive](const boost::system::error_code& error) {
    if (alive.lock()) on_refresh_timer(error);
  });
}

bool Revoke_List::isRevoked(const kl3cert::PublicKey& key) const {
  const std::shared_ptr<const KeySet> keys = currentKeys();
  return keys != nullptr && keys->contains(key);
}

std::vector<const kl3cert::PublicKey*> Revoke_List::getRevoked(const std::vector<kl3cert::PublicKey>& keys) const {
  std::vector<const kl3cert::PublicKey*> revoked;
  const std::shared_ptr<const KeySet> set = currentKeys();
  if (set == nullptr) return revoked;
  for (const kl3cert::PublicKey& key : keys) {
    if (set->contains(key)) revoked.push_back(&key);
  }
  return revoked;
}

void Revoke_List::publish(const std::vector<kl3cert::PublicKey>& keys, int64_t monotonicSeconds) {
  auto set = std::make_shared<KeySet>();
  for (const kl3cert::PublicKey& key : keys) {
    // Empty keys are equal to each other, so a single one in the set would make isRevoked true for
    // any empty key.
    if (key.kind != kl3cert::kKeyKindNone) set->insert(key);
  }
  publishSet(std::move(set), monotonicSeconds);
}

std::shared_ptr<const Revoke_List::KeySet> Revoke_List::currentKeys() const {
  LockGuard guard(m_KeysLock);
  return m_Keys;
}

void Revoke_List::publishSet(std::shared_ptr<const KeySet> keys, int64_t monotonicSeconds) {
  {
    LockGuard guard(m_KeysLock);
    m_Keys.swap(keys);  // the replaced set goes with `keys`, outside the lock
  }
  m_LastSuccess.store(monotonicSeconds);
}

void Revoke_List::stop() {
  // Set before the cancel, so that a download ending because of it finds the flag and does not
  // re-arm the timer.
  m_Stopped.store(true);
  if (m_Timer) m_Timer->cancel();
  LockGuard<Mutex> lock(m_DownloaderLock);
  if (m_Downloader) m_Downloader->cancel();
}

void Revoke_List::start() {
  m_Stopped.store(false);
  if (m_Timer) m_Timer->resume();
}

void Revoke_List::startRefresh() {
  if (!m_Timer) return;
  if (m_Timer->resumeIfAhead()) return;
  // A timer that was never armed has target 0, so a list without cached data normally gets here
  // and downloads at once.
  on_refresh_timer({});
}

void Revoke_List::releaseDownloader() {
  std::unique_ptr<IGet_Revocation_List> downloader;
  {
    LockGuard<Mutex> lock(m_DownloaderLock);
    downloader = std::move(m_Downloader);
  }
  // Destroyed outside the lock: the HTTP client's teardown waits for the I/O
  // thread, which may be waiting for the lock in on_refresh_timer.
  downloader.reset();
}

void Revoke_List::on_refresh_timer(const boost::system::error_code& error) {
  if (error) return;
  LockGuard<Mutex> lock(m_DownloaderLock);
  if (!m_Downloader) return;
  // The retry interval serves as the delay after a failure and also after a success whose reply
  // proposes none.
  m_Downloader->download(
      [this](std::shared_ptr<const KeySet> keys, int64_t delay) { on_download_done(std::move(keys), delay); },
      m_RetryInterval);
}

void Revoke_List::on_download_done(std::shared_ptr<const KeySet> keys, int64_t delaySeconds) {
  const bool success = keys != nullptr;
  uint32_t failures = 0;
  if (success) {
    publishSet(std::move(keys), m_Clock.monotonicSeconds());
    m_Failures.store(0);
  } else {
    failures = static_cast<uint32_t>(m_Failures.fetch_add(1) + 1);
  }
  // Re-armed before the owner hears of it, so the owner stores the new target.
  if (!m_Stopped.load() && m_Timer) m_Timer->arm(std::min(m_MaximumDelay, delaySeconds));
  if (m_OnDownload) m_OnDownload(success, failures);
}

com::korvalink::proto::revocation::RevokeListCachedData Revoke_List::toCachedData() const {
  com::korvalink::proto::revocation::RevokeListCachedData data;
  const std::shared_ptr<const KeySet> set = currentKeys();
  if (set == nullptr) return data;
  const int64_t target = refreshTarget();
  if (target != 0) {
    // With Unix time 1000 s, monotonic time 100 s and a target of 160 s this gives 1060 s, which
    // still names the same moment after a restart.
    const int64_t unixNs = m_Clock.unix() + target - m_Clock.monotonic();
    data.set_expiration_timestamp(static_cast<uint64_t>(unixNs / kNsPerSecond));
  }
  data.set_last_download_success(
      static_cast<uint64_t>(m_LastSuccess.load() + (m_Clock.unixSeconds() - m_Clock.monotonicSeconds())));
  for (const kl3cert::PublicKey& key : *set) data.add_cache_entry(key.key.data(), key.key.size());
  return data;
}

void Revoke_List::loadCachedData(const com::korvalink::proto::revocation::RevokeListCachedData& data) {
  const int64_t offset = m_Clock.unixSeconds() - m_Clock.monotonicSeconds();
  // Reverses the sum in toCachedData: a stored 940 with Unix time 900 s ahead of monotonic time
  // gives 40.
  const int64_t lastSuccess = static_cast<int64_t>(data.last_download_success()) - offset;

  const int64_t expiration = static_cast<int64_t>(data.expiration_timestamp());
  const int64_t now = m_Clock.unixSeconds();
  int64_t delay = 1;
  // At Unix time 1000 an expiration of 1060 gives 60 seconds, while 900 keeps the delay of 1. The
  // first test also catches a stored value that turned negative in the cast.
  if (expiration >= now + 1 && expiration - (now + 1) <= m_MaximumDelay) delay = std::max<int64_t>(1, expiration - now);
  if (m_Timer) m_Timer->arm(delay);

  auto set = std::make_shared<KeySet>();
  for (const std::string& entry : data.cache_entry()) {
    if (entry.size() != kl3cert::Public_Key_t{}.size()) continue;
    kl3cert::Public_Key_t bytes{};
    std::memcpy(bytes.data(), entry.data(), bytes.size());
    set->insert(kl3cert::ed25519PublicKey(bytes));
  }
  publishSet(std::move(set), lastSuccess);
}
