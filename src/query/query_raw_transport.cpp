/*
 * Carries a query session's bytes over a TCP socket. Reads, writes, shutdown and close first move
 * to the strand if called from elsewhere, then act on the socket, and their completions come back
 * on the same strand. Each pending operation holds a reference to the transport, so it outlives
 * its last completion.
 */
#include "query/query_raw_transport.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

Query_Network_Transport::Query_Network_Transport(asio::io_context& context, tcp::socket socket)
    : Query_Transport(context), m_Socket(std::move(socket)), m_Strand(asio::make_strand(context)) {}

tcp::endpoint Query_Network_Transport::local_endpoint() const {
  // The error_code overload does not throw, so a socket that is closed or no longer connected
  // gives the placeholder address.
  boost::system::error_code ec;
  auto endpoint = m_Socket.local_endpoint(ec);
  return ec ? tcp::endpoint(asio::ip::address_v4::any(), 0) : endpoint;
}

tcp::endpoint Query_Network_Transport::remote_endpoint() const {
  boost::system::error_code ec;
  auto endpoint = m_Socket.remote_endpoint(ec);
  return ec ? tcp::endpoint(asio::ip::address_v4::any(), 0) : endpoint;
}

void Query_Raw_Transport::start(std::shared_ptr<Query_Client> owner, ReadyHandler ready) {
  // Stored before `ready` runs, because that handler is called before start returns.
  m_Owner = std::move(owner);
  start_idle_timer();
  ready(boost::system::error_code(), Query_Terminal_Properties{Query_Terminal_Kind::Raw, 0, 0});
}

void Query_Raw_Transport::close() {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self()] { self->close(); });
    return;
  }
  // Makes a repeated close do nothing.
  if (!m_Socket.is_open()) return;
  boost::system::error_code ignored;
  // Pending reads and writes complete with operation_aborted, so their handlers still run.
  m_Socket.cancel(ignored);
  m_Socket.close(ignored);
}

// Ends both directions but leaves the socket open, so close is still needed to release it.
void Query_Raw_Transport::shutdown() {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self()] { self->shutdown(); });
    return;
  }
  if (!m_Socket.is_open()) return;
  boost::system::error_code ignored;
  m_Socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// Only the pointer travels with the posted call; the caller must keep the memory valid until the
// handler has run.
void Query_Raw_Transport::read_some(void* buffer, std::size_t capacity, ReadHandler handler) {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self(), buffer, capacity, handler = std::move(handler)]() mutable {
      self->read_some(buffer, capacity, std::move(handler));
    });
    return;
  }
  m_Socket.async_read_some(asio::buffer(buffer, capacity),
                           asio::bind_executor(m_Strand, [self = self(), handler = std::move(handler)](
                                                             const boost::system::error_code& error,
                                                             std::size_t bytes) { handler(error, bytes); }));
}

// Start the next write only after the handler of the last one: async_write may send in several
// steps, and the strand alone does not stop two writes from mixing their bytes.
void Query_Raw_Transport::write(QueryBufferList buffers, WriteHandler handler) {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self(), buffers = std::move(buffers), handler = std::move(handler)]() mutable {
      self->write(std::move(buffers), std::move(handler));
    });
    return;
  }
  // The shared state keeps the buffer list and the handler until completion. The bytes they point
  // to still belong to the caller.
  auto state = std::make_shared<Write_State>();
  state->buffers = std::move(buffers);
  state->handler = std::move(handler);
  for (const auto& buffer : state->buffers) state->total += buffer.size();
  asio::async_write(
      m_Socket, state->buffers,
      asio::bind_executor(m_Strand, [self = self(), state](const boost::system::error_code& error, std::size_t) {
        // async_write ends only on an error or after every byte.
        state->handler(error);
      }));
}
