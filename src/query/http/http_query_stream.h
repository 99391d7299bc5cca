#pragma once
// The byte stream beneath one HTTP query connection: a plain TCP socket or a
// TLS session over one. The connection reads its request through it, the
// reply writes through it and ends it.
//
// Threads: every operation runs on the stream's own strand; called from
// elsewhere it re-posts itself there. Completions run on that strand. The
// endpoints are read once, when the stream is made, so any thread may ask
// for them.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class Http_Query_Stream : public std::enable_shared_from_this<Http_Query_Stream> {
 public:
  using DoneHandler = std::function<void(boost::system::error_code)>;
  using IoHandler = std::function<void(boost::system::error_code, std::size_t)>;

  virtual ~Http_Query_Stream() = default;

  // The TLS handshake; a plain stream completes at once with success.
  virtual void handshake(DoneHandler handler) = 0;
  // One read of at most `capacity` bytes into `buffer`, or one write of at
  // most `size` bytes; the memory stays the caller's until the handler runs.
  virtual void read_some(void* buffer, std::size_t capacity, IoHandler handler) = 0;
  virtual void write_some(const void* data, std::size_t size, IoHandler handler) = 0;
  // Graceful end: TLS close-notify when the handshake is over, then the TCP
  // shutdown of both directions.
  virtual void shutdown() = 0;
  // Ends the connection at once; pending operations complete with an error.
  virtual void close() = 0;

  // Read when the stream was made; an error when they could not be read.
  const boost::asio::ip::tcp::endpoint& localEndpoint() const { return m_Local; }
  const boost::asio::ip::tcp::endpoint& remoteEndpoint() const { return m_Remote; }
  boost::system::error_code endpointError() const { return m_EndpointError; }

 protected:
  // Reads both endpoints of the socket.
  void takeEndpoints(const boost::asio::ip::tcp::socket& socket);

 private:
  boost::asio::ip::tcp::endpoint m_Local;
  boost::asio::ip::tcp::endpoint m_Remote;
  boost::system::error_code m_EndpointError;
};

// HTTP: the accepted socket itself.
class Http_Query_Tcp_Stream : public Http_Query_Stream {
 public:
  explicit Http_Query_Tcp_Stream(boost::asio::ip::tcp::socket socket);

  void handshake(DoneHandler handler) override;
  void read_some(void* buffer, std::size_t capacity, IoHandler handler) override;
  void write_some(const void* data, std::size_t size, IoHandler handler) override;
  void shutdown() override;
  void close() override;

 private:
  boost::asio::ip::tcp::socket m_Socket;  // strand
  boost::asio::strand<boost::asio::any_io_executor> m_Strand;
};

// Writes every byte of `data` (kept alive by the shared text) through the
// stream, then calls `done` with the first error or success.
void writeAllToStream(const std::shared_ptr<Http_Query_Stream>& stream, std::shared_ptr<const std::string> data,
                      Http_Query_Stream::DoneHandler done, std::size_t offset = 0);
