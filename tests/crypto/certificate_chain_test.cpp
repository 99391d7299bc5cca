/*
 * Builds certificate chains byte by byte and checks how they are parsed, how keys are derived from
 * them and how both report failure. LinkFields describes one link, link() encodes it, and chain()
 * puts the version byte in front; parse() then hands the bytes to the parser and checks that an
 * object appears exactly on success. The key tests start from makeKeyedChain, which keeps the
 * private scalar of each link so that the derived public keys can be checked by signing.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "crypto/certificate_chain.h"
#include "crypto/certificate_root_key.h"
#include "crypto/crypto_fixture.h"
#include "crypto/ed25519_scalar.h"
#include "crypto/hasher.h"

namespace {

using namespace kl3cert;
using Bytes = std::vector<uint8_t>;

// The fields of one link; the defaults make a valid 42-byte type-6 link.
struct LinkFields {
  // The fixed part takes 1 byte for the key kind, 32 for the key, 1 for the type and 4 for each
  // date: 42 in all. mask is encoded for type 0 alone, the two extra fields for type 2 alone, and
  // the text for types 0 to 3.
  uint8_t keyKind = 0;
  Public_Key_t key = kDefaultRootPublicKey;
  uint8_t type = 6;
  uint32_t notBefore = 1000;
  uint32_t notAfter = 2000;
  uint32_t mask = 0;
  uint8_t extraByte = 0;
  uint32_t extraNumber = 0;
  std::string text;
  // When false, the text is written without its end mark, so a reader runs off the end of the
  // data.
  bool nul = true;
};

// Highest byte first: 0x01020304 becomes 01 02 03 04.
void putU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Encodes without checking anything, so that invalid links can be built as well. The order of the
// parts is the wire order: the type-specific numbers come after the dates and before the text.
Bytes link(const LinkFields& s) {
  Bytes out;
  out.reserve(kMaxLinkSize + 8);
  out.push_back(s.keyKind);
  out.insert(out.end(), s.key.begin(), s.key.end());
  out.push_back(s.type);
  putU32(out, s.notBefore);
  putU32(out, s.notAfter);
  if (s.type == 0) putU32(out, s.mask);
  if (s.type == 2) {
    out.push_back(s.extraByte);
    putU32(out, s.extraNumber);
  }
  if (s.type <= 3) {
    out.insert(out.end(), s.text.begin(), s.text.end());
    if (s.nul) out.push_back(0);
  }
  return out;
}

// No link count is written. The reader has to go on until the data ends, which is why the version
// byte alone is a valid chain of no links.
Bytes chain(const std::vector<Bytes>& links) {
  Bytes out;
  out.reserve(1 + links.size() * kMaxLinkSize);
  out.push_back(1);
  for (const Bytes& l : links) out.insert(out.end(), l.begin(), l.end());
  return out;
}

LinkFields typed(uint8_t type, uint32_t mask = 0) {
  LinkFields s;
  s.type = type;
  s.mask = mask;
  return s;
}

// n may not exceed the size, or the unsigned subtraction wraps around.
Bytes cut(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

// out may be left null when just the status matters. The check on the object runs for each caller,
// so every parse in these tests also tests the ownership rule.
int32_t parse(const Bytes& data, std::unique_ptr<CertificateChain>* out = nullptr) {
  std::unique_ptr<CertificateChain> chainObject;
  const int32_t status =
      parseCertificateChain(chainObject, rootPublicKey(), data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(status == CRYPTO_OK, chainObject != nullptr) << "a chain is handed over exactly on success";
  if (out) *out = std::move(chainObject);
  return status;
}

// count is compared just for rows that yield a chain; in failing rows it is 0 and not read.
struct ChainCase {
  const char* name;
  Bytes data;
  int32_t status;
  uint32_t count;
};

std::vector<ChainCase> chainCases() {
  // A type-0 link with an empty mask, followed by seven of type 32, reaches the limit of eight
  // links. One more makes the chain too long.
  std::vector<Bytes> eight{link(typed(0))};
  for (int i = 1; i < 8; ++i) eight.push_back(link(typed(32)));
  std::vector<Bytes> nine = eight;
  nine.push_back(link(typed(32)));

  // The parent links run from 1000 to 2000, so 2001 and 999 each miss that range by one, and the
  // reversed link starts one after its own end.
  LinkFields late = typed(6);
  late.notAfter = 2001;
  LinkFields sameDates = typed(6);
  LinkFields reversed = typed(6);
  reversed.notBefore = 2001;
  LinkFields earlyStart = typed(6);
  earlyStart.notBefore = 999;
  LinkFields kind1 = typed(6);
  kind1.keyKind = 1;
  LinkFields host85 = typed(1);
  host85.text = std::string(85, 'h');
  LinkFields host86 = host85;
  host86.text += 'h';
  LinkFields noNul = host85;
  noNul.nul = false;
  LinkFields type2 = typed(2);
  type2.text = "x";

  // A child of type t needs bit t in its parent's mask: 0x40 is bit 6, so it admits type 6 and not
  // type 5. Mask 256 is bit 8, outside the accepted bits. Cutting 20 bytes from the 43 leaves 23,
  // which ends after 21 of the 32 key bytes; cutting 2 ends inside the second date. For type 2 the
  // text x and its NUL take two bytes, so cutting 4 also removes half of the extra number.
  return {
      {"empty data", {}, CRYPTO_READ_BEYOND_EOF, 0},
      {"version byte alone", {1}, CRYPTO_OK, 0},
      {"version 2", {2}, CRYPTO_VERSION, 0},
      {"one 42-byte type-6 link", chain({link(typed(6))}), CRYPTO_OK, 1},
      {"eight links", chain(eight), CRYPTO_OK, 8},
      {"nine links", chain(nine), CRYPTO_INVALID, 0},
      {"type 8", chain({link(typed(8))}), CRYPTO_INVALID, 0},
      {"key kind 1", chain({link(kind1)}), CRYPTO_INVALID_KEY, 0},
      {"short key", cut(chain({link(typed(6))}), 20), CRYPTO_READ_BEYOND_EOF, 0},
      {"short dates", cut(chain({link(typed(6))}), 2), CRYPTO_READ_BEYOND_EOF, 0},
      {"short type-2 number", cut(chain({link(type2)}), 4), CRYPTO_READ_BEYOND_EOF, 0},
      {"mask 256", chain({link(typed(0, 256))}), CRYPTO_INVALID, 0},
      {"mask 0x40 takes type 6", chain({link(typed(0, 0x40)), link(typed(6))}), CRYPTO_OK, 2},
      {"mask 0x40 refuses type 5", chain({link(typed(0, 0x40)), link(typed(5))}), CRYPTO_INVALID, 0},
      {"type 32 needs no mask bit", chain({link(typed(0, 0)), link(typed(32))}), CRYPTO_OK, 2},
      {"type 6 under type 6", chain({link(typed(6)), link(typed(6))}), CRYPTO_INVALID, 0},
      {"child ends after parent", chain({link(typed(0, 0x40)), link(late)}), CRYPTO_INVALID_DATE, 0},
      {"child starts before parent", chain({link(typed(0, 0x40)), link(earlyStart)}), CRYPTO_INVALID_DATE, 0},
      {"child with equal dates", chain({link(typed(0, 0x40)), link(sameDates)}), CRYPTO_OK, 2},
      {"not-before after not-after", chain({link(reversed)}), CRYPTO_INVALID_DATE, 0},
      {"type-1 text of 85 bytes", chain({link(host85)}), CRYPTO_OK, 1},
      {"type-1 text of 86 bytes", chain({link(host86)}), CRYPTO_INVALID, 0},
      {"text without NUL", chain({link(noNul)}), CRYPTO_READ_BEYOND_EOF, 0},
      // Reading errors of later links come before type errors of earlier ones.
      {"read error after type error", cut(chain({link(typed(6)), link(typed(6))}), 1), CRYPTO_READ_BEYOND_EOF, 0},
  };
}

class CertificateChainTest : public CryptoFixture {};

TEST_F(CertificateChainTest, ParseCases) {
  for (const ChainCase& c : chainCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CertificateChain> parsed;
    // The second parse is part of the failure message and runs just when the comparison fails.
    EXPECT_EQ(parse(c.data, &parsed), c.status) << certErrorName(parse(c.data));
    if (parsed) {
      EXPECT_EQ(parsed->count, c.count);
      EXPECT_EQ(parsed->rootKey, rootPublicKey());
    }
  }
}

TEST_F(CertificateChainTest, RecordsCarryEveryFieldAndOwnTheirText) {
  // 0x06 sets bits 1 and 2, which admits the type-2 link below. The wide dates enclose that link's
  // range of 1000 to 3000.
  LinkFields top = typed(0, 0x06);
  top.text = "root ca";
  top.notBefore = 10;
  top.notAfter = 4000000000u;
  LinkFields middle = typed(2);
  middle.extraByte = 0xAB;
  middle.extraNumber = 0x01020304;
  middle.text = "two";
  middle.notAfter = 3000;
  const Bytes topBytes = link(top), middleBytes = link(middle);

  std::unique_ptr<CertificateChain> parsed;
  ASSERT_EQ(parse(chain({topBytes, middleBytes}), &parsed), CRYPTO_OK);
  // The views must survive the parse buffer and a copy of the chain.
  CertificateChain copy = *parsed;
  // The encoded bytes were a temporary and are gone already; with the parsed object freed too,
  // text() has to read from the copy's own storage.
  parsed.reset();

  const Certificate& first = copy.certificates[0];
  EXPECT_EQ(first.type, 0u);
  EXPECT_EQ(first.key, ed25519PublicKey(kDefaultRootPublicKey));
  EXPECT_EQ(first.notBefore, kCertificateEpoch + 10);
  // 4000000000 is above the signed 32-bit maximum, so this fails if the date is read as signed or
  // the sum is done in 32 bits.
  EXPECT_EQ(first.notAfter, kCertificateEpoch + 4000000000ll);
  EXPECT_EQ(first.childTypeMask, 0x06u);
  EXPECT_EQ(first.text(), "root ca");
  // The byte array is larger than the link, and length tells how much of it is in use.
  EXPECT_EQ(Bytes(first.bytes.begin(), first.bytes.begin() + first.length), topBytes);

  const Certificate& second = copy.certificates[1];
  EXPECT_EQ(second.type, 2u);
  EXPECT_EQ(second.extraByte, 0xABu);
  EXPECT_EQ(second.extraNumber, 0x01020304u);
  EXPECT_EQ(second.text(), "two");
  EXPECT_EQ(second.length, middleBytes.size());
}

// 5 and 107 lie between known codes, while -1 and 116 lie outside them.
TEST(CertErrorName, NamesAndUnknownCodes) {
  const std::pair<int32_t, std::string> names[] = {{0, "OK"},
                                                   {1, "RNG_FAIL"},
                                                   {4, "UNABLE_TO_CREATE_VALID_KEY"},
                                                   {103, "READ_BEYOND_EOF"},
                                                   {106, "INVALID"},
                                                   {108, "INVALID_DATE"},
                                                   {115, "INVALID_SIZE"},
                                                   {5, "unknown ERROR"},
                                                   {107, "unknown ERROR"},
                                                   {-1, "unknown ERROR"},
                                                   {116, "unknown ERROR"}};
  for (const auto& [code, name] : names) EXPECT_EQ(certErrorName(code), name) << code;
}

// A chain of three links with fresh link keys, and their private scalars.
struct KeyedChain {
  // Entry i of linkSecrets belongs to certificate i of the object.
  std::unique_ptr<CertificateChain> object;
  std::vector<ed25519::Private_Key_t> linkSecrets;
};

KeyedChain makeKeyedChain(size_t links) {
  KeyedChain result;
  std::vector<Bytes> encoded;
  for (size_t i = 0; i < links; ++i) {
    // All links but the last are of type 0 with bits 0 to 7 set, so they may stand above either
    // kind used here. The last is of type 1. More than eight links would fail to parse.
    LinkFields fields = i + 1 < links ? typed(0, 0xFF) : typed(1);
    fields.text = "link " + std::to_string(i);
    ed25519::Private_Key_t secret{};
    EXPECT_EQ(ed25519CreateKeyPair(fields.key, secret), CRYPTO_OK);
    result.linkSecrets.push_back(secret);
    encoded.push_back(link(fields));
  }
  EXPECT_EQ(parse(chain(encoded), &result.object), CRYPTO_OK);
  return result;
}

TEST_F(CertificateChainTest, ChangedLinkBytesChangeThatKeyAndLaterOnes) {
  KeyedChain keyed = makeKeyedChain(3);
  std::vector<PublicKey> original;
  ASSERT_EQ(deriveCertificateChainKeys(*keyed.object, rootPublicKey(), original), CRYPTO_OK);
  ASSERT_EQ(original.size(), 3u);

  for (size_t i = 0; i < 3; ++i) {
    const Certificate& cert = keyed.object->certificates[i];
    // 33 is the first byte after key kind and key, the type; 40 lies in the second date, which
    // covers 38 to 41; the last byte is the text's NUL.
    for (size_t offset : {size_t{33}, size_t{40}, size_t{cert.length} - 1}) {
      SCOPED_TRACE("link " + std::to_string(i) + " offset " + std::to_string(offset));
      CertificateChain changed = *keyed.object;
      // Just the raw bytes change, not the decoded fields. The derivation hashes these bytes, so
      // it still succeeds but yields another key. Each key builds on the one before it, so the
      // change reaches all later keys and no earlier one.
      changed.certificates[i].bytes[offset] ^= 0x01;
      std::vector<PublicKey> keys;
      ASSERT_EQ(deriveCertificateChainKeys(changed, rootPublicKey(), keys), CRYPTO_OK);
      for (size_t j = 0; j < 3; ++j) {
        if (j < i) {
          EXPECT_EQ(keys[j], original[j]) << "earlier key " << j;
        } else {
          EXPECT_NE(keys[j], original[j]) << "key " << j;
        }
      }
    }
  }
}

// Derivation computes the public key as h * A + R, with A the link key, R the root key and h the
// clamped hash. The matching secret is therefore h * a + r, which can be worked out here because
// both secrets are known. A signature made with it must verify under the derived key.
TEST_F(CertificateChainTest, DerivedKeyVerifiesWhatTheLinkSecretSigns) {
  // A root whose secret we hold, one link under it.
  ed25519::Public_Key_t rootKey{};
  ed25519::Private_Key_t rootSecret{};
  ASSERT_EQ(ed25519CreateKeyPair(rootKey, rootSecret), CRYPTO_OK);
  KeyedChain keyed = makeKeyedChain(1);

  std::vector<PublicKey> keys;
  ASSERT_EQ(deriveCertificateChainKeys(*keyed.object, ed25519PublicKey(rootKey), keys), CRYPTO_OK);

  // The derived secret: clamp(SHA-512(k || link[33..])) * a + x_root mod L.
  const Certificate& cert = keyed.object->certificates[0];
  Sha<512> sha(*processCryptlib());
  // The link key goes in first, then the link from its type byte on. The key kind in byte 0 is not
  // hashed.
  sha.update(cert.key.key.data(), cert.key.key.size());
  sha.update(cert.bytes.data() + 33, cert.length - 33u);
  auto h = sha.finishArray();
  // Clamping clears the lowest three bits and bit 255, and sets bit 254. Bytes 0 and 31 are the
  // ends of the 32-byte scalar, which is the first half of the 64-byte hash.
  h[0] &= 0xF8;
  h[31] = static_cast<uint8_t>((h[31] & 0x3F) | 0x40);
  ed25519::Private_Key_t derivedSecret{};
  ed25519::scMulAdd(derivedSecret.data(), h.data(), keyed.linkSecrets[0].data(), rootSecret.data());

  const std::string message = "payload vouched for by the chain";
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  ed25519::Signature_t signature{};
  ed25519Sign(signature, bytes, message.size(), keys[0].key, derivedSecret);
  EXPECT_EQ(ed25519Verify(signature, bytes, message.size(), keys[0].key), CRYPTO_OK);
  // libsodium checks the same signature, so an error shared by the signing and verifying code here
  // would still show up.
  EXPECT_EQ(crypto_sign_verify_detached(signature.data(), bytes, message.size(), keys[0].key.data()), 0);
  EXPECT_EQ(ed25519Verify(signature, bytes, message.size(), rootKey), CRYPTO_SIGNATURE_INVALID);
}

TEST_F(CertificateChainTest, FailingStepKeepsTheKeysDerivedSoFar) {
  KeyedChain keyed = makeKeyedChain(3);
  std::vector<PublicKey> original;
  ASSERT_EQ(deriveCertificateChainKeys(*keyed.object, rootPublicKey(), original), CRYPTO_OK);

  CertificateChain broken = *keyed.object;
  broken.certificates[1].key.key = {2};  // y = 2 has no point
  std::vector<PublicKey> keys;
  EXPECT_EQ(deriveCertificateChainKeys(broken, rootPublicKey(), keys), CRYPTO_INVALID_KEY);
  // The output has one entry for each link even after a failure. Entries that were not reached
  // have the kind kKeyKindNone, so a caller can tell them from derived keys.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], original[0]);
  EXPECT_EQ(keys[1].kind, kKeyKindNone);

  broken = *keyed.object;
  // The same vector is used again. Its entry 1 was empty after the call above, so the match below
  // shows that it was derived anew before link 2 failed.
  broken.certificates[2].key.kind = 1;
  EXPECT_EQ(deriveCertificateChainKeys(broken, rootPublicKey(), keys), CRYPTO_INVALID_KEY);
  EXPECT_EQ(keys[1], original[1]);

  EXPECT_EQ(deriveCertificateChainKeys(*keyed.object, PublicKey{}, keys), CRYPTO_INVALID_KEY)
      << "an absent root is not a key";
}

TEST(MakeCertificateChain, CopiesRecordsAndRefusesTooMany) {
  std::array<Certificate, 9> records{};
  records[0].type = 6;
  std::unique_ptr<CertificateChain> out;
  // Nine is one above the limit of eight, and a refused call leaves the output null.
  EXPECT_EQ(makeCertificateChain(rootPublicKey(), records.data(), 9, out), CRYPTO_INVALID_SIZE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(makeCertificateChain(rootPublicKey(), records.data(), 1, out), CRYPTO_OK);
  EXPECT_EQ(out->count, 1u);
  EXPECT_EQ(out->certificates[0].type, 6u);
}

}  // namespace
