#include "common/time/timer_thread.h"

#include <chrono>

#include "common/time/steady_clock.h"
#include "log/log.h"
#include "thread/signal_stack.h"

std::atomic<TimerThread*> TimerThread::m_instance{nullptr};

namespace {
Mutex g_creationLock;

bool isDue(uint64_t nowMs, uint64_t lastFiredMs, int32_t intervalMs) {
  const auto interval = static_cast<uint64_t>(static_cast<int64_t>(intervalMs));
  return nowMs >= lastFiredMs + interval || nowMs < lastFiredMs;
}
}  // namespace

void TimerThread::addTimer(PeriodicTimedTimer* timer) {
  TimerThread* instance = m_instance.load();
  if (instance == nullptr) {
    LockGuard lock(g_creationLock);
    instance = m_instance.load();
    if (instance == nullptr) {
      instance = new TimerThread();
      instance->startThread();
      m_instance.store(instance);  // published only once fully built
    }
  }
  instance->add(timer);
}

void TimerThread::removeTimer(PeriodicTimedTimer* timer) {
  KL3_ASSERT(m_instance != 0, "Time", "");
  m_instance.load()->remove(timer);
}

void TimerThread::shutdown() {
  LockGuard lock(g_creationLock);
  delete m_instance.exchange(nullptr);
}

TimerThread::~TimerThread() {
  if (!m_thread.joinable()) return;
  {
    LockGuard lock(m_wakeLock);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void TimerThread::add(PeriodicTimedTimer* timer) {
  LockGuard lock(m_pendingLock);
  m_pending.insert(timer);
}

void TimerThread::remove(PeriodicTimedTimer* timer) {
  {
    LockGuard lock(m_pendingLock);
    if (m_pending.erase(timer) == 1) return;
  }
  if (m_passThread.load() == std::this_thread::get_id()) {
    // From a callback: the pass already holds m_activeLock.
    m_activeLock.assertHeld();
    const size_t r = m_active.erase(timer);
    // The condition's text is what the failure logs: kept as written.
    // clang-format off
    KL3_ASSERT(r==1, "Time", "Tried to erase a timer that was not added (1)");
    // clang-format on
    m_erased = true;
    return;
  }
  LockGuard lock(m_activeLock);
  const size_t r = m_active.erase(timer);
  // The condition's text is what the failure logs: kept as written.
  // clang-format off
  KL3_ASSERT(r==1, "Time", "Tried to erase a timer that was not added (2)");
  // clang-format on
}

void TimerThread::runPass(uint64_t nowMs) {
  LockGuard activeLock(m_activeLock);
  m_passThread = std::this_thread::get_id();

  std::set<PeriodicTimedTimer*> fresh;
  {
    LockGuard pendingLock(m_pendingLock);
    fresh.swap(m_pending);
  }
  m_active.insert(fresh.begin(), fresh.end());

  for (auto it = m_active.begin(); it != m_active.end();) {
    PeriodicTimedTimer* timer = *it;
    if (!timer->disabled() && isDue(nowMs, timer->m_lastFiredMs, timer->m_intervalMs)) {
      timer->m_lastFiredMs = nowMs;
      timer->onTimer(nowMs);
    }
    if (m_erased) {
      // The callback removed a timer, maybe this one (and destroyed it): its
      // address now only marks the position to continue after.
      m_erased = false;
      it = m_active.upper_bound(timer);
    } else {
      ++it;
    }
  }
  m_passThread = std::thread::id();
}

void TimerThread::startThread() {
  m_thread = ::startThread([this] { run(); });
}

void TimerThread::run() {
  while (true) {
    {
      UniqueLock lock(m_wakeLock);
      if (m_wake.wait_for(lock, std::chrono::milliseconds(kPassIntervalMs), [this] { return m_stop.load(); })) return;
    }
    runPass(steadyNowMs());
  }
}
