// The `ip` value of the transfer-start notifications, chosen from the listen
// endpoints for one client, and the address kinds it rests on.

#include <gtest/gtest.h>

#include "common/filetransfer/listen_endpoint.h"

namespace filetransfer {
namespace {

using boost::asio::ip::make_address;

// Keeps the order of the texts, which the comma-separated results below depend on. make_address
// throws on a text that is no address.
std::vector<ListenEndpoint> endpoints(std::initializer_list<const char*> texts) {
  std::vector<ListenEndpoint> list;
  for (const char* text : texts) list.push_back(makeListenEndpoint(make_address(text)));
  return list;
}

TEST(ListenEndpoint, ClassifiesAddresses) {
  const struct {
    const char* address;
    int kind;
  } cases[] = {{"0.0.0.0", kUnspecified}, {"::", kUnspecified},       {"127.0.0.1", kLoopback},
               {"127.9.9.9", kLoopback},  {"::1", kLoopback},         {"fe80::1", kLinkLocal},
               {"febf::1", kLinkLocal},   {"fec0::1", kOtherAddress}, {"10.0.0.5", kOtherAddress}};
  for (const auto& c : cases) EXPECT_EQ(classifyAddress(make_address(c.address)), c.kind) << c.address;
}

TEST(ListenEndpoint, FormatsTheAddressesAClientShouldUse) {
  // A loopback client is given the loopback address if there is one, otherwise the others, joined
  // by commas. A remote client is never given loopback, even if that leaves nothing.
  const struct {
    std::vector<ListenEndpoint> listening;
    const char* client;
    const char* server;
    const char* expected;
  } cases[] = {
      {endpoints({"0.0.0.0", "::"}), "192.168.1.4", "0.0.0.0", ""},
      {endpoints({"127.0.0.1", "10.0.0.5"}), "127.0.0.1", "0.0.0.0", "127.0.0.1"},
      {endpoints({"127.0.0.1", "10.0.0.5"}), "127.0.0.1", "127.0.0.1", ""},
      {endpoints({"127.0.0.1", "10.0.0.5"}), "203.0.113.9", "0.0.0.0", "10.0.0.5"},
      {endpoints({"127.0.0.1", "10.0.0.5"}), "203.0.113.9", "10.0.0.5", ""},
      {endpoints({"10.0.0.5", "10.0.0.6"}), "127.0.0.1", "0.0.0.0", "10.0.0.5,10.0.0.6"},
      {endpoints({"127.0.0.1"}), "203.0.113.9", "0.0.0.0", ""},
      {endpoints({"0.0.0.0", "::1"}), "::1", "::", "::1"},
      {endpoints({"127.0.0.1"}), "2001:db8::1", "::", ""},
  };
  // The text is also empty when the server address is itself in the list, or when a wildcard of
  // the client's family is listening. An IPv4 wildcard does not count for the client ::1, which
  // gets "::1".
  for (const auto& c : cases) {
    EXPECT_EQ(formatListenAddresses(c.listening, make_address(c.client), make_address(c.server)), c.expected)
        << c.client << " via " << c.server;
  }
}

TEST(ListenEndpoint, EndpointTextsAndTheSortedBindingList) {
  EXPECT_EQ(endpointText(make_address("0.0.0.0"), 30033), "0.0.0.0:30033");
  // IPv6 needs the brackets to set the port's colon apart from those of the address.
  EXPECT_EQ(endpointText(make_address("::"), 30033), "[::]:30033");
  const auto sorted = sortedListenAddresses(endpoints({"::", "10.0.0.5", "127.0.0.1", "10.0.0.5"}));
  EXPECT_EQ(sorted, (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "::"}));
}

}  // namespace
}  // namespace filetransfer
