#pragma once
// Listening sockets of one ServerQuery protocol and their accept loops.
//
// Threads: start and acceptConnections run on the thread that calls
// Query_Manager::open and acceptConnections (under the manager's lock);
// accept completions run on the query pool. A slot has at most one accept in
// flight; handlers hold a strong reference to the listener.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "query/query_protocols.h"

class Query_Manager;

// The listening sockets for a configuration, or an empty list after the
// CRITICAL "bind failed on ..." line (which ends the process).
std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> bindQueryListeners(boost::asio::io_context& context,
                                                                                const QueryListenerConfig& config);

class Query_Listener : public std::enable_shared_from_this<Query_Listener> {
 public:
  Query_Listener(boost::asio::io_context& context, std::shared_ptr<Query_Manager> manager);
  virtual ~Query_Listener();
  Query_Listener(const Query_Listener&) = delete;
  Query_Listener& operator=(const Query_Listener&) = delete;

  // Reads the configuration and binds; false drops the listener. The bound
  // sockets queue connections (the kernel's backlog) until acceptConnections.
  virtual bool start() = 0;
  // Starts the accept loops; a second call does nothing.
  void acceptConnections();
  // Takes over one accepted socket.
  virtual void accept(boost::asio::ip::tcp::socket socket) = 0;
  // Reads the files it serves with again (the HTTPS certificate and key);
  // from the manager's owner thread while accepts run. Most listeners have
  // none.
  virtual void reloadFiles() {}

  std::vector<boost::asio::ip::tcp::endpoint> localEndpoints() const;
  // Cancels and closes every listening socket; the accept loops end.
  void closeSockets();

 protected:
  // Binds and logs "listening for <name> on ...".
  bool listen(const std::string& name, const QueryListenerConfig& config);

  boost::asio::io_context& m_Context;
  std::shared_ptr<Query_Manager> m_Manager;

 private:
  struct Slot {
    explicit Slot(std::unique_ptr<boost::asio::ip::tcp::acceptor> a)
        : acceptor(std::move(a)), pending(acceptor->get_executor()) {}
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    boost::asio::ip::tcp::socket pending;  // filled by the next accept
  };

  void startAccept(const std::shared_ptr<Slot>& slot);
  void onAccept(const std::shared_ptr<Slot>& slot, const boost::system::error_code& error);

  std::vector<std::shared_ptr<Slot>> m_Slots;
  bool m_Accepting = false;  // set once, by acceptConnections
};

// Raw TCP ServerQuery on query_ip / query_port.
class Query_Raw_Listener : public Query_Listener {
 public:
  using Query_Listener::Query_Listener;
  bool start() override;
  void accept(boost::asio::ip::tcp::socket socket) override;
};
