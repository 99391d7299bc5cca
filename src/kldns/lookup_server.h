#pragma once
// The lookup service: accepts TCP connections on one port (IPv6 and IPv4),
// answers one host-name request per connection from the settings tables,
// reaps connections that stay longer than three seconds, reloads the
// settings when `--update` asks, and stops on SIGINT, SIGTERM or SIGHUP.
//
// Threads: every handler runs on the one thread that runs the I/O context,
// so the members below are that thread's alone; the tables carry their own
// mutex.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kldns/connection_reaper.h"
#include "kldns/lookup_connection.h"
#include "kldns/lookup_tables.h"
#include "kldns/update_flag.h"

namespace kldns {

inline constexpr std::uint16_t kDefaultPort = 41144;

// The service could not take its port; what() is the one line to show.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LookupServer {
 public:
  // Listens on `port`, loads the settings and starts serving. Throws
  // ListenError, naming the port and the system's error, when the port cannot
  // be bound or set listening.
  LookupServer(boost::asio::io_context& io, std::uint16_t port, std::ostream& out);
  ~LookupServer();
  LookupServer(const LookupServer&) = delete;
  LookupServer& operator=(const LookupServer&) = delete;

 private:
  using ConnectionPtr = std::shared_ptr<LookupConnection>;

  // Opens, binds and sets listening; false with `error` set on failure.
  bool listen(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
              boost::system::error_code& error);
  void startAccept(boost::asio::ip::tcp::acceptor& acceptor);
  void onAccept(boost::asio::ip::tcp::acceptor& acceptor, const ConnectionPtr& connection,
                const boost::system::error_code& error);
  void handleRequest(const ConnectionPtr& connection, const boost::system::error_code& error, std::size_t bytes);
  void closeConnection(const ConnectionPtr& connection);
  void startReaperTimer();
  void reapConnections(const boost::system::error_code& error);
  void startReloadTimer();
  void onReloadTimer(const boost::system::error_code& error);
  void onSignal(const boost::system::error_code& error, int signalNumber);

  std::ostream& m_out;
  LookupTables m_tables;
  boost::asio::io_context& m_io;
  // Two acceptors on one port: "::" accepts only IPv6, 0.0.0.0 IPv4.
  boost::asio::ip::tcp::acceptor m_acceptorV6;
  boost::asio::ip::tcp::acceptor m_acceptorV4;
  ConnectionReaper<ConnectionPtr> m_reaper;
  boost::asio::steady_timer m_reaperTimer;
  boost::asio::signal_set m_signals;
  boost::asio::steady_timer m_reloadTimer;
  UpdateFlag m_updateFlag;
};

}  // namespace kldns
