/*
 * Runs the plain TCP side of a query connection and the write loop that replies use over any
 * stream. Each socket operation first posts itself to m_Strand and binds its completion there, so
 * calls from several threads never touch the socket at once. The posted work holds a shared
 * reference, which keeps the socket alive until the handler has run. writeAllToStream sits above
 * this and turns partial writes into one finished reply.
 */
#include "query/http/http_query_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

void Http_Query_Stream::takeEndpoints(const tcp::socket& socket) {
  m_Local = socket.local_endpoint(m_EndpointError);
  // Skipped after a failure, because a successful second call would clear the first error from
  // m_EndpointError.
  if (!m_EndpointError) m_Remote = socket.remote_endpoint(m_EndpointError);
}

Http_Query_Tcp_Stream::Http_Query_Tcp_Stream(tcp::socket socket)
    : m_Socket(std::move(socket)), m_Strand(asio::make_strand(m_Socket.get_executor())) {
  // Reads the member, since the parameter has already been moved from.
  takeEndpoints(m_Socket);
}

void Http_Query_Tcp_Stream::handshake(DoneHandler handler) {
  // Posted rather than called directly, so the handler never runs inside handshake itself.
  asio::post(m_Strand, [handler = std::move(handler)] { handler(boost::system::error_code()); });
}

void Http_Query_Tcp_Stream::read_some(void* buffer, std::size_t capacity, IoHandler handler) {
  asio::post(m_Strand, [self = shared_from_this(), this, buffer, capacity, handler = std::move(handler)]() mutable {
    m_Socket.async_read_some(asio::buffer(buffer, capacity),
                             asio::bind_executor(m_Strand, [self, handler = std::move(handler)](
                                                               const boost::system::error_code& error,
                                                               std::size_t bytes) { handler(error, bytes); }));
  });
}

void Http_Query_Tcp_Stream::write_some(const void* data, std::size_t size, IoHandler handler) {
  asio::post(m_Strand, [self = shared_from_this(), this, data, size, handler = std::move(handler)]() mutable {
    m_Socket.async_write_some(asio::buffer(data, size),
                              asio::bind_executor(m_Strand, [self, handler = std::move(handler)](
                                                                const boost::system::error_code& error,
                                                                std::size_t bytes) { handler(error, bytes); }));
  });
}

void Http_Query_Tcp_Stream::shutdown() {
  asio::post(m_Strand, [self = shared_from_this(), this] {
    boost::system::error_code ignored;
    m_Socket.shutdown(tcp::socket::shutdown_both, ignored);
  });
}

void Http_Query_Tcp_Stream::close() {
  asio::post(m_Strand, [self = shared_from_this(), this] {
    boost::system::error_code ignored;
    // Pending reads and writes complete with an aborted error, which releases the references their
    // handlers hold. Errors from an already closed socket are ignored.
    m_Socket.cancel(ignored);
    m_Socket.close(ignored);
  });
}

void writeAllToStream(const std::shared_ptr<Http_Query_Stream>& stream, std::shared_ptr<const std::string> data,
                      Http_Query_Stream::DoneHandler done, std::size_t offset) {
  // Also ends empty text at once, without a write.
  if (offset >= data->size()) {
    done(boost::system::error_code());
    return;
  }
  const char* at = data->data() + offset;
  const std::size_t left = data->size() - offset;
  // The lambda's copy of data keeps the bytes behind the raw pointer alive. With 10 bytes and a
  // first write of 4, the next call starts at offset 4 with 6 left, and offset 10 then reports
  // success.
  stream->write_some(at, left,
                     [stream, data, done = std::move(done), offset](const boost::system::error_code& error,
                                                                    std::size_t written) mutable {
                       if (error) {
                         done(error);
                         return;
                       }
                       writeAllToStream(stream, std::move(data), std::move(done), offset + written);
                     });
}
