#pragma once
// API keys of the HTTP query: the key record, the making of a key text and
// the first-start key of the ServerQuery administrator.
//
// Only the SHA-256 hash of a key text is ever kept or stored; the text itself
// is shown once, when the key is made. The first two bytes of the key carry
// its scope for the reader's convenience; nothing decodes them: the record's
// scope is what counts.

#include <array>
#include <cstdint>
#include <string>

#include "common/ids/result_code.h"
#include "crypto/ctr_drbg.h"
#include "server/records/query_api_key.h"

using ApiKeyHash = std::array<uint8_t, 32>;

// Times are 100-nanosecond ticks since 1970-01-01 UTC; the database keeps
// whole seconds.
inline constexpr int64_t kApiKeyTicksPerSecond = 10000000;

// A key whose expiry equals its creation never expires.
inline bool apiKeyNeverExpires(const Query_Api_Key& key) { return key.expires == key.created; }
inline bool apiKeyExpiredAt(const Query_Api_Key& key, int64_t nowTicks) {
  return !apiKeyNeverExpires(key) && key.expires < nowTicks;
}

// The system clock in 100-ns ticks since 1970.
int64_t apiKeyNowTicks();

// A CTR-DRBG seeded from the system's entropy with the program's fixed
// personalisation text. Draws are serialised by its own lock.
class ApiKeyGenerator {
 public:
  // 0 keeps the library's reseed interval.
  explicit ApiKeyGenerator(unsigned reseedInterval = 0);
  ApiKeyGenerator(const ApiKeyGenerator&) = delete;
  ApiKeyGenerator& operator=(const ApiKeyGenerator&) = delete;

  // False when seeding failed; then every draw fails too.
  bool seeded() const { return m_drbg.seeded(); }
  // An empty text on success, else the failure.
  std::string draw(uint8_t* buffer, size_t length) { return m_drbg.draw(buffer, length); }

 private:
  CtrDrbg m_drbg;  // wipes its state when it goes
};

struct GeneratedApiKey {
  std::string text;  // empty when making the key failed
  ApiKeyHash hash{};
};

// 30 bytes (scope, 16-bit little-endian, then 28 random bytes) as 40
// characters of URL-safe base64 ("-" and "_" for "+" and "/"), and the
// SHA-256 of that text. A failure logs an ERROR and gives an empty text.
GeneratedApiKey generateApiKey(ApiKeyGenerator& generator, int32_t scope);

// SHA-256 of a presented key text, exactly as given.
ApiKeyHash hashApiKeyText(const std::string& text);

// Makes a never-expiring manage key for `ownerDbId` on every virtual server
// and stores it; the key text comes back in `keyText`. ERROR_crypto_error when
// no key could be made, else the result of the insert.
ResultCode createServerAdminApiKey(uint64_t ownerDbId, std::string& keyText);
// The same key made but not stored: its text and the record to store (by a
// caller that keeps keys in memory too).
ResultCode makeServerAdminApiKey(uint64_t ownerDbId, std::string& keyText, Query_Api_Key& record);
