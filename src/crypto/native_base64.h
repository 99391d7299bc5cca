#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, one line, no line breaks).
// Decoding is strict: the text is whole 4-character groups, "=" only as the
// last one or two characters, no whitespace. Failures are exceptions:
//   encode: std::length_error("Error determining encoded size: Input size too large")
//           above 2^32 - 1 bytes, std::system_error("Error encoding data");
//   decode: std::invalid_argument("Error decoding data: Input size too large")
//           above 2^32 - 1 characters, std::system_error("Error decoding data")
//           for bad text or a buffer that is too small.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string nativeBase64Encode(const void* data, size_t length);

// Decodes into `buffer` and returns the number of bytes written; an empty text gives 0.
size_t nativeBase64DecodeRaw(const char* text, size_t length, uint8_t* buffer, size_t capacity);

// As nativeBase64DecodeRaw, but a NUL as the text's last character is not part of it.
size_t nativeBase64Decode(const char* text, size_t length, uint8_t* buffer, size_t capacity);

std::vector<uint8_t> nativeBase64DecodeBytes(const char* text, size_t length);

// Whether the decoders take the text (strict shape, the alphabet), without
// decoding it: callers that must not throw check first.
bool isNativeBase64Text(const char* text, size_t length);
