/*
 * Loops over getrandom, moving past the bytes of each partial read until the whole buffer is
 * filled.
 */
#include "crypto/os_random.h"

#include <sys/random.h>

#include <cerrno>

int osRandomBytes(uint8_t* buffer, size_t length) {
  while (length > 0) {
    const ssize_t got = getrandom(buffer, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    buffer += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}
