/*
 * Installs the libtommath descriptor once; concurrent first callers wait until it is set.
 */
#include "common/crypt/tomcrypt_math.h"

#include <tomcrypt.h>

#include <mutex>

void useTomcryptMath() {
  static std::once_flag once;
  std::call_once(once, [] { ltc_mp = ltm_desc; });
}
