#pragma once
// Public keys a deployment names in the environment (base64 of the 32 key
// bytes): the client-version signing key, the certificate root.

#include <optional>

#include "crypto/ed25519.h"

// The key in environment variable `name`; empty when it is unset. A value
// that is no base64 of 32 bytes logs an ERROR on `logChannel` naming the
// variable and `fallback` ("the default ... is used"), and gives empty too.
std::optional<ed25519::Public_Key_t> publicKeySetting(const char* name, const char* logChannel, const char* fallback);
