// The check of a presented integration response list against an injected
// clock: the time window's edges, the signing chain, the signature's length
// and content, the identity id, and the identity list.

#include "identity/integration_response_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "crypto/crypto_fixture.h"
#include "crypto/native_base64.h"
#include "identity/revoke_list.h"
#include "support/integration_list_signer.h"

namespace {

using identity_test::LinkSpec;
using identity_test::MyklSigner;
using identity_test::ResponseListOptions;
using identity_test::ResponseSpec;
using UnknownField = ResponseListOptions::UnknownField;

// Unix seconds. List time stamps and link windows are given on this scale, while the verifier
// takes its clock in 100-ns units, so the tests multiply by kTicks at the call.
constexpr int64_t kNow = 1750000000;
// 10,000,000 is 2^7 times 78,125, so 2^57 seconds become a multiple of 2^64 units. A check that
// multiplied the time stamp in 64 bits would see no difference from now, and one row below relies
// on that.
constexpr int64_t kTicks = 10000000;  // 100-ns units per second
constexpr int64_t kDay = 86400;

// Holds one signer and one identity id in two forms: the raw bytes that go under the list's
// signature and the base64 text a client presents. Tests sign with the first and verify with the
// second, so a verifier that skipped the decoding would fail.
class IntegrationResponseCheck : public CryptoFixture {
 protected:
  // The base class sets up first because the signer is built on the crypto state it prepares;
  // TearDown undoes this in reverse.
  void SetUp() override {
    CryptoFixture::SetUp();
    signer = std::make_unique<MyklSigner>();
    // 33 different bytes, 0x20 to 0x40. Their base64 text is 44 characters long and needs no
    // padding.
    for (size_t i = 0; i < 33; ++i) idBytes.push_back(static_cast<char>(0x20 + i));
    idText = nativeBase64Encode(idBytes.data(), idBytes.size());
    // One full entry and one with an empty text and a zero. The word "gold" must stay in the
    // first, since the tampering test looks it up in the signed bytes.
    responses = {ResponseSpec{std::string(16, '\x11'), 100, 100, "gold", kNow},
                 ResponseSpec{std::string(16, '\x22'), 1, 0, "", kNow}};
  }
  void TearDown() override {
    signer.reset();
    CryptoFixture::TearDown();
  }

  // Leaves the other options at their defaults, so a row that changes one more option differs from
  // a good list in that option alone.
  ResponseListOptions at(int64_t timestamp) const {
    ResponseListOptions options;
    options.timestamp = static_cast<uint64_t>(timestamp);
    return options;
  }

  std::unique_ptr<MyklSigner> signer;
  std::string idBytes;
  std::string idText;
  std::vector<ResponseSpec> responses;
};

// Rows come in pairs around a limit, so a shifted comparison breaks at least one of them. The two
// unknown-field rows show what the signature is checked against: a list signed over the received
// bytes fails and one signed over the known fields holds, so the verifier encodes the data again
// without the unknown field.
TEST_F(IntegrationResponseCheck, OnlyAListSignedNowByAValidUserLinkOverItsOwnEncodingHolds) {
  // Published but empty, so no refusal in the table can come from a revoked key.
  Revoke_List identities;
  identities.publish({}, 1);

  struct Case {
    const char* what;
    ResponseListOptions options;
    std::string signedId;  // the id bytes the list is signed over
    std::string presentedId;
    int64_t now100ns;
    uint32_t expected;
  };
  // Takes the change as a generic callable and applies it to a fresh options object, so rows do
  // not influence one another.
  auto with = [&](int64_t timestamp, auto change) {
    ResponseListOptions options = at(timestamp);
    change(options);
    return options;
  };
  const int64_t now = kNow * kTicks;
  // The window is open at both ends. With 31 days being 2,678,400 s, accepted time stamps run from
  // 1747321601 to 1750086399; 1747321600 and 1750086400 are already refused.
  const Case cases[] = {
      {"signed now", at(kNow), idBytes, idText, now, ERROR_ok},
      {"signed now, a fraction of a second later", at(kNow), idBytes, idText, now + kTicks - 1, ERROR_ok},
      {"31 days less one second old", at(kNow - 31 * kDay + 1), idBytes, idText, now, ERROR_ok},
      {"31 days old", at(kNow - 31 * kDay), idBytes, idText, now, ERROR_integration_is_invalid},
      {"31 days and one second old", at(kNow - 31 * kDay - 1), idBytes, idText, now, ERROR_integration_is_invalid},
      {"86,399 s ahead", at(kNow + kDay - 1), idBytes, idText, now, ERROR_ok},
      {"one day ahead", at(kNow + kDay), idBytes, idText, now, ERROR_integration_is_invalid},
      {"86,401 s ahead", at(kNow + kDay + 1), idBytes, idText, now, ERROR_integration_is_invalid},
      // 2^57 s later is the same instant in 64-bit 100-ns units.
      {"a time stamp that wraps round to now in 100-ns units", at(kNow + (int64_t{1} << 57)), idBytes, idText, now,
       ERROR_integration_is_invalid},
      {"a 63-byte signature", with(kNow, [](auto& o) { o.signatureSizeChange = -1; }), idBytes, idText, now,
       ERROR_integration_is_invalid},
      {"a 65-byte signature whose first 64 bytes verify", with(kNow, [](auto& o) { o.signatureSizeChange = 1; }),
       idBytes, idText, now, ERROR_integration_is_invalid},
      {"a last link of type 1", with(kNow, [](auto& o) { o.links = {LinkSpec{1}}; }), idBytes, idText, now,
       ERROR_integration_is_invalid},
      {"a last link whose not-after is now",
       with(kNow,
            [](auto& o) {
              // The link's end is exclusive: with not-after equal to the clock it has expired.
              o.links = {LinkSpec{6, 1700000000, kNow}};
            }),
       idBytes, idText, now, ERROR_integration_is_invalid},
      {"a last link whose not-before is now",
       with(kNow,
            [](auto& o) {
              // The link's start is inclusive, the counterpart to the row above.
              o.links = {LinkSpec{6, kNow, 2100000000}};
            }),
       idBytes, idText, now, ERROR_ok},
      {"a chain of an intermediate and a user link",
       with(kNow,
            [](auto& o) {
              // The type 0 link comes first and the default link last. The order matters because
              // the last link's type decides, as the type 1 row shows.
              o.links = {LinkSpec{0, 1600000000, 2200000000}, LinkSpec{}};
            }),
       idBytes, idText, now, ERROR_ok},
      {"no chain", with(kNow, [](auto& o) { o.links = {}; }), idBytes, idText, now, ERROR_integration_is_invalid},
      {"data with an unknown field, signed over the bytes as sent",
       with(kNow, [](auto& o) { o.unknownFieldInData = UnknownField::signedAsSent; }), idBytes, idText, now,
       ERROR_integration_is_invalid},
      {"data with an unknown field, signed over its known fields",
       with(kNow, [](auto& o) { o.unknownFieldInData = UnknownField::signedWithoutIt; }), idBytes, idText, now,
       ERROR_ok},
      {"signed for another id", at(kNow), idBytes + "x", idText, now, ERROR_integration_is_invalid},
      {"presented without the id it was signed for", at(kNow), idBytes, "", now, ERROR_integration_is_invalid},
      {"signed and presented without an id", at(kNow), "", "", now, ERROR_ok},
      {"an id text that is not base64", at(kNow), idBytes, "not base64!", now, ERROR_integration_is_invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto list = identity_test::signResponseList(*signer, responses, c.signedId, c.options);
    EXPECT_EQ(verifyIntegrationResponseList(list.bytes, c.presentedId, &identities, c.now100ns), c.expected);
  }
}

TEST_F(IntegrationResponseCheck, BytesThatAreNotAListSignedUnderTheRootAreRefused) {
  const auto good = identity_test::signResponseList(*signer, responses, idBytes, at(kNow));
  // Proves the unmodified list holds, so the refusals below come from the changes. It also shows
  // that a null identity list is accepted and skips the revocation check.
  ASSERT_EQ(verifyIntegrationResponseList(good.bytes, idText, nullptr, kNow * kTicks), ERROR_ok);

  std::string changedData = good.bytes;
  // Swapping one letter keeps all lengths intact, so the bytes still parse and the signature has
  // to catch the change.
  changedData[changedData.find("gold")] = 'G';
  std::string otherRoot;
  {
    // The block ends the stranger's life before the checks below, so its list is judged while its
    // root is no longer the installed one.
    MyklSigner stranger;  // installs its own root while it lives
    otherRoot = identity_test::signResponseList(stranger, responses, idBytes, at(kNow)).bytes;
  }
  // Three 0xFF bytes are a varint that never ends, and a trailing 0x0A is a field tag with nothing
  // after it. Parse failures and signature failures are expected to give the same error code.
  const std::string cases[] = {"",
                               std::string("\xff\xff\xff", 3),
                               good.bytes.substr(0, good.bytes.size() - 1),
                               good.bytes + std::string("\x0a", 1),
                               changedData,
                               otherRoot};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 16)));
    EXPECT_EQ(verifyIntegrationResponseList(bytes, idText, nullptr, kNow * kTicks), ERROR_integration_is_invalid);
  }
}

TEST_F(IntegrationResponseCheck, AnyKeyOfTheChainOnTheIdentityListRefusesIt) {
  // The lambda is called on the spot, so the options can be built and passed within the one call.
  const auto list = identity_test::signResponseList(*signer, responses, idBytes, [&] {
    ResponseListOptions o = at(kNow);
    o.links = {LinkSpec{0, 1600000000, 2200000000}, LinkSpec{}};
    return o;
  }());
  // Stops the test if the key count is off; with no keys the loop below would pass without
  // checking anything.
  ASSERT_EQ(list.chain.keys.size(), 2u);
  for (size_t revoked = 0; revoked < list.chain.keys.size(); ++revoked) {
    SCOPED_TRACE(revoked);
    // A new list per pass holds a single key, so the intermediate's key and the user link's key
    // are each shown to be enough for a refusal.
    Revoke_List identities;
    identities.publish({list.chain.keys[revoked]}, 1);
    EXPECT_EQ(verifyIntegrationResponseList(list.bytes, idText, &identities, kNow * kTicks),
              ERROR_integration_is_invalid);
  }
  // The control case: a list that is not empty but names the key of an unrelated chain must not
  // refuse.
  Revoke_List other;
  other.publish({kl3cert::ed25519PublicKey(signer->chain({LinkSpec{}}).signerKey)}, 1);
  EXPECT_EQ(verifyIntegrationResponseList(list.bytes, idText, &other, kNow * kTicks), ERROR_ok);
}

}  // namespace
