#pragma once
// The client side of TLS for HTTPS connections: an asynchronous stream over
// one TCP socket, with the TLS records run through libssl in memory. The
// stream moves bytes between the socket and the library; the library checks
// the server's chain against the factory's trusted certificates, and the
// certificate against `host`: a name against its DNS names (the name is
// also sent as the server name, SNI), an IP address against its IP address
// entries (no SNI: the server name may not be an address).
//
// Completions run on the socket's I/O context, never inside the call that
// started the operation. The owner starts at most one read and one write at
// a time and never overlaps the handshake or the shutdown with anything.
// Pending operations keep the stream's inner state alive, so the owner may
// destroy the stream at any time (its socket closes; pending work ends as
// aborted).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace http::tls {

class TlsClientConfig;

class ssl_stream {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;
  using IoHandler = std::function<void(const boost::system::error_code&, size_t)>;

  ssl_stream(boost::asio::io_context& io, TlsClientConfig* config);
  ~ssl_stream();
  ssl_stream(const ssl_stream&) = delete;
  ssl_stream& operator=(const ssl_stream&) = delete;

  boost::asio::ip::tcp::socket& next_layer();

  // Set by the owner before the handshake; `port` is kept, not used.
  void setTarget(const std::string& host, uint16_t port);

  void async_handshake(Handler handler);
  // Between 0 and `capacity` plain bytes. The peer's close_notify, and then
  // the first end of the socket, read as 0 bytes without an error; the next
  // end of the socket is the end-of-file error.
  void async_read_some(char* destination, size_t capacity, IoHandler handler);
  // Encrypts and sends all `size` bytes.
  void async_write(const char* source, size_t size, IoHandler handler);
  // Sends close_notify; the socket stays open.
  void async_shutdown(Handler handler);

 private:
  class Core;
  std::shared_ptr<Core> m_core;
};

}  // namespace http::tls
