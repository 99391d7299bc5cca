/*
 * Checks the signed tokens for the HTTP file service from the bottom up. First come the encoding,
 * the permission names and the storage id, then whole tokens built from fixed keys, quotas and
 * times, and last the manager that chooses quotas from parsed settings. Tokens are cut at their
 * dots and decoded again, so claims can be compared as plain JSON. Times are passed in as fixed
 * seconds wherever a token's content is checked, which keeps the results repeatable.
 */
#include "common/filetransfer/http_file_transfer_token.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/crypt/common_crypt_functions.h"
#include "common/filetransfer/http_file_transfer_manager.h"
#include "common/ids/error_codes.h"
#include "common/recording_log_sink.h"

namespace filetransfer {
namespace {

// Undoes base64url: restores + and /, then pads to a multiple of four for the ordinary decoder, so
// "YQ" becomes "YQ==" and decodes to "a".
std::string fromBase64Url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  // Four characters give at most three bytes, so a buffer as long as the text is big enough. The
  // resize below cuts it to the decoded length.
  std::string out(text.size(), '\0');
  int error = 0;
  const size_t length =
      cryptBase64Decode(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()), out.size(), &error);
  out.resize(length);
  return out;
}

// Holds the three parts already decoded: two JSON texts and the raw signature bytes.
struct TokenParts {
  std::string header, claims, signature;
};

// Needs a token with both dots. The base64url alphabet has no dot, so the first two are the
// separators. In "aa.bb.cc" they sit at 2 and 5, and the claims are the 5 - 2 - 1 = 2 characters
// from position 3.
TokenParts splitToken(const std::string& token) {
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  return {fromBase64Url(token.substr(0, first)), fromBase64Url(token.substr(first + 1, second - first - 1)),
          fromBase64Url(token.substr(second + 1))};
}

TEST(HttpFtToken, Base64UrlEncodesWithoutPadding) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"", ""},
      {"abc", "YWJj"},
      {"a", "YQ"},          // one byte: two characters
      {"ab", "YWI"},        // two bytes: three characters
      {"\xfb\xff", "-_8"},  // the URL alphabet in place of + and /
      {"abcd", "YWJjZA"},
  };
  // The bytes fb ff split into the 6-bit values 62, 63 and 60, the last filled up with two zero
  // bits, which gives "-_8".
  for (const auto& c : cases) EXPECT_EQ(base64UrlEncode(c.input), c.expected) << c.input;
}

// The names carry their own quotes, ready to be placed in a JSON array. Their slash stays plain,
// unlike the one in an escaped key name.
TEST(HttpFtToken, PermissionNamesAreQuotedJson) {
  const struct {
    HttpTokenPermission permission;
    const char* name;
  } cases[] = {
      {HttpTokenPermission::upload, "\"upload\""},
      {HttpTokenPermission::metaUser, "\"meta/user\""},
      {HttpTokenPermission::metaChannel, "\"meta/channel\""},
      {HttpTokenPermission::metaServer, "\"meta/server\""},
      {HttpTokenPermission::listFiles, "\"listfiles\""},
      {HttpTokenPermission::getFile, "\"getfile\""},
      {HttpTokenPermission::deleteFile, "\"deletefile\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ftPermissionName(c.permission), c.name);
}

TEST(HttpFtToken, StorageIdIsTheNameBasedUuidOfTheServer) {
  // Reference values from an independent version-5 implementation.
  EXPECT_EQ(httpFtStorageId("serverA"), "471cc224-a354-5ea0-bfa4-5972ad411c33");
  // The storage id leads the "sub" claim, so a changed result would make tokens name a different
  // storage for the same server.
  EXPECT_EQ(httpFtStorageId("serverB"), "634433f4-89d6-582c-b454-afa03f772006");
}

TEST(HttpFtToken, HeaderAndClaimsAreCompactJsonWithEscapedTexts) {
  const std::vector<uint8_t> key = {1, 2, 3};
  // The path holds quotes that, left unescaped, would end the "sub" string and add a claim "x" of
  // its own. The key name tests a quote and a slash, the user id a trailing backslash.
  const std::string token =
      makeFileTransferToken(HttpFtKey{"my\"key/1", key}, HttpFtSubject{"id", "chan\",\"x\":\"1", "uid\\"},
                            {HttpTokenPermission::upload, HttpTokenPermission::metaUser}, HttpFtQuotaClaim{10, 20, 30},
                            HttpFtQuotaClaim{-1, -1, 40}, HttpFtQuotaClaim{50, -1, 60}, 70, 1000, 4600);
  const TokenParts parts = splitToken(token);
  EXPECT_EQ(parts.header, R"({"typ":"JWT","alg":"HS512","kid":"my\"key\/1"})");
  const std::string prefix(kHttpFtClaimPrefix);
  // An exact comparison, so claim order and the lack of spaces count as well. The subject parts
  // are joined with commas, and the issue and expiry times appear just as passed in.
  EXPECT_EQ(parts.claims,
            R"({"sub":"id,chan\",\"x\":\"1,uid\\","aud":"Korvalink Filetransfer","iat":1000,"exp":4600,")" + prefix +
                R"(/perm":["upload","meta/user"],")" + prefix + R"(/sq":{"read":10,"write":20,"store":30},")" + prefix +
                R"(/cq":{"read":-1,"write":-1,"store":40},")" + prefix + R"(/uq":{"read":50,"write":-1,"store":60},")" +
                prefix + R"(/fs":70})");
  // HMAC-SHA512 gives 512 bits, which is 64 bytes.
  EXPECT_EQ(parts.signature.size(), 64u);
  // 64 bytes leave one over after 21 groups of three, so padded base64 would end in "==" here.
  EXPECT_EQ(token.find('='), std::string::npos);
}

// A token signed before: the same key and claims give the same bytes, so
// tokens keep verifying at the file service across builds. The signature was
// computed by an independent HMAC-SHA512.
TEST(HttpFtToken, FixedInputsGiveTheStoredToken) {
  const std::string keyText = "secret-key";
  const std::vector<uint8_t> key(keyText.begin(), keyText.end());
  // The quota numbers 1 to 9 and the file size 10 all differ, so two swapped arguments change the
  // token.
  const std::string token = makeFileTransferToken(HttpFtKey{"k", key}, HttpFtSubject{"id", "path", "uid"},
                                                  {HttpTokenPermission::getFile}, HttpFtQuotaClaim{1, 2, 3},
                                                  HttpFtQuotaClaim{4, 5, 6}, HttpFtQuotaClaim{7, 8, 9}, 10, 1000, 1600);
  // The signature covers the encoded header and claims, so even a reordered claim or an added
  // space changes the last part too.
  EXPECT_EQ(token,
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzUxMiIsImtpZCI6ImsifQ."
            "eyJzdWIiOiJpZCxwYXRoLHVpZCIsImF1ZCI6IktvcnZhbGluayBGaWxldHJhbnNmZXIiLCJpYXQiOjEwMDAsImV4cCI6MTYwMCwiaHR0"
            "cHM6Ly9rbDNzZXJ2ZXIuaW52YWxpZC9maWxldHJhbnNmZXIvcGVybSI6WyJnZXRmaWxlIl0sImh0dHBzOi8va2wzc2VydmVyLmludmFs"
            "aWQvZmlsZXRyYW5zZmVyL3NxIjp7InJlYWQiOjEsIndyaXRlIjoyLCJzdG9yZSI6M30sImh0dHBzOi8va2wzc2VydmVyLmludmFsaWQv"
            "ZmlsZXRyYW5zZmVyL2NxIjp7InJlYWQiOjQsIndyaXRlIjo1LCJzdG9yZSI6Nn0sImh0dHBzOi8va2wzc2VydmVyLmludmFsaWQvZmls"
            "ZXRyYW5zZmVyL3VxIjp7InJlYWQiOjcsIndyaXRlIjo4LCJzdG9yZSI6OX0sImh0dHBzOi8va2wzc2VydmVyLmludmFsaWQvZmlsZXRy"
            "YW5zZmVyL2ZzIjoxMH0."
            "SKeXchFOOKtEp2pWbmbtMkNvevRZqLcCNk7WeuQ-W_PvGX60EbBStHGxJJ4NVQovP-uncFtWfERAZ4oxE0056Q");
}

// Appends the class sections to a fixed [settings] block. The argument must begin with a section
// header or be empty, otherwise its keys would land in [settings].
HTTP_FileTransfer_Manager makeManager(const std::string& classes) {
  std::istringstream input(
      "[settings]\n"
      "api url = https://files.example.test/api\n"
      "token duration seconds = 600\n"
      "key name = k\n"
      "key value = c2VjcmV0LWtleQ==\n" +
      classes);
  HttpFtSettings settings;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(readHttpFtSettings(input, settings), ERROR_ok);
  return HTTP_FileTransfer_Manager(std::move(settings.api), std::move(settings.storageClasses));
}

TEST(HttpFtToken, IssuerPicksTheQuotaSetAndTheSmallerFileSize) {
  const HTTP_FileTransfer_Manager manager = makeManager(
      "[default]\nchannel store = 7\nicons max file size = 100000\n"
      "[open]\nmax file size = -1\n");
  const std::string prefix(kHttpFtClaimPrefix);
  // The icons of "default" permit 100000 bytes: a request limit of 50000 lowers that, 200000 does
  // not raise it, and no limit leaves it alone. In "open" the -1 stays -1 even with a limit of
  // 50000, so it is not compared as a number. The closing brace in the expected text keeps 50000
  // from also matching 500000.
  const struct {
    const char* what;
    std::string storageClass;
    std::optional<int32_t> special;
    std::optional<int64_t> limit;
    std::string fs;
  } cases[] = {
      {"icons, smaller limit taken", "default", kHttpFtIcons, 50000, "/fs\":50000}"},
      {"icons, larger limit ignored", "default", kHttpFtIcons, 200000, "/fs\":100000}"},
      {"no limit given", "default", kHttpFtIcons, std::nullopt, "/fs\":100000}"},
      {"class without limit stays -1", "open", kHttpFtAvatars, 50000, "/fs\":-1}"},
      {"channel store of the default set", "default", std::nullopt, std::nullopt,
       "/cq\":{\"read\":-1,\"write\":-1,\"store\":7}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpFtTokenRequest request;
    request.serverUniqueId = "serverA";
    request.storagePath = "icons";
    request.clientUniqueId = "client=";
    request.storageClass = c.storageClass;
    request.specialChannel = c.special;
    request.fileSizeLimit = c.limit;
    // 4096 MiB is 4294967296, or 2^32, so a quota squeezed into 32 bits on its way would show. The
    // int64_t operand keeps the multiplication itself from overflowing.
    request.userRead = int64_t{4096} * 1048576;
    std::string token;
    // Issued at second 5000; with the 600 seconds from makeManager the token expires at 5600.
    ASSERT_EQ(manager.getHttpFtStoragePath(request, token,
                                           HTTP_FileTransfer_Manager::Clock::time_point(std::chrono::seconds(5000))),
              ERROR_ok);
    const std::string claims = splitToken(token).claims;
    EXPECT_NE(claims.find(c.fs), std::string::npos) << claims;
    // The server's unique id appears as its storage UUID, while path and client id go in
    // unchanged, "=" included.
    EXPECT_NE(claims.find(R"("sub":"471cc224-a354-5ea0-bfa4-5972ad411c33,icons,client=")"), std::string::npos)
        << claims;
    EXPECT_NE(claims.find(R"("iat":5000,"exp":5600)"), std::string::npos) << claims;
    EXPECT_NE(claims.find(prefix + R"(/uq":{"read":4294967296,)"), std::string::npos) << claims;
  }
}

TEST(HttpFtToken, UnknownStorageClassIsRefusedAndLogged) {
  const HTTP_FileTransfer_Manager manager = makeManager("");
  // Created after the manager, so the single line counted below comes from the token request and
  // not from reading the settings.
  RecordingLogSink log;
  HttpFtTokenRequest request;
  request.storageClass = "";
  // Old content must be gone after a refusal, so a caller that overlooks the result code is not
  // left with an earlier token.
  std::string token = "stale";
  EXPECT_EQ(manager.getHttpFtStoragePath(request, token), ERROR_file_transfer_storage_class_invalid);
  EXPECT_TRUE(token.empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, "Storage Class \"\" is not defined");
  EXPECT_EQ(log.lines[0].level, LOG_ERROR);
}

}  // namespace
}  // namespace filetransfer
