/*
 * Keeps a map of deadlines and one thread that sleeps until the nearest, then shuts that entry's
 * socket down. watch adds an entry and wakes the thread; ending the guard calls finish, which
 * removes the entry and tells whether it had fired. Both sides work under m_lock, so firing and
 * finishing can't overlap.
 */
#include "plugins/common/statement_watchdog.h"

#include <sys/socket.h>

#include <algorithm>

namespace kl3plugin {

// Clearing m_watchdog lets a second call, such as the destructor's after an explicit end, return
// the remembered result.
bool StatementWatchdog::Guard::end() {
  if (m_watchdog != nullptr) {
    m_fired = m_watchdog->finish(m_id);
    m_watchdog = nullptr;
  }
  return m_fired;
}

StatementWatchdog::Guard StatementWatchdog::watch(int socket, std::chrono::milliseconds limit) {
  if (limit.count() <= 0 || socket < 0) return Guard();
  UniqueLock<Mutex> lock(m_lock);
  if (!m_thread.joinable()) {
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
  }
  const uint64_t id = m_nextId++;
  m_entries[id] = Entry{Clock::now() + limit, socket, false};
  // The wait's predicate compares this count; without the step the thread would sleep on past a
  // new, earlier deadline.
  ++m_generation;
  m_changed.notify_one();
  return Guard(this, id);
}

bool StatementWatchdog::finish(uint64_t id) {
  LockGuard<Mutex> lock(m_lock);
  const auto entry = m_entries.find(id);
  if (entry == m_entries.end()) return false;
  const bool fired = entry->second.fired;
  m_entries.erase(entry);
  return fired;
}

void StatementWatchdog::stop() {
  std::thread ending;
  {
    LockGuard<Mutex> lock(m_lock);
    m_stopping = true;
    // Joined after the lock is released, because run needs m_lock to wake and leave. The move
    // leaves m_thread unjoinable, which is how a later watch knows to start a new thread.
    ending = std::move(m_thread);
    m_changed.notify_one();
  }
  if (ending.joinable()) ending.join();
}

void StatementWatchdog::run() {
  UniqueLock<Mutex> lock(m_lock);
  while (!m_stopping) {
    Clock::time_point next = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (auto& [id, entry] : m_entries) {
      if (entry.fired) continue;
      if (entry.deadline <= now) {
        // The blocked read or write on it returns at once; the descriptor
        // stays open until its owner closes it.
        ::shutdown(entry.socket, SHUT_RDWR);
        // The entry stays in the map so that finish can still report the timeout; the flag keeps
        // later rounds from shutting the socket down again.
        entry.fired = true;
        continue;
      }
      next = std::min(next, entry.deadline);
    }
    // Woken early by a new entry (its limit may end first) or by stop().
    const uint64_t seen = m_generation;
    const auto changed = [this, seen]() REQUIRES(m_lock) { return m_stopping || m_generation != seen; };
    if (next == Clock::time_point::max()) {
      m_changed.wait_for(lock, std::chrono::hours(1), changed);
    } else {
      m_changed.wait_for(lock, next - now, changed);
    }
  }
}

}  // namespace kl3plugin
