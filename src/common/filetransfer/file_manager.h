#pragma once
// The instance's file-transfer service: it listens on the file-transfer port,
// admits connections by client address, reads each connection's 32-byte key
// within 2 s and hands the connection to the transfer registered under that
// key. It also keeps the registry of transfers (ids, keys, per-instance,
// per-server and per-client limits), the bandwidth tree whose root it is, the
// rate statistics, and the 62 ms tick that refills the budgets, applies the
// transfers' time-outs and runs their deferred steps. The tick runs only
// while transfers are registered or steps wait, so an idle instance does not
// wake 16 times a second; the ticks missed meanwhile only refilled the
// budgets, which the next registration makes up for. Each end of a transfer
// is reported to the status sink, on the I/O thread and outside the mutex.
//
// Wire protocol on the port: the client connects, sends exactly the 32 key
// bytes and then, for an upload, the file bytes from its seek position; for
// a download the server sends the bytes. A malformed, unknown, stale or late
// key is answered by closing the connection without a byte.
//
// Threads: one I/O thread (accepts, key reads, timers, the tick, socket and
// file completions, posted reports) and the file layer's open thread. One
// plain mutex (`mutex()`) guards everything below except the threads,
// listenPort() and listenEndpoints(), which never change after construction.
// Every public operation takes it, except findTransfer and findVirtualServer,
// whose callers hold it. The ready callbacks and the status sink run without
// it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stack>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/filetransfer/async_file.h"
#include "common/filetransfer/bandwidth_limit.h"
#include "common/filetransfer/bandwidth_stats.h"
#include "common/filetransfer/file_transfer.h"
#include "common/filetransfer/listen_endpoint.h"
#include "common/ids/result_code.h"
#include "thread/mutex.h"

namespace filetransfer {

using commonlib::File_Transfer;
using commonlib::File_Transfer_Immutable_Info;
using commonlib::File_Transfer_Mutable_Info;
using commonlib::File_Transfer_State;
using commonlib::UploadMode;

// One end of a transfer: (transfer id, code, code's text, disk size,
// virtual server, client, client's transfer id, download, reached size,
// bytes moved, before announcement). The reached size is the file position
// the transfer got to (what the client is told); the bytes moved are those
// this transfer sent or received, which the traffic counters count.
using StatusSink = std::function<void(uint16_t, uint32_t, const std::string&, uint64_t, uint64_t, uint16_t, uint16_t,
                                      bool, uint64_t, uint64_t, bool)>;
// Called once the transfer's file is open, to tell the client where to go.
using ReadyCallback =
    std::function<void(std::shared_ptr<const File_Transfer_Immutable_Info>, File_Transfer_Mutable_Info)>;

struct TransferEntry {
  std::shared_ptr<File_Transfer> transfer;
  std::string clientIp;  // emptied when the client connected or the transfer ended
  uint64_t serverId = 0;
  uint16_t clientId = 0;
  std::string key;
  bool pendingAnnouncement = true;
  bool slotReleased = false;  // the counts were lowered at the (first) end
};

struct ClientEntry {
  bandwidth::BandwidthStats stats;
  uint64_t transferCount = 0;
};

struct ServerEntry {
  bandwidth::Bandwidth_Limit_Node node;
  bandwidth::BandwidthStats stats;
  std::map<uint16_t, std::unique_ptr<ClientEntry>> clients;
  uint64_t transferCount = 0;
};

struct TransferListItem {
  std::shared_ptr<File_Transfer> transfer;
  std::string clientIp;
  uint64_t serverId = 0;
  uint16_t clientId = 0;
};

struct FileManagerOptions {
  // Steady-clock nanoseconds.
  commonlib::Clock clock;
  // False leaves the tick to the caller (runTick), for tests.
  bool runTickTimer = true;
};

class FileManager : public bandwidth::Bandwidth_Limit_Root {
 public:
  static constexpr uint64_t kInstanceTransferLimit = 2048;
  static constexpr uint64_t kServerTransferLimit = 768;
  static constexpr uint64_t kClientTransferLimit = 10;
  static constexpr size_t kSharedWaitingPlaces = 20;
  static constexpr uint16_t kMaxTransferId = 32767;
  static constexpr size_t kKeyLength = 32;
  static constexpr std::chrono::microseconds kKeyWait{2000000};
  static constexpr std::chrono::microseconds kTickPeriod{62000};

  // `error` gets 0, ERROR_no_network_port_available (no listener could be opened) or ERROR_invalid_parameter (an
  // address that does not parse); the object then exists but does not run.
  FileManager(StatusSink sink, const std::vector<std::string>& addresses, uint16_t port, ResultCode& error,
              FileManagerOptions options = {});
  // Stops as stop() does; only a failed allocation, lock or thread join could
  // throw there, and ending the process then is right.
  ~FileManager() override;  // NOLINT(bugprone-exception-escape)
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // Closes the listeners, interrupts every transfer (ERROR_file_transfer_interrupted) and joins the
  // threads. Must run before destruction; later calls do nothing.
  void stop();

  Mutex& mutex() RETURN_CAPABILITY(m_mutex) { return m_mutex; }
  uint16_t listenPort() const { return m_listenPort; }
  // Why the construction failed ("bind failed on 127.0.0.1:30033: Address
  // already in use"); empty when it did not.
  const std::string& startFailure() const { return m_startFailure; }
  const std::vector<ListenEndpoint>& listenEndpoints() const { return m_listenEndpoints; }
  std::string formatListenAddresses(const boost::asio::ip::address& client,
                                    const boost::asio::ip::address& server) const;
  std::vector<std::string> getListenEndpoints() const { return sortedListenAddresses(m_listenEndpoints); }

  // --- registry ---------------------------------------------------------
  ResultCode initDownload(const std::string& directory, const std::string& name, uint64_t serverId, uint16_t clientId,
                          const std::string& clientIp, uint16_t clientTransferId, uint64_t seekPosition,
                          const std::string& key, ReadyCallback ready, bool quickFinish);
  // ERROR_file_already_in_use while another upload of the file runs, and for
  // an overwrite also while a download of it runs.
  ResultCode initUpload(const std::string& directory, const std::string& name, uint64_t serverId, uint16_t clientId,
                        const std::string& clientIp, UploadMode mode, uint16_t clientTransferId, uint64_t size,
                        const std::string& key, ReadyCallback ready, bool quickFinish);
  void addVirtualServer(uint64_t serverId);
  void removeVirtualServer(uint64_t serverId);
  void setInstanceBandwidthLimits(const bandwidth::Pair& limits);
  ResultCode setServerBandwidthLimits(uint64_t serverId, const bandwidth::Pair& limits);
  bandwidth::BandwidthRates getServerStats(uint64_t serverId, int64_t nowNs, ResultCode& error);
  bandwidth::BandwidthRates getClientStats(uint16_t clientId, uint64_t serverId, int64_t nowNs, ResultCode& error);
  std::vector<TransferListItem> listTransfers(uint64_t serverId);
  // Uploads in progress below `directory`: relative name -> their counters.
  std::map<std::string, File_Transfer_Mutable_Info> collectActiveFiles(uint64_t serverId, const std::string& directory);
  // Whether a running transfer (upload or download) of the server uses the
  // file `path` or one below it, so that a directory holding such a file
  // counts too. Linux lets such a file be unlinked or renamed while open,
  // and the transfer's bytes would then land in no file.
  bool isPathInUse(uint64_t serverId, const std::string& path) const;
  // Ends the server's running transfers of files at or below `path` as
  // interrupted (ERROR_file_transfer_interrupted), before what they use goes.
  void interruptTransfersBelow(uint64_t serverId, const std::string& path);
  // Ends a transfer of the server's client that has not ended yet as
  // canceled (2066; the file of an upload is deleted with `deleteFile`);
  // false when there is no such transfer.
  bool cancelTransfer(uint16_t transferId, uint64_t serverId, uint16_t clientId, bool deleteFile);
  // The caller holds mutex(); null with `error` ERROR_invalid_file_transfer_id /
  // ERROR_invalid_server_connection_handler_id when missing.
  const TransferEntry* findTransfer(uint16_t transferId, ResultCode& error) const REQUIRES(m_mutex);
  ServerEntry* findVirtualServer(uint64_t serverId, ResultCode& error) REQUIRES(m_mutex);

  // One tick at the given time (tests that drive the clock themselves).
  void runTick(int64_t nowNs);
  int64_t now() const { return m_clock(); }
  boost::asio::io_context& ioContext() { return m_io; }

 private:
  struct PendingConnection;

  ResultCode openListeners(const std::vector<std::string>& addresses, uint16_t port);
  std::string m_startFailure;
  bool m_startFailureIsFamily = false;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> openListener(const boost::asio::ip::address& address, uint16_t port,
                                                               bool alwaysLog, boost::system::error_code& error);
  void startAccept(boost::asio::ip::tcp::acceptor& listener);
  void onAccept(const boost::system::error_code& error, const std::shared_ptr<PendingConnection>& connection,
                boost::asio::ip::tcp::acceptor& listener);
  bool admitConnection(boost::asio::ip::tcp::socket& socket, std::string& address, bool& expected) REQUIRES(m_mutex);
  void onKeyTimeout(const boost::system::error_code& error, const std::shared_ptr<PendingConnection>& connection);
  void onKeyReceived(const boost::system::error_code& error, const std::shared_ptr<PendingConnection>& connection);
  void releaseWaitingIp(const std::string& address, bool expected);
  void interruptTransfer(TransferEntry& entry);
  // Under m_mutex: ends every transfer `matches` picks as interrupted. Ending
  // one runs the registry's handlers, so the ids are taken first.
  void interruptTransfersWhere(const std::function<bool(const TransferEntry&)>& matches) REQUIRES(m_mutex);

  bool reserveTransferSlot(uint64_t serverId, uint16_t clientId) REQUIRES(m_mutex);
  // The server's upload (REMOTE_IS_SENDING) or download of the file that is
  // opening or moving, if any.
  std::shared_ptr<File_Transfer> findRunningTransfer(const std::string& directory, const std::string& name,
                                                     uint64_t serverId, commonlib::Sending_Side side) const
      REQUIRES(m_mutex);
  std::shared_ptr<File_Transfer> makeTransfer(std::shared_ptr<const File_Transfer_Immutable_Info> info,
                                              bool quickFinish, std::shared_ptr<File_Transfer> linkedUpload,
                                              uint16_t clientTransferId);
  // Records the key and the entry of a reserved registration; returns the id.
  uint16_t enterTransfer(const std::string& key, std::shared_ptr<File_Transfer> transfer, const std::string& clientIp,
                         uint64_t serverId, uint16_t clientId) REQUIRES(m_mutex);
  void onTransferReady(const std::shared_ptr<File_Transfer>& transfer, bool download, uint64_t value,
                       const ReadyCallback& ready);
  void onTransferFinished(uint16_t transferId, uint32_t code) REQUIRES(m_mutex);
  void onTransferReleased(uint16_t transferId) REQUIRES(m_mutex);
  void onTimer(const boost::system::error_code& error);
  void tickLocked(int64_t nowNs) REQUIRES(m_mutex);
  // Arms the next tick (caller holds the mutex).
  void armTick() REQUIRES(m_mutex);
  // A transfer was registered: a tick that went idle makes up the budget
  // refills it missed and runs again (caller holds the mutex).
  void wakeTick() REQUIRES(m_mutex);

  StatusSink m_sink;
  commonlib::Clock m_clock;
  const bool m_runTickTimer;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> m_listeners;
  mutable Mutex m_mutex;
  bandwidth::BandwidthStats m_stats GUARDED_BY(m_mutex);
  std::unordered_map<uint64_t, std::unique_ptr<ServerEntry>> m_servers GUARDED_BY(m_mutex);
  std::unordered_map<uint16_t, TransferEntry> m_transfersById GUARDED_BY(m_mutex);
  std::unordered_map<std::string, uint16_t> m_idsByKey GUARDED_BY(m_mutex);
  std::multiset<std::string> m_expectedIps GUARDED_BY(m_mutex);
  std::multiset<std::string> m_waitingExpectedIps GUARDED_BY(m_mutex);
  std::multiset<std::string> m_waitingOtherIps GUARDED_BY(m_mutex);
  std::vector<uint16_t> m_freeTransferIds GUARDED_BY(m_mutex);  // the back is the top
  boost::asio::io_context m_io;
  boost::asio::steady_timer m_tickTimer;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_ioWork;
  asyncfile::Async_File_Context m_files;
  std::thread m_ioThread;
  commonlib::DeferredJobs m_deferredJobs;
  uint16_t m_listenPort = 0;
  std::vector<ListenEndpoint> m_listenEndpoints;
  // Connections in the key wait, closed by stop so that it need not wait
  // for their timers.
  std::set<std::shared_ptr<PendingConnection>> m_pending;
  uint64_t m_transferCount = 0;
  bool m_tickIdle = false;   // the tick timer stopped with nothing to do
  int64_t m_lastTickNs = 0;  // when the last tick ran
  bool m_running = false;
  bool m_filesStarted = false;
};

}  // namespace filetransfer
