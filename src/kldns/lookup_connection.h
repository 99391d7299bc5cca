#pragma once
// One client of the lookup service: one request read, one answer written,
// then closed. Owned by the handlers of its pending operation and, while
// registered, by the server's reaper.

#include <array>
#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kldns/lookup_request.h"

namespace kldns {

struct LookupConnection {
  explicit LookupConnection(boost::asio::io_context& io) : socket(io) {}

  boost::asio::ip::tcp::socket socket;
  std::array<char, kMaxRequestBytes> request{};
  // Built apart from the request buffer: a normalised answer can be longer.
  std::string answer;
  std::size_t reaperSlot = 0;
  bool registered = false;
};

}  // namespace kldns
