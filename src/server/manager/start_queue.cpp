/*
 * Loader threads take entries one at a time from a shared deque, load each without holding the
 * lock, then signal m_Changed so that waiters check their condition again. An entry counts as
 * pending both in m_Waiting and, once taken, in m_Loading. A failed load or stop() empties
 * m_Waiting and hands the remainder to m_Dropped, after which the loaders find nothing to take and
 * end. The callbacks are read without the lock, so start() stores them before it creates a thread.
 */
#include "server/manager/start_queue.h"

#include <algorithm>
#include <utility>

#include "thread/mutex.h"
#include "thread/signal_stack.h"

ServerStartQueue::~ServerStartQueue() { stop(); }

void ServerStartQueue::start(std::vector<Entry> entries, size_t threads, Load load, Dropped dropped,
                             Finished finished) {
  m_Load = std::move(load);
  m_Dropped = std::move(dropped);
  m_Finished = std::move(finished);
  // With 4 threads and 2 entries this gives 2; with no entries it still gives 1, so a set
  // m_Finished is called even then.
  const size_t count = std::max<size_t>(1, std::min(threads, entries.size()));
  {
    LockGuard lock(m_Lock);
    m_Waiting.assign(entries.begin(), entries.end());
    // Set before the first thread exists: a loader counting down from 0 would wrap these unsigned
    // counters.
    m_Running = count;
    m_Taking = count;
  }
  for (size_t i = 0; i < count; ++i) m_Threads.push_back(startThread([this] { run(); }));
}

void ServerStartQueue::run() {
  for (;;) {
    Entry entry;
    {
      LockGuard lock(m_Lock);
      if (m_Stopping || m_Waiting.empty()) break;
      entry = m_Waiting.front();
      m_Waiting.pop_front();
      // Done under the same lock as the pop, so pending() cannot miss an id between the two
      // containers.
      m_Loading.insert(entry.serverId);
    }
    const bool loaded = m_Load(entry);
    std::vector<Entry> rest;
    {
      LockGuard lock(m_Lock);
      m_Loading.erase(entry.serverId);
      if (!loaded) rest = takeRest();
    }
    m_Changed.notify_all();
    if (!rest.empty() && m_Dropped) m_Dropped(rest);
  }
  bool last = false;
  bool stopped = false;
  {
    LockGuard lock(m_Lock);
    last = --m_Taking == 0;
    // Stays false when a failed load emptied the queue, unless stop() ran as well.
    stopped = m_Stopping;
  }
  // The last thread reports before it counts itself out, so awaitAll()
  // returns only after the report.
  if (last && m_Finished) m_Finished(stopped);
  {
    LockGuard lock(m_Lock);
    --m_Running;
  }
  m_Changed.notify_all();
}

std::vector<ServerStartQueue::Entry> ServerStartQueue::takeRest() {
  std::vector<Entry> rest(m_Waiting.begin(), m_Waiting.end());
  m_Waiting.clear();
  return rest;
}

bool ServerStartQueue::pending(uint64_t serverId) const {
  LockGuard lock(m_Lock);
  if (m_Loading.count(serverId) != 0) return true;
  return std::any_of(m_Waiting.begin(), m_Waiting.end(), [&](const Entry& e) { return e.serverId == serverId; });
}

bool ServerStartQueue::awaitServer(uint64_t serverId, std::chrono::milliseconds timeout) {
  auto isPending = [&]() REQUIRES(m_Lock) {
    if (m_Loading.count(serverId) != 0) return true;
    return std::any_of(m_Waiting.begin(), m_Waiting.end(), [&](const Entry& e) { return e.serverId == serverId; });
  };
  UniqueLock lock(m_Lock);
  auto queued =
      std::find_if(m_Waiting.begin(), m_Waiting.end(), [&](const Entry& e) { return e.serverId == serverId; });
  if (queued != m_Waiting.end() && queued != m_Waiting.begin()) {
    // Copied first, because erase() invalidates the iterator.
    const Entry entry = *queued;
    m_Waiting.erase(queued);
    m_Waiting.push_front(entry);
  }
  return m_Changed.wait_for(lock, timeout, [&]() REQUIRES(m_Lock) { return !isPending(); });
}

void ServerStartQueue::awaitAll() {
  UniqueLock lock(m_Lock);
  m_Changed.wait(lock, [&]() REQUIRES(m_Lock) { return m_Running == 0; });
}

void ServerStartQueue::stop() {
  std::vector<Entry> rest;
  {
    LockGuard lock(m_Lock);
    m_Stopping = true;
    // A repeated stop() gets an empty list here, so no entry is reported as dropped twice.
    rest = takeRest();
  }
  m_Changed.notify_all();
  if (!rest.empty() && m_Dropped) m_Dropped(rest);
  for (std::thread& thread : m_Threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();  // a loader ending the queue from inside a load
    else thread.join();
  }
  m_Threads.clear();
}
