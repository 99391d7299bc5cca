/*
 * Turns address texts and a port into listening TCP acceptors, and bound endpoints back into
 * address texts. openTcpListeners takes each address through parse, open, options, bind and
 * listen, and hands the acceptor to the caller's list only after the last step succeeds. The first
 * failure is logged and ends the call, except for an address family the kernel lacks in the
 * default list.
 */
#include "common/net/tcp_listeners.h"

#include <arpa/inet.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <optional>

#include "common/net/ipv6_support.h"
#include "log/log.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void logListenError(const std::string& text) { logMessage(text, LOG_ERROR, "", 0); }

const std::vector<std::string>& defaultListenAddresses() {
  static const std::vector<std::string> addresses =
      isIpv6Supported() ? std::vector<std::string>{"0.0.0.0", "::"} : std::vector<std::string>{"0.0.0.0"};
  return addresses;
}

// IPv6 first (it accepts a "%scope" suffix), then IPv4 dotted decimal only.
std::optional<asio::ip::address> parseListenAddress(const std::string& text) {
  boost::system::error_code ec;
  const auto v6 = asio::ip::make_address_v6(text, ec);
  if (!ec) return asio::ip::address(v6);
  const auto v4 = asio::ip::make_address_v4(text, ec);
  if (!ec) return asio::ip::address(v4);
  // The second parse has overwritten ec, so the line reports the IPv4 error even for a mistyped
  // IPv6 address.
  logListenError("invalid address '" + text + "' errorcode " + std::to_string(ec.value()) + ":" + ec.message());
  return std::nullopt;
}

// The text of one address, or nothing when it cannot be written.
std::optional<std::string> addressText(const asio::ip::address& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    if (::inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
  }
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  if (::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer) == nullptr) return std::nullopt;
  std::string text(buffer);
  // inet_ntop sees only the 16 address bytes, so the scope is added by hand: fe80::1 with scope id
  // 2 becomes "fe80::1%2".
  if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  return text;
}

}  // namespace

int openTcpListeners(asio::io_context& context, const std::vector<std::string>& addresses, uint32_t port,
                     TcpAcceptorList& acceptors) {
  const auto& defaults = defaultListenAddresses();  // probed once, on the first call
  const bool useDefault = addresses.empty();
  const auto& list = useDefault ? defaults : addresses;
  // Checked before the cast to 16 bits below, which would turn 65536 into port 0 and let the
  // kernel pick a port.
  if (port == 0 || port > 65535) {
    logListenError("Invalid tcp port " + std::to_string(port));
    return -1;
  }
  const std::string portText = std::to_string(port);

  for (const std::string& text : list) {
    const auto address = parseListenAddress(text);
    if (!address) return -1;
    const tcp::endpoint endpoint(*address, static_cast<unsigned short>(port));

    // Closed by its destructor on every early return below.
    auto acceptor = std::make_unique<tcp::acceptor>(context);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    // Only the default list may lose a family; an address the caller named explicitly fails the
    // whole call instead.
    if (ec == asio::error::address_family_not_supported && useDefault) {
      continue;  // no IPv6 in this kernel: the IPv4 default still serves
    }
    if (ec) {
      logListenError("could not open listening tcp socket " + ec.message());
      return -1;
    }
    // Has to precede bind to take effect; it lets a restarted server bind while old connections on
    // the port linger in TIME_WAIT.
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) {
      logListenError("could not set listening tcp socket to reuse address " + ec.message());
      return -1;
    }
    if (address->is_v6()) {
      acceptor->set_option(asio::ip::v6_only(true), ec);
      if (ec) {
        logListenError("could not set v6_only option on " + text + " " + ec.message());
        return -1;
      }
    }
    acceptor->bind(endpoint, ec);
    if (ec) {
      logListenError("could not bind listening tcp socket on " + text + " : " + portText + " " + ec.message());
      return -1;
    }
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      logListenError("could not listen for tcp socket on " + text + " : " + portText + " " + ec.message());
      return -1;
    }
    acceptors.push_back(std::move(acceptor));
  }

  if (acceptors.empty()) {
    logListenError("could not bind to default address on ipv4 or ipv6");
    return -1;
  }
  return 0;
}

std::vector<std::string> endpointsToStrings(const std::vector<tcp::endpoint>& endpoints) {
  std::vector<std::string> texts;
  std::optional<asio::ip::address> previous;
  for (const tcp::endpoint& endpoint : endpoints) {
    // Only neighbours are compared, so addresses A, A, B, A give A, B, A.
    const asio::ip::address address = endpoint.address();
    // address equality covers family, bytes and the IPv6 scope id.
    if (previous && *previous == address) continue;
    previous = address;
    if (auto text = addressText(address)) texts.push_back(std::move(*text));
  }
  return texts;
}
