#pragma once
// The payload of a server snapshot: the text as one Zstandard frame (level
// 18, content checksum and size in the header), optionally encrypted under a
// password (PBKDF2-HMAC-SHA-256 with 250000 rounds over a 32-byte salt gives
// an AES-256 key; CBC with a zero IV and PKCS#7 padding), carried as base64.
//
// Decoding takes outside input: every length is checked before anything is
// allocated, and the content size stated in the frame must be within the
// caller's limit. No state; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/result_code.h"

class RandomNumber;

namespace snapshot_codec {

constexpr size_t kSaltBytes = 32;
constexpr int kCompressionLevel = 18;
constexpr uint32_t kKeyRounds = 250000;

// The frame of the text. 1 when the compression settings are refused, 6
// when compression fails. A lower level is faster (a deploy keeps the
// replaced server's own snapshot at level 1).
ResultCode compress(std::string_view text, std::string& frame, int level = kCompressionLevel);

// Encrypts `data` in place under the password and salt; 1 on failure. The
// key and cipher state are wiped.
ResultCode encrypt(std::string& data, std::string_view password, const uint8_t (&salt)[kSaltBytes]);
// Decrypts in place; ERROR_invalid_parameter on any failure (a wrong password shows as bad
// padding).
ResultCode decrypt(std::string& data, std::string_view password, const std::vector<uint8_t>& salt);

// The text of a frame: ERROR_invalid_parameter_size when the stated content size is above
// `maxContent`, ERROR_invalid_parameter when the header is unreadable, states no size, or the
// frame does not decode to exactly that size.
ResultCode decompress(std::string_view frame, size_t maxContent, std::string& text);

// Standard base64 with padding.
std::string toBase64(std::string_view bytes);
// ERROR_invalid_parameter for text that is not base64.
ResultCode fromBase64(std::string_view text, std::string& bytes);

// Base64 data (and salt, with a non-empty password) into the snapshot
// text, as the deploy takes it: ERROR_invalid_parameter for bad base64, a salt other than 32
// bytes, a failed decryption or a bad frame; ERROR_invalid_parameter_size above `maxContent`.
ResultCode decodePayload(std::string_view data, std::string_view salt, std::string_view password, size_t maxContent,
                         std::string& text);

}  // namespace snapshot_codec
