#include "server/records/snapshot_codec.h"

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <zstd.h>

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
  ~DerivedKey() { mbedtls_platform_zeroize(bytes, sizeof bytes); }
};

bool deriveKey(std::string_view password, const uint8_t* salt, size_t saltLength, DerivedKey& key) {
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  bool ok = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) == 0 &&
            mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                                      salt, saltLength, kKeyRounds, kKeyBytes, key.bytes) == 0;
  mbedtls_md_free(&md);
  return ok;
}

// AES-256-CBC with a zero IV and PKCS#7 padding over `data`, in place.
bool runCipher(std::string& data, const DerivedKey& key, mbedtls_operation_t operation) {
  mbedtls_cipher_context_t cipher;
  mbedtls_cipher_init(&cipher);
  const unsigned char iv[kBlockBytes] = {};
  std::string out(data.size() + kBlockBytes, '\0');
  size_t written = 0;
  const bool ok =
      mbedtls_cipher_setup(&cipher, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC)) == 0 &&
      mbedtls_cipher_setkey(&cipher, key.bytes, static_cast<int>(kKeyBytes * 8), operation) == 0 &&
      mbedtls_cipher_set_padding_mode(&cipher, MBEDTLS_PADDING_PKCS7) == 0 &&
      mbedtls_cipher_crypt(&cipher, iv, sizeof iv, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           reinterpret_cast<unsigned char*>(out.data()), &written) == 0;
  mbedtls_cipher_free(&cipher);
  if (ok) {
    out.resize(written);
    mbedtls_platform_zeroize(data.data(), data.size());
    data.swap(out);
  } else {
    mbedtls_platform_zeroize(out.data(), out.size());
  }
  return ok;
}

}  // namespace

uint32_t compress(std::string_view text, std::string& frame) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kCompressionLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1)))
    return ERROR_undefined_error;
  frame.assign(ZSTD_compressBound(text.size()), '\0');
  const size_t written = ZSTD_compress2(context.get(), frame.data(), frame.size(), text.data(), text.size());
  if (ZSTD_isError(written)) return ERROR_out_of_memory;
  frame.resize(written);
  return ERROR_ok;
}

uint32_t encrypt(std::string& data, std::string_view password, const uint8_t (&salt)[kSaltBytes]) {
  DerivedKey key;
  if (!deriveKey(password, salt, kSaltBytes, key)) return ERROR_undefined_error;
  return runCipher(data, key, MBEDTLS_ENCRYPT) ? ERROR_ok : ERROR_undefined_error;
}

uint32_t decrypt(std::string& data, std::string_view password, const std::vector<uint8_t>& salt) {
  if (salt.size() != kSaltBytes || data.empty() || data.size() % kBlockBytes != 0) return ERROR_invalid_parameter;
  DerivedKey key;
  if (!deriveKey(password, salt.data(), salt.size(), key)) return ERROR_invalid_parameter;
  return runCipher(data, key, MBEDTLS_DECRYPT) ? ERROR_ok : ERROR_invalid_parameter;
}

uint32_t decompress(std::string_view frame, size_t maxContent, std::string& text) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return ERROR_invalid_parameter;
  if (size > maxContent) return ERROR_invalid_parameter_size;
  // One frame, nothing after it.
  const size_t frameLength = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frameLength) || frameLength != frame.size()) return ERROR_invalid_parameter;
  text.assign(static_cast<size_t>(size), '\0');
  const size_t written = ZSTD_decompress(text.data(), text.size(), frame.data(), frame.size());
  if (ZSTD_isError(written) || written != size) return ERROR_invalid_parameter;
  return ERROR_ok;
}

std::string toBase64(std::string_view bytes) { return cryptBase64Encode(bytes.data(), bytes.size()); }

uint32_t fromBase64(std::string_view text, std::string& bytes) {
  bytes.assign(text.size() / 4 * 3 + 3, '\0');
  int error = 0;
  const size_t length = cryptBase64Decode(text.data(), text.size(), reinterpret_cast<unsigned char*>(bytes.data()),
                                          bytes.size(), &error);
  if (error != 0) return ERROR_invalid_parameter;
  bytes.resize(length);
  return ERROR_ok;
}

uint32_t decodePayload(std::string_view data, std::string_view salt, std::string_view password, size_t maxContent,
                       std::string& text) {
  std::string payload;
  if (fromBase64(data, payload) != ERROR_ok) return ERROR_invalid_parameter;
  if (!salt.empty()) {
    std::string saltBytes;
    if (fromBase64(salt, saltBytes) != ERROR_ok) return ERROR_invalid_parameter;
    const std::vector<uint8_t> saltVector(saltBytes.begin(), saltBytes.end());
    if (const uint32_t code = decrypt(payload, password, saltVector); code != ERROR_ok) return code;
  }
  const uint32_t code = decompress(payload, maxContent, text);
  mbedtls_platform_zeroize(payload.data(), payload.size());
  return code;
}

}  // namespace snapshot_codec
