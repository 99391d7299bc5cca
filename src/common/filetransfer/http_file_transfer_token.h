#pragma once
// Access tokens for the external HTTP file service: a JSON web token signed
// with HMAC-SHA512 under the key of the HTTP file-transfer settings, telling
// the service which store a client may use, what it may do there and which
// limits apply. The server keeps no record of issued tokens.
//
// Fixed values agreed with the file service (see README): the prefix of the
// permission and quota claim names and the namespace of the storage ids.
//
// Threads: pure functions; any thread may build tokens at the same time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace filetransfer {

inline constexpr std::string_view kHttpFtClaimPrefix = "https://kl3server.invalid/filetransfer";
// Namespace of the version-5 UUIDs that name a server's store.
inline constexpr std::string_view kHttpFtStorageNamespace = "f3613e24-459b-4348-8bb3-aa27034c4abf";
inline constexpr std::string_view kHttpFtAudience = "Korvalink Filetransfer";

// What a token allows; the numbers are the codes of the token request.
enum class HttpTokenPermission : uint32_t {
  upload = 0,
  metaUser = 1,
  metaChannel = 2,
  metaServer = 3,
  listFiles = 4,
  getFile = 5,
  deleteFile = 6,
};

// The signing key: its name goes into the header as "kid". The bytes are a
// secret and never logged.
struct HttpFtKey {
  std::string_view name;
  std::span<const uint8_t> bytes;
};

// One {read, write, store} object of the claims; -1 means no limit.
struct HttpFtQuotaClaim {
  int64_t read = -1;
  int64_t write = -1;
  int64_t store = -1;
};

// The three parts of "sub": the server's storage id, the storage path (a
// channel's unique id, "avatars" or "icons") and the client's unique id.
struct HttpFtSubject {
  std::string storageId;
  std::string storagePath;
  std::string clientUniqueId;
};

// base64 with "-" and "_" and without "=" padding.
std::string base64UrlEncode(std::span<const uint8_t> bytes);
std::string base64UrlEncode(std::string_view text);

// The permission's name with its double quotes, ready for a JSON array.
std::string ftPermissionName(HttpTokenPermission permission);

// Text escaped for a JSON string: \b \t \n \f \r " / \ as two-character
// escapes and any other control character as \u00XX.
std::string jsonEscape(std::string_view text);

// The storage id of a server: the version-5 UUID of its unique id in the
// fixed namespace, 36 lowercase characters.
std::string httpFtStorageId(std::string_view serverUniqueId);

// The signed token: base64url(header) "." base64url(claims) "."
// base64url(HMAC-SHA512). Times are whole seconds since 1970.
std::string makeFileTransferToken(const HttpFtKey& key, const HttpFtSubject& subject,
                                  const std::vector<HttpTokenPermission>& permissions, const HttpFtQuotaClaim& sq,
                                  const HttpFtQuotaClaim& cq, const HttpFtQuotaClaim& uq, int64_t maxFileSize,
                                  int64_t issuedAt, int64_t expiresAt);

}  // namespace filetransfer
