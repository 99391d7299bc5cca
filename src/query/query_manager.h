#pragma once
// The ServerQuery side of the instance: the query I/O context and its thread
// pool, the listeners, the table of live sessions, the address allow and
// deny lists, a flood bucket and a connection count per peer address, and
// the 5-second housekeeping that reloads the lists and prunes the buckets.
//
// Threads: the pool runs accepts, sessions, transports and housekeeping.
// m_Mutex guards the session table, the address limits, the listener vector
// and the list reloads; the lock order is m_Mutex before a list's own lock.
// m_SessionGone is signalled whenever a session leaves the table.
// The order of all the process's locks: server/virtualserver/base/server_lock.h.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "query/cidr_manager.h"
#include "query/query_address_limits.h"
#include "query/query_transmission_receive.h"
#include "thread/mutex.h"

class Http_Query_Services;
class Query_Prompt_Services;
class Query_Client;
class Query_Http_Executor;
class Query_Listener;
class Query_Transport;
class SCBody;

struct Query_Manager_Options {
  // Steady clock of the flood buckets, in nanoseconds.
  QueryAddressLimits::Clock clock = steadyClockNanoseconds;
  // How long stop waits for sessions to leave the table.
  std::chrono::milliseconds stopWait{5000};
  // The addresses stored as query bindings (binding type 1), used when
  // query_ip and its siblings were not set.
  std::function<std::vector<std::string>()> storedQueryBindings;
  // What the HTTP query asks the server (keys, scopes, ports, logins); the
  // HTTP and HTTPS listeners refuse every request without it.
  std::shared_ptr<Http_Query_Services> httpServices;
  // What the SSH terminal's prompt shows; without it the prompt reads
  // "guest" and no port or status.
  std::shared_ptr<Query_Prompt_Services> promptServices;
  // An HTTP query connection whose TLS handshake and request take longer is
  // dropped without a reply.
  std::chrono::milliseconds httpRequestTimeout{30000};
};

class Query_Manager : public std::enable_shared_from_this<Query_Manager> {
 public:
  // The pool size is clamped to 2..32 and logged; the threads start at once.
  static std::shared_ptr<Query_Manager> create(SCBody& commands, uint32_t poolSize, Query_Manager_Options options = {});
  // Stops as stop() does; only a failed allocation, lock or thread join could
  // throw there, and ending the process then is right.
  ~Query_Manager();  // NOLINT(bugprone-exception-escape)
  Query_Manager(const Query_Manager&) = delete;
  Query_Manager& operator=(const Query_Manager&) = delete;

  // open, then acceptConnections.
  void start();
  // Binds the listeners of query_protocols (a port that cannot be bound ends
  // the process), loads the lists, arms housekeeping. Connections wait in
  // the listening sockets' backlog until acceptConnections, so a client that
  // comes while the instance finishes its start is served once it is ready.
  void open();
  // Starts taking the connections of the listeners open() bound; nothing
  // after stop.
  void acceptConnections();
  // Closes the listeners, cancels housekeeping and ends every session,
  // waiting at most stopWait for them to go; then stops the I/O context and
  // joins the pool. A second call does nothing. The owner must call it before
  // the command layer goes: the housekeeping wait keeps the manager alive.
  void stop();

  // Local addresses of every listening socket, per listener.
  std::vector<std::string> getBindings();
  // Has every listener read its files again (Query_Listener::reloadFiles).
  void reloadFiles();

  // Asked for every accepted connection: refused when deny-listed, when the
  // flood bucket is in debt or the address has its maximum of connections
  // (both waived for allow-listed addresses, which are still charged).
  bool admitConnection(const boost::asio::ip::address& address);
  // Asked again once an HTTP request's head has arrived, before its body is
  // read: whether the address has been deny-listed since its admission, and
  // the flood wait in whole seconds (above 0 while its bucket is in debt,
  // 0 for allow-listed addresses); nothing is charged.
  struct Address_Standing {
    bool denied = false;
    int64_t floodWaitSeconds = 0;
    bool flooding = false;
  };
  Address_Standing addressStanding(const boost::asio::ip::address& address);
  // From the deleter of every admitted connection's transport.
  void releaseConnection(const boost::asio::ip::address& address);

  // Builds, registers and starts the session over the transport; none when
  // its connection id is already in the table.
  std::shared_ptr<Query_Client> createSession(const std::shared_ptr<Query_Transport>& transport);

  bool isAllowListed(const boost::asio::ip::address& address);
  // Charges one command: (wait in whole seconds, tokens left).
  std::pair<int64_t, double> floodCheck(const boost::asio::ip::address& address);
  Query_Flood_State chargeFlood(const boost::asio::ip::address& address, double charge);

  std::shared_ptr<Query_Client> findSession(uint64_t connectionId);
  std::shared_ptr<Query_Client> findSessionByClient(uint64_t serverId, uint16_t clientId);

  // The timer step; runs at once from start, then every 5 s.
  void housekeeping(const boost::system::error_code& error);

  boost::asio::io_context& context() { return *m_Context; }
  // Posts to the pool; false (nothing posted) once stop has ended the pool.
  // Work posted then would never run and would keep the manager alive.
  template <typename Work>
  bool postToPool(Work&& work) {
    if (m_PoolStopped) return false;
    boost::asio::post(*m_Context, std::forward<Work>(work));
    return true;
  }
  Query_Transmission_Receive& receiver() { return m_Receiver; }
  // The command layer every line goes to (the one ServerParser).
  SCBody& commands() { return m_Commands; }
  std::vector<std::string> storedQueryBindings() const;
  std::size_t sessionCount();
  uint32_t poolSize() const { return m_PoolSize; }
  Http_Query_Services* httpServices() const { return m_Options.httpServices.get(); }
  Query_Prompt_Services* promptServices() const { return m_Options.promptServices.get(); }
  std::chrono::milliseconds httpRequestTimeout() const { return m_Options.httpRequestTimeout; }
  // The HTTP query sessions; none until start enabled HTTP or HTTPS.
  Query_Http_Executor* httpExecutor() const { return m_HttpExecutor.get(); }

 private:
  Query_Manager(SCBody& commands, uint32_t poolSize, Query_Manager_Options options);
  Query_Flood_Settings floodSettings() const;
  bool isAllowListedLocked(const boost::asio::ip::address& address) REQUIRES(m_Mutex);
  void stopPool();

  std::shared_ptr<boost::asio::io_context> m_Context;  // shared with the pool threads
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
  std::vector<std::thread> m_Threads;  // emptied by stop
  uint32_t m_PoolSize = 0;
  SCBody& m_Commands;
  Query_Transmission_Receive m_Receiver;
  const Query_Manager_Options m_Options;

  Mutex m_Mutex;
  CondVar m_SessionGone;
  std::vector<std::shared_ptr<Query_Listener>> m_Listeners GUARDED_BY(m_Mutex);
  std::unique_ptr<Query_Http_Executor> m_HttpExecutor;  // set once, in start
  boost::asio::steady_timer m_Housekeeping GUARDED_BY(m_Mutex);
  std::unordered_map<uint64_t, std::weak_ptr<Query_Client>> m_Sessions GUARDED_BY(m_Mutex);
  bool m_ListsLoaded GUARDED_BY(m_Mutex) = false;
  bool m_Stopped GUARDED_BY(m_Mutex) = false;
  std::atomic<bool> m_PoolStopped{false};
  CIDRManager m_DenyList{"query_ip_denylist"};
  CIDRManager m_AllowList{"query_ip_allowlist"};
  QueryAddressLimits m_Limits GUARDED_BY(m_Mutex);
};
