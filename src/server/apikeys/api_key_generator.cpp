/*
 * Makes API keys: the text to hand out, its hash and the record to store. generateApiKey puts the
 * scope before random bytes, encodes them and hashes the finished text, so the same hash can be
 * computed from a text presented later. makeServerAdminApiKey builds a record around such a key,
 * and createServerAdminApiKey also inserts it. Failure to make a key travels up as an empty text.
 */
#include "server/apikeys/api_key_generator.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "common/ids/error_codes.h"
#include "crypto/native_base64.h"
#include "log/log.h"
#include "server/database/channel_statements.h"
#include "server/apikeys/api_key_command_scopes.h"

namespace {

// Fixed personalisation text of the key generators (64 bytes).
constexpr uint8_t kPersonalisation[64] = {'k',  'l',  '3',  's',  'e',  'r',  'v',  'e',  'r',  ' ',  'q',  'u',  'e',
                                          'r',  'y',  ' ',  'a',  'p',  'i',  ' ',  'k',  'e',  'y',  ' ',  'g',  'e',
                                          'n',  'e',  'r',  'a',  't',  'o',  'r',  ' ',  'v',  '1',  0x5c, 0x2e, 0x91,
                                          0x07, 0xd3, 0x4a, 0xb8, 0x6f, 0x12, 0xe0, 0x7b, 0x39, 0xa5, 0x0c, 0x68, 0xf1,
                                          0x2d, 0x94, 0x47, 0xbe, 0x03, 0x7a, 0xc6, 0x59, 0xe2, 0x18, 0x8d, 0x33};

constexpr size_t kRandomBytes = 28;
// 30 bytes divide evenly by 3, so the base64 text is 40 characters with no "=" padding.
constexpr size_t kKeyBytes = 2 + kRandomBytes;

}  // namespace

int64_t apiKeyNowTicks() {
  using namespace std::chrono;
  // The division drops the remainder: 1234 ns give 12 ticks.
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

ApiKeyGenerator::ApiKeyGenerator(unsigned reseedInterval)
    : m_drbg(std::span<const uint8_t>(kPersonalisation, sizeof kPersonalisation), reseedInterval) {}

ApiKeyHash hashApiKeyText(const std::string& text) {
  ApiKeyHash hash{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
  return hash;
}

GeneratedApiKey generateApiKey(ApiKeyGenerator& generator, int32_t scope) {
  GeneratedApiKey key;
  uint8_t buffer[kKeyBytes];
  // Low byte first: manage (4) is written as 04 00. Bits above the lower 16 are not carried.
  buffer[0] = static_cast<uint8_t>(scope & 0xff);
  buffer[1] = static_cast<uint8_t>((scope >> 8) & 0xff);
  const std::string error = generator.draw(buffer + 2, kRandomBytes);
  if (!error.empty()) {
    logMessage("failed to generate api key: " + error.substr(0, 255), LOG_ERROR, "", 0);
    return key;
  }
  try {
    key.text = nativeBase64Encode(buffer, sizeof buffer);
  } catch (const std::exception& failure) {
    logMessage(std::string("failed to generate api key: ") + failure.what(), LOG_ERROR, "", 0);
    key.text.clear();
    return key;
  }
  // The replacement must come before hashing, since the hash has to match the text exactly as it
  // is handed out.
  std::replace(key.text.begin(), key.text.end(), '+', '-');
  std::replace(key.text.begin(), key.text.end(), '/', '_');
  key.hash = hashApiKeyText(key.text);
  return key;
}

ResultCode makeServerAdminApiKey(uint64_t ownerDbId, std::string& keyText, Query_Api_Key& record) {
  // A generator of its own, wiped when it goes out of scope.
  ApiKeyGenerator generator(10000);
  if (!generator.seeded()) logMessage("unable to initialize entropy", LOG_CRITICAL, "", 0);
  GeneratedApiKey key = generateApiKey(generator, API_KEY_SCOPE_MANAGE);
  keyText = key.text;
  // On this path `record` is left as the caller passed it, while `keyText` is already empty.
  if (key.text.empty()) return ERROR_crypto_error;

  record = Query_Api_Key{};
  record.serverId = 0;
  record.ownerClientDbId = ownerDbId;
  record.scope = API_KEY_SCOPE_MANAGE;
  // One clock reading fills both fields, because equality is what marks a key as never expiring.
  // Two readings could differ by some ticks and give a key that expires almost at once.
  record.created = record.expires = apiKeyNowTicks();
  record.hash = key.hash;
  return ERROR_ok;
}

ResultCode createServerAdminApiKey(uint64_t ownerDbId, std::string& keyText) {
  Query_Api_Key record;
  const ResultCode made = makeServerAdminApiKey(ownerDbId, keyText, record);
  // When the insert fails, `keyText` still holds the text, so the caller must go by the result.
  return made.failed() ? made : dbInsertApiKey(record);
}
