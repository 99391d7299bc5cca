// Building and signing the HTTP file-service tokens.

#include "common/filetransfer/http_file_transfer_token.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "log/log.h"

namespace filetransfer {

namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A default-constructed claim comes out as {"read":-1,"write":-1,"store":-1}; the numbers stay
// unquoted.
std::string quotaObject(const HttpFtQuotaClaim& quota) {
  return "{\"read\":" + std::to_string(quota.read) + ",\"write\":" + std::to_string(quota.write) +
         ",\"store\":" + std::to_string(quota.store) + "}";
}

// The suffix brings its own slash, and the result carries its double quotes, so the caller adds
// just the colon and the value.
std::string claimName(std::string_view suffix) {
  return "\"" + std::string(kHttpFtClaimPrefix) + std::string(suffix) + "\"";
}

std::array<uint8_t, 64> hmacSha512(std::span<const uint8_t> key, std::string_view text) {
  std::array<uint8_t, 64> mac{};
  unsigned int length = 0;
  // An empty key still needs a valid pointer.
  static const uint8_t kNoKey = 0;
  if (HMAC(EVP_sha512(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &length) == nullptr ||
      length != mac.size()) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    logMessage(std::string("Error during hmac: ") + reason, LOG_CRITICAL, "", 0);
  }
  return mac;
}

}  // namespace

// Bits queue up in `pending`: each byte adds eight at the low end, and six are taken from the top
// of the queue while that many wait. The single byte 0x41 gives 16 ("Q") from its upper six bits;
// the remaining 01 is filled up to 010000, again 16, so the result is "QQ".
std::string base64UrlEncode(std::span<const uint8_t> bytes) {
  std::string out;
  // The exact length, rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t pending = 0;
  int bits = 0;
  for (const uint8_t byte : bytes) {
    // Bits already written are not cleared; they drift upwards and off the unsigned value, and the
    // 0x3F mask below keeps them out of the output.
    pending = (pending << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kUrlAlphabet[(pending >> bits) & 0x3F]);
    }
  }
  // Two or four bits can be left over here; zeros on the right complete the last character.
  if (bits > 0) out.push_back(kUrlAlphabet[(pending << (6 - bits)) & 0x3F]);
  return out;
}

std::string base64UrlEncode(std::string_view text) {
  return base64UrlEncode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The switch has no default, so a compiler can warn when a new enumerator lacks its case. The line
// after it is reached by a number cast to the enum that matches no enumerator.
std::string ftPermissionName(HttpTokenPermission permission) {
  switch (permission) {
    case HttpTokenPermission::upload:
      return "\"upload\"";
    case HttpTokenPermission::metaUser:
      return "\"meta/user\"";
    case HttpTokenPermission::metaChannel:
      return "\"meta/channel\"";
    case HttpTokenPermission::metaServer:
      return "\"meta/server\"";
    case HttpTokenPermission::listFiles:
      return "\"listfiles\"";
    case HttpTokenPermission::getFile:
      return "\"getfile\"";
    case HttpTokenPermission::deleteFile:
      return "\"deletefile\"";
  }
  logMessage("got unknown permission type " + std::to_string(static_cast<uint32_t>(permission)), LOG_CRITICAL, "", 0);
  return "\"unknown\"";
}

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      // JSON allows this escape without requiring it; a parser reads the plain slash back.
      case '/':
        out += "\\/";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// The id is derived and not stored: the same unique id gives the same result on each call, so a
// changed namespace or hash would give existing servers different storage ids.
std::string httpFtStorageId(std::string_view serverUniqueId) {
  static const boost::uuids::uuid kNamespace = boost::uuids::string_generator()(std::string(kHttpFtStorageNamespace));
  boost::uuids::name_generator_sha1 generate(kNamespace);
  return boost::uuids::to_string(generate(serverUniqueId.data(), serverUniqueId.size()));
}

std::string makeFileTransferToken(const HttpFtKey& key, const HttpFtSubject& subject,
                                  const std::vector<HttpTokenPermission>& permissions, const HttpFtQuotaClaim& sq,
                                  const HttpFtQuotaClaim& cq, const HttpFtQuotaClaim& uq, int64_t maxFileSize,
                                  int64_t issuedAt, int64_t expiresAt) {
  // "alg" tells the verifier how to check the signature, so it must change together with
  // hmacSha512 below.
  const std::string header = "{\"typ\":\"JWT\",\"alg\":\"HS512\",\"kid\":\"" + jsonEscape(key.name) + "\"}";
  std::string names;
  for (const HttpTokenPermission permission : permissions) {
    // The test for an empty string works as a first-item check because a permission name is never
    // empty. No permissions at all give an empty array.
    if (!names.empty()) names += ",";
    names += ftPermissionName(permission);
  }
  // Every part of "sub" is escaped: a channel's unique id is user data and
  // must not be able to add claims of its own.
  const std::string claims = "{\"sub\":\"" + jsonEscape(subject.storageId) + "," + jsonEscape(subject.storagePath) +
                             "," + jsonEscape(subject.clientUniqueId) + "\",\"aud\":\"" + std::string(kHttpFtAudience) +
                             "\",\"iat\":" + std::to_string(issuedAt) + ",\"exp\":" + std::to_string(expiresAt) + "," +
                             claimName("/perm") + ":[" + names + "]," + claimName("/sq") + ":" + quotaObject(sq) + "," +
                             claimName("/cq") + ":" + quotaObject(cq) + "," + claimName("/uq") + ":" + quotaObject(uq) +
                             "," + claimName("/fs") + ":" + std::to_string(maxFileSize) + "}";
  // The signature covers the encoded text with its dot, exactly as sent. Rebuilding or
  // reformatting the JSON after this point would make it fail to verify.
  const std::string signingInput = base64UrlEncode(header) + "." + base64UrlEncode(claims);
  const std::array<uint8_t, 64> mac = hmacSha512(key.bytes, signingInput);
  // The 64 bytes of the MAC become 86 characters.
  return signingInput + "." + base64UrlEncode(std::span<const uint8_t>(mac));
}

}  // namespace filetransfer
