/*
 * Builds the default listening list from one IPv6 probe, then keeps returning that string.
 */
#include "common/variables/default_bind_address.h"

#include "common/net/ipv6_support.h"

const std::string& defaultBindAddress() {
  static const std::string address = isIpv6Supported() ? "0.0.0.0, ::" : "0.0.0.0";
  return address;
}
