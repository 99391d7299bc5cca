#include "common/net/ipv6_support.h"

#include <sys/socket.h>
#include <unistd.h>

bool isIpv6Supported() {
  // A kernel without IPv6 (or with it disabled at boot) refuses the family
  // with EAFNOSUPPORT; anything that opens counts as support.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
