// The checks of a client's identity data: which certificate chains give a
// signing key, which badges and avatar sets verify under it, and the fixed
// encoding of avatar entries the avatar signature depends on.

#include "identity/mykorvalink_data_checks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_fixture.h"
#include "identity/revoke_list.h"
#include "support/mykl_data_signer.h"

namespace {

using identity_test::LinkSpec;
using identity_test::MyklSigner;
using identity_test::SignedChain;
namespace avatar_proto = identity_test::avatar_proto;
namespace user_proto = identity_test::user_proto;

// Unix seconds, chosen to lie inside the default link's validity window.
constexpr int64_t kNow = 1750000000;
const std::string kUuid1 = "0b4fd4a1-3c5e-4f6a-8b7c-9d0e1f2a3b4c";
// Upper case on purpose: the badge result must repeat the text as it was sent, not a normalized
// form.
const std::string kUuid2 = "1C2D3E4F-5A6B-7C8D-9E0F-A1B2C3D4E5F6";
const std::string kUuid3 = "deadbeef-0000-1111-2222-333344445555";

// Holds a signer, a chain of one default link and an identity id as raw bytes and as base64. Tests
// sign with the chain over the raw bytes and pass the text to the checks, together with the key
// that the chain yields.
class MyklDataChecks : public CryptoFixture {
 protected:
  void SetUp() override {
    CryptoFixture::SetUp();
    signer = std::make_unique<MyklSigner>();
    // Must follow the signer's construction. Its keys list has one public key per link, the last
    // being the one that signs badges and avatars.
    chain = signer->chain({LinkSpec{}});
    for (size_t i = 0; i < 33; ++i) idBytes.push_back(static_cast<char>(0x40 + i));
    idText = nativeBase64Encode(idBytes.data(), idBytes.size());
  }
  void TearDown() override {
    signer.reset();
    CryptoFixture::TearDown();
  }

  std::unique_ptr<MyklSigner> signer;
  SignedChain chain;
  std::string idBytes;
  std::string idText;
};

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a plain char may be negative for bytes from 0x80 up and the shift would then
  // index outside the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    // High half first: 0x7A gives "7" and then "A".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The check answers with a key rather than a yes or no. A refusal is the default-constructed key,
// so callers have to compare against that value.
TEST_F(MyklDataChecks, OnlyAValidUnrevokedChainEndingInAUserLinkGivesItsLastKey) {
  ASSERT_EQ(chain.keys.size(), 1u);
  // A null list skips the revocation check; the published but empty list further down gives the
  // same answer.
  EXPECT_EQ(checkMyklCertificate(chain.bytes, nullptr, kNow), chain.keys.back());

  const SignedChain twoLinks = signer->chain({LinkSpec{0, 1600000000, 2200000000}, LinkSpec{}});
  ASSERT_EQ(twoLinks.keys.size(), 2u);
  Revoke_List revoked;
  revoked.publish({}, 1);
  EXPECT_EQ(checkMyklCertificate(twoLinks.bytes, &revoked, kNow), twoLinks.keys.back());

  const kl3cert::PublicKey none;
  struct Case {
    const char* what;
    std::string bytes;
    int64_t now;
  };
  // The version byte alone is a chain without links. The two clock rows take their limits from the
  // default link, so they stay right if its window changes.
  const Case cases[] = {
      {"no bytes", "", kNow},
      {"version byte only", std::string(1, '\1'), kNow},
      {"a truncated link", chain.bytes.substr(0, chain.bytes.size() - 1), kNow},
      {"an address link last", signer->chain({LinkSpec{1}}).bytes, kNow},
      {"not-after equal to now", chain.bytes, LinkSpec{}.notAfter},
      {"before not-before", chain.bytes, LinkSpec{}.notBefore - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checkMyklCertificate(c.bytes, nullptr, c.now), none);
  }
  // Not-before is inclusive: the same chain refused one second earlier is accepted here.
  EXPECT_EQ(checkMyklCertificate(chain.bytes, nullptr, LinkSpec{}.notBefore), chain.keys.back());

  // Any key of the chain on the certificate list, the intermediate one too.
  revoked.publish({twoLinks.keys.front()}, 2);
  EXPECT_EQ(checkMyklCertificate(twoLinks.bytes, &revoked, kNow), none);
  revoked.publish({twoLinks.keys.back()}, 3);
  EXPECT_EQ(checkMyklCertificate(twoLinks.bytes, &revoked, kNow), none);

  // Links carry no signatures: under another root the same bytes derive
  // another key, which signed nothing.
  const std::string foreign = chain.bytes;
  // Building a second signer replaces the root that the check derives from, so the chain bytes are
  // copied and signed beforehand.
  MyklSigner other;
  const kl3cert::PublicKey underOther = checkMyklCertificate(foreign, nullptr, kNow);
  // The chain check does not notice a foreign root by itself. It returns a well-formed key, and
  // the refusal comes later, when signatures are verified under that wrong key.
  EXPECT_NE(underOther, none);
  EXPECT_NE(underOther, chain.keys.back());
}

// Three outcomes must stay apart: a badge whose signature fails is dropped alone, a signature of
// the wrong length empties the whole result, and data that cannot be turned into signed content
// gives nullopt.
TEST_F(MyklDataChecks, BadgesKeepThoseThatVerifyAndALongSignatureVoidsTheList) {
  auto b1 = MyklSigner::badge(chain, kUuid1, 11, idBytes);
  auto b2 = MyklSigner::badge(chain, kUuid2, 12, idBytes);
  auto b3 = MyklSigner::badge(chain, kUuid3, 13, idBytes);
  const kl3cert::PublicKey key = chain.signer();
  EXPECT_EQ(verifySignedBadges(idText, MyklSigner::badgeList({b1, b2, b3}), key), kUuid1 + "," + kUuid2 + "," + kUuid3);

  auto badSecond = b2;
  std::string sign = badSecond.sign();
  // Flips one bit and keeps the length at 64, so just the second badge is lost.
  sign[5] ^= 1;
  badSecond.set_sign(sign);
  EXPECT_EQ(verifySignedBadges(idText, MyklSigner::badgeList({b1, badSecond, b3}), key), kUuid1 + "," + kUuid3);

  auto longThird = b3;
  // The first 64 bytes still verify, yet the result is empty although two good badges come before
  // this one.
  longThird.set_sign(b3.sign() + "x");
  EXPECT_EQ(verifySignedBadges(idText, MyklSigner::badgeList({b1, b2, longThird}), key), "");
  auto shortThird = b3;
  shortThird.set_sign(b3.sign().substr(0, 63));
  EXPECT_EQ(verifySignedBadges(idText, MyklSigner::badgeList({b1, b2, shortThird}), key), "");

  // Signed in the avatar's order (identity id before the time stamp).
  auto otherOrder = b1;
  // Badges are signed over the UUID bytes, the time stamp as eight big-endian bytes and then the
  // id. With the last two swapped, the same values no longer verify.
  otherOrder.set_sign(chain.sign(identity_test::uuidBytes(kUuid1) + idBytes + identity_test::bigEndian8(11)));
  EXPECT_EQ(verifySignedBadges(idText, MyklSigner::badgeList({otherOrder}), key), "");

  // Bytes that do not parse give the same empty result as a list without badges, not nullopt.
  EXPECT_EQ(verifySignedBadges(idText, "", key), "");                          // parses, no badges
  EXPECT_EQ(verifySignedBadges(idText, std::string("\x0a\x05", 2), key), "");  // runs past the end
  EXPECT_EQ(verifySignedBadges(idText, std::string(1, '\0'), key), "");        // zero tag
  // Another identity, another key.
  EXPECT_EQ(verifySignedBadges(nativeBase64Encode("x", 1), MyklSigner::badgeList({b1}), key), "");
  // A new chain from the same signer has its own key, so sharing the root is not enough.
  EXPECT_EQ(verifySignedBadges(idText, MyklSigner::badgeList({b1}), signer->chain({LinkSpec{}}).signer()), "");

  // Data that cannot be checked at all gives no result.
  auto notUuid = b1;
  // One digit short, 35 characters instead of 36.
  notUuid.mutable_badge()->set_uuid("0b4fd4a1-3c5e-4f6a-8b7c-9d0e1f2a3b4");
  EXPECT_EQ(verifySignedBadges(idText, MyklSigner::badgeList({notUuid}), key), std::nullopt);
  auto absentBadge = b1;
  // Reading the missing badge yields an empty UUID, which cannot be converted either.
  absentBadge.clear_badge();
  EXPECT_EQ(verifySignedBadges(idText, MyklSigner::badgeList({absentBadge}), key), std::nullopt);
  EXPECT_EQ(verifySignedBadges("not base64!", MyklSigner::badgeList({b1}), key), std::nullopt);
}

TEST_F(MyklDataChecks, UuidTextsOfEitherCaseOnlyInTheLongForm) {
  EXPECT_EQ(uuidTextToBytes(kUuid2), identity_test::uuidBytes(kUuid2));
  // Mixed case within one text is accepted, and the bytes come out in reading order.
  EXPECT_EQ(hexOf(*uuidTextToBytes("00112233-4455-6677-8899-aAbBcCdDeEfF")),
            "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  // Each text breaks one rule: nothing at all, no dashes, a letter past f, an underscore where the
  // last dash belongs, and braces.
  for (const char* bad : {"", "00112233445566778899aabbccddeeff", "00112233-4455-6677-8899-aabbccddeefg",
                          "00112233-4455-6677-8899_aabbccddeeff", "{0112233-4455-6677-8899-aabbccddeeff}"}) {
    EXPECT_EQ(uuidTextToBytes(bad), std::nullopt) << bad;
  }
}

TEST_F(MyklDataChecks, AvatarSetsVerifyOverTheServersOwnEncoding) {
  const kl3cert::PublicKey key = chain.signer();
  // Each entry comes back as state, comma, name, with semicolons between entries in the order
  // signed.
  auto data = MyklSigner::avatar(chain, {{2, "a"}, {4, "b"}}, 77, idBytes);
  EXPECT_EQ(verifyAvatarData(idText, data.SerializeAsString(), key), "2,a;4,b");
  EXPECT_EQ(verifyAvatarData("", data.SerializeAsString(), key), "");

  // Repeated entries are kept, and state numbers such as 7 and -1 pass through unchanged, so the
  // result mirrors the signed list.
  auto same = MyklSigner::avatar(chain, {{2, "x"}, {2, "x"}, {7, "odd"}, {-1, "neg"}}, 5, idBytes);
  EXPECT_EQ(verifyAvatarData(idText, same.SerializeAsString(), key), "2,x;2,x;7,odd;-1,neg");

  // No entries: the content is the identity id and the time stamp.
  avatar_proto::AvatarData empty;
  empty.set_timestamp(9);
  empty.set_sign(chain.sign(idBytes + identity_test::bigEndian8(9)));
  EXPECT_EQ(verifyAvatarData(idText, empty.SerializeAsString(), key), "");
  auto flipped = empty;
  // The same two values in the opposite order, which shows the id must come first.
  flipped.set_sign(chain.sign(identity_test::bigEndian8(9) + idBytes));
  EXPECT_EQ(verifyAvatarData(idText, flipped.SerializeAsString(), key), "");

  // The entries signed with a field this schema does not know (number 9 in
  // the entry): the server drops it, so the signature no longer holds.
  const std::string entry = std::string("\x08\x02\x12\x01", 4) + "a" + std::string("\x48\x01", 2);
  // A one-byte length is enough since the sizes stay below 128: 7 for the entry and 9 for the
  // info.
  const std::string infoBytes = std::string("\x0a", 1) + static_cast<char>(entry.size()) + entry;
  const std::string signedOverReceived = chain.sign(infoBytes + idBytes + identity_test::bigEndian8(3));
  std::string wire = std::string("\x0a", 1) + static_cast<char>(infoBytes.size()) + infoBytes;
  // Time stamp 3 in field 2, matching the signed value, then field 3 with 0x40 = 64 signature
  // bytes. The message is well formed, so the signature is what fails.
  wire += std::string("\x10\x03\x1a\x40", 4) + signedOverReceived;
  EXPECT_EQ(verifyAvatarData(idText, wire, key), "");

  // One byte to either side of the 64 a signature needs.
  for (size_t length : {size_t{63}, size_t{65}}) {
    auto wrong = data;
    wrong.set_sign(std::string(length, '\x01'));
    EXPECT_EQ(verifyAvatarData(idText, wrong.SerializeAsString(), key), "") << length;
  }
  EXPECT_EQ(verifyAvatarData(idText, "", key), "");
  EXPECT_EQ(verifyAvatarData(idText, std::string("\x0a\x05", 2), key), "");
  // An id text that does not decode gives nullopt, while unreadable avatar bytes gave an empty
  // result above.
  EXPECT_EQ(verifyAvatarData("@@@@", data.SerializeAsString(), key), std::nullopt);
}

// Pins the exact bytes because the signature is checked over a fresh encoding; a change in field
// numbers, types or defaults would make genuine avatar signatures fail.
TEST_F(MyklDataChecks, AvatarEntriesEncodeByTheFixedRules) {
  avatar_proto::AvatarInfo info;
  info.add_map();
  // An entry with no fields set is still written, as a tag and a zero length.
  EXPECT_EQ(hexOf(info.SerializeAsString()), "0A 00");
  info.Clear();
  auto* online = info.add_map();
  online->set_state(avatar_proto::AVATAR_STATE_ONLINE);
  online->set_name("a");
  // 0A 05 opens a five-byte entry: 08 02 is the state and 12 01 61 the name "a".
  EXPECT_EQ(hexOf(info.SerializeAsString()), "0A 05 08 02 12 01 61");

  avatar_proto::AvatarInfo::AvatarMap seven;
  ASSERT_TRUE(seven.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(static_cast<int>(seven.state()), 7);
  // The number survives parsing and is written back, as the signed bytes require.
  EXPECT_EQ(hexOf(seven.SerializeAsString()), "08 07");

  // A known field with another wire type is skipped, not an error; bad
  // UTF-8 in a name fails the parse.
  avatar_proto::AvatarInfo::AvatarMap skipped;
  // Field 1 arrives as a length-delimited value instead of a varint, so it lands among the unknown
  // fields.
  ASSERT_TRUE(skipped.ParseFromString(std::string("\x0a\x00\x12\x01z", 5)));
  // Without this the skipped field would be written out again in front of the name.
  skipped.DiscardUnknownFields();
  EXPECT_EQ(hexOf(skipped.SerializeAsString()), "12 01 7A");
  avatar_proto::AvatarInfo::AvatarMap badText;
  // 0xFF cannot occur in UTF-8 text.
  EXPECT_FALSE(badText.ParseFromString(std::string("\x12\x01\xff", 3)));

  // Account messages carried without use: the oneof keeps one member, the
  // reserved number 7 of UserData is skipped.
  user_proto::AvatarRequestID id;
  id.set_myklid("abc");
  // Setting the second member clears the first, so the output carries one field.
  id.set_global_presence_id("g");
  EXPECT_EQ(hexOf(id.SerializeAsString()), "12 01 67");
  EXPECT_EQ(user_proto::AvatarRequestID().SerializeAsString(), "");
  user_proto::UserData user;
  // 0x38 0x01 is field 7 with the value 1, followed by the text "u" in field 2.
  ASSERT_TRUE(user.ParseFromString(std::string("\x38\x01\x12\x01u", 5)));
  user.DiscardUnknownFields();
  EXPECT_EQ(hexOf(user.SerializeAsString()), "12 01 75");
  EXPECT_EQ(user_proto::UserAccountService::descriptor()->method_count(), 8);
}

}  // namespace
