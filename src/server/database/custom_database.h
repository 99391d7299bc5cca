#pragma once
// The process-wide database object: script directories and cache, the pool of
// connection indexes (each index used by one caller at a time) and the queue
// of statements run later by one worker thread. PluginDatabase carries out the
// operations through a database plug-in.
//
// Threads and locks:
// - m_poolMutex guards m_freeConnections and m_usedConnections;
//   PluginDatabase also holds it around the plug-in calls that must run alone.
// - m_queueMutex guards m_queue, m_workerStopped and the worker's flags. The
//   queue lock may be held while a connection is taken (flushAsync runs the
//   flushed statements under it); the pool lock is never held while the
//   queue lock is taken. Neither is re-entered (the plug-in calls made under
//   them do not come back into this object), so both are plain mutexes.
// - The worker thread runs asyncWorker from startWorker until stopWorker. It
//   sleeps while nothing is queued, looks 200 ms after a statement joins the
//   empty queue and leaves 20 ms between statements.
// The order of all the process's locks: server/virtualserver/base/server_lock.h.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <utility>

#include "common/ids/result_code.h"
#include "server/database/sql_script.h"
#include "thread/mutex.h"

class DatabaseQueryResult;

class CustomDatabase {
 public:
  // Waits for the given time; tests replace it to count waits instead.
  using WaitFunction = std::function<void(std::chrono::milliseconds)>;

  // A caller gives up waiting for a free connection after this long.
  static constexpr std::chrono::milliseconds kConnectionWaitLimit{60000};
  static constexpr std::chrono::milliseconds kConnectionPollInterval{10};

  CustomDatabase(const std::string& sqlPath, const std::string& sqlCreatePath);
  virtual ~CustomDatabase();
  CustomDatabase(const CustomDatabase&) = delete;
  CustomDatabase& operator=(const CustomDatabase&) = delete;

  virtual void queueAsync(const std::string& statement, uint64_t owner) = 0;
  virtual void flushAsync(uint64_t owner) = 0;
  virtual ResultCode db_exec(const std::string& sql, const std::string& returningColumn, int32_t& affectedRows,
                             uint64_t& insertId, bool logErrors) = 0;
  virtual ResultCode db_open(const std::string& sql, DatabaseQueryResult& result, int32_t& affectedRows,
                             uint64_t& insertId) = 0;
  virtual ResultCode db_bulk_insert(const std::string& statement, const std::string& repeatPart,
                                    DatabaseQueryResult& rows) = 0;
  virtual bool tableExists(const std::string& table) = 0;
  virtual bool addConnection() = 0;
  virtual bool disconnect() = 0;
  virtual std::string pluginVersion() = 0;
  virtual std::string pluginShortName() = 0;
  virtual std::string lastErrorText(uint32_t connection) = 0;
  // Hands the database the statement each connection it opens from now on
  // runs first (the instance lock, see server/instance/instance_lock.h);
  // false when the database cannot.
  virtual bool setSessionGuard(const std::string& statement) {
    (void)statement;
    return false;
  }

  // Takes a free connection index, waiting while none is free; false after
  // kConnectionWaitLimit without one. While the thread holds a
  // DatabaseTransaction on this database, its connection instead.
  bool acquireConnection(uint32_t& connection) EXCLUDES(m_poolMutex);
  // Gives an index back; the one free longest is handed out next. The
  // connection of the thread's open transaction stays with it.
  void releaseConnection(uint32_t connection) EXCLUDES(m_poolMutex);

  SQLScriptCache& scriptCache() { return m_scriptCache; }
  const std::string& sqlPath() const { return m_sqlPath; }
  const std::string& sqlCreatePath() const { return m_sqlCreatePath; }

  void wait(std::chrono::milliseconds duration) const { m_wait(duration); }
  void setWaitFunction(WaitFunction wait) { m_wait = std::move(wait); }

 protected:
  // The derived class starts the worker once it is fully built and stops it
  // before it is torn down, so the worker never meets a half-built object.
  void startWorker() EXCLUDES(m_queueMutex);
  // Runs what is still queued, then ends the worker. Idempotent.
  void stopWorker() EXCLUDES(m_queueMutex);
  // Runs one queued statement; failures are logged with the given verb text.
  void runQueued(const std::string& statement, const char* failureText) EXCLUDES(m_poolMutex);
  // While held, the worker takes no queued statement (tests that look at the
  // queue); stopWorker still runs them all.
  void holdWorker(bool held) EXCLUDES(m_queueMutex);

  Mutex m_queueMutex ACQUIRED_BEFORE(m_poolMutex);
  std::deque<std::pair<uint64_t, std::string>> m_queue GUARDED_BY(m_queueMutex);
  bool m_workerStopped GUARDED_BY(m_queueMutex) = false;
  // A statement joined the empty queue: the idle worker, which sleeps until
  // then, takes a look.
  void wakeIdleWorker() REQUIRES(m_queueMutex) { m_wakeWorker.notify_one(); }

  Mutex m_poolMutex;
  std::deque<uint32_t> m_freeConnections GUARDED_BY(m_poolMutex);
  std::list<uint32_t> m_usedConnections GUARDED_BY(m_poolMutex);

 private:
  void asyncWorker() EXCLUDES(m_queueMutex);

  const std::string m_sqlPath;
  const std::string m_sqlCreatePath;
  SQLScriptCache m_scriptCache;
  WaitFunction m_wait;

  CondVar m_wakeWorker;
  bool m_stop GUARDED_BY(m_queueMutex) = false;
  bool m_workerHeld GUARDED_BY(m_queueMutex) = false;
  std::thread m_worker GUARDED_BY(m_queueMutex);
};

// The process-wide database object, published by the server start.
extern CustomDatabase* g_customDatabase;
