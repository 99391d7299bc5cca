#pragma once
// The accepted TCP socket of a ServerQuery connection as a transport.
//
// Threads: every operation except start and the endpoint getters runs on the
// transport's strand; called from elsewhere it re-posts itself there with a
// strong reference, so two operations of one transport never overlap.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "query/query_transport.h"

class Query_Network_Transport : public Query_Transport {
 public:
  Query_Network_Transport(boost::asio::io_context& context, boost::asio::ip::tcp::socket socket);

  // The socket's names; IPv4 0.0.0.0 port 0 when they cannot be read.
  boost::asio::ip::tcp::endpoint local_endpoint() const override;
  boost::asio::ip::tcp::endpoint remote_endpoint() const override;

 protected:
  bool onStrand() const { return m_Strand.running_in_this_thread(); }

  boost::asio::ip::tcp::socket m_Socket;  // strand
  boost::asio::strand<boost::asio::io_context::executor_type> m_Strand;
};

class Query_Raw_Transport : public Query_Network_Transport {
 public:
  using Query_Network_Transport::Query_Network_Transport;

  // Reports a raw terminal {1, 0, 0} at once, in the caller's context.
  void start(std::shared_ptr<Query_Client> owner, ReadyHandler ready) override;
  void close() override;
  void read_some(void* buffer, std::size_t capacity, ReadHandler handler) override;
  void write(QueryBufferList buffers, WriteHandler handler) override;
  void set_resize_handler(ResizeHandler) override {}
  void shutdown() override;

 private:
  struct Write_State {
    QueryBufferList buffers;
    std::size_t total = 0;
    WriteHandler handler;
  };

  std::shared_ptr<Query_Raw_Transport> self() {
    return std::static_pointer_cast<Query_Raw_Transport>(shared_from_this());
  }

  // Kept until the transport dies; the session's teardown drops its side.
  std::shared_ptr<Query_Client> m_Owner;
};
