#pragma once
// One revocation list: the set of revoked Ed25519 public keys and the time
// of its last successful download. The server keeps two, one for the keys
// of revoked certificates and one for those of revoked user identities.
//
// A list built with configure() refreshes itself: its timer starts a
// download through its downloader, each completed download publishes the
// new set (or counts a failure), re-arms the timer and tells the owner. A
// list that is never configured only changes through publish() and
// loadCachedData().
//
// Threads: readers (isRevoked, getRevoked, lastSuccess) run on any thread.
// A set is complete before it is published and never changed afterwards:
// publishing swaps the shared pointer under m_KeysLock, a reader copies it
// under that lock and reads the set without it, and an old set lives until
// its last reader lets go. (A plain mutex rather than an atomic shared_ptr:
// the library's atomic shared_ptr releases its internal lock with a relaxed
// store after a load, which leaves the reader's copy unordered before the
// next writer's swap.) The timer, the downloads and their completion run on the
// I/O context's thread (or the thread delivering the reply); configure,
// startRefresh, start and stop run on the owner's thread. Failures, last
// success and stopped are atomic; the timer has its own mutex; the
// downloader pointer is guarded by m_DownloaderLock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "crypto/generic_key.h"
#include "identity/refresh_timer.h"
#include "identity/revocation_clock.h"
#include "identity/revocation_downloader.h"
#include "thread/mutex.h"

namespace com::korvalink::proto::revocation {
class RevokeListCachedData;
}

// A job that runs in the background until stopped.
class IBackground_Action {
 public:
  virtual ~IBackground_Action() = default;
  virtual void stop() = 0;
  virtual void start() = 0;
};

class Revoke_List : public IBackground_Action {
 public:
  using KeyHash = RevokedKeyHash;    // the first 8 key bytes, little-endian; 0 for an empty key
  using KeyEqual = RevokedKeyEqual;  // empty keys are equal whatever their bytes
  using KeySet = RevokedKeySet;
  // (success, consecutive failures; 0 after a success)
  using OnDownload = std::function<void(bool, uint32_t)>;

  static constexpr int64_t kRetryIntervalSeconds = 10800;
  static constexpr int64_t kMaximumDelaySeconds = 2592000;

  Revoke_List() = default;
  // The timer's cancel never reports an error, so nothing throws here.
  ~Revoke_List() override;  // NOLINT(bugprone-exception-escape)
  Revoke_List(const Revoke_List&) = delete;
  Revoke_List& operator=(const Revoke_List&) = delete;

  // Gives the list its downloader and refresh; call once, before
  // startRefresh. The list keeps a copy of `clock`.
  void configure(boost::asio::io_context& io, std::unique_ptr<IGet_Revocation_List> downloader, OnDownload onDownload,
                 int64_t retryIntervalSeconds = kRetryIntervalSeconds,
                 int64_t maximumDelaySeconds = kMaximumDelaySeconds, RevocationClock clock = {});

  // True when the current set holds the key; false while there is no set.
  bool isRevoked(const kl3cert::PublicKey& key) const;
  // Pointers to the revoked elements of `keys`, in their order (a key given
  // twice appears twice); empty while there is no set.
  std::vector<const kl3cert::PublicKey*> getRevoked(const std::vector<kl3cert::PublicKey>& keys) const;
  // Monotonic seconds of the last successful download or cache load; 0 = never.
  int64_t lastSuccess() const { return m_LastSuccess.load(); }
  // Consecutive failed downloads since the last success.
  int32_t failures() const { return m_Failures.load(); }
  // Monotonic nanoseconds of the next download; 0 = never armed.
  int64_t refreshTarget() const { return m_Timer ? m_Timer->target() : 0; }

  // Makes `keys` (empty keys left out) the current set, as a successful
  // download at `monotonicSeconds` does.
  void publish(const std::vector<kl3cert::PublicKey>& keys, int64_t monotonicSeconds);

  // Stops the refresh: no re-arm, timer cancelled, running download cancelled
  // (it still completes, as a failure).
  void stop() override;
  // Clears stopped and waits for the stored target again.
  void start() override;
  // The first refresh of the start: waits for the stored target when it lies
  // ahead, else downloads at once on this thread.
  void startRefresh();
  // Destroys the downloader (and its HTTP client) on the calling thread; no
  // download starts afterwards. For the stop, after stop().
  void releaseDownloader();

  // The cache form: keys, next refresh and last success in Unix seconds;
  // empty while there is no set.
  com::korvalink::proto::revocation::RevokeListCachedData toCachedData() const;
  // Fills the list from its cache form and arms the refresh for the stored
  // expiration (1 second when it has passed or lies too far ahead).
  void loadCachedData(const com::korvalink::proto::revocation::RevokeListCachedData& data);

  // The refresh timer's handler (public so the start can run it directly).
  void on_refresh_timer(const boost::system::error_code& error);
  // The downloader's completion.
  void on_download_done(std::shared_ptr<const KeySet> keys, int64_t delaySeconds);

 private:
  void publishSet(std::shared_ptr<const KeySet> keys, int64_t monotonicSeconds);
  // The current set, with a reference for the caller; null while there is none.
  std::shared_ptr<const KeySet> currentKeys() const;

  mutable Mutex m_KeysLock;
  std::shared_ptr<const KeySet> m_Keys GUARDED_BY(m_KeysLock);
  std::atomic<int64_t> m_LastSuccess{0};
  std::atomic<int32_t> m_Failures{0};
  std::atomic<bool> m_Stopped{false};

  RevocationClock m_Clock;
  int64_t m_RetryInterval = kRetryIntervalSeconds;
  int64_t m_MaximumDelay = kMaximumDelaySeconds;
  OnDownload m_OnDownload;
  Mutex m_DownloaderLock;
  std::unique_ptr<IGet_Revocation_List> m_Downloader GUARDED_BY(m_DownloaderLock);
  std::unique_ptr<RefreshTimer> m_Timer;  // set by configure
  // Lets a cancelled wait that completes after destruction see that the
  // list is gone.
  std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
};

// The server's two lists: certificates first, user identities second (so the
// identity list goes first at destruction).
struct RevocationLists {
  Revoke_List certificates;
  Revoke_List identities;
};
