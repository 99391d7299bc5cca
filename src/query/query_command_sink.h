#pragma once
// Where a query session hands its command lines: the command layer's entry
// for ServerQuery lines. The command layer answers every line through the
// Query_Transmission_Receive it is given, ending with one "error" line, also
// when the command succeeded.
//
// Threads: onQueryCommand is called on a query pool thread (the session's
// strand, or a plain pool thread for the "dummy_connectionlost" line of a
// session that is gone); the answer may come from any thread.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

class Query_Transmission_Receive;

struct QueryCommandLine {
  // Flag bits: the failed-login ban applies; a line the server made itself.
  static constexpr uint32_t kFlagCheckLoginBan = 1;
  static constexpr uint32_t kFlagServerMade = 2;

  std::string text;               // the line, without line end
  uint64_t connectionId = 0;      // Query_Transport::id of the session
  uint64_t serverId = 0;          // selected virtual server, 0 = none
  uint16_t clientId = 0;          // the session's client id on that server
  boost::asio::ip::tcp::endpoint source;  // the peer
  uint32_t flags = 0;
};

class QueryCommandSink {
 public:
  virtual ~QueryCommandSink() = default;
  virtual void onQueryCommand(QueryCommandLine line, Query_Transmission_Receive& receiver) = 0;
};
