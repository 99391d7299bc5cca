#include "kldns/lookup_server.h"

#include <chrono>
#include <csignal>
#include <string>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>

namespace kldns {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::chrono::seconds kReaperRound{1};
constexpr std::chrono::seconds kReloadPoll{1};
}  // namespace

LookupServer::LookupServer(asio::io_context& io, std::uint16_t port, std::ostream& out)
    : m_out(out),
      m_io(io),
      m_acceptorV6(io),
      m_acceptorV4(io),
      m_reaperTimer(io),
      m_signals(io, SIGINT, SIGTERM, SIGHUP),
      m_reloadTimer(io) {
  startReaperTimer();

  // A host without IPv6 serves on IPv4 alone; without IPv4 there is no service.
  // Both acceptors allow reuse of the address so that a restart binds while
  // the connections this service closed sit in TIME_WAIT; a live second
  // instance still fails to bind.
  boost::system::error_code error;
  listen(m_acceptorV6, tcp::endpoint(tcp::v6(), port), error);
  if (!listen(m_acceptorV4, tcp::endpoint(tcp::v4(), port), error))
    throw ListenError("unable to listen on TCP port " + std::to_string(port) + ": " + error.message());
  if (m_acceptorV6.is_open()) startAccept(m_acceptorV6);
  startAccept(m_acceptorV4);

  m_tables.loadSettings(std::string(kSettingsFileName), m_out);
  m_signals.async_wait([this](const boost::system::error_code& e, int signalNumber) { onSignal(e, signalNumber); });
  // Whatever was requested before this start is covered by the load above.
  m_updateFlag.markIdle();
  startReloadTimer();
}

LookupServer::~LookupServer() = default;

bool LookupServer::listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, boost::system::error_code& error) {
  acceptor.open(endpoint.protocol(), error);
  if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return !error;
}

void LookupServer::startAccept(tcp::acceptor& acceptor) {
  auto connection = std::make_shared<LookupConnection>(m_io);
  acceptor.async_accept(connection->socket, [this, &acceptor, connection](const boost::system::error_code& error) {
    onAccept(acceptor, connection, error);
  });
}

void LookupServer::onAccept(tcp::acceptor& acceptor, const ConnectionPtr& connection,
                            const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) return;  // the acceptor was closed
  if (!error) {
    connection->reaperSlot = m_reaper.admit(connection);
    connection->registered = true;
    connection->socket.async_read_some(asio::buffer(connection->request),
                                       [this, connection](const boost::system::error_code& e, std::size_t bytes) {
                                         handleRequest(connection, e, bytes);
                                       });
  }
  // A failed accept leaves nothing open: the connection goes with its last owner.
  startAccept(acceptor);
}

void LookupServer::handleRequest(const ConnectionPtr& connection, const boost::system::error_code& error,
                                 std::size_t bytes) {
  if (error) {
    closeConnection(connection);
    return;
  }
  const LookupRequest request = parseLookupRequest(std::string_view(connection->request.data(), bytes));
  connection->answer = lookupAnswer(m_tables, request);
  if (connection->answer.empty()) {
    closeConnection(connection);
    return;
  }
  asio::async_write(connection->socket, asio::buffer(connection->answer),
                    [this, connection](const boost::system::error_code&, std::size_t) { closeConnection(connection); });
}

void LookupServer::closeConnection(const ConnectionPtr& connection) {
  if (connection->registered) {
    m_reaper.forget(connection, connection->reaperSlot);
    connection->registered = false;
  }
  boost::system::error_code ignored;
  connection->socket.close(ignored);
}

void LookupServer::startReaperTimer() {
  m_reaperTimer.expires_after(kReaperRound);
  m_reaperTimer.async_wait([this](const boost::system::error_code& error) { reapConnections(error); });
}

void LookupServer::reapConnections(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) return;
  // Closing fails the pending read or write, whose handler then lets go.
  for (const ConnectionPtr& connection : m_reaper.advance()) {
    connection->registered = false;
    boost::system::error_code ignored;
    connection->socket.cancel(ignored);
    connection->socket.close(ignored);
  }
  startReaperTimer();
}

void LookupServer::startReloadTimer() {
  m_reloadTimer.expires_after(kReloadPoll);
  m_reloadTimer.async_wait([this](const boost::system::error_code& error) { onReloadTimer(error); });
}

void LookupServer::onReloadTimer(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) return;
  if (m_updateFlag.reloadRequested()) {
    m_tables.loadSettings(std::string(kSettingsFileName), m_out);
    m_updateFlag.markIdle();
  }
  startReloadTimer();
}

void LookupServer::onSignal(const boost::system::error_code& error, int signalNumber) {
  if (error) return;
  m_out << "Caught signal " << signalNumber << ". Terminating." << std::endl;
  // Nothing runs after this: the service thread leaves the context and
  // destroys the server on its way out.
  m_io.stop();
}

}  // namespace kldns
