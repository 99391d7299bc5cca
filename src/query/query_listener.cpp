/*
 * Binds the listening sockets of a query protocol and runs an accept loop on each of them. listen
 * turns the bound acceptors into slots, acceptConnections arms one accept per slot, and onAccept
 * takes the connected socket out, arms the next accept and hands the socket to the protocol's own
 * accept. For raw TCP that step asks the manager for admission, ties the address's connection
 * count to the transport's lifetime and starts a session.
 */
#include "query/query_listener.h"

#include "common/net/ipv6_support.h"
#include "common/net/tcp_listeners.h"
#include "common/text/custom_string_helpers.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "query/query_manager.h"
#include "query/query_raw_transport.h"

namespace asio = boost::asio;
using asio::ip::tcp;

// A port of 0 or below skips the bind and takes the same failure path as a bind error.
std::vector<std::unique_ptr<tcp::acceptor>> bindQueryListeners(asio::io_context& context,
                                                               const QueryListenerConfig& config) {
  TcpAcceptorList acceptors;
  const bool ok = config.port > 0 &&
                  openTcpListeners(context, config.addresses, static_cast<uint32_t>(config.port), acceptors) == 0;
  if (ok) return acceptors;
  std::vector<std::string> named = config.addresses;
  if (named.empty()) {
    named.push_back("0.0.0.0");
    if (isIpv6Supported()) named.push_back("[::]");
  }
  for (std::string& address : named) address += ":" + std::to_string(config.port);
  logMessage("bind failed on " + joinStrings(named, ", "), LOG_CRITICAL, "Query", 0);
  return {};
}

Query_Listener::Query_Listener(asio::io_context& context, std::shared_ptr<Query_Manager> manager)
    : m_Context(context), m_Manager(std::move(manager)) {}

Query_Listener::~Query_Listener() { closeSockets(); }

// Also runs from the destructor, so errors go into a variable instead of being thrown. A cancelled
// accept completes with an error, which ends its loop in onAccept.
void Query_Listener::closeSockets() {
  for (auto& slot : m_Slots) {
    boost::system::error_code ignored;
    slot->acceptor->cancel(ignored);
    slot->acceptor->close(ignored);
  }
}

std::vector<tcp::endpoint> Query_Listener::localEndpoints() const {
  std::vector<tcp::endpoint> endpoints;
  for (const auto& slot : m_Slots) {
    boost::system::error_code ec;
    auto endpoint = slot->acceptor->local_endpoint(ec);
    // A closed acceptor has no local endpoint and is left out.
    if (!ec) endpoints.push_back(endpoint);
  }
  return endpoints;
}

bool Query_Listener::listen(const std::string& name, const QueryListenerConfig& config) {
  m_Slots.clear();
  for (auto& acceptor : bindQueryListeners(m_Context, config)) {
    m_Slots.push_back(std::make_shared<Slot>(std::move(acceptor)));
  }
  std::vector<std::string> texts;
  for (const tcp::endpoint& endpoint : localEndpoints()) {
    texts.push_back(endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));
  }
  logMessage("listening for " + name + " on " + joinStrings(texts, ", "), LOG_INFO, "Query", 0);
  return true;
}

void Query_Listener::acceptConnections() {
  // A second round would put two accepts on the same pending socket.
  if (m_Accepting) return;
  m_Accepting = true;
  for (const auto& slot : m_Slots) startAccept(slot);
}

void Query_Listener::startAccept(const std::shared_ptr<Slot>& slot) {
  // The handler holds the listener and the slot, so the acceptor and the pending socket outlive
  // the wait even after the manager has dropped the listener.
  slot->acceptor->async_accept(
      slot->pending,
      [self = shared_from_this(), slot](const boost::system::error_code& error) { self->onAccept(slot, error); });
}

void Query_Listener::onAccept(const std::shared_ptr<Slot>& slot, const boost::system::error_code& error) {
  if (error) return;  // closed by stop, or a failed accept: this slot stops accepting
  // The socket must leave the slot before the next accept is armed, because that accept fills
  // pending again, possibly on another pool thread. Arming comes before the handover so that a
  // slow accept does not hold up the next connection.
  tcp::socket accepted = std::move(slot->pending);
  slot->pending = tcp::socket(slot->acceptor->get_executor());
  startAccept(slot);
  accept(std::move(accepted));
}

bool Query_Raw_Listener::start() {
  return listen("query",
                queryListenerConfig(start_param::query_ip, start_param::query_port, m_Manager->storedQueryBindings()));
}

void Query_Raw_Listener::accept(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // the socket closes with this scope
  const asio::ip::address address = peer.address();
  if (!m_Manager->admitConnection(address)) return;
  std::shared_ptr<Query_Manager> manager = m_Manager;
  // The deleter gives the admission back once, when the last reference goes, also when
  // createSession refuses the transport. The transport is deleted first, so the count drops after
  // its socket is gone.
  std::shared_ptr<Query_Transport> transport(new Query_Raw_Transport(m_Context, std::move(socket)),
                                             [manager, address](Query_Transport* t) {
                                               delete t;
                                               manager->releaseConnection(address);
                                             });
  manager->createSession(transport);
}
