#include "common/common_crypt_functions.h"

#include <tomcrypt.h>

#include <cstdint>

#include "log/log.h"

namespace {
constexpr const char* kChannel = "Crypt";

int sha1HashIndex() {
  // Looked up once: the registered descriptors never move once the server
  // start has registered them.
  static const int index = find_hash("sha1");
  return index;
}

// libtomcrypt refuses a null buffer even for zero bytes.
const unsigned char* bytesOrEmpty(const void* input) {
  static const unsigned char empty = 0;
  return input != nullptr ? static_cast<const unsigned char*>(input) : &empty;
}
}  // namespace

bool registerSha1Hash() { return register_hash(&sha1_desc) != -1; }

void cryptSha1(unsigned char* output, const void* input, size_t length) {
  KL3_ASSERT(input != nullptr || length == 0, kChannel, "");
  unsigned long outputlen = 20;
  const int rc = hash_memory(sha1HashIndex(), bytesOrEmpty(input),
                             static_cast<unsigned long>(length), output, &outputlen);
  if (rc != CRYPT_OK) logMessage("Received Error (1)", LOG_CRITICAL, kChannel, 0);
  KL3_ASSERT(outputlen == 20, kChannel, "");
}

std::string cryptBase64Encode(const void* input, size_t length) {
  const bool sizeCheck = length <= UINT32_MAX;
  KL3_ASSERT(sizeCheck, kChannel, "");
  if (length == 0) return {};
  // Four output characters per three input bytes plus the terminating zero
  // fit comfortably in 2 * length + 6.
  std::string out(2 * length + 6, '\0');
  unsigned long outlen = static_cast<unsigned long>(out.size());
  const int rc = base64_encode(static_cast<const unsigned char*>(input),
                               static_cast<unsigned long>(length),
                               reinterpret_cast<unsigned char*>(out.data()), &outlen);
  if (rc != CRYPT_OK) logMessage("Received Error (2)", LOG_CRITICAL, kChannel, 0);
  out.resize(outlen);
  return out;
}
