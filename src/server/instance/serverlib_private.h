#pragma once
// The server library's state: everything the start builds, in the order it
// builds it, and the stop that takes it down in the reverse dependency order
// (producers before what they use: virtual servers, then the UDP threads
// that feed them, then the timer thread, then the log, the database and the
// shared state).
//
// Threads: built, started and stopped on the host's main thread. The helper
// thread runs the helper I/O context from the start until the stop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/ids/result_code.h"
#include "crypto/cryptlib.h"
#include "server/host/host_interface.h"
#include "server/instance/serverlib_parts.h"
#include "server/instance/start_failure_gate.h"

class InstanceLock;
class LogMultiFile;
class PluginDatabase;
class ServerLibRevocation;

// The base name of the log files: logpath, "/", then "kl3server" when
// appending, else "kl3server_" + the start time as YYYY-MM-DD__HH_MM_SS.ffffff
// (from a "YYYY-MM-DD HH:MM:SS.ffffff" text).
std::string logFileBaseName(std::string_view logPath, bool append, std::string_view startTime);

class ServerLibPriv {
 public:
  // Runs the start; `result` is 0 when everything started, else the code
  // that stopped it (then call shutdown).
  ServerLibPriv(const KL3ServerCallbacks& callbacks, uint32_t& result);
  ~ServerLibPriv();
  ServerLibPriv(const ServerLibPriv&) = delete;
  ServerLibPriv& operator=(const ServerLibPriv&) = delete;

  // Stops and frees whatever was built; copes with any subset of it.
  void shutdown();

  // The host finished what follows a successful start (pid file,
  // credentials, "Server running"): a failure of the stored servers still
  // coming up may now be reported, and end the process.
  void confirmStart();

  // Reopens the log files and reloads the ServerQuery side's files
  // (reloadServerLibrary); the host's main thread, while the library runs.
  void reload();

  boost::asio::io_context* helperContext() { return m_helper ? &m_helper->context : nullptr; }

 private:
  struct HelperThread {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };

  void Server(const KL3ServerCallbacks& callbacks, uint32_t& result);
  void startHelperThread();
  // The log folder (made with its parents) and the file log; false, with
  // `result` set and an ERROR line naming the folder, when the folder cannot
  // be made or its files cannot be written.
  bool initLogging(uint32_t& result);
  void registerCrypto();
  // Takes the certificate root from its setting, when one is given.
  void configureCertificateRoot();
  ResultCode initDatabase();
  // The administrator's login and manage key: made and shown when the
  // account has no password yet (a fresh database, or one whose first start
  // never got this far), else a missing key is made again and a given
  // serveradmin_password stored.
  void settleServerAdmin();
  void startRevocation();
  // Between the steps of the start: true (result ERROR_canceled) when a stop
  // was asked for, which the start now carries out by returning.
  bool stopTakenUp(uint32_t& result);

  std::unique_ptr<LogMultiFile> m_log;
  std::unique_ptr<PluginDatabase> m_database;
  // One instance per working database; held until the stop.
  std::unique_ptr<InstanceLock> m_instanceLock;
  std::unique_ptr<ServerLibUdpPart> m_udpServer;
  std::unique_ptr<ServerLibManagerPart> m_manager;
  std::optional<Cryptlib> m_crypto;
  std::unique_ptr<HelperThread> m_helper;
  // The revocation lists and the identity-feature switch; their timers and
  // downloads run on the helper thread.
  std::unique_ptr<ServerLibRevocation> m_revocation;
  bool m_cryptoPublished = false;
  // Holds back a failure of the loading behind the open port until
  // confirmStart (or drops it at the stop).
  StartFailureGate m_loadFailureGate;
};

// The size of the database connection pool for a wanted count: at least 2,
// at most 100 (`limited` tells that the wish was cut).
int32_t limitDatabaseConnections(int32_t wanted, bool& limited);
