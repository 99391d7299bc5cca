// Bringing virtual servers up: loading the stored ones at start, the default
// server of a fresh database, starting a stored server, the free-port search.

#include "common/chanclients/chanclients.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/net/ipv6_support.h"
#include "common/net/udp_server.h"
#include "common/text/custom_string_helpers.h"
#include "common/text/number_conversions.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/database_transaction.h"
#include "server/database/server_statements.h"
#include "server/host/server_status.h"
#include "server/manager/command_dispatcher.h"
#include "server/manager/virtualservermanager.h"
#include "server/net/server_packet_handler.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/files/server_folders.h"
#include "server/virtualserver/channels/stored_channels.h"
#include "server/virtualserver/virtualserver_kl3.h"

#include <iostream>

namespace {
constexpr const char* kChannel = "VirtualSvrMgr";

Variables& startParameters() { return MultiPurposeSingleton::instance().startParameters(); }

void logError(const std::string& text) { logMessage(text, LOG_ERROR, kChannel, 0); }

// Takes back what a server whose creation failed half-way left outside the
// database (its object already gone, its rows rolled back): its own file
// folder, which its start made, and its status.
void dropUnfinishedServer(uint64_t serverId, const std::string& fileBase) {
  // The checks run left to right, so deletion is tried only on a path that isRemovableFileBase
  // accepts and that exists. A folder never made is no error; one that cannot be deleted is logged
  // and the clean-up goes on.
  if (isRemovableFileBase(fileBase) && CustomFileHelpers::isDirectory(fileBase) &&
      !CustomFileHelpers::deleteFile(fileBase))
    logError("unable to remove the file folder of the unfinished VirtualServer(" + std::to_string(serverId) +
             "), path: " + fileBase);
  removeServerStatus(serverId);
}

std::vector<std::string> splitAddresses(const std::string& text) {
  std::vector<std::string> pieces;
  for (std::string& piece : splitAndTrim(text, ',', " "))
    if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// "0.0.0.0,::" where the system offers IPv6, else "0.0.0.0"; fixed once.
const std::string& builtInVoiceAddresses() {
  static const std::string text = isIpv6Supported() ? "0.0.0.0,::" : "0.0.0.0";
  return text;
}

// Given on the command line or in the ini file.
std::vector<std::string> givenVoiceAddresses() {
  // An empty list means not given and sends the callers on to the stored bindings.
  if (!startParameters().isVariableChanged(start_param::voice_ip)) return {};
  return splitAddresses(startParameters().getVariableAsString(start_param::voice_ip));
}

// Stored servers are brought up one after the other, in the order of their
// rows: when two share a unique identifier, the first that starts keeps it
// and the later one is refused, as the order of the rows says. Loaders
// working at once would let the faster one win instead.
constexpr size_t kLoaderThreads = 1;
// How long a command naming a server that is still starting waits for it.
constexpr std::chrono::milliseconds kStartingServerWait{5000};

// On failure value is overwritten with whatever the conversion returned, so the result must be
// checked before it is used.
bool parseUInt64(std::string_view text, uint64_t& value) {
  std::error_code error;
  value = strings::to_uint64(text, error);
  return !error;
}
}  // namespace

std::vector<std::string> listVoiceAddresses(const std::string& fallback) {
  std::vector<std::string> addresses = givenVoiceAddresses();
  if (addresses.empty()) addresses = dbListBindings(0);
  if (addresses.empty()) addresses = splitAddresses(fallback.empty() ? builtInVoiceAddresses() : fallback);
  return addresses;
}

// Walks up from m_PortStart and returns the first port that neither a stored server claims nor the
// system refuses as in use, or -1. Starting at 9000, with 9000 stored for another server and 9001
// taken by another process, it returns 9002. Both callers hold m_Mutex, which keeps two creations
// from searching at the same time.
int32_t VirtualServerManager::findFreePort(ResultCode* databaseError) {
  std::vector<std::string> addresses = givenVoiceAddresses();
  if (addresses.empty()) addresses = dbListBindings(0);
  if (addresses.empty()) addresses = splitAddresses(builtInVoiceAddresses());

  std::set<uint16_t> used;
  const ResultCode listed = dbListServerPorts(used);
  // An empty result set just means that no port is taken yet.
  if (listed != ERROR_ok && listed != ERROR_database_empty_result_set) {
    // A caller that passes databaseError can tell a failed query from a lack of free ports.
    // Without it both come back as -1, so the database failure is logged as critical here.
    if (databaseError == nullptr) {
      logMessage("critical database error while probing ports", LOG_CRITICAL, kChannel, 0);
      return -1;
    }
    logError("database error while probing ports");
    *databaseError = listed;
    return -1;
  }

  // The loop ends below 65535, so that port is never handed out, and a search told to start there
  // has nothing to try. The counter is wider than a port number, so it cannot wrap.
  if (m_PortStart == 65535 || m_Udp == nullptr) return -1;
  for (uint32_t port = m_PortStart; port < 65535; ++port) {
    // Ports of stored servers count as taken even while those servers are stopped, since they
    // would need them at their next start.
    if (used.count(static_cast<uint16_t>(port)) != 0) continue;
    const int32_t bound = m_Udp->bindPort(nullptr, addresses, static_cast<uint16_t>(port), true);
    // Just this answer moves the search on to the next port. Any other negative result ends it
    // with -1 instead of repeating the failure on thousands of ports.
    if (bound == UDPServer::BIND_ADDRESS_IN_USE) continue;
    if (bound < 0) return -1;
    return static_cast<int32_t>(port);
  }
  return -1;
}

// Returns null while the UDP server, the packet limiter or the dispatcher is missing, so the
// manager must have all three before it brings up servers.
std::unique_ptr<Server_Packet_Handler> VirtualServerManager::makePacketHandler(
    uint64_t serverId, const std::vector<std::string>& addresses, uint16_t port) {
  if (m_Udp == nullptr || m_PacketLimiter == nullptr || m_Dispatcher == nullptr) return nullptr;
  // The handler gets plain pointers to the dispatcher and both limiters, which the manager owns
  // and has to keep until the last handler is gone.
  auto handler = std::make_unique<Server_Packet_Handler>(m_Udp, m_Dispatcher.get(), &m_PendingLimiter,
                                                         m_PacketLimiter.get(), serverId, addresses, port, m_Random);
  // Set before the handler is handed out, so the limit holds from the first command it queues.
  handler->setQueuedCommandLimit(startParameters().getVariableAsUInt64(start_param::voice_send_queue_bytes));
  return handler;
}

// Creates the object without initialising it. The caller must still run init and, once that
// succeeds, enterServer, before the server can be found in the registry.
VirtualServerManager::ServerRef VirtualServerManager::assemble(uint64_t serverId, uint16_t port,
                                                               const Variables& properties,
                                                               const std::string& addressFallback) {
  return m_Assembly->create(serverId, port, properties, listVoiceAddresses(addressFallback));
}

// A default file base of "files" and server id 7 give "files/virtualserver_7". The id keeps the
// folders of different servers apart.
std::string VirtualServerManager::newFileBase(uint64_t serverId) const {
  return m_DefaultProperties.getVariableAsString(server_prop::virtualserver_filebase) + "/virtualserver_" +
         std::to_string(serverId);
}

// The last step of each way to bring up a server. Callers hold m_Mutex, since this changes the
// registry. The voice decoder and the revocation lists are optional and are attached just when the
// manager has them.
void VirtualServerManager::enterServer(const ServerRef& server) {
  addToRegistry(server);
  if (m_VoiceDecoder) server->setVoiceCopySink(m_VoiceDecoder);
  if (m_RevocationLists != nullptr) server->admission().setIdentityProofCheck(m_RevocationLists);
}

// Queues the stored servers and returns without waiting for them. Its result tells only whether
// the list could be read; what happens while loading reaches whenLoaded instead. That callback is
// not called when the listing fails or the queue is stopped early.
ResultCode VirtualServerManager::beginLoadingServers(std::function<void(ResultCode)> whenLoaded) {
  // Before any server loads or is made, so that none is handed the files of
  // a gone server with its id.
  setAsideFoldersOfMissingServers(m_DefaultProperties.getVariableAsString(server_prop::virtualserver_filebase),
                                  std::cerr);
  const std::string machine = startParameters().getVariableAsString(start_param::machine_id);
  DatabaseQuery query;
  query.setSQL("server_list_by_machine_id.sql");
  query.setString("server_machine_id", machine);
  ResultCode listed = query.executeQuery();
  // No rows is the normal state of a fresh database and is handled below.
  if (listed == ERROR_database_empty_result_set) listed = ERROR_ok;
  if (listed != ERROR_ok) {
    logError("loading VirtualServers database error");
    return listed;
  }

  DatabaseQueryResult& rows = query.result();
  // The default server is just noted as due and its callback kept; createDueDefaultServer makes it
  // later. All rows for this machine id count here, so a database whose one server has autostart
  // off starts nothing and gets no default server either.
  if (rows.rowCount() == 0) {
    m_DefaultServerDue = true;
    m_WhenDefaultLoaded = std::move(whenLoaded);
    return ERROR_ok;
  }

  std::vector<ServerStartQueue::Entry> entries;
  const int32_t autostartColumn = rows.columnIndex("server_autostart");
  const int32_t idColumn = rows.columnIndex("server_id");
  const int32_t portColumn = rows.columnIndex("server_port");
  for (; !rows.eof(); rows.next()) {
    std::error_code error;
    const int32_t autostart = strings::to_int32(rows.getString(autostartColumn), error);
    // A row with an unreadable autostart value is passed over like one with autostart off.
    if (error || autostart == 0) continue;
    uint64_t serverId = 0;
    uint64_t port = 0;
    if (!parseUInt64(rows.getString(idColumn), serverId) || !parseUInt64(rows.getString(portColumn), port)) continue;
    entries.push_back({serverId, static_cast<uint16_t>(port)});
  }
  // Booting up from here until each is online, failed or dropped: a
  // command that names one meanwhile sees it starting, not stopped, and a
  // serverstart of it is refused.
  for (const ServerStartQueue::Entry& entry : entries) setServerStatus(entry.serverId, SERVER_STATUS_BOOTING_UP);

  // The queue takes over the entries and gets three callbacks: one loads a server, one clears the
  // booting status of entries dropped unloaded, and one runs at the end. They capture this, so the
  // manager must outlive the queue's work.
  m_StartQueue.start(
      std::move(entries), kLoaderThreads,
      [this](const ServerStartQueue::Entry& entry) { return loadStoredServer(entry); },
      [](const std::vector<ServerStartQueue::Entry>& dropped) {
        for (const ServerStartQueue::Entry& entry : dropped) removeServerStatus(entry.serverId);
      },
      [this, whenLoaded = std::move(whenLoaded)](bool stopped) {
        // A stopped queue has not loaded everything, so neither the report nor the caller's
        // callback would be true.
        if (stopped) return;
        reportLoaded(m_LoadedServers);
        if (whenLoaded) whenLoaded(m_LoadError.load());
      });
  return ERROR_ok;
}

// Works once: the flag is cleared before anything is tried, so a second call does nothing, even
// after a failure. When the creation fails, the error goes to the caller and the stored callback
// is not run.
ResultCode VirtualServerManager::createDueDefaultServer() {
  if (!m_DefaultServerDue) return ERROR_ok;
  m_DefaultServerDue = false;
  std::function<void(ResultCode)> whenLoaded = std::move(m_WhenDefaultLoaded);
  // With the parameter off no server is made, the count stays as it was and the callback still
  // gets ERROR_ok.
  if (startParameters().getVariableAsBool(start_param::create_default_virtualserver)) {
    if (const ResultCode created = createDefaultServer(); created != ERROR_ok) return created;
    m_LoadedServers = 1;
  }
  reportLoaded(m_LoadedServers);
  if (whenLoaded) whenLoaded(ERROR_ok);
  return ERROR_ok;
}

// The blocking form of the start: list, make the default server if one is due, then wait for the
// queue. The callback is left empty because the result is returned, with m_LoadError standing for
// failures met by the loader.
ResultCode VirtualServerManager::loadServers() {
  if (const ResultCode begun = beginLoadingServers({}); begun != ERROR_ok) return begun;
  if (const ResultCode made = createDueDefaultServer(); made != ERROR_ok) return made;
  m_StartQueue.awaitAll();
  return m_LoadError.load();
}

// Returns when the server is through or after five seconds, without telling which, so the caller
// has to read the status afterwards. Id 0 names no server and does not wait.
void VirtualServerManager::awaitStartingServer(uint64_t serverId) {
  if (serverId == 0) return;
  m_StartQueue.awaitServer(serverId, kStartingServerWait);
}

// Runs on the queue's loader. The result is false just when the channels cannot be read, which
// also sets m_LoadError and so reaches whoever waits for the load. A server whose init fails or
// whose identifier is taken is logged and left out, but returns true and does not count as a load
// error.
bool VirtualServerManager::loadStoredServer(const ServerStartQueue::Entry& entry) {
  const uint64_t serverId = entry.serverId;
  const std::string sid = std::to_string(serverId);
  ServerRef server = assemble(serverId, entry.port, m_DefaultProperties, "");
  KL3ChannelCreationParamsList channels;
  if (const ResultCode code = loadStoredChannels(serverId, channels); code != ERROR_ok) {
    logError("loading channels for VirtualServer(" + sid + "). It failed to start, error: " + getErrorMessage(code));
    server.reset();
    removeServerStatus(serverId);
    m_LoadError = code.code();
    return false;
  }
  // Passwords from the database are hashed already and must not be hashed again. A bind failure is
  // fatal here and for the default server, but not in addServer or initStoredServer, which run for
  // a single server on request.
  const VirtualServerInitFlags flags{.passwordsHashed = true, .passwordsStoredForm = true, .fatalBindFailure = true};
  if (const ResultCode code = m_Assembly->init(*server, std::move(channels), flags); code != ERROR_ok) {
    logError("loading VirtualServer(" + sid + ") failed to start, error: " + getErrorMessage(code));
    server.reset();
    removeServerStatus(serverId);
    return true;
  }
  // The identifier check and the entry into the registry share one hold of the lock. Were it
  // released between them, two servers with the same identifier could both pass. The check follows
  // init because the server was assembled from the defaults alone.
  UniqueLock lock(m_Mutex);
  if (isUniqueIdentifierInUse(server->getVariableAsString(server_prop::virtualserver_unique_identifier), serverId)) {
    lock.unlock();
    server.reset();  // stops it (its port is let go, its status entry goes) before the refusal is told
    logError("loading VirtualServer(" + sid +
             ") start denied, error: " + getErrorMessage(ERROR_server_is_already_running_under_a_different_serverid));
    return true;
  }
  enterServer(server);
  // Counted after the entry, so refused servers are left out of the number given to reportLoaded.
  ++m_LoadedServers;
  return true;
}

// The machine id warning needs an id to be set; without one, zero loaded servers are not worth a
// line.
void VirtualServerManager::reportLoaded(size_t loaded) {
  const std::string machine = startParameters().getVariableAsString(start_param::machine_id);
  if (loaded == 0 && !machine.empty())
    logMessage("no VirtualServer matches supplied machine_id(" + machine + ")", LOG_WARNING, kChannel, 0);
  // Guards the registry size. The callers do not hold m_Mutex at this point; createDefaultServer
  // has released it by the time it returns.
  LockGuard lock(m_Mutex);
  if (m_Servers.size() > kRecommendedServerCount)
    logMessage(
        "Warning, you have exceeded the recommended number of virtual servers (200). For performance and "
        "reliability reasons we recommend not to host more than 200 virtual servers per KL3 Server Instance.",
        LOG_WARNING, kChannel, 0);
}

// Holds m_Mutex from the port search to the last step, unlike addServer, which lets go of it while
// the server initialises.
ResultCode VirtualServerManager::createDefaultServer() {
  LockGuard lock(m_Mutex);
  // Called without an error pointer, so a failed port query is logged inside and ends here like a
  // lack of free ports.
  const int32_t port = findFreePort();
  if (port < 0) {
    logMessage("Unable to bind (all) network listening ports for default server", LOG_CRITICAL, kChannel, 0);
    return ERROR_unable_to_bind_network_port;
  }

  // Its rows, from its own to those its start writes, as one transaction: a
  // start killed or refused half-way leaves no server, and the next start
  // makes it again.
  DatabaseTransaction transaction;
  if (const ResultCode opened = transaction.opened(); opened.failed()) {
    logError("creating default VirtualServer failed, error: " + getErrorMessage(opened));
    return opened;
  }
  uint64_t serverId = 0;
  const std::string machine = startParameters().getVariableAsString(start_param::machine_id);
  if (const ResultCode code = dbInsertServer(true, static_cast<uint32_t>(port), machine, serverId); code != ERROR_ok) {
    logError("creating default VirtualServer failed, while inserting new VirtualServer, error: " +
             getErrorMessage(code));
    return code;
  }

  // The order counts: the defaults go over the prototype, then the values of this one server go
  // over the defaults. Set earlier, they could be overwritten by applyChanges.
  Variables properties(virtualServerPropertyPrototype());
  properties.applyChanges(m_DefaultProperties);
  properties.setVariableAsUInt64(server_prop::virtualserver_created, static_cast<uint64_t>(wallNow()));

  const std::string fileBase = newFileBase(serverId);
  std::string token;
  // Also yields the ServerAdmin token, which is kept back until the server is committed.
  if (const ResultCode code = copyDefaultPermissions(serverId, token, true); code != ERROR_ok) {
    logError("creating default VirtualServer failed, while permission copy, error: " + getErrorMessage(code));
    return code;
  }
  // Replaces the shared base folder that came with the defaults by the server's own folder below
  // it.
  properties.setTextVariable(server_prop::virtualserver_filebase, fileBase);

  // The new server is nobody else's yet: its lock, taken inside the
  // transaction, has no other holder to wait for.
  ServerRef server = assemble(serverId, static_cast<uint16_t>(port), properties, "");
  KL3ChannelCreationParamsList noChannels;
  const VirtualServerInitFlags flags{.fatalBindFailure = true, .storeProperties = true};
  ResultCode code = m_Assembly->init(*server, noChannels, flags);
  // The commit runs just after a good init, and its failure lands in the same code, so both go
  // through the one clean-up below.
  if (code.ok()) code = transaction.commit();
  if (code.failed()) {
    logError("creating default VirtualServer failed, error: " + getErrorMessage(code));
    // The order matters: the server is let go first, so it no longer uses its rows or folder, then
    // the rows are rolled back, and last the folder and status are removed.
    server.reset();
    transaction.rollback();
    dropUnfinishedServer(serverId, fileBase);
    return code;
  }
  enterServer(server);
  // Shown after the commit, so no token is given out for a server that was rolled back.
  m_Assembly->printServerAdminToken(*server, token);
  MultiPurposeSingleton::instance().setFirstStartToken(token);
  return ERROR_ok;
}

// A port of 0 asks for a free one, and the port found is written back at once, even if a later
// step fails. serverId and token are set on success alone. The registry lock is held for the port
// search and the rows, released for the slow init, and taken again to enter the server.
ResultCode VirtualServerManager::addServer(const Variables& requested, const KL3ChannelCreationParamsList& channels,
                                           bool passwordsHashed, const std::string& keyPair, uint16_t& port,
                                           uint64_t& serverId, std::string& token) {
  UniqueLock lock(m_Mutex);
  if (port == 0) {
    ResultCode databaseError = ERROR_ok;
    const int32_t found = findFreePort(&databaseError);
    // Checked before the port, because the search returns -1 in both cases and the caller should
    // learn of the database failure.
    if (databaseError != ERROR_ok) return databaseError;
    if (found < 0) return ERROR_unable_to_bind_network_port;
    port = static_cast<uint16_t>(found);
  }
  // The request wins over the start parameter, even with an empty machine id, as long as it sets
  // the property.
  const std::string machine = requested.isVariableChanged(server_prop::virtualserver_machine_id)
                                  ? requested.getVariableAsString(server_prop::virtualserver_machine_id)
                                  : startParameters().getVariableAsString(start_param::machine_id);
  const bool autostart = requested.isVariableChanged(server_prop::virtualserver_autostart)
                             ? requested.getVariableAsBool(server_prop::virtualserver_autostart)
                             : true;
  // Every row of the new server, from its own to those its start writes,
  // goes in one transaction: a refusal or a crash anywhere leaves no server
  // behind, neither listed nor started by a later start.
  DatabaseTransaction transaction;
  if (const ResultCode opened = transaction.opened(); opened.failed()) return opened;
  uint64_t id = 0;
  if (const ResultCode code = dbInsertServer(autostart, port, machine, id); code != ERROR_ok) {
    logError("addServer() failed to insert serverID");
    return code;
  }

  // Three layers, each over the one before: prototype, defaults, request. The creation time,
  // platform, version, port, machine id and file base are written after them, so a request that
  // carries its own platform or version does not get it through.
  Variables properties(virtualServerPropertyPrototype());
  properties.applyChanges(m_DefaultProperties);
  properties.applyChanges(requested);
  // When neither layer marked the name as changed, the default name is copied by value, so the new
  // server does not keep the prototype's.
  if (!properties.isVariableChanged(server_prop::virtualserver_name))
    properties.setTextVariable(server_prop::virtualserver_name,
                               m_DefaultProperties.getVariableAsString(server_prop::virtualserver_name));
  properties.setVariableAsUInt64(server_prop::virtualserver_created, static_cast<uint64_t>(wallNow()));
  properties.setTextVariable(server_prop::virtualserver_platform,
                             m_DefaultProperties.getVariableAsString(server_prop::virtualserver_platform));
  properties.setTextVariable(server_prop::virtualserver_version,
                             m_DefaultProperties.getVariableAsString(server_prop::virtualserver_version));
  properties.setVariableAsUInt(server_prop::virtualserver_port, port);
  properties.setTextVariable(server_prop::virtualserver_machine_id, machine);

  const std::string fileBase = newFileBase(id);
  std::string newToken;
  if (const ResultCode code = copyDefaultPermissions(id, newToken, false); code != ERROR_ok) {
    logError("addServer() failed to copy defaults");
    return code;
  }
  properties.setTextVariable(server_prop::virtualserver_filebase, fileBase);
  // Set while the registry lock is still held: startServer accepts just an offline server, so it
  // refuses this id until the creation is over.
  setServerStatus(id, SERVER_STATUS_BOOTING_UP);
  // Other creations wait on the registry lock, not on this transaction's
  // database lock; the new server's own lock has no other holder yet.
  lock.unlock();

  ServerRef server = assemble(id, port, properties, builtInVoiceAddresses());
  // Here the caller says whether the passwords are hashed, since a request may bring plain ones.
  // The key pair is handed through to init, and storeProperties has the new properties written
  // within the open transaction.
  const VirtualServerInitFlags flags{.passwordsHashed = passwordsHashed, .storeProperties = true, .keyPair = keyPair};
  ResultCode code = m_Assembly->init(*server, channels, flags);
  if (code.ok()) code = transaction.commit();
  if (code.failed()) {
    logError("addServer() failed to start VirtualServer, error: " + getErrorMessage(code));
    // The same order as in createDefaultServer: the object, then its rows, then its folder and
    // status.
    server.reset();
    transaction.rollback();
    dropUnfinishedServer(id, fileBase);
    return code;
  }

  // The registry changes again from here, so the lock is taken back. By now the rows are
  // committed, and a server found through the registry also exists in the database.
  lock.lock();
  enterServer(server);
  m_Assembly->printServerAdminToken(*server, newToken);
  logMessage("addServer() VirtualServer(" + std::to_string(id) + ") started", LOG_INFO, kChannel, 0);
  lock.unlock();

  // The ids are collected under the server's lock and reported after both locks are released, so a
  // callback may call into the server or the manager without a deadlock.
  if (m_Callbacks.onChannelCreated != nullptr) {
    std::vector<uint64_t> channelIds;
    {
      VirtualServerBase::ServerLock serverLock(*server);
      if (ChanClients* tree = server->chanClients()) tree->getChannelIDList(channelIds);
    }
    for (uint64_t channelId : channelIds) m_Callbacks.onChannelCreated(id, 0, channelId);
  }
  serverId = id;
  token = std::move(newToken);
  return ERROR_ok;
}

// Takes one of two ways: a server that is online virtually is already registered and just gets its
// sockets, while an offline one is built from its stored rows. Any other status is refused, which
// keeps a server that is starting or running from being started twice.
ResultCode VirtualServerManager::startServer(uint64_t serverId, bool isVirtual) {
  UniqueLock lock(m_Mutex);
  const std::string sid = std::to_string(serverId);
  const int32_t status = getServerStatus(serverId);
  if (status == SERVER_STATUS_ONLINE_VIRTUAL) {
    ServerRef server = findServer(serverId);
    if (!server) return ERROR_invalid_serverid;
    // A virtual start skips this check in enterBroughtUp, so it is made up for here, before the
    // server goes on the network.
    if (isUniqueIdentifierInUse(server->getVariableAsString(server_prop::virtualserver_unique_identifier), serverId)) {
      logError("startServer() VirtualServer(" + sid +
               ") start denied, error: " + getErrorMessage(ERROR_server_is_already_running_under_a_different_serverid));
      return ERROR_server_is_already_running_under_a_different_serverid;
    }
    // The start runs without the registry lock; the local reference keeps the server alive even if
    // it is removed meanwhile.
    lock.unlock();
    return m_Assembly->start(*server, listVoiceAddresses(""));
  }
  if (status != SERVER_STATUS_OFFLINE) return ERROR_server_got_an_invalid_status_for_this_operation;

  uint16_t port = 0;
  // Read before the status changes, so an unknown id or a database error leaves the status as it
  // was.
  if (const ResultCode code = readStoredPort(serverId, port); code != ERROR_ok) return code;
  // Set under the lock that also covered the status check, so of two starts at once the second
  // finds the server booting up and is refused.
  setServerStatus(serverId, SERVER_STATUS_BOOTING_UP);
  lock.unlock();

  ServerRef server;
  // A failure needs no clean-up here, because initStoredServer removes the booting status itself.
  if (const ResultCode code = initStoredServer(serverId, port, isVirtual, server); code != ERROR_ok) return code;
  return enterBroughtUp(std::move(server), !isVirtual);
}

// Builds and initialises a stored server but leaves its booting status and its place in the
// registry to the caller, who finishes with enterBroughtUp. On failure the server argument is left
// untouched.
ResultCode VirtualServerManager::bringUpStored(uint64_t serverId, bool isVirtual,
                                               std::shared_ptr<VirtualServer>& server) {
  uint16_t port = 0;
  if (const ResultCode code = readStoredPort(serverId, port); code != ERROR_ok) return code;
  return initStoredServer(serverId, port, isVirtual, server);
}

// Turns a missing row into ERROR_invalid_serverid, while other database errors pass through
// unchanged. The id in the row is compared with the one asked for, so a row that does not match
// counts as missing too.
ResultCode VirtualServerManager::readStoredPort(uint64_t serverId, uint16_t& port) {
  DatabaseQuery query;
  query.setSQL("server_get_byid.sql");
  query.setUInt64("server_id", serverId);
  const ResultCode found = query.executeQuery();
  if (found == ERROR_database_empty_result_set) return ERROR_invalid_serverid;
  if (found != ERROR_ok) return found;
  DatabaseQueryResult& row = query.result();
  uint64_t storedId = 0;
  uint64_t stored = 0;
  if (row.eof() || !parseUInt64(row.getString(row.columnIndex("server_id")), storedId) || storedId != serverId)
    return ERROR_invalid_serverid;
  parseUInt64(row.getString(row.columnIndex("server_port")), stored);
  port = static_cast<uint16_t>(stored);
  return ERROR_ok;
}

// Assigns out on full success alone. Each failure removes the status entry, so the id does not
// stay marked as booting up. The port comes from the caller, because the socket handler is made
// before init runs.
ResultCode VirtualServerManager::initStoredServer(uint64_t serverId, uint16_t port, bool isVirtual, ServerRef& out) {
  const std::string sid = std::to_string(serverId);
  ServerRef server = assemble(serverId, port, m_DefaultProperties, "");
  KL3ChannelCreationParamsList channels;
  if (const ResultCode code = loadStoredChannels(serverId, channels); code != ERROR_ok) {
    logError("startServer() loading channels for VirtualServer(" + sid +
             "). It failed to start, error: " + getErrorMessage(code));
    removeServerStatus(serverId);
    return code;
  }
  const VirtualServerInitFlags flags{.passwordsHashed = true, .passwordsStoredForm = true, .isVirtual = isVirtual};
  if (const ResultCode code = m_Assembly->init(*server, std::move(channels), flags); code != ERROR_ok) {
    server.reset();
    removeServerStatus(serverId);
    logError("startServer() VirtualServer(" + sid + ") failed to start, error: " + getErrorMessage(code));
    return code;
  }
  out = std::move(server);
  return ERROR_ok;
}

// Takes the reference over and either registers the server or lets it go. checkIdentity is off for
// a virtual start, whose identifier startServer checks later, when the server goes online.
ResultCode VirtualServerManager::enterBroughtUp(std::shared_ptr<VirtualServer> server, bool checkIdentity) {
  // Id and text are taken now, as the refusal below still needs them after the server is released.
  const uint64_t serverId = server->getServerID();
  const std::string sid = std::to_string(serverId);
  UniqueLock lock(m_Mutex);
  if (checkIdentity &&
      isUniqueIdentifierInUse(server->getVariableAsString(server_prop::virtualserver_unique_identifier), serverId)) {
    // Unlocked before the release, so that stopping the server does not run under the registry
    // lock and hold up every other lookup.
    lock.unlock();
    server.reset();
    removeServerStatus(serverId);
    logError("startServer() VirtualServer(" + sid +
             ") start denied, error: " + getErrorMessage(ERROR_server_is_already_running_under_a_different_serverid));
    return ERROR_server_is_already_running_under_a_different_serverid;
  }
  enterServer(server);
  // The server is registered by now, and writing the log line does not need the lock.
  lock.unlock();
  logMessage("startServer() VirtualServer(" + sid + ") started", LOG_INFO, kChannel, 0);
  return ERROR_ok;
}
