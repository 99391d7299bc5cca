#pragma once
// One HTTPS query connection: a libssl session driven straight over the
// accepted, non-blocking TCP socket. Each library call runs on the stream's
// strand; when the library wants to read or write, the step waits until the
// socket is ready (without consuming data) and runs again.
//
// Threads: the TLS session and the socket are touched only on m_Strand
// (libssl's error queue is per thread, so each step reads it on the thread
// that made the call).

#include <openssl/types.h>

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
  // Frees the TLS session and closes the socket.
  ~Tls_Stream() override;

  // Switches the socket to non-blocking mode and binds a TLS session to the
  // configuration's current state; the stream keeps that state.
  boost::system::error_code setup(const Tls_Config& config);

  void handshake(DoneHandler handler) override;
  void read_some(void* buffer, std::size_t capacity, IoHandler handler) override;
  void write_some(const void* data, std::size_t size, IoHandler handler) override;
  void shutdown() override;
  void close() override;

  // Synchronous, on the caller's thread, for callers already on the strand
  // or holding the only reference: sends a close-notify after a finished
  // handshake (as far as the socket takes it at once), then shuts the TCP
  // socket down.
  boost::system::error_code shutdownNow();

 private:
  // One library call: 1 and the byte count on success, else what
  // SSL_get_error makes of its result.
  struct CallResult {
    int status;
    std::size_t bytes;
  };
  using LibraryCall = std::function<CallResult()>;

  void runStep(LibraryCall call, IoHandler done);

  boost::asio::ip::tcp::socket m_Socket;  // m_Strand
  boost::asio::strand<boost::asio::any_io_executor> m_Strand;
  std::shared_ptr<Tls_Config::State> m_Config;
  SSL* m_Ssl = nullptr;  // m_Strand
};
