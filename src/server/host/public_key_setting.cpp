/*
 * Reads a 32-byte public key from an environment variable as base64 text, and gives no key when
 * the text is missing or malformed.
 */
#include "server/host/public_key_setting.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/crypt/common_crypt_functions.h"
#include "log/log.h"

std::optional<ed25519::Public_Key_t> publicKeySetting(const char* name, const char* logChannel, const char* fallback) {
  const char* text = std::getenv(name);
  // A variable set to empty text counts as unset, so nothing is logged for it.
  if (text == nullptr || *text == 0) return std::nullopt;
  ed25519::Public_Key_t key{};
  // One byte larger than a key, so a value of 33 bytes still has room and the length check below
  // turns it down.
  unsigned char buffer[33];
  int error = 0;
  const size_t n = cryptBase64Decode(text, std::strlen(text), buffer, sizeof buffer, &error);
  if (error != 0 || n != key.size()) {
    logMessage(std::string(name) + " is not base64 of a 32-byte key; " + fallback, LOG_ERROR, logChannel, 0);
    return std::nullopt;
  }
  std::copy(buffer, buffer + key.size(), key.begin());
  return key;
}
