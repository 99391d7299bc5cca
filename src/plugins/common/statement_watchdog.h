#pragma once
// Bounds how long one statement may wait for its database. A statement that
// runs past its limit gets its connection's socket shut down, so the client
// library's blocked wait ends at once with a broken connection: a database
// process that is stopped (or a host that is gone) answers nothing, not even
// a cancel, and the server's commands would otherwise wait without end.
//
// Threads: one watcher thread, started by the first watch and ended by
// stop() (or the destructor); watch and the guards may be used from any
// thread. m_lock guards the entries. The watcher shuts a socket down only
// while its entry is still armed, under m_lock, so a socket whose guard has
// ended (and may already be closed and reused) is never touched.

#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

#include "thread/mutex.h"

namespace kl3plugin {

class StatementWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // The watch over one statement; ends when it goes.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : m_watchdog(other.m_watchdog), m_id(other.m_id), m_fired(other.m_fired) {
      other.m_watchdog = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { end(); }
    // Ends the watch; true when the limit had run out before (the socket
    // is shut down then).
    bool end();

   private:
    friend class StatementWatchdog;
    Guard(StatementWatchdog* watchdog, uint64_t id) : m_watchdog(watchdog), m_id(id) {}
    StatementWatchdog* m_watchdog = nullptr;
    uint64_t m_id = 0;
    bool m_fired = false;
  };

  StatementWatchdog() = default;
  ~StatementWatchdog() { stop(); }
  StatementWatchdog(const StatementWatchdog&) = delete;
  StatementWatchdog& operator=(const StatementWatchdog&) = delete;

  // Watches the statement about to run on `socket`; a limit of 0 (or a
  // socket below 0) watches nothing.
  Guard watch(int socket, std::chrono::milliseconds limit) EXCLUDES(m_lock);
  // Ends the watcher thread; the next watch starts it again.
  void stop() EXCLUDES(m_lock);

 private:
  struct Entry {
    Clock::time_point deadline;
    int socket = -1;
    bool fired = false;
  };

  void run() EXCLUDES(m_lock);
  // True when the entry's limit had run out; the entry goes.
  bool finish(uint64_t id) EXCLUDES(m_lock);

  Mutex m_lock;
  CondVar m_changed;
  std::map<uint64_t, Entry> m_entries GUARDED_BY(m_lock);
  uint64_t m_nextId GUARDED_BY(m_lock) = 1;
  uint64_t m_generation GUARDED_BY(m_lock) = 0;  // counts the entries made
  bool m_stopping GUARDED_BY(m_lock) = false;
  std::thread m_thread GUARDED_BY(m_lock);
};

}  // namespace kl3plugin
