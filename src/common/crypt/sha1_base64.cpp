/*
 * Hashes the text to 20 bytes and encodes them; empty text skips both steps.
 */
#include "common/crypt/sha1_base64.h"

#include "common/crypt/common_crypt_functions.h"

std::string sha1Base64(std::string_view text) {
  if (text.empty()) return {};
  unsigned char digest[20];
  cryptSha1(digest, text.data(), text.size());
  return cryptBase64Encode(digest, sizeof digest);
}
