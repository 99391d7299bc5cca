/*
 * Maps libtomcrypt result codes to errno values and throws errno values as std::system_error; a
 * code without a case of its own becomes EIO.
 */
#include "crypto/crypt_errors.h"

#include <tomcrypt.h>

#include <cerrno>
#include <system_error>

void throwCryptSystemError(int errnoValue, const char* text) {
  throw std::system_error(errnoValue, std::system_category(), text);
}

int errnoForTomcryptError(int tomcryptError) {
  switch (tomcryptError) {
    case CRYPT_MEM:
      return ENOMEM;
    case CRYPT_BUFFER_OVERFLOW:
      return ENOBUFS;
    case CRYPT_INVALID_ARG:
    case CRYPT_INVALID_PACKET:
      return EINVAL;
    default:
      return EIO;
  }
}
