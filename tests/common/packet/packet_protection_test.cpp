#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include <tomcrypt.h>

#include <string>
#include <vector>

#include "common/encryption/connection_crypto.h"
#include "common/encryption/cpu_aes.h"
#include "common/encryption/eax.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "common/wire_test_support.h"
#include "support/hex.h"

namespace {

class PacketProtection : public ::testing::Test {
 protected:
  void SetUp() override { registerWireCrypto(); }

  // A crypto state after a completed key exchange with a known IV and secret.
  static ConnectionCrypto established() {
    ConnectionCrypto crypto;
    crypto.setCryptoMode(ConnectionCrypto::kCryptoModeNew);
    std::vector<uint8_t> iv(64);
    for (int i = 0; i < 64; ++i) iv[i] = static_cast<uint8_t>(i * 3);
    crypto.setSharedIVPart(iv.data(), 0, 10);
    crypto.setSharedIVPart(iv.data() + 10, 10, 54);
    crypto.setKeySwitchPacket(5, 0);
    std::vector<uint8_t> secret(64, 0x5a);
    crypto.initCrypto(secret.data(), "client-key");
    return crypto;
  }

  // The derivation worked by hand: SHA-256 of the direction byte, the type,
  // the generation and the IV.
  static std::array<uint8_t, 32> derivedByHand(const ConnectionCrypto& crypto, int direction, uint8_t type,
                                               uint32_t generation) {
    uint8_t input[70] = {static_cast<uint8_t>(direction == ConnectionCrypto::kClientToServer ? 0x31 : 0x30),
                         type,
                         static_cast<uint8_t>(generation >> 24),
                         static_cast<uint8_t>(generation >> 16),
                         static_cast<uint8_t>(generation >> 8),
                         static_cast<uint8_t>(generation)};
    std::memcpy(input + 6, crypto.getSharedIV().data(), 64);
    std::array<uint8_t, 32> digest{};
    unsigned long len = digest.size();
    EXPECT_EQ(hash_memory(find_hash("sha256"), input, sizeof input, digest.data(), &len), CRYPT_OK);
    return digest;
  }
};

// Runs `check` with the processor's AES instructions (where it has them) and
// with the portable AES.
template <class Check>
void onBothAesPaths(Check check) {
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable AES" : "processor AES");
    forceAesNiOff(portable);
    check();
  }
  forceAesNiOff(false);
}

TEST_F(PacketProtection, EaxMatchesThePublishedVectorWithAnEightByteTag) {
  onBothAesPaths([] {
    const auto key = fromHex("91945D3F4DCBEE0BF45EF52255F095A4");
    const auto nonce = fromHex("BECAF043B0A23D843194BA972C66DEBD");
    const auto header = fromHex("FA3BFD4806EB53FA");
    auto data = fromHex("F7FB");
    uint8_t tag[8];
    eax::seal(key.data(), nonce.data(), header.data(), header.size(), data.data(), data.size(), tag);
    EXPECT_EQ(data, fromHex("19DD"));
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 8), fromHex("5C4C9331049D0BDA"));

    EXPECT_TRUE(eax::open(key.data(), nonce.data(), header.data(), header.size(), data.data(), data.size(), tag));
    EXPECT_EQ(data, fromHex("F7FB"));
  });
}

// Every length a packet can have, up to a few blocks past the largest voice
// frame, against libtomcrypt's EAX; a flipped bit anywhere fails the tag and
// leaves the bytes as received.
TEST_F(PacketProtection, EaxAgreesWithLibtomcryptForEveryLengthAndRefusesAnyFlippedBit) {
  const int cipher = register_cipher(&aes_desc);
  ASSERT_GE(cipher, 0);
  onBothAesPaths([&] {
    uint8_t key[16], nonce[16], header[5];
    for (size_t i = 0; i < 16; ++i) {
      key[i] = static_cast<uint8_t>(i * 7 + 1);
      nonce[i] = static_cast<uint8_t>(255 - i * 3);
    }
    for (size_t i = 0; i < 5; ++i) header[i] = static_cast<uint8_t>(0xa0 + i);
    for (size_t length = 0; length <= 300; ++length) {
      SCOPED_TRACE("length " + std::to_string(length));
      std::vector<uint8_t> plain(length);
      for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 31 + length);
      std::vector<uint8_t> expected(length);
      uint8_t expectedTag[16];
      unsigned long expectedTagLength = 8;
      uint8_t empty[1] = {};  // libtomcrypt wants a buffer even for no bytes
      ASSERT_EQ(eax_encrypt_authenticate_memory(cipher, key, 16, nonce, 16, header, 5,
                                                length > 0 ? plain.data() : empty, length,
                                                length > 0 ? expected.data() : empty, expectedTag, &expectedTagLength),
                CRYPT_OK);
      std::vector<uint8_t> data = plain;
      uint8_t tag[8];
      eax::seal(key, nonce, header, 5, data.data(), length, tag);
      ASSERT_EQ(data, expected);
      ASSERT_EQ(std::memcmp(tag, expectedTag, 8), 0);

      const std::vector<uint8_t> sealed = data;
      ASSERT_TRUE(eax::open(key, nonce, header, 5, data.data(), length, tag));
      ASSERT_EQ(data, plain);
      if (length > 0) {
        data = sealed;
        data[length / 2] ^= 0x10;
        const std::vector<uint8_t> tampered = data;
        EXPECT_FALSE(eax::open(key, nonce, header, 5, data.data(), length, tag));
        EXPECT_EQ(data, tampered);
      }
      data = sealed;
      uint8_t badTag[8];
      std::memcpy(badTag, tag, 8);
      badTag[7] ^= 1;
      EXPECT_FALSE(eax::open(key, nonce, header, 5, data.data(), length, badTag));
      EXPECT_EQ(data, sealed);
    }
  });
}

// A nonce whose counter start N' (= OMAC0 of the nonce) is `start`: worked
// back through the cipher, so the counter's carry between its halves can be
// reached on purpose.
std::array<uint8_t, 16> nonceForCounterStart(int cipher, const uint8_t* key, const std::array<uint8_t, 16>& start) {
  symmetric_key schedule;
  EXPECT_EQ(cipher_descriptor[cipher].setup(key, 16, 0, &schedule), CRYPT_OK);
  uint8_t l[16] = {}, b[16], x[16];
  cipher_descriptor[cipher].ecb_encrypt(l, l, &schedule);  // L = E(0)
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>((l[i] << 1) | (i < 15 ? l[i + 1] >> 7 : 0));
  if ((l[0] & 0x80) != 0) b[15] ^= 0x87;
  cipher_descriptor[cipher].ecb_decrypt(start.data(), x, &schedule);
  std::array<uint8_t, 16> nonce{};
  for (int i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>(x[i] ^ l[i] ^ b[i]);
  return nonce;
}

// Random keys, nonces, headers of 0..40 bytes and every data length 0..600,
// on both AES paths against libtomcrypt's EAX, plus counters that carry
// from their low half into their high half (and wrap) inside one packet; a
// flipped header bit fails the tag and leaves the bytes as received.
TEST_F(PacketProtection, EaxAgreesWithLibtomcryptOverRandomKeysNoncesHeadersAndCounterCarries) {
  const int cipher = register_cipher(&aes_desc);
  ASSERT_GE(cipher, 0);
  std::mt19937 random(78);
  auto fill = [&](uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(random());
  };
  struct Case {
    std::array<uint8_t, 16> key, nonce;
    std::vector<uint8_t> header, plain;
  };
  std::vector<Case> cases;
  for (size_t length = 0; length <= 600; ++length) {
    Case c;
    fill(c.key.data(), 16);
    fill(c.nonce.data(), 16);
    c.header.resize(random() % 41);
    fill(c.header.data(), c.header.size());
    c.plain.resize(length);
    fill(c.plain.data(), length);
    cases.push_back(std::move(c));
  }
  // Counter starts one, two and three blocks before the low half wraps, and
  // before the whole counter wraps.
  const std::array<uint8_t, 16> starts[] = {
      {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
      {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd},
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
  };
  for (const auto& start : starts) {
    for (const size_t length : {17, 33, 64, 65, 100, 600}) {
      Case c;
      fill(c.key.data(), 16);
      c.nonce = nonceForCounterStart(cipher, c.key.data(), start);
      c.header.resize(3);
      fill(c.header.data(), 3);
      c.plain.resize(length);
      fill(c.plain.data(), length);
      cases.push_back(std::move(c));
    }
  }

  onBothAesPaths([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE("header " + std::to_string(c.header.size()) + " data " + std::to_string(c.plain.size()) + " nonce " +
                   toHex(c.nonce));
      const size_t length = c.plain.size();
      uint8_t empty[1] = {};  // libtomcrypt wants a buffer even for no bytes
      std::vector<uint8_t> expected(length);
      uint8_t expectedTag[16];
      unsigned long expectedTagLength = 8;
      ASSERT_EQ(eax_encrypt_authenticate_memory(cipher, c.key.data(), 16, c.nonce.data(), 16,
                                                c.header.empty() ? empty : c.header.data(), c.header.size(),
                                                length > 0 ? c.plain.data() : empty, length,
                                                length > 0 ? expected.data() : empty, expectedTag, &expectedTagLength),
                CRYPT_OK);
      std::vector<uint8_t> data = c.plain;
      uint8_t tag[8];
      eax::seal(c.key.data(), c.nonce.data(), c.header.data(), c.header.size(), data.data(), length, tag);
      ASSERT_EQ(data, expected);
      ASSERT_EQ(std::memcmp(tag, expectedTag, 8), 0);

      const std::vector<uint8_t> sealed = data;
      if (!c.header.empty()) {
        std::vector<uint8_t> header = c.header;
        header[random() % header.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        EXPECT_FALSE(eax::open(c.key.data(), c.nonce.data(), header.data(), header.size(), data.data(), length, tag));
        ASSERT_EQ(data, sealed);
      }
      ASSERT_TRUE(eax::open(c.key.data(), c.nonce.data(), c.header.data(), c.header.size(), data.data(), length, tag));
      ASSERT_EQ(data, c.plain);
    }
  });
}

TEST_F(PacketProtection, DerivedKeyBindsPacketIdAndCachesTwoGenerations) {
  ConnectionCrypto crypto = established();
  PacketKeyNonce zero, other;
  ASSERT_TRUE(crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, COMMAND, 0, zero));
  ASSERT_TRUE(crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0x1234, COMMAND, 0, other));
  ASSERT_EQ(zero.state, PacketKeyNonce::DERIVED);

  const std::array<uint8_t, 32> digest = derivedByHand(crypto, ConnectionCrypto::kServerToClient, COMMAND, 0);
  EXPECT_EQ(zero.bytes, digest);
  EXPECT_EQ(other.bytes[0], digest[0] ^ 0x12);
  EXPECT_EQ(other.bytes[1], digest[1] ^ 0x34);
  EXPECT_EQ(0, std::memcmp(other.bytes.data() + 2, digest.data() + 2, 30));

  // Generations 0 and 1 differ; alternating costs no hashing; a third evicts.
  PacketKeyNonce g1;
  crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, COMMAND, 1, g1);
  EXPECT_NE(g1.bytes, zero.bytes);
  const uint64_t before = crypto.derivationCount();
  for (int i = 0; i < 6; ++i) crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, COMMAND, i % 2, g1);
  EXPECT_EQ(crypto.derivationCount(), before);
  crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, COMMAND, 2, g1);
  crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, COMMAND, 1, g1);
  EXPECT_EQ(crypto.derivationCount(), before + 1);
  crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, COMMAND, 0, g1);
  EXPECT_EQ(crypto.derivationCount(), before + 2);
  // Directions and types have caches and keys of their own.
  PacketKeyNonce up;
  crypto.getPacketKeyNonce(ConnectionCrypto::kClientToServer, 0, COMMAND, 0, up);
  EXPECT_NE(up.bytes, zero.bytes);
}

TEST_F(PacketProtection, EveryDirectionAndTypeKeepsItsOwnTwoGenerationsUntilCleared) {
  ConnectionCrypto crypto = established();
  const int directions[] = {ConnectionCrypto::kServerToClient, ConnectionCrypto::kClientToServer};
  // Key 0x0000 is the digest itself; the cache's count of derivations shows
  // whether a key came from the cache.
  auto expectKey = [&](int direction, uint8_t type, int32_t generation, bool derives) {
    SCOPED_TRACE(testing::Message() << "direction " << direction << " type " << int{type} << " generation "
                                    << generation);
    const uint64_t before = crypto.derivationCount();
    PacketKeyNonce key;
    ASSERT_TRUE(crypto.getPacketKeyNonce(direction, 0, type, generation, key));
    EXPECT_EQ(key.bytes, derivedByHand(crypto, direction, type, static_cast<uint32_t>(generation)));
    EXPECT_EQ(crypto.derivationCount(), before + (derives ? 1 : 0));
  };

  // Three generations per pair, pairs taken up one after another: the third
  // replaces the first, and the second stays.
  for (int32_t generation = 0; generation < 3; ++generation) {
    for (uint8_t type = 0; type < kPacketTypeCount; ++type) {
      for (int direction : directions) expectKey(direction, type, generation, true);
    }
  }
  for (uint8_t type = 0; type < kPacketTypeCount; ++type) {
    for (int direction : directions) {
      expectKey(direction, type, 2, false);
      expectKey(direction, type, 1, false);
      expectKey(direction, type, 0, true);  // replaces generation 1
      expectKey(direction, type, 2, false);
    }
  }

  // After clearing, every key is derived again, and is the same.
  crypto.clearKeyCaches();
  for (uint8_t type = 0; type < kPacketTypeCount; ++type) {
    for (int direction : directions) {
      expectKey(direction, type, 2, true);
      expectKey(direction, type, 2, false);
    }
  }
}

TEST_F(PacketProtection, KeyChoiceBeforeAndAfterTheKeyExchange) {
  ConnectionCrypto fresh;
  PacketKeyNonce k;
  EXPECT_TRUE(fresh.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 3, COMMAND, 0, k));
  EXPECT_EQ(k.state, PacketKeyNonce::INITIAL);
  EXPECT_EQ(k.key(), nullptr);
  EXPECT_TRUE(fresh.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 3, ACK, 0, k));
  EXPECT_FALSE(fresh.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 3, COMMAND, 1, k));
  EXPECT_FALSE(fresh.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 3, PING, 0, k));
  EXPECT_EQ(fresh.getDecryptKeyNonce(3, PING, 0).state, PacketKeyNonce::INITIAL);
  EXPECT_EQ(fresh.getUnencryptedTag(), (std::array<uint8_t, 8>{}));

  ConnectionCrypto crypto = established();  // key switch at (gen 0, id 5)
  EXPECT_EQ(crypto.getDecryptKeyNonce(4, COMMAND, 0).state, PacketKeyNonce::INITIAL);
  EXPECT_EQ(crypto.getDecryptKeyNonce(5, COMMAND, 0).state, PacketKeyNonce::DERIVED);
  EXPECT_EQ(crypto.getDecryptKeyNonce(2, COMMAND, 1).state, PacketKeyNonce::DERIVED);
  EXPECT_EQ(crypto.getDecryptKeyNonce(1, COMMAND_LOW, 0).state, PacketKeyNonce::DERIVED);
  EXPECT_EQ(crypto.getDecryptKeyNonce(1, ACK, 0).state, PacketKeyNonce::DERIVED);

  // The tag of unencrypted packets: SHA-1 of the IV after the secret is mixed in.
  uint8_t sha[20];
  unsigned long len = 20;
  hash_memory(find_hash("sha1"), crypto.getSharedIV().data(), 64, sha, &len);
  EXPECT_EQ(0, std::memcmp(crypto.getUnencryptedTag().data(), sha, 8));
  EXPECT_EQ(crypto.getClientPublicKey(), "client-key");

  // Outside the new-handshake mode the exchange changes nothing.
  ConnectionCrypto oldMode;
  std::vector<uint8_t> secret(64, 1);
  oldMode.initCrypto(secret.data(), "x");
  EXPECT_FALSE(oldMode.isCryptoInitComplete());
}

TEST_F(PacketProtection, SealedPacketsOpenAndWrongTagsLeaveBytesAlone) {
  ConnectionCrypto crypto = established();
  const PacketKeyNonce key = crypto.getDecryptKeyNonce(7, COMMAND, 0);
  ASSERT_EQ(key.state, PacketKeyNonce::DERIVED);

  // What a client sends: EAX over bytes 13.., header bytes 8..12 authenticated.
  auto packet = clientPacket(COMMAND | kFlagNewProtocol, 7, {'h', 'e', 'l', 'l', 'o'}, 3);
  eax::seal(key.key(), key.nonce(), packet->data() + 8, 5, packet->data() + 13, 5, packet->data());
  const std::vector<uint8_t> sealed(packet->data(), packet->data() + packet->getPacketSize());

  EXPECT_FALSE(packet->decrypt(nullptr, nullptr));  // fixed key: wrong tag
  EXPECT_EQ(std::vector<uint8_t>(packet->data(), packet->data() + packet->getPacketSize()), sealed);
  EXPECT_EQ(packet->getState(), IncomingPacket::ENCRYPTED);
  ASSERT_TRUE(packet->decrypt(key.key(), key.nonce()));
  EXPECT_EQ(packet->getState(), IncomingPacket::DECRYPTED);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->getPayload()), 5), "hello");

  // What the server sends: header bytes 8..10 authenticated, tag in 0..7.
  OutgoingCommandPacket out("initivexpand2 l=1", 0);
  out.setPacketId(0, 0);
  out.encrypt(nullptr, nullptr, false);
  EXPECT_EQ(out.m_State, OutgoingPacket::ENCRYPTED);
  const auto& fixed = eax::initialKeyNonce();
  std::vector<uint8_t> body(out.payload(), out.payload() + out.getPayloadSize());
  EXPECT_TRUE(eax::open(fixed.data(), fixed.data() + 16, out.data() + 8, 3, body.data(), body.size(), out.data()));
  EXPECT_EQ(std::string(body.begin(), body.end()), "initivexpand2 l=1");
}

TEST_F(PacketProtection, InitialKeyIsASetting) {
  const eax::InitialKeyNonce original = eax::initialKeyNonce();
  EXPECT_EQ(original, eax::kDefaultInitialKeyNonce);
  eax::InitialKeyNonce other{};
  other[0] = 1;
  eax::setInitialKeyNonce(other);
  auto a = clientPacket(COMMAND, 0, {'x', 'y'});
  const auto& k = eax::initialKeyNonce();
  eax::seal(k.data(), k.data() + 16, a->data() + 8, 5, a->data() + 13, 2, a->data());
  eax::setInitialKeyNonce(original);
  EXPECT_FALSE(a->decrypt(nullptr, nullptr));
  eax::setInitialKeyNonce(other);
  EXPECT_TRUE(a->decrypt(nullptr, nullptr));
  eax::setInitialKeyNonce(original);
}

TEST_F(PacketProtection, SecondKeyExchangeIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ConnectionCrypto crypto = established();
        std::vector<uint8_t> secret(64, 1);
        crypto.initCrypto(secret.data(), "again");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
