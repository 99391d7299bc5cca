/*
 * Builds the owner of the virtual servers, keeps the registry that maps ids to loaded servers, and
 * takes everything down again in dependency order. The full constructor starts the worker threads,
 * loads the default properties and then adds the shared services, returning early with an error in
 * `result` when a step fails. attachDispatcher is a second step, because the dispatcher is built
 * over a finished manager. Registry changes happen under m_Mutex and end in publishRegistry, whose
 * sorted copy getServer searches without that lock. The unique-identifier index changes together
 * with the registry, so a clash of identities is found without visiting every server.
 */
#include "server/manager/virtualservermanager.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "common/crypt/common_crypt_functions.h"
#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/net/udp_server.h"
#include "common/time/steady_clock.h"
#include "common/time/timer_thread.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "lookup/country_lookup.h"
#include "server/manager/command_dispatcher.h"
#include "server/manager/http_query_services.h"
#include "server/manager/query_prompt_services.h"
#include "server/database/property_rows.h"
#include "server/database/server_statements.h"
#include "server/manager/query_service.h"
#include "server/host/server_status.h"
#include "server/host/version.h"
#include "server/net/packet_limiter.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/permissions/permission_statements.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "weblist/weblist_announcer.h"
#include "thread/signal_stack.h"

namespace {
constexpr const char* kChannel = "VirtualSvrMgr";

Variables& startParameters() { return MultiPurposeSingleton::instance().startParameters(); }

// The platform text stored in new servers.
std::string platformText() { return "Linux"; }

// The manager's step: server ticks, starts waiting for a slot, the status table.
constexpr int32_t kTickMs = 100;
// The pause after each pruned client, so a large prune does not keep the
// database busy for the servers in one go.
constexpr std::chrono::milliseconds kPrunePause{50};

// Fills only the callables left empty, so a test can replace one and keep the defaults for the
// rest. Both constructors run it, and afterwards these functions are called without a check;
// calling an empty std::function would throw.
void fillDefaultOptions(VirtualServerManagerOptions& options) {
  if (!options.prunePause) options.prunePause = [] { std::this_thread::sleep_for(kPrunePause); };
  if (!options.waitStatusRemoved) options.waitStatusRemoved = waitServerStatusRemoved;
  if (!options.waitStatusRemovedOrDeploy) options.waitStatusRemovedOrDeploy = waitServerStatusRemovedOrDeploy;
  if (!options.wallSeconds) options.wallSeconds = [] { return static_cast<int64_t>(std::time(nullptr)); };
  if (!options.makeAssembly) options.makeAssembly = makeCoreAssembly;
}
}  // namespace

// Leaves m_OwnIo empty, which is how the destructor recognises this kind of manager. m_Country and
// m_Assembly are not made either, so nothing that dereferences them may be used on it.
VirtualServerManager::VirtualServerManager(boost::asio::io_context& io)
    : PeriodicTimedTimer(kTickMs, "VirtualServerManager"),
      m_PendingLimiter(getServerStatus),
      m_DefaultProperties(virtualServerPropertyPrototype()),
      m_Io(&io) {
  fillDefaultOptions(m_Options);
}

// Every early return leaves a partly built object: the worker threads already run, but the tick is
// not registered and apiKeys() is still null. The destructor copes with that state, so the caller
// only has to look at `result` before using the manager.
VirtualServerManager::VirtualServerManager(UDPServer* udpServer, const KL3ServerCallbacks& callbacks,
                                           const Cryptlib* crypto, ResultCode& result,
                                           VirtualServerManagerOptions options)
    : PeriodicTimedTimer(kTickMs, "VirtualServerManager"),
      m_Callbacks(callbacks),
      m_Options(std::move(options)),
      m_PendingLimiter(getServerStatus),
      m_DefaultProperties(virtualServerPropertyPrototype()),
      m_Udp(udpServer),
      m_Crypto(crypto) {
  // Has to precede the next two steps, which both call through m_Options.
  fillDefaultOptions(m_Options);
  m_StartTime = wallNow();
  // The factory receives a manager still under construction. m_Io is null at this point, so it may
  // keep the reference but must not call ioContext() yet.
  m_Assembly = m_Options.makeAssembly(*this);

  m_OwnIo = std::make_unique<boost::asio::io_context>();
  m_Io = m_OwnIo.get();
  // Without this guard run() would return as soon as the context had nothing to do, and the worker
  // threads would end before the first server posts work.
  m_Work.emplace(m_Io->get_executor());
  m_Maintenance = std::make_unique<boost::asio::steady_timer>(*m_Io);
  m_MaintenanceExpiry = std::chrono::steady_clock::now() + m_Options.maintenanceInterval;
  m_Maintenance->expires_at(m_MaintenanceExpiry);

  m_Country = std::make_unique<CountryLookup>();
  // All workers run the same context, so two handlers can run at the same time unless they share a
  // strand.
  for (uint32_t i = 0; i < m_Options.workerThreads; ++i) m_Threads.push_back(startThread([this] { m_Io->run(); }));

  m_PortStart = static_cast<uint16_t>(startParameters().getVariableAsInt(start_param::default_voice_port));

  // A database that does not open is no error: the built-in table takes its place and the
  // construction goes on.
  if (!m_Country->openDatabase(startParameters().getVariableAsString(start_param::mmdbpath)))
    m_Country->prepareBuiltInTable();

  // The defaults are stored under server id 0, an id that getServer treats as no server. An empty
  // result gets its own log message, but it ends the construction like any other error.
  result = loadPropertiesById(m_DefaultProperties, PropertyTable::server, 0, 0);
  if (result == ERROR_database_empty_result_set) {
    logMessage("missing default virtualserver values", LOG_ERROR, kChannel, 0);
    return;
  }
  if (result != ERROR_ok) {
    logMessage("unable to load default virtualserver values", LOG_ERROR, kChannel, 0);
    return;
  }
  // Set after the load, so the platform and version of the running program replace whatever the
  // stored defaults held.
  m_DefaultProperties.setTextVariable(server_prop::virtualserver_platform, platformText());
  m_DefaultProperties.setTextVariable(server_prop::virtualserver_version, getVersionText());

  m_PacketLimiter = std::make_unique<PacketLimiter>(m_Random);

  // With an external HTTP file service the instance opens no file-transfer port.
  const std::string httpSettingsFile =
      startParameters().getVariableAsString(start_param::http_file_transfer_settings_file);
  // A settings file takes precedence: the fileTransfer option is looked at only when none is
  // named. This step can add a capability to m_DefaultProperties, so it has to follow their load.
  if (!httpSettingsFile.empty()) {
    result = startHttpFileTransfer(httpSettingsFile);
    if (result != ERROR_ok) return;
  } else if (m_Options.fileTransfer) {
    result = startFileTransferService(*this);
    if (result != ERROR_ok) return;
  }

  Variables& instance = instanceProperties();
  m_MonthlyTimestamp =
      static_cast<int32_t>(instance.getVariableAsUInt64(instance_prop::serverinstance_monthly_timestamp));
  // Zero means that no traffic month has begun, so one begins now. Failing to store it is only
  // logged and does not stop the construction.
  if (m_MonthlyTimestamp == 0) {
    MultiPurposeSingleton::instance().setMonthlyTimestamp(wallNow());
    // Unstored, the month starts again at the next start.
    if (const ResultCode saved = MultiPurposeSingleton::instance().saveInstanceProperties(
            startParameters().getVariableAsString(start_param::machine_id));
        saved.failed())
      logMessage(std::string("unable to store the start of the traffic month: ") + saved.message(), LOG_WARNING,
                 kChannel, 0);
  }
  // Runs before the maintenance timer is started because m_MonthlyTimestamp has no lock: from
  // startMaintenance on, a worker thread may use it.
  logMonthlyIntervalFailure(runMonthlyInterval());
  startMaintenance();

  // The server-list announcer runs only with a list host; by default none is
  // set, and no socket or thread is made.
  const std::string webListHost = startParameters().getVariableAsString(start_param::weblist_host);
  if (!webListHost.empty()) {
    // A copy, so the environment changes only this announcer's clock and not m_Options. The text
    // "1500" gives a cycle of 1500 ms; text that is not a number reads as 0 and, like a negative
    // value, leaves the configured cycle alone.
    Korvalink3WebList::ExchangeClock clock = m_Options.webListClock;
    // End-to-end tests shorten the ten-minute cycle through the environment.
    if (const char* text = std::getenv("KL3_WEBLIST_CYCLE_MS"); text != nullptr && std::atoll(text) > 0)
      clock.cycleMs = std::atoll(text);
    m_WebList = std::make_unique<WebListAnnouncer>(webListHost, static_cast<int64_t>(steadyNowMs()), clock);
  }

  startVoiceDecoding();
  // Once the timer is added, onTimer can run on the timer thread before this constructor returns,
  // so what the tick needs must be set up above.
  if (m_Options.registerTick) {
    setDisabled(false);
    TimerThread::addTimer(this);
    m_TimerRegistered = true;
  }

  m_ApiKeys = std::make_shared<Query_Api_Key_Manager>(*m_Io);
  result = ERROR_ok;
}

// The query service gets a reference to the dispatcher, so the dispatcher is stored first and must
// outlive the service. Without a factory no service is made, and openQueryListeners and
// acceptQueryConnections then do nothing.
void VirtualServerManager::attachDispatcher(std::unique_ptr<CommandDispatcher> dispatcher) {
  m_Dispatcher = std::move(dispatcher);
  if (const QueryServiceFactory& makeQueryService = queryServiceFactory()) {
    QueryServiceSettings querySettings;
    querySettings.poolSize = startParameters().getVariableAsUInt(start_param::query_pool_size);
    // Passed as a function, so the bindings are read when the query side asks for them, not while
    // it is being attached.
    querySettings.storedQueryBindings = [] { return dbListBindings(1); };
    querySettings.httpServices = makeHttpQueryServices(*this);
    querySettings.promptServices = makeQueryPromptServices(*this);
    m_QueryService = makeQueryService(*m_Dispatcher, std::move(querySettings));
  }
}

// Stops the users of a service before the service itself: servers, tick, query side, worker
// threads, then the objects they shared, and the I/O context last. It also runs after a failed
// construction, so a pointer is checked before a call through it; resetting an empty one does
// nothing.
VirtualServerManager::~VirtualServerManager() {
  if (!m_OwnIo) return;  // the bare manager owns nothing but its registry
  // Servers still waiting to be loaded are dropped (their booting status
  // goes), the loads in progress end and enter their servers; then all stop.
  m_StartQueue.stop();
  // Must come before m_Io->stop(), since the servers' strands run on the worker threads and work
  // posted to a stopped context would not run. The function is virtual, but from a destructor this
  // class's version is called even if a derived class overrides it.
  stopAllServers(true, "");
  // The flag is set only when the constructor added the timer. The tick has to end before
  // m_WebList is reset below, because it uses that pointer without a lock.
  if (m_TimerRegistered) {
    setDisabled(true);
    TimerThread::removeTimer(this);
    m_TimerRegistered = false;
  }
  if (m_QueryService) m_QueryService->stop();
  stopVoiceDecoding();
  // Makes run() return although m_Work is still held. Handlers left in the queue do not run; they
  // are destroyed with the context.
  m_Io->stop();
  for (std::thread& thread : m_Threads)
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  // The query side goes before the dispatcher its sessions hand lines to.
  m_QueryService.reset();
  m_PacketLimiter.reset();
  m_Dispatcher.reset();
  if (m_FileManager) {
    m_FileManager->stop();
    m_FileManager.reset();
  }
  // Withdraws the announced servers; the stop waits at most about 200 ms.
  m_WebList.reset();
  m_ApiKeys.reset();
  {
    // Servers left are stopped outside the registry lock.
    std::map<uint64_t, ServerRef> left;
    {
      LockGuard lock(m_Mutex);
      left.swap(m_Servers);
      m_ServersByUniqueId.clear();
      m_UniqueIdOf.clear();
      // The map is empty after the swap, so this publishes an empty view and getServer finds
      // nothing while `left` lets go of the servers.
      publishRegistry();
    }
  }
  m_Country.reset();
  m_Threads.clear();
  // The timer and the work guard both refer to the context, so they go before it.
  m_Maintenance.reset();
  m_Work.reset();
  m_OwnIo.reset();
}

int64_t VirtualServerManager::wallNow() const { return m_Options.wallSeconds(); }

Variables& VirtualServerManager::instanceProperties() { return MultiPurposeSingleton::instance().instanceProperties(); }

// Binary search in the published view. With ids 1, 4 and 9, asking for 5 stops at 9, the ids
// differ and the result is null. An id that is found can still give null, when the last reference
// to the server has gone since the view was made. Before the first publication there is no view at
// all.
std::shared_ptr<VirtualServer> VirtualServerManager::getServer(uint64_t serverId) const {
  if (serverId == 0) return nullptr;
  const std::shared_ptr<const ServerView> view = m_ServerView.load();
  if (!view) return nullptr;
  const auto it = std::lower_bound(view->begin(), view->end(), serverId,
                                   [](const ServerView::value_type& entry, uint64_t id) { return entry.first < id; });
  return it != view->end() && it->first == serverId ? it->second.lock() : nullptr;
}

// Builds a new vector instead of changing the old one, which a reader may still hold. std::map
// iterates in key order, so the result is sorted as getServer's search requires. Each change
// therefore costs a copy of the whole list.
void VirtualServerManager::publishRegistry() {
  m_ServerView.store(std::make_shared<ServerView>(m_Servers.begin(), m_Servers.end()));
}

VirtualServerManager::ServerRef VirtualServerManager::findServer(uint64_t serverId) const {
  auto it = m_Servers.find(serverId);
  return it == m_Servers.end() ? nullptr : it->second;
}

// The result is a snapshot: a server can leave as soon as the lock is released, so callers must
// still check what getServer returns for an id.
void VirtualServerManager::getServerIds(std::set<uint64_t>& ids) const {
  ids.clear();
  LockGuard lock(m_Mutex);
  for (const auto& [id, server] : m_Servers) {
    const int32_t status = getServerStatus(id);
    if (status != SERVER_STATUS_SHUTTING_DOWN && status != SERVER_STATUS_BOOTING_UP) ids.insert(id);
  }
}

void VirtualServerManager::registerServer(const std::shared_ptr<VirtualServer>& server) {
  LockGuard lock(m_Mutex);
  addToRegistry(server);
}

void VirtualServerManager::unregisterServer(uint64_t serverId) {
  std::shared_ptr<VirtualServer> leaving;
  {
    LockGuard lock(m_Mutex);
    auto it = m_Servers.find(serverId);
    if (it == m_Servers.end()) return;
    leaving = removeFromRegistry(it);
  }
  // The last reference may go here, outside the manager's lock.
}

// An entry already under this id is removed first, which also clears its old identifier from the
// index; otherwise that identifier would keep pointing at an id that now has another one.
void VirtualServerManager::addToRegistry(const ServerRef& server) {
  const uint64_t id = server->getServerID();
  if (auto old = m_Servers.find(id); old != m_Servers.end()) removeFromRegistry(old);
  m_Servers[id] = server;
  publishRegistry();
  std::string uniqueId = server->getVariableAsString(server_prop::virtualserver_unique_identifier);
  m_ServersByUniqueId[uniqueId].insert(id);
  // Remembers the text used as the key, so removeFromRegistry finds the same index entry without
  // asking the server again. It is moved only here because the line above still needs it.
  m_UniqueIdOf[id] = std::move(uniqueId);
}

// Takes the server out of the map, the published view and the identifier index. If servers 3 and 7
// share an identifier, removing 3 leaves the set {7}, and removing 7 then erases the identifier
// itself, so no empty sets pile up.
VirtualServerManager::ServerRef VirtualServerManager::removeFromRegistry(std::map<uint64_t, ServerRef>::iterator at) {
  // Copied first, because the erase below invalidates `at`.
  const uint64_t id = at->first;
  ServerRef server = std::move(at->second);
  m_Servers.erase(at);
  publishRegistry();
  if (auto known = m_UniqueIdOf.find(id); known != m_UniqueIdOf.end()) {
    if (auto same = m_ServersByUniqueId.find(known->second); same != m_ServersByUniqueId.end()) {
      same->second.erase(id);
      if (same->second.empty()) m_ServersByUniqueId.erase(same);
    }
    m_UniqueIdOf.erase(known);
  }
  return server;
}

// Looks only at the ids sharing this identifier and skips the asking server, so a server never
// clashes with itself. If 3 and 5 share one and 3 is online, the answer for 5 is true; if 5 is
// shutting down, the answer for 3 is false. The state comes from the status table, as being
// registered alone does not count.
bool VirtualServerManager::isUniqueIdentifierInUse(const std::string& uniqueId, uint64_t serverId) const {
  auto same = m_ServersByUniqueId.find(uniqueId);
  if (same == m_ServersByUniqueId.end()) return false;
  for (uint64_t id : same->second) {
    if (id == serverId) continue;
    const int32_t status = getServerStatus(id);
    if (status == SERVER_STATUS_ONLINE || status == SERVER_STATUS_BOOTING_UP) return true;
  }
  return false;
}

bool VirtualServerManager::isUniqueIdentifierRunning(const std::string& uniqueId, uint64_t serverId) const {
  LockGuard lock(m_Mutex);
  return isUniqueIdentifierInUse(uniqueId, serverId);
}

void VirtualServerManager::setShutdownMessageForAll(const std::string& text) {
  LockGuard lock(m_Mutex);
  for (auto& [id, server] : m_Servers) m_Assembly->setShutdownMessage(*server, text);
}

// Reads the ids of the four template groups from the instance properties and hands them to the
// database copy with a fresh token. `token` is overwritten before the copy runs, so after a
// failure it holds a key that the caller must not give out.
ResultCode VirtualServerManager::copyDefaultPermissions(uint64_t serverId, std::string& token, bool duringStart) {
  Variables& instance = instanceProperties();
  const uint64_t serverDefault =
      instance.getVariableAsUInt64(instance_prop::serverinstance_template_serverdefault_group);
  const uint64_t serverAdmin = instance.getVariableAsUInt64(instance_prop::serverinstance_template_serveradmin_group);
  const uint64_t channelDefault =
      instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeldefault_group);
  const uint64_t channelAdmin = instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeladmin_group);
  token = randomText(&getThreadRandomNumber(m_Random), 40);
  // The leading :: selects the free function; the plain name would find this member, which takes
  // fewer arguments.
  return ::copyDefaultPermissions(serverId, serverDefault, serverAdmin, channelDefault, channelAdmin, token,
                                  duringStart);
}

void VirtualServerManager::queueFileTransferEvent(uint32_t status, const std::string& message, uint64_t size,
                                                  uint64_t serverId, uint16_t clientId, uint16_t clientTransferId,
                                                  bool download, uint64_t transferred, bool beforeAnnouncement,
                                                  uint64_t moved) {
  // Filled by position in the struct's order, which differs from the parameters: `transferred`
  // follows `size`, ahead of the client ids. Built before the lock is taken, so the message is not
  // copied under it.
  FileTransferEvent event{status, message, size, transferred, clientId, clientTransferId, download, beforeAnnouncement,
                          moved};
  LockGuard lock(m_EventMutex);
  m_FileTransferEvents.emplace(serverId, std::move(event));  // after the events queued for the id
}

size_t VirtualServerManager::queuedFileTransferEvents(uint64_t serverId) const {
  LockGuard lock(m_EventMutex);
  return m_FileTransferEvents.count(serverId);
}

void VirtualServerManager::openQueryListeners() {
  // The local copy of the shared pointer keeps the service alive for the length of the call.
  if (auto queries = m_QueryService) queries->open();
}

void VirtualServerManager::acceptQueryConnections() {
  if (auto queries = m_QueryService) queries->acceptConnections();
}

// Joins with a comma: "A" plus "HTTPFT" becomes "A,HTTPFT", while an empty list becomes just
// "HTTPFT". It does not look for duplicates, so add each capability once. If the old list cannot
// be read, the error is returned and the property stays as it was.
ResultCode addCapabilityExtension(Variables& properties, const std::string& capability) {
  uint32_t error = ERROR_ok;
  const std::string old = properties.getVariableAsString(server_prop::virtualserver_capability_extensions, &error);
  if (error != ERROR_ok) return error;
  return properties.setVariableAsString(server_prop::virtualserver_capability_extensions,
                                        old.empty() ? capability : old + "," + capability);
}
