/*
 * Decodes hex of either letter case and encodes in lower case; input characters are not checked.
 */
#pragma once
// Hex text <-> bytes for test vectors.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  // Setting 0x20 folds 'F' to 'f', giving 15.
  auto nibble = [](char c) -> uint8_t { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  // An unpaired last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

template <typename Bytes>
std::string toHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // Taken as uint8_t, a negative char still indexes within the digits.
  for (uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}
