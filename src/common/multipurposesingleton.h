#pragma once
// The one process-wide object through which the server reaches its
// configuration: the live start parameters and the live instance properties.
// It also carries the first-start credential texts that the program shows
// once, and the host's stop-request callback with the worker thread that
// calls it.
//
// Threads: built by the first instance() call on the main thread before any
// other thread exists, and freed by destroyInstance() during the server stop
// once every other thread is gone. The start parameters are filled by
// parseCommandLine during start-up and read-only afterwards; the instance
// properties are changed by their owners (schema revision, permission
// upgrade, monthly counters) during start-up and maintenance. Neither set has
// a lock of its own. The credential texts are written during the library
// start and read by the program entry afterwards, both on the main thread.
// m_workerLock serialises startWorker; m_callbackOnce makes the callback run
// at most once.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/ids/result_code.h"
#include "common/variables/variables.h"
#include "thread/mutex.h"

class Connection;

class MultiPurposeSingleton {
 public:
  using StopRequestCallback = std::function<void()>;

  // Builds the singleton on the first call.
  static MultiPurposeSingleton& instance();
  // Waits for the worker thread, then frees the singleton and both sets. The
  // next instance() builds a fresh one with default values.
  static void destroyInstance();

  MultiPurposeSingleton(const MultiPurposeSingleton&) = delete;
  MultiPurposeSingleton& operator=(const MultiPurposeSingleton&) = delete;
  ~MultiPurposeSingleton();

  Variables& startParameters() { return *m_StartParameters; }
  // The instance-wide packet and byte totals; packet handlers add to them
  // under the connection's own lock.
  Connection& instanceTraffic() { return *m_InstanceTraffic; }
  Variables& instanceProperties() { return *m_InstanceProperties; }

  // Fills the start parameters from name=value pairs written in the query
  // text format; then, when `inifile` was given, from that file, after which
  // the command-line values are applied again so they win; then, with
  // `createinifile`, writes the file. Each message (unknown or deprecated
  // name) is also written to standard error. A value that a known parameter
  // refuses, on the command line or in the file, an ini file that cannot be
  // read and one createinifile cannot write end the process with exit code
  // 1 after one line on standard error naming the parameter or the file.
  std::list<std::string> parseCommandLine(std::string_view commandLine);

  // The instance properties and their rows in the database. Defined with the
  // database layer (server/database/instance_properties_storage.cpp), so only
  // programs that link it can call them.
  // Replaces the instance properties by the defaults stored under id 0 and
  // server id 0: 0, ERROR_database_empty_result_set without rows, or the query's code.
  ResultCode loadInstanceProperties();
  // Stores the persisted instance properties under the text id (the machine id).
  ResultCode saveInstanceProperties(const std::string& id);

  uint64_t getInstanceUInt64(uint64_t index) const;
  void setInstanceInt(uint64_t index, int32_t value);
  void setMonthlyTimestamp(int64_t seconds);
  std::string getStartParameterString(uint64_t index) const;

  // The credentials made on a fresh database, shown once by the program.
  const std::string& firstStartPassword() const { return m_FirstStartPassword; }
  const std::string& firstStartApiKey() const { return m_FirstStartApiKey; }
  const std::string& firstStartToken() const { return m_FirstStartToken; }
  void setFirstStartPassword(std::string text) { m_FirstStartPassword = std::move(text); }
  void setFirstStartApiKey(std::string text) { m_FirstStartApiKey = std::move(text); }
  void setFirstStartToken(std::string text) { m_FirstStartToken = std::move(text); }
  // Set in place of the password when the administrator gave it
  // (serveradmin_password): it is named, never shown again.
  bool firstStartPasswordFromSetting() const { return m_FirstStartPasswordFromSetting; }
  void setFirstStartPasswordFromSetting(bool given) { m_FirstStartPasswordFromSetting = given; }

  void setStopRequestCallback(StopRequestCallback callback) { m_StopRequestCallback = std::move(callback); }
  // Asks the host to end the process: 20 ms later, on a worker thread of its
  // own, the stop-request callback runs (once in the life of the process).
  // Without a callback, or when the worker already runs, nothing happens.
  void startWorker();

 private:
  MultiPurposeSingleton();

  void applyCommandLineValue(uint64_t index, std::string_view name, std::string_view value);
  // Writes `reason` and ". Aborting program" to standard error and ends the
  // process with exit code 1.
  [[noreturn]] static void abortStart(const std::string& reason);

  StopRequestCallback m_StopRequestCallback;
  std::once_flag m_callbackOnce;
  std::thread m_Worker GUARDED_BY(m_workerLock);
  Mutex m_workerLock;
  std::unique_ptr<Connection> m_InstanceTraffic;
  std::unique_ptr<Variables> m_StartParameters;
  std::unique_ptr<Variables> m_InstanceProperties;
  std::string m_FirstStartPassword;
  std::string m_FirstStartApiKey;
  std::string m_FirstStartToken;
  bool m_FirstStartPasswordFromSetting = false;
};

// Old start-parameter names still understood: "query_ip_whitelist" maps to
// query_ip_allowlist, "query_ip_blacklist" to query_ip_denylist.
const DeprecatedNameMap& deprecatedNames();
