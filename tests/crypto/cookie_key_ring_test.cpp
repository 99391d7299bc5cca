/*
 * Checks CookieKeyRing by working out the cookie it must return with separate reference code. A
 * second generator with the ring's seed draws the same keys, so tests can compute a slot's tags
 * themselves; this holds only while the mirror draws in step with the ring. The suite runs once
 * with AES-NI, where the tag is an AES CBC-MAC, and once in software, where it is SHA-1 over key
 * and input. SetUp and TearDown swap the registered cipher outside the generators' lifetime. The
 * CBC-MAC is also tested alone, fed in pieces.
 */
#include "crypto/cookie_key_ring.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/ids/error_codes.h"
#include "common/recording_log_sink.h"
#include "common/encryption/cpu_aes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Cookie = std::array<uint8_t, kCookieSize>;

sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

sockaddr_in6 ipv6(const char* address, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, address, &a.sin6_addr);
  return a;
}

const sockaddr* sa(const void* a) { return static_cast<const sockaddr*>(a); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Plain CBC-MAC with libtomcrypt's software AES: zero start value, last block
// zero-padded, no padding block when the input fills whole blocks.
Bytes referenceCbcMac(const Bytes& key, const Bytes& input) {
  // Names rijndael_desc directly instead of looking the cipher up, so the reference does not
  // depend on what is registered.
  symmetric_key skey;
  EXPECT_EQ(rijndael_desc.setup(key.data(), 16, 0, &skey), CRYPT_OK);
  uint8_t chain[16] = {};
  // For 22 bytes the second pass XORs six input bytes and leaves the other ten chain bytes as they
  // were, which equals zero padding. Empty input makes no pass and returns sixteen zero bytes.
  for (size_t offset = 0; offset < input.size(); offset += 16) {
    for (size_t i = 0; i < 16; ++i) chain[i] ^= offset + i < input.size() ? input[offset + i] : 0;
    rijndael_desc.ecb_encrypt(chain, chain, &skey);
  }
  return Bytes(chain, chain + 16);
}

Bytes referenceSha1(const Bytes& input) {
  uint8_t digest[20];
  unsigned long length = sizeof digest;
  EXPECT_EQ(hash_memory(find_hash("sha1"), input.data(), input.size(), digest, &length), CRYPT_OK);
  return Bytes(digest, digest + 20);
}

// The little-endian counter steps byte 0 first and carries upward, and the first block uses iv
// itself. The ring must count the same way for its output to match.
Bytes referenceCtr(const Bytes& key, const uint8_t* iv, const Bytes& data) {
  symmetric_CTR ctr;
  EXPECT_EQ(ctr_start(find_cipher("rijndael"), iv, key.data(), 16, 0, CTR_COUNTER_LITTLE_ENDIAN, &ctr), CRYPT_OK);
  Bytes out(data.size());
  EXPECT_EQ(ctr_encrypt(data.data(), out.data(), data.size(), &ctr), CRYPT_OK);
  ctr_done(&ctr);
  return out;
}

// The keys the ring draws, slot by slot, from a generator with the same seed:
// initKeys fills slots 1..7 then 0.
struct SlotKeys {
  // mac is a 16-byte AES key with AES-NI and a 10-byte hash prefix in software; ctr is a 16-byte
  // AES key on both paths.
  Bytes mac, ctr;
};

class CookieKeyRingTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    aesNi_ = GetParam();
    if (aesNi_ && !cpuHasAesNi()) GTEST_SKIP() << "processor without AES-NI";
    if (!aesNi_) {
      // The software path, as on a processor without AES-NI: libtomcrypt's
      // own AES answers to "rijndael". No generator may exist while the
      // registry changes: yarrow keeps the index of its cipher.
      forceAesNiOff(true);
      unregister_cipher(&cpu_aes_desc);
      register_cipher(&rijndaelDescriptor());
    }
    ASSERT_EQ(std::string(cipher_descriptor[find_cipher("rijndael")].name), "rijndael");
    randomSlot_ = std::make_unique<RandomNumberSlot>(fixedTestSeed);
    mirror_ = std::make_unique<RandomNumber>(fixedTestSeed);
    ring_ = std::make_unique<CookieKeyRing>(*randomSlot_);
    ring_->initKeys();
    for (int i = 1; i <= kCookieSlots; ++i) drawKeys(i % kCookieSlots);
  }

  // The generators go before the registry changes, and the ring goes before the slot it was built
  // on. This also runs after a skipped SetUp, where the pointers are null and aesNi_ is true, so
  // nothing is undone.
  void TearDown() override {
    ring_.reset();
    mirror_.reset();
    randomSlot_.reset();
    if (!aesNi_) {
      unregister_cipher(&rijndael_desc);
      forceAesNiOff(false);
      register_cipher(&rijndaelDescriptor());
    }
  }

  // Takes the next keys from the mirror in the ring's order and sizes: one request of 32 bytes
  // with AES-NI, or 10 and then 16 bytes in software. A missed or extra draw would put the slots
  // after it out of step, and their expected cookies would be wrong.
  void drawKeys(int slot) {
    SlotKeys& k = keys_[static_cast<size_t>(slot)];
    if (aesNi_) {
      Bytes both(32);
      mirror_->getBytes(both.data(), both.size());
      k.mac.assign(both.begin(), both.begin() + 16);
      k.ctr.assign(both.begin() + 16, both.end());
    } else {
      k.mac.resize(10);
      k.ctr.resize(16);
      mirror_->getBytes(k.mac.data(), k.mac.size());
      mirror_->getBytes(k.ctr.data(), k.ctr.size());
    }
  }

  // currentSlot() is read after the rotation, because the slot that has just become current is the
  // one with new keys. Calling ring_->rotateKey() directly leaves keys_ behind.
  void rotate() {
    ring_->rotateKey();
    drawKeys(ring_->currentSlot());
  }

  // The cookie the ring must make, computed from the mirrored keys.
  Cookie expectedCookie(int slot, const Bytes& input, const uint8_t* value) {
    const SlotKeys& k = keys_[static_cast<size_t>(slot)];
    Cookie c{};
    if (aesNi_) {
      const Bytes tag = referenceCbcMac(k.mac, input);
      std::memcpy(c.data(), tag.data(), 16);
    } else {
      const Bytes digest = referenceSha1(concat({k.mac, input}));
      std::memcpy(c.data(), digest.data(), 20);
    }
    // The value overwrites bytes 16 to 19. With AES-NI these lie behind the tag; in software they
    // hold the last four digest bytes, so only 16 of the 20 stay.
    if (value != nullptr) std::memcpy(c.data() + 16, value, 4);
    // The low three bits name the slot, so they carry no tag. A tag starting with 0xA7 in slot 3
    // gives (0xA7 & 0xF8) | 3 = 0xA3.
    c[0] = static_cast<uint8_t>((c[0] & 0xF8) | slot);
    return c;
  }

  Cookie make(const sockaddr* peer, const uint8_t* value, int slot = -1) {
    Cookie c{};
    EXPECT_EQ(ring_->seal(slot < 0 ? ring_->currentSlot() : slot, peer, value, nullptr, nullptr, 0, c.data(), nullptr,
                          kMakeCookie),
              0);
    return c;
  }

  // The slot comes out of the cookie itself, so a cookie is checked with the keys it names,
  // however often the ring has rotated since.
  int check(const sockaddr* peer, const uint8_t* value, Cookie c) {
    return ring_->seal(c[0] & 7, peer, value, nullptr, nullptr, 0, c.data(), nullptr, kCheckCookie);
  }

  bool aesNi_ = false;
  std::unique_ptr<RandomNumberSlot> randomSlot_;
  std::unique_ptr<RandomNumber> mirror_;  // same seed: draws the ring's keys again
  std::array<SlotKeys, kCookieSlots> keys_;
  std::unique_ptr<CookieKeyRing> ring_;
};

TEST_P(CookieKeyRingTest, TagsMatchTheReferenceOverBlockBoundaries) {
  const sockaddr_in v4 = ipv4("192.0.2.7", 9987);
  const sockaddr_in6 v6 = ipv6("2001:db8::1", 9987);
  const Bytes v4Bytes = {192, 0, 2, 7, 0x27, 0x03};
  const Bytes v6Bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x27, 0x03};
  const Bytes value = {1, 2, 3, 4};
  struct Case {
    const sockaddr* peer;
    Bytes endpoint;
    const uint8_t* value;
    Bytes data;
  };
  const Case cases[] = {
      {sa(&v4), v4Bytes, value.data(), {}},               // 10 bytes: one padded block
      {sa(&v6), v6Bytes, value.data(), {}},               // 22 bytes: two blocks
      {sa(&v4), v4Bytes, value.data(), Bytes(6, 0xAB)},   // exactly 16
      {sa(&v6), v6Bytes, value.data(), Bytes(10, 0xCD)},  // exactly 32
      {sa(&v4), v4Bytes, nullptr, {}},                    // no value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint.size() + (c.value ? 4 : 0) + c.data.size());
    const int slot = ring_->currentSlot();
    Cookie made{};
    Bytes data = c.data;
    ASSERT_EQ(
        ring_->seal(slot, c.peer, c.value, data.data(), data.data(), data.size(), made.data(), nullptr, kMakeCookie),
        0);
    const Bytes input = concat({c.endpoint, c.value ? value : Bytes{}, c.data});
    EXPECT_EQ(made, expectedCookie(slot, input, c.value));
    // The AES tag ends at byte 15, so without a value the last four bytes are zero. In software
    // the same bytes hold the end of the digest, so the check does not apply.
    if (aesNi_ && c.value == nullptr) {
      EXPECT_EQ(Bytes(made.begin() + 16, made.end()), Bytes(4, 0));
    }
    rotate();
  }
}

// Starting in slot 3, seven rotations re-key slots 4, 5, 6, 7, 0, 1 and 2, and the cookie still
// checks. The eighth re-keys slot 3 itself.
TEST_P(CookieKeyRingTest, CookieLivesForSevenRotations) {
  const sockaddr_in peer = ipv4("198.51.100.20", 50000);
  const uint8_t value[4] = {9, 8, 7, 6};
  while (ring_->currentSlot() != 3) rotate();
  const Cookie c = make(sa(&peer), value);
  EXPECT_EQ(c[0] & 7, 3);
  for (int i = 0; i < 7; ++i) rotate();
  EXPECT_EQ(check(sa(&peer), value, c), 0);
  rotate();
  EXPECT_EQ(check(sa(&peer), value, c), ERROR_failed_connection_initialization);
}

TEST_P(CookieKeyRingTest, AlteredInputsFail) {
  const sockaddr_in peer = ipv4("198.51.100.20", 50000);
  const sockaddr_in otherPort = ipv4("198.51.100.20", 50001);
  const sockaddr_in otherAddress = ipv4("198.51.100.21", 50000);
  const uint8_t value[4] = {9, 8, 7, 6};
  const uint8_t otherValue[4] = {9, 8, 7, 5};
  const Cookie c = make(sa(&peer), value);
  EXPECT_EQ(check(sa(&peer), value, c), 0);
  EXPECT_NE(check(sa(&otherPort), value, c), 0);
  EXPECT_NE(check(sa(&otherAddress), value, c), 0);
  EXPECT_NE(check(sa(&peer), otherValue, c), 0);
  Cookie otherSlot = c;
  otherSlot[0] ^= 1;  // checked with another slot's keys
  EXPECT_NE(check(sa(&peer), value, otherSlot), 0);
  Cookie flipped = c;
  flipped[9] ^= 0x40;
  EXPECT_NE(check(sa(&peer), value, flipped), 0);
}

TEST_P(CookieKeyRingTest, SealsDataInCounterModeAndOpensItOnlyWithTheRightCookie) {
  const sockaddr_in6 peer = ipv6("2001:db8::5", 1234);
  const uint8_t value[4] = {0xde, 0xad, 0xbe, 0xef};
  uint8_t iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xF0 + i);
  iv[0] = 0xFF;  // the first increment carries into byte 1
  Bytes secret(64);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 3);
  const int slot = ring_->currentSlot();

  Bytes sealed = secret;  // in place, as the puzzle reply does
  Cookie c{};
  ASSERT_EQ(ring_->seal(slot, sa(&peer), value, sealed.data(), sealed.data(), sealed.size(), c.data(), iv,
                        kEncryptAndMakeCookie),
            0);
  EXPECT_EQ(sealed, referenceCtr(keys_[static_cast<size_t>(slot)].ctr, iv, secret));
  const Bytes endpoint = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x04, 0xd2};
  // The cookie covers the sealed bytes, not the plain ones, so it can be checked before anything
  // is decrypted. The MAC input is 18 + 4 + 64 = 86 bytes.
  EXPECT_EQ(c, expectedCookie(slot, concat({endpoint, Bytes(value, value + 4), sealed}), value));

  // A wrong cookie leaves the output untouched.
  Cookie wrong = c;
  wrong[5] ^= 1;
  // Filled with a marker, so that a write made although the cookie check failed would show.
  Bytes out(secret.size(), 0x55);
  EXPECT_EQ(ring_->seal(slot, sa(&peer), value, sealed.data(), out.data(), out.size(), wrong.data(), iv,
                        kCheckCookieAndDecrypt),
            ERROR_failed_connection_initialization);
  EXPECT_EQ(out, Bytes(secret.size(), 0x55));
  // Altered data fails as well.
  Bytes altered = sealed;
  altered[30] ^= 1;
  EXPECT_EQ(
      ring_->seal(slot, sa(&peer), value, altered.data(), out.data(), out.size(), c.data(), iv, kCheckCookieAndDecrypt),
      ERROR_failed_connection_initialization);
  EXPECT_EQ(out, Bytes(secret.size(), 0x55));

  ASSERT_EQ(
      ring_->seal(slot, sa(&peer), value, sealed.data(), out.data(), out.size(), c.data(), iv, kCheckCookieAndDecrypt),
      0);
  EXPECT_EQ(out, secret);
}

// The family number is part of the message, and AF_UNIX is 1. The log sink has to exist before
// seal is called to catch the line, and the cookie buffer must stay as it was.
TEST_P(CookieKeyRingTest, UnknownAddressFamilyIsLoggedAndRefused) {
  RecordingLogSink log;
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  Cookie c{};
  EXPECT_EQ(ring_->seal(0, sa(&local), nullptr, nullptr, nullptr, 0, c.data(), nullptr, kMakeCookie),
            ERROR_failed_connection_initialization);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, "Sockaddr with invalid family 1");
  EXPECT_EQ(log.lines[0].level, LOG_ERROR);
  EXPECT_EQ(log.lines[0].channel, "");
  EXPECT_EQ(c, Cookie{});
}

// Receive threads make and check cookies while the timer rotates; with fewer
// than 8 rotations in all, every cookie must still check.
TEST_P(CookieKeyRingTest, SealsWhileTheTimerRotates) {
  std::atomic<int> failures{0};
  std::atomic<bool> rotating{true};
  std::vector<std::thread> receivers;
  for (int t = 0; t < 4; ++t) {
    receivers.emplace_back([&, t] {
      const sockaddr_in peer = ipv4("203.0.113.9", static_cast<uint16_t>(40000 + t));
      uint8_t value[4] = {static_cast<uint8_t>(t), 0, 0, 0};
      // Runs at least 2000 rounds and on until the rotations are over, so that sealing overlaps
      // them.
      for (int i = 0; i < 2000 || rotating.load(); ++i) {
        value[1] = static_cast<uint8_t>(i);
        const Cookie c = make(sa(&peer), value);
        if (check(sa(&peer), value, c) != 0) ++failures;
      }
    });
  }
  for (int i = 0; i < 7; ++i) {
    // Calls the ring directly, not rotate(): the receivers compare the ring only with itself, so
    // keys_ need not follow.
    ring_->rotateKey();
    std::this_thread::yield();
  }
  // Has to be cleared before the joins, since the receivers loop while it is set.
  rotating = false;
  for (auto& r : receivers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(AesPaths, CookieKeyRingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AesNi" : "Software"; });

// The CBC-MAC on its own against the same reference, in pieces that straddle blocks.
TEST(CbcMac, PiecewiseInputEqualsOneShotReference) {
  const Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t length : {1u, 10u, 15u, 16u, 17u, 22u, 32u, 47u}) {
    SCOPED_TRACE(length);
    Bytes input(length);
    for (size_t i = 0; i < length; ++i) input[i] = static_cast<uint8_t>(i * 11 + 1);
    CbcMacState state;
    ASSERT_EQ(cbcMacStart(&state, find_cipher("rijndael"), key.data(), 16), CRYPT_OK);
    // For 47 bytes the pieces are 15 and 32: the second completes a block with its first byte,
    // fills another and leaves 15 over. For length 1 the first piece is empty.
    const size_t split = length / 3;
    ASSERT_EQ(cbcMacAdd(&state, input.data(), split), CRYPT_OK);
    ASSERT_EQ(cbcMacAdd(&state, input.data() + split, length - split), CRYPT_OK);
    uint8_t tag[16];
    ASSERT_EQ(cbcMacDone(&state, tag), CRYPT_OK);
    EXPECT_EQ(Bytes(tag, tag + 16), referenceCbcMac(key, input));
  }
}

}  // namespace
