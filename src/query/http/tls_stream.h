#pragma once
// One HTTPS query connection: an mbed TLS session driven over the accepted,
// non-blocking TCP socket. Each library call runs on the stream's strand;
// when the library wants to read or write, the step waits until the socket
// is ready (without consuming data) and runs again.
//
// Threads: the TLS context and the socket are touched only on m_Strand.

#include <mbedtls/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "query/http/http_query_stream.h"
#include "query/http/tls_config.h"

class Tls_Stream : public Http_Query_Stream {
 public:
  explicit Tls_Stream(boost::asio::ip::tcp::socket socket);
  // Frees the TLS context and closes the socket.
  ~Tls_Stream() override;

  // Switches the socket to non-blocking mode and binds a TLS context to the
  // configuration's current state; the stream keeps that state.
  boost::system::error_code setup(const Tls_Config& config);

  void handshake(DoneHandler handler) override;
  void read_some(void* buffer, std::size_t capacity, IoHandler handler) override;
  void write_some(const void* data, std::size_t size, IoHandler handler) override;
  void shutdown() override;
  void close() override;

  // Synchronous, on the caller's thread, for callers already on the strand
  // or holding the only reference: flushes pending TLS output or sends a
  // close-notify after a finished handshake, then shuts the TCP socket down.
  boost::system::error_code shutdownNow();

 private:
  using LibraryCall = std::function<int()>;

  void runStep(LibraryCall call, IoHandler done, bool handshakeStep);
  static int sendHook(void* context, const unsigned char* data, size_t length);
  static int receiveHook(void* context, unsigned char* buffer, size_t length);
  static void setDelayHook(void* context, uint32_t intermediateMs, uint32_t finalMs);
  static int getDelayHook(void* context);

  boost::asio::ip::tcp::socket m_Socket;                       // m_Strand
  boost::asio::strand<boost::asio::any_io_executor> m_Strand;
  std::shared_ptr<Tls_Config::State> m_Config;
  mbedtls_ssl_context m_Ssl;                                   // m_Strand
  bool m_SslReady = false;
  // The library's delay timer, in steady-clock nanoseconds; the final expiry
  // holds the lowest value while unset. Over TCP without a read time-out the
  // library never arms it.
  int64_t m_IntermediateExpiry = 0;
  int64_t m_FinalExpiry = INT64_MIN;
};
