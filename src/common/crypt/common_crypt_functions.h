#pragma once
// Small cryptographic helpers on libtomcrypt that the rest of the server calls
// by name: SHA-1 of a buffer, base64 both ways, unique-id forms, the identity
// security level and random texts.
//
// Threads: no shared state except the SHA-1 descriptor index, which is looked
// up once under a thread-safe one-time initialisation. Failures of the
// primitives are fatal (CRITICAL on channel "Crypt" ends the process).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class RandomNumber;

// Registers libtomcrypt's SHA-1 descriptor under the name "sha1". The server
// start calls it before anything hashes; false when libtomcrypt refuses it.
// Registering again is harmless (the existing slot is reused).
bool registerSha1Hash();

// Writes the 20-byte SHA-1 digest of `length` bytes at `input` into `output`.
// The "sha1" hash must have been registered (registerSha1Hash).
void cryptSha1(unsigned char* output, const void* input, size_t length);

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding; empty input gives "".
std::string cryptBase64Encode(const void* input, size_t length);

// Decodes standard base64 into `output` (at most `capacity` bytes) and
// returns the number of bytes written. A text longer than 2 * capacity + 6
// characters, bad text or output that does not fit sets *error to 1 and
// returns 0; otherwise *error is 0.
size_t cryptBase64Decode(const char* text, size_t length, unsigned char* output, size_t capacity, int* error);

// destination[i] ^= source[i] for i < count.
void xorBytes(unsigned char* destination, const unsigned char* source, size_t count);

// The 40-letter form of a unique id: each of the 20 decoded bytes as two
// letters "a".."p", high nibble first. An id that does not decode to exactly
// 20 bytes gives "" and *error = ERROR_convert_error; else *error = 0.
std::string uidToLetterId(std::string_view uniqueId, unsigned int* error);

// True when SHA-1 of the public key text followed by the counter in decimal
// starts with `level` zero bits (levels above 128 count as 128): the first
// level/8 bytes zero, then the low level%8 bits of the next byte clear.
bool checkIdentitySecurityLevel(std::string_view publicKeyText, uint64_t counter, uint32_t level);

// The table the build XORs its stored build and version texts with before
// writing them as letter pairs (see unscrambleHexText).
extern const std::array<uint8_t, 255> kBuildTextXorTable;

// Reads a stored text: letter pairs as uidToLetterId writes them give bytes,
// which are XORed with kBuildTextXorTable and end at the first zero byte.
// Odd lengths and texts above 510 characters give "".
std::string unscrambleHexText(std::string_view scrambled);

// min(count, 108) characters from 80 random bytes in base64, "/" replaced by
// "R": letters, digits and "+", and a final "=" when count is 108 or more.
// For generated passwords, tokens and similar secrets.
std::string randomText(RandomNumber* randomNumber, size_t count);

// The server's protocol key pair as stored: 32 bytes of public key, then the
// 32-byte private scalar.
std::string packKeyPair(const std::array<uint8_t, 32>& publicKey, const std::array<uint8_t, 32>& privateKey);
