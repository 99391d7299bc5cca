/*
 * Wraps libtomcrypt's base64 routines with size limits, a stricter padding check and exceptions in
 * place of return codes. The decoding calls all end in nativeBase64DecodeRaw; the outer ones drop
 * a trailing NUL or size the buffer first. isNativeBase64Text repeats the same tests without
 * decoding or throwing.
 */
#include "crypto/native_base64.h"

#include <tomcrypt.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "crypto/crypt_errors.h"

namespace {

constexpr size_t kMaxLength = 0xFFFFFFFFull;

// Whole groups of four with at most two "=" that end the text. The decoder
// checks the alphabet; this adds what it lets through (missing or misplaced
// padding).
bool hasStrictShape(const char* text, size_t length) {
  if (length % 4 != 0) return false;
  // Equals length when there is no padding; an empty text also passes this way.
  const size_t firstPad = std::find(text, text + length, '=') - text;
  if (firstPad == length) return true;
  // "A===" stops here with three characters left; "AB=C" gets past with two and fails below on the
  // C.
  if (length - firstPad > 2) return false;
  return std::all_of(text + firstPad, text + length, [](char c) { return c == '='; });
}

void refuseOversizeText(size_t length) {
  if (length > kMaxLength) throw std::invalid_argument("Error decoding data: Input size too large");
}

}  // namespace

std::string nativeBase64Encode(const void* data, size_t length) {
  if (length > kMaxLength) {
    throw std::length_error("Error determining encoded size: Input size too large");
  }
  if (length == 0) return {};
  // The encoder writes a terminating NUL after the 4-character groups.
  unsigned long size = static_cast<unsigned long>((length + 2) / 3 * 4 + 1);
  // Sized with room for the NUL: 4 input bytes give (4 + 2) / 3 * 4 + 1 = 9.
  std::string text(size, '\0');
  const int rc = base64_encode(static_cast<const unsigned char*>(data), length,
                               reinterpret_cast<unsigned char*>(text.data()), &size);
  if (rc != CRYPT_OK) throwCryptSystemError(errnoForTomcryptError(rc), "Error encoding data");
  // The encoder has set size to the length without the NUL, 8 for those 4 bytes, so this cuts the
  // extra byte.
  text.resize(size);
  return text;
}

size_t nativeBase64DecodeRaw(const char* text, size_t length, uint8_t* buffer, size_t capacity) {
  refuseOversizeText(length);
  if (length == 0) return 0;
  if (!hasStrictShape(text, length)) throwCryptSystemError(EINVAL, "Error decoding data");
  // In: the room in the buffer; out: the bytes decoded. The clamp costs nothing, as the output is
  // shorter than the text.
  unsigned long written = static_cast<unsigned long>(std::min(capacity, kMaxLength));
  const int rc = base64_strict_decode(reinterpret_cast<const unsigned char*>(text), length, buffer, &written);
  if (rc != CRYPT_OK) throwCryptSystemError(errnoForTomcryptError(rc), "Error decoding data");
  return written;
}

size_t nativeBase64Decode(const char* text, size_t length, uint8_t* buffer, size_t capacity) {
  refuseOversizeText(length);  // before looking at the last character
  if (length > 0 && text[length - 1] == '\0') --length;
  return nativeBase64DecodeRaw(text, length, buffer, capacity);
}

std::vector<uint8_t> nativeBase64DecodeBytes(const char* text, size_t length) {
  // An upper bound that ignores padding and a trailing NUL: "TQ==" reserves 3 bytes, decodes to 1,
  // and the resize trims the rest.
  std::vector<uint8_t> bytes(length / 4 * 3 + ((length >> 1) & 1) + (length & 1));
  bytes.resize(nativeBase64Decode(text, length, bytes.data(), bytes.size()));
  return bytes;
}

bool isNativeBase64Text(const char* text, size_t length) {
  if (length > 0 && text[length - 1] == '\0') --length;  // the decoders drop it too
  if (length > kMaxLength || !hasStrictShape(text, length)) return false;
  // "=" can be allowed anywhere here because hasStrictShape has already confined it to the end.
  return std::all_of(text, text + length, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}
