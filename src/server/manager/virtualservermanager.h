#pragma once
// The one owner of the loaded virtual servers and of the services they
// share: the command dispatcher, the handshake limiters, the country lookup,
// the server-list announcer, the ServerQuery side and the API-key store. It runs an I/O context on
// worker threads of its own (the servers' strands, the maintenance timer, the
// API-key store's timer) and, as a periodic timer, gets the 100 ms tick.
//
// Loading, creating, starting and stopping servers live in
// the other files of manager/; stored channels in
// virtualserver/channels/stored_channels.*.
//
// Locks: m_Mutex guards the registry; m_EventMutex only the file-transfer
// events. m_Mutex's holder may be in the database (creating a server copies
// its permissions there), so getServer, which every voice packet and command
// calls, reads a copy of the registry published after each change instead
// of taking it. Both are plain: no code holding one comes back to take it again.
// Lock order: m_Mutex, then what the registry's users take under it: the
// status table's mutex, the UDP socket set's bind lock (the free-port
// search), a virtual server's ServerLock (the default server is built
// under m_Mutex). Nothing takes m_Mutex while holding a ServerLock, and a
// server is never stopped (its last reference dropped) under m_Mutex.
// The tick runs on the timer thread, the maintenance handler on a worker
// thread, the stored servers of the start load on the start queue's threads,
// the rest on the caller's thread.
// The order of all the process's locks: server/virtualserver/base/server_lock.h.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crypt/randomnumber.h"
#include "common/heap_return.h"
#include "common/ids/result_code.h"
#include "common/net/pending_connection_limiter.h"
#include "common/time/periodic_timed_timer.h"
#include "common/variables/variables.h"
#include "server/host/host_interface.h"
#include "server/manager/start_queue.h"
#include "server/manager/virtualserver_assembly.h"
#include "server/virtualserver/filetransfer/file_transfer_event.h"
#include "server/virtualserver/server_services.h"
#include "thread/mutex.h"
#include "thread/published_pointer.h"
#include "voice/decode_manager.h"
#include "voice/voice_streamer.h"
#include "weblist/client_server_process.h"

class Cryptlib;
class CommandDispatcher;
class CountryLookup;
class PacketLimiter;
class Query_Api_Key_Manager;
class QueryService;
struct RevocationLists;
class Server_Packet_Handler;
class UDPServer;
class VirtualServer;
class WebListAnnouncer;
namespace filetransfer {
class FileManager;
class HTTP_FileTransfer_Manager;
}  // namespace filetransfer

// What tests replace; the defaults are the production behaviour.
struct VirtualServerManagerOptions {
  // Threads running the shared io_context: enough that one slow database
  // call does not hold up the other servers' posted work.
  uint32_t workerThreads = 5;
  // Pruning of inactive clients and the month-change check run this often;
  // each run is short, so a few minutes keeps the month change punctual.
  std::chrono::milliseconds maintenanceInterval{std::chrono::minutes(3)};
  // False leaves the 100 ms tick to the caller.
  bool registerTick = true;
  // Runs after each pruned client (spreads a large prune over time).
  std::function<void()> prunePause;
  // The stop waits on the status table (server id, time-out in ms).
  std::function<bool(uint64_t, int64_t)> waitStatusRemoved;
  std::function<bool(uint64_t, int64_t)> waitStatusRemovedOrDeploy;
  // Wall clock in seconds since 1970, for the month change and creation times.
  std::function<int64_t()> wallSeconds;
  // Builds the meeting point with the server core.
  std::function<std::unique_ptr<VirtualServerAssembly>(VirtualServerManager&)> makeAssembly;
  // Whether the file-transfer service opens its port.
  bool fileTransfer = true;
  // The server-list exchange thread's clock and wait.
  Korvalink3WebList::ExchangeClock webListClock;
};

class VirtualServerManager : public PeriodicTimedTimer, public ServerServices {
 public:
  static constexpr uint32_t kRecommendedServerCount = 200;

  // A manager without services on the caller's I/O context, for code that
  // needs only the registry (the command layer's tests).
  explicit VirtualServerManager(boost::asio::io_context& io);
  // The full manager. `result` is 0 or the error that stopped the
  // construction; the object can be destroyed either way.
  VirtualServerManager(UDPServer* udpServer, const KL3ServerCallbacks& callbacks, const Cryptlib* crypto,
                       ResultCode& result, VirtualServerManagerOptions options = {});
  ~VirtualServerManager() override;
  // Takes the command dispatcher built over this full manager and makes the
  // ServerQuery side, which hands its lines to it. Once, on the starting
  // thread, after a construction that succeeded and before any server loads
  // or a query port opens: servers made before have no packet handler. The
  // dispatcher is let go after the query side and the servers' strands have
  // stopped.
  void attachDispatcher(std::unique_ptr<CommandDispatcher> dispatcher);
  VirtualServerManager(const VirtualServerManager&) = delete;
  VirtualServerManager& operator=(const VirtualServerManager&) = delete;

  boost::asio::io_context& ioContext() { return *m_Io; }
  // The server library's revocation lists, which identity proofs of every
  // virtual server are checked against; set before the servers load.
  void setRevocationLists(const RevocationLists* lists) { m_RevocationLists = lists; }
  Variables& instanceProperties();
  // --- what the virtual servers ask of their host (ServerServices) ----------
  const KL3ServerCallbacks& hostCallbacks() const override { return m_Callbacks; }
  RandomNumberSlot& randomGenerator() override { return m_Random; }
  Variables& defaultServerProperties() { return m_DefaultProperties; }
  uint16_t portStart() const { return m_PortStart; }
  void setPortStart(uint16_t port) { m_PortStart = port; }
  int64_t startTime() const { return m_StartTime; }
  // The dispatcher handed in by attachDispatcher; null before.
  CommandDispatcher* dispatcher() { return m_Dispatcher.get(); }
  PacketLimiter* packetLimiter() { return m_PacketLimiter.get(); }
  Pending_Connection_Limiter& pendingConnectionLimiter() { return m_PendingLimiter; }
  CountryLookup& countryLookup() override { return *m_Country; }
  std::shared_ptr<QueryService> queryService() { return m_QueryService; }
  std::shared_ptr<Query_Api_Key_Manager> apiKeys() override { return m_ApiKeys; }
  UDPServer* udpServer() { return m_Udp; }
  // The server-list announcer; null unless weblist_host is set.
  WebListAnnouncer* webListAnnouncer() { return m_WebList.get(); }
  // The file-transfer service; null when there is none.
  filetransfer::FileManager* fileManager() override { return m_FileManager.get(); }
  // The external HTTP file service's settings; null unless
  // http_file_transfer_settings_file named a file that was read.
  std::shared_ptr<const filetransfer::HTTP_FileTransfer_Manager> httpFileTransferManager() const override {
    return m_HttpFileTransfer;
  }

  // --- registry -------------------------------------------------------------
  // The loaded server with this id, empty when it is not loaded (or id 0).
  std::shared_ptr<VirtualServer> getServer(uint64_t serverId) const;
  // Ids of the loaded servers that are neither shutting down nor booting up.
  void getServerIds(std::set<uint64_t>& ids) const EXCLUDES(m_Mutex);
  // Enters a server that was brought up elsewhere (tests of the command layer).
  void registerServer(const std::shared_ptr<VirtualServer>& server) EXCLUDES(m_Mutex);
  void unregisterServer(uint64_t serverId) EXCLUDES(m_Mutex);
  // Another loaded server, online or booting, with this unique identifier.
  bool isUniqueIdentifierInUse(const std::string& uniqueId, uint64_t serverId) const REQUIRES(m_Mutex);
  // The same with the registry locked, for callers outside the manager.
  bool isUniqueIdentifierRunning(const std::string& uniqueId, uint64_t serverId) const EXCLUDES(m_Mutex);
  void setShutdownMessageForAll(const std::string& text) EXCLUDES(m_Mutex);

  // --- loading, creating, starting ------------------------------------------
  // Brings up the stored servers marked for autostart: marks each stored
  // server "booting up" and returns, while loader threads bring them up
  // behind it. On a database without servers for this machine the default
  // server becomes due instead, made by createDueDefaultServer once the
  // ServerQuery ports are open. `whenLoaded` runs once on a loader thread
  // (or in createDueDefaultServer) after the last server, with 0 or the
  // error that stopped the loading (not after a stop). A non-zero result
  // (the stored servers could not be listed) means nothing was started.
  ResultCode beginLoadingServers(std::function<void(ResultCode)> whenLoaded);
  // Makes the default server when beginLoadingServers left it due, else does
  // nothing: 0 or the error that stopped it. It comes after the ports of the
  // start, so a start whose ports fail makes no server, and the next start
  // makes it and shows its ServerAdmin key.
  ResultCode createDueDefaultServer();
  // beginLoadingServers and createDueDefaultServer, then waits for the last
  // server: 0 or the error.
  ResultCode loadServers();
  // When the start is still bringing this server up, moves it to the front
  // of the queue and waits for it, at most a few seconds; a command naming
  // it then finds it up (or failed) as it would after the start.
  void awaitStartingServer(uint64_t serverId);
  ResultCode createDefaultServer();
  // Creates, stores and starts a new server (servercreate). Only the items
  // of `requested` marked changed count; `channels` (may be empty) becomes
  // its channel tree, with passwords already hashed when
  // `passwordsHashed`; an empty `keyPair` makes a new identity. `port` 0
  // picks the first free port from portStart(), any other is used as it is;
  // on success it holds the port used, `serverId` the new id and `token` the
  // 40-character ServerAdmin privilege key.
  ResultCode addServer(const Variables& requested, const KL3ChannelCreationParamsList& channels, bool passwordsHashed,
                       const std::string& keyPair, uint16_t& port, uint64_t& serverId, std::string& token);
  // Starts a stored server, or binds the port of one running virtually.
  ResultCode startServer(uint64_t serverId, bool isVirtual);
  // The two halves of a start for a change that replaces a whole server in
  // one transaction (a deploy, a permission reset): bringUpStored loads and
  // initialises the stored server from what this thread's transaction sees,
  // without the registry lock (so it may run inside the transaction, which
  // takes no lock) and without entering it, so nothing reaches it before
  // its rows are committed; on failure its status entry is gone. The caller
  // keeps every other start away meanwhile (a status entry of its own).
  // enterBroughtUp enters it once the rows are committed; with
  // `checkIdentity`, a server whose identity runs under another id already
  // is stopped instead (ERROR_server_is_already_running_under_a_different_serverid).
  ResultCode bringUpStored(uint64_t serverId, bool isVirtual, std::shared_ptr<VirtualServer>& server);
  ResultCode enterBroughtUp(std::shared_ptr<VirtualServer> server, bool checkIdentity) EXCLUDES(m_Mutex);
  // A free voice port from portStart(), or -1. A failed listing of the
  // stored ports ends the process at start-up; with `databaseError` given
  // it is logged at ERROR and its code stored there instead.
  int32_t findFreePort(ResultCode* databaseError = nullptr);
  // A packet handler for a server's voice port on the process UDP sockets,
  // fed to the dispatcher and the shared limiters; null without sockets.
  std::unique_ptr<Server_Packet_Handler> makePacketHandler(uint64_t serverId, const std::vector<std::string>& addresses,
                                                           uint16_t port);
  // Groups, permissions and the first ServerAdmin token of a new server.
  ResultCode copyDefaultPermissions(uint64_t serverId, std::string& token, bool duringStart);

  // --- stopping -------------------------------------------------------------
  ResultCode beginStopServer(uint64_t serverId, const std::string& reason);
  virtual ResultCode stopServer(uint64_t serverId, bool wait, const std::string& reason);
  ResultCode stopServerForDeploy(uint64_t serverId, int32_t unused, const std::string& reason);
  virtual void stopAllServers(bool wait, const std::string& reason);

  // --- periodic work --------------------------------------------------------
  // The 100 ms tick (timer thread).
  void onTimer(uint64_t nowMs) override;
  void hourlyHandler(const boost::system::error_code& error);
  // A new month clears the traffic figures; a refusal keeps the month for
  // the next run, which the callers log through logMonthlyIntervalFailure.
  ResultCode runMonthlyInterval();
  static void logMonthlyIntervalFailure(ResultCode result);
  void pruneInactiveClients();
  int64_t monthlyTimestamp() const { return m_MonthlyTimestamp; }
  // From the file-transfer service's threads.
  void queueFileTransferEvent(uint32_t status, const std::string& message, uint64_t size, uint64_t serverId,
                              uint16_t clientId, uint16_t clientTransferId, bool download, uint64_t transferred,
                              bool beforeAnnouncement, uint64_t moved) EXCLUDES(m_EventMutex);
  size_t queuedFileTransferEvents(uint64_t serverId) const EXCLUDES(m_EventMutex);

  // Makes the file directory and starts the file-transfer service on the
  // addresses and port; a failure is logged at CRITICAL (the process ends).
  ResultCode startFileManager(const std::string& path, const std::vector<std::string>& addresses, uint16_t port,
                              uint64_t uploadLimit, uint64_t downloadLimit);
  // Reads the HTTP file-service settings file in place of the file-transfer
  // service and announces "HTTPFT" in the default server properties.
  ResultCode startHttpFileTransfer(const std::string& settingsFile);

  // Binds the ServerQuery listeners (once the servers are loading); they
  // take connections from acceptQueryConnections on.
  void openQueryListeners();
  void acceptQueryConnections();

 private:
  using ServerRef = std::shared_ptr<VirtualServer>;

  int64_t wallNow() const;
  void startMaintenance();
  // Assembly steps shared by every path that brings a server up.
  ServerRef assemble(uint64_t serverId, uint16_t port, const Variables& properties, const std::string& addressFallback);
  void enterServer(const ServerRef& server) REQUIRES(m_Mutex);
  // The stored voice port of a server: ERROR_invalid_serverid without its row.
  ResultCode readStoredPort(uint64_t serverId, uint16_t& port);
  // Its channels, properties and the rest, up and listening (or virtual),
  // not entered; a failure is logged and drops its status entry.
  ResultCode initStoredServer(uint64_t serverId, uint16_t port, bool isVirtual, ServerRef& out);
  // The loaded server with this id, empty when there is none.
  ServerRef findServer(uint64_t serverId) const REQUIRES(m_Mutex);
  // Every change of the registry goes through these two; the second returns
  // the server's reference (for the caller to drop outside m_Mutex).
  void addToRegistry(const ServerRef& server) REQUIRES(m_Mutex);
  ServerRef removeFromRegistry(std::map<uint64_t, ServerRef>::iterator at) REQUIRES(m_Mutex);
  // Publishes m_Servers as m_ServerView.
  void publishRegistry() REQUIRES(m_Mutex);
  // One stored server of the start queue, from its channels to its entry;
  // false when its channels could not be loaded (the rest is not loaded).
  bool loadStoredServer(const ServerStartQueue::Entry& entry);
  // The warnings after the last stored server was loaded.
  void reportLoaded(size_t loaded);
  // The optional decoding of voice for a host with a voice callback
  // (voice_decoding.cpp): made in the constructor, ended in the destructor.
  void startVoiceDecoding();
  void stopVoiceDecoding();
  // Where a new server keeps its files: the default file base joined with
  // "virtualserver_" and its id.
  std::string newFileBase(uint64_t serverId) const;
  bool waitStopped(uint64_t serverId, bool orDeploy);

  KL3ServerCallbacks m_Callbacks;
  VirtualServerManagerOptions m_Options;
  std::unique_ptr<VirtualServerAssembly> m_Assembly;
  Pending_Connection_Limiter m_PendingLimiter;
  Variables m_DefaultProperties;
  uint16_t m_PortStart = 9987;  // PORT_START: where the free-port search begins
  UDPServer* m_Udp = nullptr;
  const Cryptlib* m_Crypto = nullptr;
  RandomNumberSlot m_Random;
  int64_t m_StartTime = 0;

  mutable Mutex m_EventMutex;
  std::multimap<uint64_t, FileTransferEvent> m_FileTransferEvents GUARDED_BY(m_EventMutex);

  mutable Mutex m_Mutex;
  std::map<uint64_t, ServerRef> m_Servers GUARDED_BY(m_Mutex);
  // m_Servers as getServer reads it, sorted by id: replaced as a whole
  // (under m_Mutex) after every change, so a reader never waits for the
  // registry's holders. It does not own the servers: a UDP thread that read
  // it just before a server left the registry would otherwise let go of
  // that server's last reference with it, and stop it there.
  using ServerView = std::vector<std::pair<uint64_t, std::weak_ptr<VirtualServer>>>;
  PublishedPointer<const ServerView> m_ServerView;
  // The registry's servers by unique identifier, as it was when each was
  // entered (init settles it, and it does not change while the server runs),
  // so the check of a newcomer does not walk every server.
  std::map<std::string, std::set<uint64_t>> m_ServersByUniqueId GUARDED_BY(m_Mutex);
  std::map<uint64_t, std::string> m_UniqueIdOf GUARDED_BY(m_Mutex);

  int64_t m_MonthlyTimestamp = 0;  // maintenance handler and constructor only
  // Set once in the constructor, read-only afterwards.
  std::shared_ptr<const filetransfer::HTTP_FileTransfer_Manager> m_HttpFileTransfer;

  // Own I/O context of the full manager; the bare one borrows the caller's.
  std::unique_ptr<boost::asio::io_context> m_OwnIo;
  boost::asio::io_context* m_Io = nullptr;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work;
  std::unique_ptr<boost::asio::steady_timer> m_Maintenance;
  std::chrono::steady_clock::time_point m_MaintenanceExpiry;
  std::vector<std::thread> m_Threads;

  std::unique_ptr<CountryLookup> m_Country;
  std::unique_ptr<PacketLimiter> m_PacketLimiter;
  std::unique_ptr<CommandDispatcher> m_Dispatcher;  // set once before the servers load, read-only after
  std::shared_ptr<Query_Api_Key_Manager> m_ApiKeys;
  std::shared_ptr<QueryService> m_QueryService;  // none when the program handed in no factory
  std::unique_ptr<filetransfer::FileManager> m_FileManager;
  std::unique_ptr<WebListAnnouncer> m_WebList;  // tick thread and destructor only
  HeapReturn m_HeapReturn;                      // tick thread only
  // Only with a host voice callback; set in the constructor, read-only after.
  std::shared_ptr<VoiceStreamer> m_VoiceStreamer;
  std::shared_ptr<DecodeManagerServer> m_VoiceDecoder;
  const RevocationLists* m_RevocationLists = nullptr;  // set before loadServers, read-only after
  bool m_TimerRegistered = false;

  // The stored servers the start brings up; stopped first on destruction.
  ServerStartQueue m_StartQueue;
  std::atomic<uint32_t> m_LoadedServers{0};
  std::atomic<uint32_t> m_LoadError{0};  // the channel error that stopped the loading
  // Set by beginLoadingServers on an empty database, taken by
  // createDueDefaultServer; both run on the starting thread.
  bool m_DefaultServerDue = false;
  std::function<void(ResultCode)> m_WhenDefaultLoaded;
};

// Chooses the file-transfer port and addresses from the start parameters, the
// instance properties and the stored bindings, and starts the service.
ResultCode startFileTransferService(VirtualServerManager& manager);
// Appends a capability to virtualserver_capability_extensions of the set.
ResultCode addCapabilityExtension(Variables& properties, const std::string& capability);
// The voice listen addresses: voice_ip when given, else the stored voice
// bindings, else the fallback (or "0.0.0.0,::" / "0.0.0.0").
std::vector<std::string> listVoiceAddresses(const std::string& fallback);
