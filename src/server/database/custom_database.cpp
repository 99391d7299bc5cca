/*
 * Lends out connection indexes from a shared free list and runs queued statements on one
 * background thread. A borrower takes the index at the front and returns it to the back, unless
 * its thread's open transaction holds that connection. The worker takes entries off the queue
 * under the queue lock but executes them with that lock released, so the queue stays open to other
 * threads. Stopping raises a flag, wakes the worker and joins it once the rest of the queue has
 * run.
 */
#include "server/database/custom_database.h"

#include <algorithm>

#include "common/ids/error_codes.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "thread/signal_stack.h"

CustomDatabase* g_customDatabase = nullptr;

namespace {
constexpr std::string_view kChannel = "DatabaseQuery";
constexpr auto kWorkerIdle = std::chrono::milliseconds(200);
constexpr auto kWorkerPause = std::chrono::milliseconds(20);
}  // namespace

CustomDatabase::CustomDatabase(const std::string& sqlPath, const std::string& sqlCreatePath)
    : m_sqlPath(sqlPath),
      m_sqlCreatePath(composeCreateScriptPath(sqlPath, sqlCreatePath)),
      m_scriptCache(m_sqlCreatePath, m_sqlPath),
      m_wait([](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }) {}

// Returns at once if the derived class has stopped the worker already. db_exec is pure virtual at
// this level, so the worker must not reach it from here on.
CustomDatabase::~CustomDatabase() { stopWorker(); }

bool CustomDatabase::acquireConnection(uint32_t& connection) {
  // Inside a transaction every statement of the thread stays on its connection.
  if (DatabaseTransaction::heldConnection(*this, connection)) return true;
  // Adds up the requested waits, not clock time: 6000 waits of 10 ms reach the limit, so the free
  // list is looked at 6001 times before giving up. The lock is dropped before each wait so that
  // releaseConnection can get in.
  std::chrono::milliseconds waited{0};
  while (true) {
    {
      LockGuard lock(m_poolMutex);
      if (!m_freeConnections.empty()) {
        connection = m_freeConnections.front();
        m_freeConnections.pop_front();
        m_usedConnections.push_back(connection);
        return true;
      }
    }
    if (waited >= kConnectionWaitLimit) {
      logMessage("no database connection became available, giving up", LOG_ERROR, kChannel, 0);
      return false;
    }
    if (waited.count() == 0) logMessage("waiting for connection available", LOG_DEBUG, kChannel, 0);
    wait(kConnectionPollInterval);
    waited += kConnectionPollInterval;
  }
}

void CustomDatabase::releaseConnection(uint32_t connection) {
  uint32_t held = 0;
  if (DatabaseTransaction::heldConnection(*this, held) && held == connection) return;
  LockGuard lock(m_poolMutex);
  const auto it = std::find(m_usedConnections.begin(), m_usedConnections.end(), connection);
  if (it == m_usedConnections.end()) logMessage("database connection not found", LOG_CRITICAL, kChannel, 0);
  m_usedConnections.erase(it);
  m_freeConnections.push_back(connection);
}

void CustomDatabase::startWorker() {
  LockGuard lock(m_queueMutex);
  if (!m_worker.joinable() && !m_workerStopped) m_worker = startThread([this] { asyncWorker(); });
}

void CustomDatabase::stopWorker() {
  std::thread worker;
  {
    LockGuard lock(m_queueMutex);
    if (m_workerStopped) return;
    m_workerStopped = true;
    m_stop = true;
    // Moved out so that the join happens without the lock: the worker needs m_queueMutex to see
    // m_stop and to empty the queue, so a join under it would deadlock.
    worker = std::move(m_worker);
  }
  m_wakeWorker.notify_all();
  if (worker.joinable()) worker.join();
}

void CustomDatabase::holdWorker(bool held) {
  LockGuard lock(m_queueMutex);
  m_workerHeld = held;
}

void CustomDatabase::runQueued(const std::string& statement, const char* failureText) {
  int32_t affectedRows = 0;
  uint64_t insertId = 0;
  const ResultCode code = db_exec(statement, std::string(), affectedRows, insertId, true);
  if (code != ERROR_ok)
    logMessage(std::string(failureText) + statement + "': " + getErrorMessage(code), LOG_ERROR, kChannel, 0);
}

void CustomDatabase::asyncWorker() {
  bool ranLast = false;
  while (true) {
    std::pair<uint64_t, std::string> entry;
    {
      UniqueLock lock(m_queueMutex);
      if (ranLast) {
        // Busy: 20 ms between statements.
        m_wakeWorker.wait_for(lock, kWorkerPause, [this]() REQUIRES(m_queueMutex) { return m_stop; });
      } else {
        // Idle: asleep until a statement is queued (no look every 200 ms
        // while nothing is), then the look 200 ms later that it always got
        // at the latest.
        m_wakeWorker.wait(lock, [this]() REQUIRES(m_queueMutex) { return m_stop || !m_queue.empty(); });
        m_wakeWorker.wait_for(lock, kWorkerIdle, [this]() REQUIRES(m_queueMutex) { return m_stop; });
      }
      if (m_stop) break;
      // The waits above release the lock, so the queue can be emptied meanwhile. A held worker
      // with entries queued comes round every 200 ms, as the first idle wait then returns at once.
      if (m_queue.empty() || m_workerHeld) {
        ranLast = false;
        continue;
      }
      entry = std::move(m_queue.front());
      m_queue.pop_front();
    }
    runQueued(entry.second, "failed asynchronously executing '");
    ranLast = true;
  }
  // Stopping: run everything still queued, without pauses.
  while (true) {
    // m_workerHeld is not looked at here, so a held queue is emptied too.
    std::pair<uint64_t, std::string> entry;
    {
      LockGuard lock(m_queueMutex);
      if (m_queue.empty()) return;
      entry = std::move(m_queue.front());
      m_queue.pop_front();
    }
    runQueued(entry.second, "failed asynchronously executing '");
  }
}
