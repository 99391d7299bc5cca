/*
 * Packs and unpacks snapshot payloads. Packing goes through compress, then encrypt if a password
 * is wanted, then toBase64; decodePayload runs the reverse steps in the reverse order. encrypt and
 * decrypt share deriveKey and runCipher, so the key settings and cipher mode cannot differ between
 * the two directions. Failures come back as result codes, and an output string may already have
 * been changed by then.
 */
#include "server/records/snapshot_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <cstdint>
#include <memory>

#include "common/crypt/common_crypt_functions.h"
#include "common/ids/error_codes.h"

namespace snapshot_codec {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kBlockBytes = 16;

// The derived key, wiped when it goes.
struct DerivedKey {
  unsigned char bytes[kKeyBytes] = {};
  // OPENSSL_cleanse is used because a plain memset on memory about to go away may be optimized
  // out.
  ~DerivedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool deriveKey(std::string_view password, const uint8_t* salt, size_t saltLength, DerivedKey& key) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLength),
                           static_cast<int>(kKeyRounds), EVP_sha256(), static_cast<int>(kKeyBytes), key.bytes) == 1;
}

enum class Direction { encrypt, decrypt };

// AES-256-CBC with a zero IV and PKCS#7 padding over `data`, in place.
bool runCipher(std::string& data, const DerivedKey& key, Direction direction) {
  // The cap leaves room for one more block, so both the input length and the padded output length
  // still fit the int that OpenSSL counts in.
  if (data.size() > static_cast<size_t>(INT32_MAX) - kBlockBytes) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const unsigned char iv[kBlockBytes] = {};
  // Padding adds 1 to 16 bytes. Encrypting 20 bytes writes 16 in the update and 16 in the final
  // call, 32 in total; 16 bytes also become 32.
  std::string out(data.size() + kBlockBytes, '\0');
  auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  const bool ok =
      cipher != nullptr &&
      EVP_CipherInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, key.bytes, iv,
                        direction == Direction::encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(cipher.get(), 1) == 1 &&
      EVP_CipherUpdate(cipher.get(), outBytes, &written, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(cipher.get(), outBytes + written, &last) == 1;
  // data changes only on success, when its old bytes are wiped before the swap. On failure it
  // keeps its input, and the partial output is wiped instead.
  if (ok) {
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
    OPENSSL_cleanse(data.data(), data.size());
    data.swap(out);
  } else {
    OPENSSL_cleanse(out.data(), out.size());
  }
  return ok;
}

}  // namespace

ResultCode compress(std::string_view text, std::string& frame, int level) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1)))
    return ERROR_undefined_error;
  // ZSTD_compressBound gives the worst case, so the frame always fits; the string is cut to the
  // written length afterwards.
  frame.assign(ZSTD_compressBound(text.size()), '\0');
  const size_t written = ZSTD_compress2(context.get(), frame.data(), frame.size(), text.data(), text.size());
  if (ZSTD_isError(written)) return ERROR_out_of_memory;
  frame.resize(written);
  return ERROR_ok;
}

ResultCode encrypt(std::string& data, std::string_view password, const uint8_t (&salt)[kSaltBytes]) {
  DerivedKey key;
  if (!deriveKey(password, salt, kSaltBytes, key)) return ERROR_undefined_error;
  return runCipher(data, key, Direction::encrypt) ? ERROR_ok : ERROR_undefined_error;
}

ResultCode decrypt(std::string& data, std::string_view password, const std::vector<uint8_t>& salt) {
  // Padded CBC output is at least one block and a whole number of blocks, so other lengths are
  // refused before the costly key derivation.
  if (salt.size() != kSaltBytes || data.empty() || data.size() % kBlockBytes != 0) return ERROR_invalid_parameter;
  DerivedKey key;
  if (!deriveKey(password, salt.data(), salt.size(), key)) return ERROR_invalid_parameter;
  return runCipher(data, key, Direction::decrypt) ? ERROR_ok : ERROR_invalid_parameter;
}

ResultCode decompress(std::string_view frame, size_t maxContent, std::string& text) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return ERROR_invalid_parameter;
  // The stated size is compared before text is allocated, so a small frame cannot ask for a huge
  // buffer. A size equal to maxContent passes.
  if (size > maxContent) return ERROR_invalid_parameter_size;
  // One frame, nothing after it.
  const size_t frameLength = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  // ZSTD_decompress would decode several frames in a row, but the size read above covers only the
  // first.
  if (ZSTD_isError(frameLength) || frameLength != frame.size()) return ERROR_invalid_parameter;
  text.assign(static_cast<size_t>(size), '\0');
  const size_t written = ZSTD_decompress(text.data(), text.size(), frame.data(), frame.size());
  if (ZSTD_isError(written) || written != size) return ERROR_invalid_parameter;
  return ERROR_ok;
}

std::string toBase64(std::string_view bytes) { return cryptBase64Encode(bytes.data(), bytes.size()); }

ResultCode fromBase64(std::string_view text, std::string& bytes) {
  // Four characters give at most three bytes, and the extra 3 covers a remainder: 10 characters
  // get 2 * 3 + 3 = 9 bytes. The string is cut to the real length below.
  bytes.assign(text.size() / 4 * 3 + 3, '\0');
  int error = 0;
  const size_t length =
      cryptBase64Decode(text.data(), text.size(), reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), &error);
  if (error != 0) return ERROR_invalid_parameter;
  bytes.resize(length);
  return ERROR_ok;
}

ResultCode decodePayload(std::string_view data, std::string_view salt, std::string_view password, size_t maxContent,
                         std::string& text) {
  std::string payload;
  if (fromBase64(data, payload) != ERROR_ok) return ERROR_invalid_parameter;
  // The salt alone decides whether the payload is encrypted; without one the password is not used.
  if (!salt.empty()) {
    std::string saltBytes;
    if (fromBase64(salt, saltBytes) != ERROR_ok) return ERROR_invalid_parameter;
    const std::vector<uint8_t> saltVector(saltBytes.begin(), saltBytes.end());
    if (const ResultCode code = decrypt(payload, password, saltVector); code != ERROR_ok) return code;
  }
  const ResultCode code = decompress(payload, maxContent, text);
  // After a decryption the payload is the readable frame, so it is wiped whether or not decompress
  // succeeded. If decrypt fails, the payload is still the encrypted input.
  OPENSSL_cleanse(payload.data(), payload.size());
  return code;
}

}  // namespace snapshot_codec
