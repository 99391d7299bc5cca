// The file-transfer service: construction, listeners, the accept path, the
// key handshake and stop. The registry operations are in
// file_manager_registry.cpp.

#include "common/filetransfer/file_manager.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <algorithm>
#include <chrono>

#include "common/ids/error_codes.h"
#include "log/log.h"
#include "thread/mutex.h"
#include "thread/signal_stack.h"

namespace filetransfer {

namespace {

// Opens the listeners, accepts connections and hands a connection to a waiting transfer once its
// key names one. startAccept leads to onAccept, which takes a waiting place and starts the key
// read and its time limit side by side; onKeyReceived gives the place back and attaches the
// socket. These handlers run on the I/O thread and share the registry's maps and address lists
// with callers on other threads under m_mutex. A timer drives tickLocked and sleeps while nothing
// is registered or deferred. stop closes and interrupts first and joins the I/O thread last, with
// the mutex free.
constexpr const char* kLogChannel = "FileManager";

// Steady time does not jump when the wall clock is set, so time-outs and rates taken from
// differences stay right.
int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Errors of a family the host does not offer; the default listeners keep
// quiet about them.
bool isMissingFamily(const boost::system::error_code& error) {
  return error == boost::asio::error::no_protocol_option || error == boost::asio::error::address_family_not_supported;
}

}  // namespace

// One accepted connection while its key is awaited. The accept, read and timer handlers hold it by
// shared_ptr, so it outlives whichever of them ends first.
struct FileManager::PendingConnection {
  explicit PendingConnection(boost::asio::io_context& io) : socket(io), timer(io) {}
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  // Counts the key read and the timer as they finish: the handler that finds 0 came first and has
  // to end the other.
  int completions = 0;
  std::string address;
  // Which list holds the waiting place. It is fixed at admission, because the expected addresses
  // may change before the place is given back.
  bool expected = false;
  std::array<char, kKeyLength> key{};
};

FileManager::FileManager(StatusSink sink, const std::vector<std::string>& addresses, uint16_t port, ResultCode& error,
                         FileManagerOptions options)
    : m_sink(std::move(sink)),
      m_clock(options.clock ? std::move(options.clock) : commonlib::Clock(steadyNanoseconds)),
      m_runTickTimer(options.runTickTimer),
      m_tickTimer(m_io),
      m_files(m_io) {
  m_freeTransferIds.reserve(kMaxTransferId);
  // Filled downwards so that 1 ends at the back: the first transfer gets 1, the next 2, and 0 is
  // never handed out.
  for (uint16_t id = kMaxTransferId; id >= 1; --id) m_freeTransferIds.push_back(id);
  m_stats.init(m_clock());

  error = openListeners(addresses, port);
  // A failed start leaves before any accept or thread begins, with m_running and m_filesStarted
  // still false, so stop finds nothing to join.
  if (error != ERROR_ok) return;
  // Without this guard run() would return as soon as no handler is outstanding; stop resets it to
  // let the thread end.
  m_ioWork.emplace(m_io.get_executor());
  m_listenPort = port;
  for (const auto& listener : m_listeners) {
    boost::system::error_code endpointError;
    const auto endpoint = listener->local_endpoint(endpointError);
    if (endpointError) throw boost::system::system_error(endpointError, "local_endpoint");
    m_listenEndpoints.push_back(makeListenEndpoint(endpoint.address()));
  }
  m_running = true;  // before the first accept completes, so it re-arms
  for (const auto& listener : m_listeners) startAccept(*listener);
  m_files.start();
  m_filesStarted = true;
  m_ioThread = startThread([this] { m_io.run(); });
  // The first tick runs on the constructing thread. With no transfer yet it only sets m_lastTickNs
  // and goes idle, which gives wakeTick a time to count from.
  if (m_runTickTimer) onTimer({});
}

FileManager::~FileManager() {  // NOLINT(bugprone-exception-escape): see the header
  stop();
  m_pending.clear();
  // Transfers and listeners go before the I/O context they were made on,
  // and the transfers before the server nodes their leaves may name.
  m_deferredJobs.clear();
  // Cleared by hand because members are destroyed in reverse order of declaration: transfers,
  // servers and listeners are declared before m_io and would outlive it.
  m_transfersById.clear();
  m_listeners.clear();
  m_servers.clear();
}

// A failed step skips the ones after it, so `error` keeps the first failure and null is returned;
// the half-open socket closes with its acceptor.
std::unique_ptr<boost::asio::ip::tcp::acceptor> FileManager::openListener(const boost::asio::ip::address& address,
                                                                          uint16_t port, bool alwaysLog,
                                                                          boost::system::error_code& error) {
  using boost::asio::ip::tcp;
  auto acceptor = std::make_unique<tcp::acceptor>(m_io);
  const tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), error);
  // Has to come before bind. A restarted server can then take the port while old connections on it
  // still linger in TIME_WAIT.
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error && address.is_v6()) acceptor->set_option(boost::asio::ip::v6_only(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(boost::asio::socket_base::max_listen_connections, error);
  if (!error) return acceptor;
  // The first real failure is the one to report (a family the host lacks
  // only when nothing else failed).
  if (m_startFailure.empty() || (!isMissingFamily(error) && m_startFailureIsFamily)) {
    m_startFailureIsFamily = isMissingFamily(error);
    m_startFailure = "bind failed on " + endpointText(address, port) + ": " + error.message();
  }
  if (alwaysLog || !isMissingFamily(error)) {
    logMessage("bind failed on " + endpointText(address, port) + "; reason: " + error.message(), LOG_ERROR, kLogChannel,
               0);
  }
  return nullptr;
}

// Without addresses both wildcards are tried, and one may be absent if the host lacks its family.
// Given addresses are stricter: the first that does not parse or bind ends the start, even for a
// missing family.
ResultCode FileManager::openListeners(const std::vector<std::string>& addresses, uint16_t port) {
  using boost::asio::ip::address;
  if (addresses.empty()) {
    const address defaults[] = {boost::asio::ip::address_v4::any(), boost::asio::ip::address_v6::any()};
    boost::system::error_code errors[2];
    std::unique_ptr<boost::asio::ip::tcp::acceptor> opened[2];
    for (int i = 0; i < 2; ++i) opened[i] = openListener(defaults[i], port, false, errors[i]);
    if (!opened[0] && !opened[1]) {
      logMessage("Could not bind filetransfer listen port on default addresses", LOG_ERROR, kLogChannel, 0);
      return ERROR_no_network_port_available;
    }
    for (int i = 0; i < 2; ++i) {
      if (opened[i] || isMissingFamily(errors[i])) continue;
      logMessage(std::string("filetransfer bind failed on ") + (i == 0 ? "0.0.0.0" : "::") + ":" +
                     std::to_string(port) + "; reason: " + errors[i].message(),
                 LOG_ERROR, kLogChannel, 0);
      return ERROR_no_network_port_available;
    }
    for (auto& listener : opened)
      if (listener) m_listeners.push_back(std::move(listener));
  } else {
    for (const std::string& text : addresses) {
      boost::system::error_code parseError;
      address parsed = boost::asio::ip::make_address_v6(text, parseError);
      if (parseError) parsed = boost::asio::ip::make_address_v4(text, parseError);
      if (parseError) {
        m_startFailure = "\"" + text + "\" is not an IP address";
        return ERROR_invalid_parameter;
      }
      boost::system::error_code bindError;
      auto listener = openListener(parsed, port, true, bindError);
      if (!listener) return ERROR_no_network_port_available;
      m_listeners.push_back(std::move(listener));
    }
  }
  std::string texts;
  for (const auto& listener : m_listeners) {
    boost::system::error_code endpointError;
    const auto endpoint = listener->local_endpoint(endpointError);
    if (endpointError) {
      logMessage("Error while getting listening addresses. " + endpointError.message(), LOG_ERROR, kLogChannel, 0);
      return ERROR_ok;
    }
    if (!texts.empty()) texts += ", ";
    texts += endpointText(endpoint.address(), endpoint.port());
  }
  logMessage("listening on " + texts, LOG_INFO, kLogChannel, 0);
  return ERROR_ok;
}

void FileManager::startAccept(boost::asio::ip::tcp::acceptor& listener) {
  auto connection = std::make_shared<PendingConnection>(m_io);
  // The reference to the listener stays valid because m_listeners stores pointers and is cleared
  // only after the I/O thread has been joined.
  listener.async_accept(connection->socket, [this, connection, &listener](const boost::system::error_code& error) {
    onAccept(error, connection, listener);
  });
}

void FileManager::onAccept(const boost::system::error_code& error, const std::shared_ptr<PendingConnection>& connection,
                           boost::asio::ip::tcp::acceptor& listener) {
  LockGuard<Mutex> lock(m_mutex);
  if (!error) {
    if (!admitConnection(connection->socket, connection->address, connection->expected)) {
      boost::system::error_code ignored;
      connection->socket.close(ignored);
    } else {
      m_pending.insert(connection);
      connection->timer.expires_after(kKeyWait);
      connection->timer.async_wait(
          [this, connection](const boost::system::error_code& waitError) { onKeyTimeout(waitError, connection); });
      boost::asio::async_read(connection->socket, boost::asio::buffer(connection->key),
                              [this, connection](const boost::system::error_code& readError, size_t) {
                                onKeyReceived(readError, connection);
                              });
    }
  } else if (m_running) {
    logMessage("Error accepting filetransfer " + error.message(), LOG_ERROR, kLogChannel, 0);
  }
  // stop clears m_running under the same mutex, so an accept it aborted is neither logged nor
  // renewed. A refused client or another error does not end the accepting.
  if (m_running) startAccept(listener);
}

bool FileManager::admitConnection(boost::asio::ip::tcp::socket& socket, std::string& address, bool& expected) {
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  if (error) return false;
  address = remote.address().to_string(error);
  if (error) return false;
  // An address has as many places as transfers still expecting it. With two registered and two
  // connections waiting, 2 < 2 fails and a third must take a shared place.
  if (m_waitingExpectedIps.count(address) < m_expectedIps.count(address)) {
    m_waitingExpectedIps.insert(address);
    expected = true;
    return true;
  }
  if (m_waitingOtherIps.size() >= kSharedWaitingPlaces) return false;
  m_waitingOtherIps.insert(address);
  expected = false;
  return true;
}

void FileManager::releaseWaitingIp(const std::string& address, bool expected) {
  std::multiset<std::string>& places = expected ? m_waitingExpectedIps : m_waitingOtherIps;
  const auto found = places.find(address);
  if (found == places.end()) {
    logMessage("tried to remove ip that was not in list! " + address, LOG_ERROR, kLogChannel, 0);
    return;
  }
  // Erasing by iterator removes one place; erasing by value would also drop those of other
  // connections waiting from this address.
  places.erase(found);
}

// Runs on expiry and on cancellation alike; the count, not the error, tells whether the key came
// first.
void FileManager::onKeyTimeout(const boost::system::error_code&, const std::shared_ptr<PendingConnection>& connection) {
  LockGuard<Mutex> lock(m_mutex);
  if (connection->completions++ == 0) {
    // Too late: closing the socket makes the key read fail.
    boost::system::error_code ignored;
    connection->socket.close(ignored);
  }
}

void FileManager::onKeyReceived(const boost::system::error_code& error,
                                const std::shared_ptr<PendingConnection>& connection) {
  LockGuard<Mutex> lock(m_mutex);
  m_pending.erase(connection);
  // Time-outs and closed sockets also end here as failed reads, so this is the one spot where the
  // waiting place is given back.
  releaseWaitingIp(connection->address, connection->expected);
  boost::asio::ip::tcp::socket socket = std::move(connection->socket);
  // If the key came first, the cancelled timer's handler finds 1 and does nothing. After a
  // time-out the count is already 1 and no timer is left to cancel.
  if (connection->completions++ == 0) connection->timer.cancel();
  boost::system::error_code ignored;
  if (error) {
    socket.close(ignored);
    return;
  }
  // Anything but a live key of a transfer still waiting for its client is
  // closed without a byte.
  const std::string key(connection->key.data(), connection->key.size());
  const auto id = m_idsByKey.find(key);
  const auto entry = id == m_idsByKey.end() ? m_transfersById.end() : m_transfersById.find(id->second);
  if (entry == m_transfersById.end() || entry->second.transfer->state() != File_Transfer_State::INITIALISING) {
    socket.close(ignored);
    return;
  }
  const auto server = m_servers.find(entry->second.serverId);
  if (server == m_servers.end() || server->second->clients.count(entry->second.clientId) == 0) {
    socket.close(ignored);
    return;
  }
  const auto client = server->second->clients.find(entry->second.clientId);
  if (const auto expected = m_expectedIps.find(entry->second.clientIp); expected != m_expectedIps.end())
    m_expectedIps.erase(expected);
  // Empty marks the expected address as given back. Otherwise onTransferFinished would erase one
  // more, perhaps that of another transfer from the same address.
  entry->second.clientIp.clear();
  // Keep the entry's transfer alive across the call: an immediate end may
  // run the registry's handlers.
  std::shared_ptr<File_Transfer> transfer = entry->second.transfer;
  if (!transfer->attach_connection(socket, server->second->node, client->second->stats)) socket.close(ignored);
}

void FileManager::interruptTransfer(TransferEntry& entry) {
  const File_Transfer_State state = entry.transfer->state();
  // Ending a transfer again would post a second report to the sink.
  if (state == File_Transfer_State::FINISHED || state == File_Transfer_State::RELEASED) return;
  std::shared_ptr<File_Transfer> transfer = entry.transfer;
  transfer->finish(ERROR_file_transfer_interrupted, false);
}

void FileManager::interruptTransfersWhere(const std::function<bool(const TransferEntry&)>& matches) {
  std::vector<uint16_t> ids;
  for (const auto& [id, entry] : m_transfersById)
    if (matches(entry)) ids.push_back(id);
  // Looked up afresh each time, since ending one transfer may have erased entries from the map.
  for (uint16_t id : ids)
    if (auto entry = m_transfersById.find(id); entry != m_transfersById.end()) interruptTransfer(entry->second);
}

std::string FileManager::formatListenAddresses(const boost::asio::ip::address& client,
                                               const boost::asio::ip::address& server) const {
  return filetransfer::formatListenAddresses(m_listenEndpoints, client, server);
}

// Must not be called on the I/O thread, for example from the status sink, as a thread cannot join
// itself. The mutex is free during the join because handlers still to run, such as onKeyReceived,
// lock it; holding it would hang both threads.
void FileManager::stop() {
  const bool wasRunning = m_running;
  {
    LockGuard<Mutex> lock(m_mutex);
    m_running = false;
    for (auto& listener : m_listeners) {
      boost::system::error_code ignored;
      listener->close(ignored);
    }
    for (const auto& connection : m_pending) {
      boost::system::error_code ignored;
      connection->socket.close(ignored);
      connection->timer.cancel();
    }
    interruptTransfersWhere([](const TransferEntry&) { return true; });
  }
  if (wasRunning && m_filesStarted) m_files.stop();
  {
    LockGuard<Mutex> lock(m_mutex);
    // run() now returns once the outstanding handlers are through, so the end reports the
    // interrupts posted still reach the sink before the join.
    m_ioWork.reset();
    m_tickTimer.cancel();
  }
  if (m_ioThread.joinable()) m_ioThread.join();
}

void FileManager::onTimer(const boost::system::error_code& error) {
  if (error) return;
  const int64_t now = m_clock();
  LockGuard<Mutex> lock(m_mutex);
  // An expiry already queued when stop cancelled the timer arrives without an error; the missing
  // guard keeps it from arming the timer again.
  if (!m_ioWork) return;
  tickLocked(now);
  if (m_transfersById.empty() && m_deferredJobs.empty()) {
    m_tickIdle = true;  // until the next registration (wakeTick)
    return;
  }
  armTick();
}

void FileManager::armTick() {
  m_tickTimer.expires_after(kTickPeriod);
  m_tickTimer.async_wait([this](const boost::system::error_code& waitError) { onTimer(waitError); });
}

void FileManager::wakeTick() {
  if (!m_tickIdle || !m_ioWork) return;
  m_tickIdle = false;
  // A second's ticks fill any budget from empty: more are not needed.
  constexpr int64_t kTicksToFill = 16;
  const int64_t periodNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kTickPeriod).count();
  // After 310 ms of idling 310 / 62 gives 5 refills; after 10 s it gives 161, cut to 16, which is
  // 992 ms' worth.
  const int64_t missed = std::min(kTicksToFill, std::max<int64_t>(0, (m_clock() - m_lastTickNs) / periodNs));
  for (int64_t i = 0; i < missed; ++i) tick();
  armTick();
}

void FileManager::runTick(int64_t nowNs) {
  LockGuard<Mutex> lock(m_mutex);
  tickLocked(nowNs);
}

void FileManager::tickLocked(int64_t nowNs) {
  m_lastTickNs = nowNs;
  tick();
  std::vector<std::shared_ptr<File_Transfer>> transfers;
  transfers.reserve(m_transfersById.size());
  // The copies keep the loop valid and the transfers alive if check_timeouts ends one and a
  // handler erases its entry.
  for (const auto& [id, entry] : m_transfersById) transfers.push_back(entry.transfer);
  for (const auto& transfer : transfers) transfer->check_timeouts(nowNs);
  commonlib::DeferredJobs jobs;
  // Swapped out first, so that a step deferred by a running job goes to the emptied list and waits
  // for the next tick instead of changing the list being walked.
  jobs.swap(m_deferredJobs);
  for (auto& job : jobs) job();
}

}  // namespace filetransfer
