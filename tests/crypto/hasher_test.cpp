/*
 * Checks the SHA hashers against known digests and pins down their life cycle: update feeds data,
 * finishVector or finishArray reads the digest, and reset must come before more data is fed. The
 * vector table serves the later tests too, which pick their expected digest from it by position,
 * so the order of its rows matters. The registry test reaches the same algorithms through
 * factories looked up by object identifier and called with the Cryptlib context.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "crypto/hasher.h"
#include "crypto/hasher_registry.h"
#include "support/hex.h"

namespace {

const std::string kAbc = "abc";
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct ShaVector {
  unsigned bits;
  const std::string* message;
  const char* digest;
};

// FIPS 180-4 example digests.
const ShaVector kShaVectors[] = {
    {160, &kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {256, &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {384, &kAbc, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {512, &kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {160, &kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {256, &kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

// The digest width is a template argument, so a run-time value has to be mapped case by case. A
// width not named here gets Sha<512>, so a table row with a new width needs its own case.
std::unique_ptr<BaseHasher> makeSha(unsigned bits, const Cryptlib& lib) {
  switch (bits) {
    case 160:
      return std::make_unique<Sha<160>>(lib);
    case 256:
      return std::make_unique<Sha<256>>(lib);
    case 384:
      return std::make_unique<Sha<384>>(lib);
    default:
      return std::make_unique<Sha<512>>(lib);
  }
}

TEST(Sha, FipsExampleDigests) {
  const Cryptlib lib;
  for (const ShaVector& v : kShaVectors) {
    SCOPED_TRACE(v.bits);
    auto hasher = makeSha(v.bits, lib);
    // Split the message so that several updates make one digest.
    hasher->update(v.message->data(), 1);
    // A message of "abc" goes in as 1 byte and then 2. The table may hold no empty message,
    // because size() - 1 would wrap around.
    hasher->update(v.message->data() + 1, v.message->size() - 1);
    EXPECT_EQ(toHex(hasher->finishVector()), v.digest);
  }
}

TEST(Sha, FinishedHasherRefusesDataUntilReset) {
  const Cryptlib lib;
  Sha<256> hasher(lib);
  hasher.update("x", 1);
  const auto first = hasher.finishArray();
  EXPECT_EQ(hasher.finishArray(), first) << "reading the digest again gives the same bytes";

  try {
    hasher.update("abc", 3);
    FAIL() << "update after finish must throw";
  } catch (const std::system_error& e) {
    // Only the start of the text is compared, because std::system_error adds the description of
    // its code after it.
    EXPECT_EQ(std::string(e.what()).rfind("Error hashing data", 0), 0u) << e.what();
    EXPECT_EQ(e.code().category(), std::system_category());
  }
  hasher.update("abc", 0);  // nothing to add, so nothing refused

  hasher.reset();
  hasher.update(kAbc.data(), kAbc.size());
  // Row 1 is the 256-bit digest of "abc"; a row inserted before it would shift this index.
  EXPECT_EQ(toHex(hasher.finishArray()), kShaVectors[1].digest) << "only the data after reset counts";
}

TEST(Sha, OversizeUpdateRefusedBeforeReadingData) {
  const Cryptlib lib;
  Sha<512> hasher(lib);
  const char byte = 0;
  // The length is 2^32, one more than 32 bits can hold, while a single byte lies behind the
  // pointer.
  EXPECT_THROW(hasher.update(&byte, 0x100000000ull), std::invalid_argument);
  // No reset comes between, so the refused call must have left the hasher's state as it was.
  hasher.update(kAbc.data(), kAbc.size());
  EXPECT_EQ(toHex(hasher.finishVector()), kShaVectors[3].digest);
}

TEST(Sha, HasherKeepsItsContextAlive) {
  std::unique_ptr<Sha<160>> hasher;
  {
    const Cryptlib lib;
    hasher = std::make_unique<Sha<160>>(lib);
  }
  hasher->update(kAbc.data(), kAbc.size());
  EXPECT_EQ(toHex(hasher->finishVector()), kShaVectors[0].digest);
}

TEST(HasherRegistry, FourShaRowsByOid) {
  const Cryptlib lib;
  const auto& registry = hasherRegistry();
  ASSERT_EQ(registry.size(), 4u);
  // Sizes are in bytes, so the 160-bit hash has 160 / 8 = 20. The last row is used again below to
  // build a working hasher.
  const std::pair<HasherOid, size_t> rows[] = {{{1, 3, 14, 3, 2, 26}, 20},
                                               {{2, 16, 840, 1, 101, 3, 4, 2, 1}, 32},
                                               {{2, 16, 840, 1, 101, 3, 4, 2, 2}, 48},
                                               {{2, 16, 840, 1, 101, 3, 4, 2, 3}, 64}};
  for (const auto& [oid, size] : rows) {
    const auto it = registry.find(oid);
    ASSERT_NE(it, registry.end());
    EXPECT_EQ(it->second(lib)->digestSize(), size);
  }
  auto sha512 = registry.at(rows[3].first)(lib);
  sha512->update(kAbc.data(), kAbc.size());
  EXPECT_EQ(toHex(sha512->finishVector()), kShaVectors[3].digest);
}

}  // namespace
