/*
 * Pins down Base64 encoding and decoding: known pairs in both directions, one unbroken output
 * line, and the exact set of malformed texts that decoding refuses. The decoding calls differ in
 * their handling of a trailing NUL and in who supplies the buffer, and bad text surfaces as a
 * std::system_error. The last test ties the separate text check to the decoder, so a change to
 * what one accepts must be made in the other as well.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "crypto/native_base64.h"

namespace {

// RFC 4648 section 10.
const std::pair<std::string, std::string> kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

std::string decodeText(const std::string& text) {
  const auto bytes = nativeBase64DecodeBytes(text.data(), text.size());
  return std::string(bytes.begin(), bytes.end());
}

TEST(NativeBase64, RfcVectorsBothWays) {
  for (const auto& [plain, encoded] : kRfcVectors) {
    EXPECT_EQ(nativeBase64Encode(plain.data(), plain.size()), encoded);
    EXPECT_EQ(decodeText(encoded), plain) << encoded;
  }
}

TEST(NativeBase64, LongInputStaysOneLine) {
  // 300 bytes are 100 groups of three, so the output is 400 characters without padding. Three 0xfb
  // bytes encode as "+/v7", which brings in both non-alphanumeric characters of the alphabet.
  const std::string plain(300, '\xfb');
  const std::string encoded = nativeBase64Encode(plain.data(), plain.size());
  EXPECT_EQ(encoded.size(), 400u);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(decodeText(encoded), plain);
}

TEST(NativeBase64, BadTextIsRefused) {
  // The cases cover missing and surplus padding, data after padding, whitespace, and characters
  // outside the alphabet. "Z===" fails because one character carries 6 bits, less than a byte.
  const char* bad[] = {"Zg", "Zg=", "Zm9v=", "Z===", "Zg=a", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm9v!", "=Zm9", "Zm9\x80"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      decodeText(text);
      // FAIL would return from the test here; ADD_FAILURE lets the remaining texts run.
      ADD_FAILURE() << "decoded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Error decoding data", 0), 0u) << e.what();
      EXPECT_EQ(e.code().category(), std::system_category());
    }
  }
}

TEST(NativeBase64, TrailingNulOnlyDroppedByDecode) {
  const char text[] = "Zm8=";  // sizeof counts the NUL
  uint8_t buffer[4] = {};
  // The length passed is 5: four characters and the NUL. This call drops the NUL, while the raw
  // one below must treat it as bad text.
  EXPECT_EQ(nativeBase64Decode(text, sizeof(text), buffer, sizeof(buffer)), 2u);
  EXPECT_EQ(buffer[0], 'f');
  EXPECT_EQ(buffer[1], 'o');
  EXPECT_THROW(nativeBase64DecodeRaw(text, sizeof(text), buffer, sizeof(buffer)), std::system_error);
  EXPECT_EQ(nativeBase64Decode("", 0, buffer, sizeof(buffer)), 0u);
}

TEST(NativeBase64, BufferTooSmallIsADecodingError) {
  uint8_t buffer[3] = {};
  // Capacity is judged by the bytes really decoded: padding leaves one byte here, though four
  // characters can hold three.
  EXPECT_EQ(nativeBase64Decode("Zg==", 4, buffer, 1), 1u);
  EXPECT_THROW(nativeBase64Decode("Zm9v", 4, buffer, 2), std::system_error);
}

TEST(NativeBase64, OversizeInputRefusedBeforeReading) {
  const char byte = 'A';
  EXPECT_THROW(nativeBase64Encode(&byte, 0x100000000ull), std::length_error);
  uint8_t buffer[1];
  EXPECT_THROW(nativeBase64Decode(&byte, 0x100000000ull, buffer, 1), std::invalid_argument);
}

}  // namespace

// The check callers make before decoding agrees with the decoder: what it
// takes decodes, what it refuses would have thrown.
TEST(NativeBase64, TheTextCheckAgreesWithTheDecoder) {
  // "AB==" and "AAB=" have non-zero bits left over below their last full byte. The test doesn't
  // say whether they decode, only that check and decoder agree. The explicit length 5 keeps the
  // NUL in the last string.
  for (const std::string& text :
       std::vector<std::string>{"", "QUJD", "QUI=", "QQ==", "AB==", "AAB=", "A/+z", "QUJD\n", "QUJ", "Q===", "QU=D",
                                "QUJD====", "QU*D", "QUJD QUJD", std::string("QUJD\0", 5)}) {
    bool threw = false;
    try {
      nativeBase64DecodeBytes(text.data(), text.size());
    } catch (...) {
      threw = true;
    }
    EXPECT_EQ(isNativeBase64Text(text.data(), text.size()), !threw) << text;
  }
}
