#pragma once
// Small cryptographic helpers on libtomcrypt that the rest of the server calls
// by name: SHA-1 of a buffer and base64 encoding.
//
// Threads: no shared state except the SHA-1 descriptor index, which is looked
// up once under a thread-safe one-time initialisation. Failures of the
// primitives are fatal (CRITICAL on channel "Crypt" ends the process).

#include <cstddef>
#include <string>

// Registers libtomcrypt's SHA-1 descriptor under the name "sha1". The server
// start calls it before anything hashes; false when libtomcrypt refuses it.
// Registering again is harmless (the existing slot is reused).
bool registerSha1Hash();

// Writes the 20-byte SHA-1 digest of `length` bytes at `input` into `output`.
// The "sha1" hash must have been registered (registerSha1Hash).
void cryptSha1(unsigned char* output, const void* input, size_t length);

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding; empty input gives "".
std::string cryptBase64Encode(const void* input, size_t length);
