/*
 * Hashes and encodes buffers through libtomcrypt and builds identity, stored-text and random-text
 * helpers on top. The security level check runs through cryptSha1, the letter form of an id
 * through cryptBase64Decode, and random texts through cryptBase64Encode. registerSha1Hash has to
 * succeed before the first hash. Failures while hashing or encoding are logged as critical,
 * whereas undecodable input is reported back to the caller.
 */
#include "common/crypt/common_crypt_functions.h"

#include <tomcrypt.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "common/crypt/randomnumber.h"
#include "common/ids/error_codes.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "Crypt";

// find_hash gives -1 for a name that isn't registered, and a first call made too early would keep
// that -1 for the whole process.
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
  // Goes in as the room in output and comes back as the number of bytes written.
  unsigned long outputlen = 20;
  const int rc =
      hash_memory(sha1HashIndex(), bytesOrEmpty(input), static_cast<unsigned long>(length), output, &outputlen);
  if (rc != CRYPT_OK) logMessage("Received Error (1)", LOG_CRITICAL, kChannel, 0);
  KL3_ASSERT(outputlen == 20, kChannel, "");
}

std::string cryptBase64Encode(const void* input, size_t length) {
  // unsigned long has only 32 bits on Windows, so a longer length would be cut by the casts below.
  const bool sizeCheck = length <= UINT32_MAX;
  KL3_ASSERT(sizeCheck, kChannel, "");
  if (length == 0) return {};
  // Four output characters per three input bytes plus the terminating zero
  // fit comfortably in 2 * length + 6.
  std::string out(2 * length + 6, '\0');
  // Goes in as the buffer size and comes back as the text length without the terminating zero: 80
  // input bytes get 166 characters of room and use 108.
  unsigned long outlen = static_cast<unsigned long>(out.size());
  const int rc = base64_encode(static_cast<const unsigned char*>(input), static_cast<unsigned long>(length),
                               reinterpret_cast<unsigned char*>(out.data()), &outlen);
  if (rc != CRYPT_OK) logMessage("Received Error (2)", LOG_CRITICAL, kChannel, 0);
  out.resize(outlen);
  return out;
}

size_t cryptBase64Decode(const char* text, size_t length, unsigned char* output, size_t capacity, int* error) {
  *error = 1;
  if (length > 2 * capacity + 6) return 0;
  unsigned long written = static_cast<unsigned long>(capacity);
  if (base64_decode(reinterpret_cast<const unsigned char*>(bytesOrEmpty(text)), static_cast<unsigned long>(length),
                    output, &written) != CRYPT_OK) {
    return 0;
  }
  *error = 0;
  return written;
}

void xorBytes(unsigned char* destination, const unsigned char* source, size_t count) {
  for (size_t i = 0; i < count; ++i) destination[i] ^= source[i];
}

std::string uidToLetterId(std::string_view uniqueId, unsigned int* error) {
  unsigned char digest[20];
  int decodeError = 0;
  const size_t length = cryptBase64Decode(uniqueId.data(), uniqueId.size(), digest, sizeof digest, &decodeError);
  // Valid base64 of another length is refused as well, so the letters always come from a
  // completely filled digest.
  if (decodeError != 0 || length != sizeof digest) {
    *error = ERROR_convert_error;
    return {};
  }
  std::string letters;
  letters.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    // The byte 0x3F becomes "dp": 3 is "d" and 15 is "p".
    letters.push_back(static_cast<char>('a' + (b >> 4)));
    letters.push_back(static_cast<char>('a' + (b & 15)));
  }
  *error = 0;
  return letters;
}

bool checkIdentitySecurityLevel(std::string_view publicKeyText, uint64_t counter, uint32_t level) {
  char number[24];
  std::snprintf(number, sizeof number, "%" PRIu64, counter);
  std::string joined(publicKeyText);
  joined += number;
  unsigned char digest[20];
  cryptSha1(digest, joined.data(), joined.size());

  // The cap keeps wholeBytes at 16 or less, so the reads below stay inside the 20-byte digest.
  if (level > 128) level = 128;
  const uint32_t wholeBytes = level / 8;
  for (uint32_t i = 0; i < wholeBytes; ++i) {
    if (digest[i] != 0) return false;
  }
  const uint32_t bits = level % 8;
  // Level 10 needs the first byte zero and the two lowest bits of the second clear (mask 3). A
  // digest starting 00 04 passes it but fails level 11, whose mask is 7.
  return bits == 0 || (digest[wholeBytes] & ((1u << bits) - 1)) == 0;
}

namespace {
// Any fixed bytes do: the table only keeps the stored texts from reading as
// plain text in the program file. A small generator makes it without zeros,
// so no text ends early by accident.
constexpr std::array<uint8_t, 255> makeBuildTextXorTable() {
  std::array<uint8_t, 255> table{};
  uint32_t state = 0x4B4C3321u;
  for (auto& b : table) {
    state = state * 1103515245u + 12345u;
    // The remainder is 0 to 254, so adding 1 gives 1 to 255.
    b = static_cast<uint8_t>((state >> 16) % 255 + 1);
  }
  return table;
}
}  // namespace

const std::array<uint8_t, 255> kBuildTextXorTable = makeBuildTextXorTable();

std::string unscrambleHexText(std::string_view scrambled) {
  // Two letters for each of the 255 table entries make 510, so the index can't run past the table.
  if (scrambled.size() % 2 != 0 || scrambled.size() > 510) return {};
  std::string text;
  for (size_t i = 0; i < scrambled.size() / 2; ++i) {
    const int c1 = static_cast<unsigned char>(scrambled[2 * i]);
    const int c2 = static_cast<unsigned char>(scrambled[2 * i + 1]);
    // 113 is what the two "a" offsets, 16 * 97 + 97, leave modulo 256. "dp" gives 1600 + 112 - 113
    // = 1599, which is 63 modulo 256, the 0x3F it was written from. The XOR applies last.
    const auto byte = static_cast<uint8_t>(((16 * c1 + c2 - 113) % 256 + 256) % 256 ^ kBuildTextXorTable[i]);
    if (byte == 0) break;
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

std::string randomText(RandomNumber* randomNumber, size_t count) {
  KL3_ASSERT(randomNumber != 0, kChannel, "");
  unsigned char bytes[80];
  randomNumber->getBytes(bytes, sizeof bytes);
  std::string text = cryptBase64Encode(bytes, sizeof bytes);  // 108 characters, the last "="
  // The text can be derived from these bytes, so they are wiped from the stack.
  zeromem(bytes, sizeof bytes);
  if (count < text.size()) text.resize(count);
  for (char& c : text) {
    if (c == '/') c = 'R';
  }
  return text;
}

// The result is 64 raw bytes that may include zeros, so it must be handled by size and not as a C
// string.
std::string packKeyPair(const std::array<uint8_t, 32>& publicKey, const std::array<uint8_t, 32>& privateKey) {
  std::string packed(publicKey.begin(), publicKey.end());
  packed.append(privateKey.begin(), privateKey.end());
  return packed;
}
