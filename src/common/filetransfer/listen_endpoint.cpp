/*
 * Describes the listen addresses and chooses which of them to announce to a client. Kind, family
 * and text are worked out once when an endpoint is made, so the choice compares the client's kind
 * and family with stored numbers. Sorting works on the addresses themselves, with a key that also
 * decides what counts as a duplicate.
 */
#include "common/filetransfer/listen_endpoint.h"

#include <algorithm>
#include <tuple>

namespace filetransfer {

namespace {

int familyOf(const boost::asio::ip::address& address) { return address.is_v4() ? 1 : 2; }

bool sameAddress(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  // The scope id counts because the same link-local address can exist on several interfaces.
  return a.to_v6().to_bytes() == b.to_v6().to_bytes() && a.to_v6().scope_id() == b.to_v6().scope_id();
}

}  // namespace

int classifyAddress(const boost::asio::ip::address& address) {
  if (address.is_unspecified()) return kUnspecified;
  if (address.is_loopback()) return kLoopback;
  if (address.is_v6()) {
    const auto bytes = address.to_v6().to_bytes();
    // Compares the top ten bits, the prefix fe80::/10: febf:: still matches, fec0:: does not. An
    // IPv4 address never gets this kind.
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return kLinkLocal;
  }
  return kOtherAddress;
}

ListenEndpoint makeListenEndpoint(const boost::asio::ip::address& address) {
  return {classifyAddress(address), familyOf(address), address.to_string(), address};
}

std::string endpointText(const boost::asio::ip::address& address, uint16_t port) {
  const std::string host = address.is_v4() ? address.to_string() : "[" + address.to_string() + "]";
  return host + ":" + std::to_string(port);
}

std::string formatListenAddresses(const std::vector<ListenEndpoint>& endpoints, const boost::asio::ip::address& client,
                                  const boost::asio::ip::address& server) {
  const int family = familyOf(client);
  for (const ListenEndpoint& endpoint : endpoints)
    if (endpoint.family == family && endpoint.kind == kUnspecified) return "";
  const auto collect = [&](int kind) {
    std::vector<const ListenEndpoint*> found;
    for (const ListenEndpoint& endpoint : endpoints)
      if (endpoint.family == family && endpoint.kind == kind) found.push_back(&endpoint);
    return found;
  };
  const int kind = classifyAddress(client);
  std::vector<const ListenEndpoint*> found = collect(kind);
  // A loopback or link-local client falls back to ordinary listeners, but not the other way round:
  // an ordinary client is never offered a loopback or link-local address.
  if (found.empty() && kind != kOtherAddress) found = collect(kOtherAddress);
  if (found.empty()) return "";
  std::string joined;
  for (const ListenEndpoint* endpoint : found) {
    // One match discards the whole list, including what is already joined.
    if (sameAddress(server, endpoint->address)) return "";
    if (!joined.empty()) joined += ",";
    joined += endpoint->text;
  }
  return joined;
}

std::vector<std::string> sortedListenAddresses(const std::vector<ListenEndpoint>& endpoints) {
  std::vector<boost::asio::ip::address> addresses;
  for (const ListenEndpoint& endpoint : endpoints) addresses.push_back(endpoint.address);
  const auto key = [](const boost::asio::ip::address& a) {
    std::array<unsigned char, 16> bytes{};
    if (a.is_v4()) {
      const auto v4 = a.to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), bytes.begin());
    } else {
      bytes = a.to_v6().to_bytes();
    }
    return std::make_tuple(familyOf(a), bytes, a.is_v6() ? a.to_v6().scope_id() : 0);
  };
  std::sort(addresses.begin(), addresses.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  // std::unique drops neighbours only, so it relies on the sort above using the same key.
  addresses.erase(
      std::unique(addresses.begin(), addresses.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
      addresses.end());
  std::vector<std::string> texts;
  for (const auto& address : addresses) texts.push_back(address.to_string());
  return texts;
}

}  // namespace filetransfer
