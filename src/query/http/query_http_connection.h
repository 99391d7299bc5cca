#pragma once
// One accepted HTTP or HTTPS query connection up to its single request:
// admission, the TLS handshake (HTTPS), reading the request within the head
// and body limits, then either running it or answering its error. The
// connection is never read again; the reply takes the stream over.
//
// Once the head is in, the address is checked again (deny list, flood
// bucket) and the head's own errors and the API key are answered before a
// byte of the body is read, so a peer without a valid key cannot make the
// server read or parse a body.
//
// A guard drops the connection without a reply when handshake and request
// together take longer than the manager's HTTP request time-out, so idle
// peers cannot hold their address's connection slots.
//
// Threads: one operation is pending at a time and every completion runs on
// the stream's strand; the guard only closes the stream, which re-posts
// itself there.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

class Http_Query_Stream;
class Query_Manager;

class Query_Http_Connection : public std::enable_shared_from_this<Query_Http_Connection> {
 public:
  // Longest request head (request line, fields and the blank line that ends
  // them) and body a connection reads.
  static constexpr std::size_t kHeaderLimit = 8192;
  static constexpr std::uint64_t kBodyLimit = 1048576;

  // Admits the peer through the manager; a refused or nameless peer is
  // closed without a word.
  static void accept(std::shared_ptr<Http_Query_Stream> stream, std::shared_ptr<Query_Manager> manager);

  Query_Http_Connection(std::shared_ptr<Http_Query_Stream> stream, std::shared_ptr<Query_Manager> manager);
  // The peer address counts one connection less.
  ~Query_Http_Connection();

 private:
  void start();
  void readMore();
  void onRead(const boost::system::error_code& error, std::size_t bytes);
  // Feeds the buffer to the parser, the head at most up to its limit; false
  // for a malformed request or one over a limit.
  bool feedParser();
  // True when the request was answered (or dropped) from its head alone.
  bool answeredFromHead();
  void onRequest();
  void drop();

  std::shared_ptr<Http_Query_Stream> m_Stream;
  std::shared_ptr<Query_Manager> m_Manager;
  const boost::asio::ip::address m_PeerAddress;  // admitted, released with the connection
  boost::asio::steady_timer m_Guard;
  boost::beast::flat_buffer m_Buffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_Parser;
  std::size_t m_HeadBytes = 0;  // of the head, handed to the parser so far
  bool m_HeadChecked = false;
  // One read of the socket; a request head or body arrives in as many as it takes.
  static constexpr std::size_t kReadChunkBytes = 16384;
  char m_ReadBuffer[kReadChunkBytes];
};
