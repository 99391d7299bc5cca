/*
 * Runs the query thread pool and ties together what works on it: listeners, sessions, address
 * limits and the repeated list reload. An accepted connection passes admitConnection, becomes a
 * session in createSession and sits in the table as a weak reference until its deleter takes it
 * out. The limits and the table share m_Mutex, while teardown and file loading run outside it.
 * Shutdown depends on order: sockets close first, then sessions end while the pool still runs, and
 * the pool goes last.
 */
#include "query/query_manager.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "common/multipurposesingleton.h"
#include "common/net/ipv6_support.h"
#include "common/net/tcp_listeners.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "query/http/query_http_listener.h"
#include "query/http/query_http_session.h"
#include "query/query_client.h"
#include "query/query_listener.h"
#include "query/query_protocols.h"
#include "query/query_ssh_listener.h"
#include "thread/signal_stack.h"

namespace asio = boost::asio;

namespace {
constexpr auto kHousekeepingInterval = std::chrono::seconds(5);
}

// The constructor is private, so make_shared cannot reach it. The manager has to live in a
// shared_ptr because its methods call shared_from_this.
std::shared_ptr<Query_Manager> Query_Manager::create(SCBody& commands, uint32_t poolSize,
                                                     Query_Manager_Options options) {
  return std::shared_ptr<Query_Manager>(new Query_Manager(commands, poolSize, std::move(options)));
}

Query_Manager::Query_Manager(SCBody& commands, uint32_t poolSize, Query_Manager_Options options)
    : m_Context(std::make_shared<asio::io_context>()),
      m_Work(asio::make_work_guard(*m_Context)),
      m_Commands(commands),
      m_Receiver(*this),
      m_Options(std::move(options)),
      m_Housekeeping(*m_Context),
      m_Limits(m_Options.clock) {
  // A request for 0 threads gives 2, one for 100 gives 32.
  const uint32_t threads = std::clamp(poolSize, 2u, 32u);
  m_PoolSize = threads;
  logMessage("Using a query thread pool size of " + std::to_string(threads), LOG_INFO, "Query", 0);
  for (uint32_t i = 0; i < threads; ++i) {
    // Each thread keeps the context alive, so a thread that ends up running
    // the manager's destruction can still return from run() safely.
    m_Threads.push_back(startThread([context = m_Context] { context->run(); }));
  }
}

Query_Manager::~Query_Manager() { stop(); }  // NOLINT(bugprone-exception-escape): see the header

std::vector<std::string> Query_Manager::storedQueryBindings() const {
  // Without a configured callback there are no stored bindings.
  return m_Options.storedQueryBindings ? m_Options.storedQueryBindings() : std::vector<std::string>();
}

void Query_Manager::start() {
  open();
  acceptConnections();
}

void Query_Manager::open() {
  std::vector<std::shared_ptr<Query_Listener>> listeners;
  for (const Query_Protocol_Type type : parseQueryProtocols()) {
    switch (type) {
      case Query_Protocol_Type::raw:
        listeners.push_back(std::make_shared<Query_Raw_Listener>(*m_Context, shared_from_this()));
        break;
      case Query_Protocol_Type::http:
        listeners.push_back(std::make_shared<Query_Http_Listener>(*m_Context, shared_from_this()));
        break;
      case Query_Protocol_Type::https:
        listeners.push_back(std::make_shared<Query_Https_Listener>(*m_Context, shared_from_this()));
        break;
      case Query_Protocol_Type::ssh:
        listeners.push_back(std::make_shared<Query_Ssh_Listener>(*m_Context, shared_from_this()));
        break;
    }
    // HTTP and HTTPS share one executor, made by whichever comes first and in place before any
    // listener starts.
    if ((type == Query_Protocol_Type::http || type == Query_Protocol_Type::https) && !m_HttpExecutor) {
      m_HttpExecutor = std::make_unique<Query_Http_Executor>(*m_Context, *this);
    }
  }
  {
    LockGuard lock(m_Mutex);
    for (auto& listener : listeners) {
      // A listener that returns false is not kept, so it never accepts and is missing from
      // getBindings.
      if (listener->start()) m_Listeners.push_back(listener);
    }
    // Sets the base of the schedule: housekeeping computes its next due time from this expiry, not
    // from the clock.
    m_Housekeeping.expires_at(std::chrono::steady_clock::now());
  }
  // Called after the block because housekeeping takes m_Mutex itself.
  housekeeping(boost::system::error_code());
}

void Query_Manager::acceptConnections() {
  LockGuard lock(m_Mutex);
  if (m_Stopped) return;
  for (auto& listener : m_Listeners) listener->acceptConnections();
}

void Query_Manager::housekeeping(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) return;
  LockGuard lock(m_Mutex);
  if (m_Stopped) return;  // a wait that completed just before stop cancelled it
  // Loopback addresses are passed as the allow list's defaults; the deny list gets none.
  std::vector<std::string> defaults = {"127.0.0.1"};
  if (isIpv6Supported()) defaults.push_back("::1");
  Variables& parameters = MultiPurposeSingleton::instance().startParameters();
  const ResultCode denyResult = m_DenyList.load(parameters.getVariableAsString(start_param::query_ip_denylist), {});
  const ResultCode allowResult =
      m_AllowList.load(parameters.getVariableAsString(start_param::query_ip_allowlist), defaults);
  const bool loaded = denyResult == 0 && allowResult == 0;
  if (!loaded) {
    // m_ListsLoaded still holds the previous round's result here, false before the first. A
    // failure right after a good round is a warning, otherwise it is critical.
    if (!m_ListsLoaded) {
      logMessage("Error during loading of allow/denylist. For security reasons, this server will be shut down",
                 LOG_CRITICAL, "Query", 0);
    } else {
      logMessage(
          "There was an error loading the query allowlist and/or denylist. The list with the error was not updated",
          LOG_WARNING, "Query", 0);
    }
  }
  m_ListsLoaded = loaded;

  // A fixed schedule: the next step is 5 s after this one was due.
  m_Housekeeping.expires_at(m_Housekeeping.expiry() + kHousekeepingInterval);
  // A step due at 10.0 s that runs at 10.3 s is followed by one at 15.0 s. If a step falls more
  // than 5 s behind, the next expiry is already past and the wait completes at once.
  m_Housekeeping.async_wait([self = shared_from_this()](const boost::system::error_code& e) { self->housekeeping(e); });

  m_Limits.prune(floodSettings());
}

void Query_Manager::stop() {
  std::unordered_map<uint64_t, std::weak_ptr<Query_Client>> sessions;
  {
    LockGuard lock(m_Mutex);
    if (m_Stopped) return;
    // Set under the lock, so a housekeeping step or acceptConnections that gets the lock later
    // returns without doing anything.
    m_Stopped = true;
    for (auto& listener : m_Listeners) listener->closeSockets();
    // Listeners hold the manager strongly and the manager holds them; clearing the vector breaks
    // that cycle.
    m_Listeners.clear();
    m_Housekeeping.cancel();
    // Copied so that the sessions are locked and released outside m_Mutex, which their deleter's
    // table removal needs.
    sessions = m_Sessions;
  }
  for (auto& [id, weak] : sessions) {
    if (auto session = weak.lock()) {
      // The posted work holds the session until teardown has been called on a pool thread.
      asio::post(*m_Context, [session] { session->teardown(); });
    }
  }
  {
    UniqueLock lock(m_Mutex);
    // Table removals are posted to the pool, so it must still be running during this wait. After
    // stopWait the shutdown goes on even if sessions remain.
    m_SessionGone.wait_for(lock, m_Options.stopWait, [this]() REQUIRES(m_Mutex) { return m_Sessions.empty(); });
  }
  stopPool();
}

void Query_Manager::stopPool() {
  // Set before the context stops: from here postToPool refuses work, and table removals and
  // connection releases run directly on the calling thread.
  m_PoolStopped = true;
  m_Work.reset();
  m_Context->stop();
  bool onPoolThread = false;
  for (std::thread& thread : m_Threads) {
    // The last reference to the manager may be dropped on a pool thread, which then runs the
    // destructor and gets here. A thread cannot join itself, so it is detached and leaves run() by
    // its own reference to the context.
    if (thread.get_id() == std::this_thread::get_id()) {
      onPoolThread = true;
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  m_Threads.clear();
  // This thread is still inside run(), and an io_context must not be restarted before its run
  // calls have returned.
  if (onPoolThread) return;
  // Run what is still queued (socket completions of closed sessions, their
  // table removals, the "dummy_connectionlost" lines) here, while the
  // command layer still exists; queued work also holds references to this
  // manager that would otherwise never be released.
  m_Context->restart();
  // restart cleared the stopped state, without which poll would run nothing. poll executes what is
  // ready and returns without waiting for more.
  m_Context->poll();
}

std::vector<std::string> Query_Manager::getBindings() {
  LockGuard lock(m_Mutex);
  std::vector<std::string> texts;
  for (const auto& listener : m_Listeners) {
    auto part = endpointsToStrings(listener->localEndpoints());
    texts.insert(texts.end(), part.begin(), part.end());
  }
  return texts;
}

void Query_Manager::reloadFiles() {
  std::vector<std::shared_ptr<Query_Listener>> listeners;
  {
    LockGuard lock(m_Mutex);
    // The copied references keep the listeners alive if stop clears the vector meanwhile.
    listeners = m_Listeners;
  }
  // Outside the lock: a load reads files and may log.
  for (const auto& listener : listeners) listener->reloadFiles();
}

// Read anew on each call, nothing is cached here. The order is commands, time, ban time.
Query_Flood_Settings Query_Manager::floodSettings() const {
  Variables& properties = MultiPurposeSingleton::instance().instanceProperties();
  return {static_cast<double>(properties.getVariableAsUInt64(instance_prop::serverinstance_serverquery_flood_commands)),
          static_cast<double>(properties.getVariableAsUInt64(instance_prop::serverinstance_serverquery_flood_time)),
          static_cast<double>(properties.getVariableAsUInt64(instance_prop::serverinstance_serverquery_ban_time))};
}

bool Query_Manager::isAllowListedLocked(const asio::ip::address& address) {
  return m_AllowList.contains(address.to_string());
}

bool Query_Manager::isAllowListed(const asio::ip::address& address) {
  LockGuard lock(m_Mutex);
  return isAllowListedLocked(address);
}

Query_Flood_State Query_Manager::chargeFlood(const asio::ip::address& address, double charge) {
  LockGuard lock(m_Mutex);
  return m_Limits.charge(address, charge, floodSettings());
}

std::pair<int64_t, double> Query_Manager::floodCheck(const asio::ip::address& address) {
  LockGuard lock(m_Mutex);
  return m_Limits.floodCheck(address, floodSettings());
}

// The order of the checks matters. A deny-listed address is refused before it is charged, even if
// it is also allow-listed. An address refused for its connection count has already paid for the
// attempt. Counting comes last, so a refusal by list or flood leaves nothing to release.
bool Query_Manager::admitConnection(const asio::ip::address& address) {
  LockGuard lock(m_Mutex);
  if (m_DenyList.contains(address.to_string())) return false;
  const bool allowed = isAllowListedLocked(address);
  const Query_Flood_State state = m_Limits.charge(address, -1, floodSettings());
  // A bucket at exactly 0 still admits; one below 0 refuses.
  if (state.tokens < 0 && !allowed) return false;
  const auto limit = static_cast<int64_t>(MultiPurposeSingleton::instance().instanceProperties().getVariableAsUInt64(
      instance_prop::serverinstance_serverquery_max_connections_per_ip));
  return m_Limits.addConnection(address, limit, allowed);
}

Query_Manager::Address_Standing Query_Manager::addressStanding(const asio::ip::address& address) {
  LockGuard lock(m_Mutex);
  Address_Standing standing;
  standing.denied = m_DenyList.contains(address.to_string());
  // Leaves the flood fields at their defaults, false and 0, but keeps the deny result.
  if (isAllowListedLocked(address)) return standing;
  const auto [wait, tokens] = m_Limits.floodWait(address, floodSettings());
  standing.flooding = tokens < 0;
  standing.floodWaitSeconds = standing.flooding ? wait : 0;
  return standing;
}

void Query_Manager::releaseConnection(const asio::ip::address& address) {
  // Posted because the last reference to a transport can go on a thread that holds m_Mutex, for
  // example with a session dropped in findSessionByClient. Taking the lock right there would block
  // on itself. After stop nothing can be posted, so it runs in place.
  auto release = [self = shared_from_this(), address] {
    LockGuard lock(self->m_Mutex);
    self->m_Limits.releaseConnection(address);
  };
  if (!postToPool(release)) release();
}

std::shared_ptr<Query_Client> Query_Manager::createSession(const std::shared_ptr<Query_Transport>& transport) {
  const uint64_t connectionId = transport->id;
  // Tells the deleter whether this session owns the table entry. If id 7 is already in the table,
  // the second session is refused and destroyed with the flag still false, so the first one's
  // entry stays.
  auto registered = std::make_shared<bool>(false);
  std::shared_ptr<Query_Client> session(new Query_Client(shared_from_this(), transport),
                                        [manager = shared_from_this(), connectionId, registered](Query_Client* client) {
                                          if (*registered) {
                                            // Captures the id and not the client, which is deleted
                                            // below, possibly before this runs. Until then the
                                            // entry is an expired reference that findSession
                                            // reports as null.
                                            auto remove = [manager, connectionId] {
                                              {
                                                LockGuard lock(manager->m_Mutex);
                                                manager->m_Sessions.erase(connectionId);
                                              }
                                              // Wakes stop, which waits for the table to become
                                              // empty.
                                              manager->m_SessionGone.notify_all();
                                            };
                                            if (!manager->postToPool(remove)) remove();  // released after stop
                                          }
                                          delete client;
                                        });
  {
    LockGuard lock(m_Mutex);
    // The table holds a weak reference, so it does not keep the session alive.
    if (!m_Sessions.emplace(connectionId, session).second) return nullptr;
  }
  *registered = true;
  // Started after registration and outside the lock, so the session can be found by its id from
  // its first line on.
  session->startOn(transport);
  return session;
}

std::shared_ptr<Query_Client> Query_Manager::findSession(uint64_t connectionId) {
  LockGuard lock(m_Mutex);
  const auto it = m_Sessions.find(connectionId);
  return it == m_Sessions.end() ? nullptr : it->second.lock();
}

// Walks the whole table under the lock, since it is keyed by connection id. Expired entries are
// skipped.
std::shared_ptr<Query_Client> Query_Manager::findSessionByClient(uint64_t serverId, uint16_t clientId) {
  LockGuard lock(m_Mutex);
  for (auto& [id, weak] : m_Sessions) {
    auto session = weak.lock();
    if (session && session->serverId() == serverId && session->clientId() == clientId) return session;
  }
  return nullptr;
}

// Counts table entries, including sessions already destroyed whose removal has not run yet.
std::size_t Query_Manager::sessionCount() {
  LockGuard lock(m_Mutex);
  return m_Sessions.size();
}
