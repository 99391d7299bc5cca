#pragma once
// Runs the crypto start step around each test, as the server start does, and
// lets a test choose the random source of key creation.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "crypto/crypto_start.h"
#include "crypto/ed25519_routines.h"

class CryptoFixture : public ::testing::Test {
 protected:
  void SetUp() override { startProcessCrypto(Cryptlib()); }

  void TearDown() override {
    ed25519::setRoutines(ed25519::standardRoutines());
    stopProcessCrypto();
  }

  // The next key creations draw exactly these 32 bytes.
  static void useSeed(const uint8_t* seed) {
    std::memcpy(s_seed.data(), seed, s_seed.size());
    bindRandomSource([](uint8_t* out) {
      std::memcpy(out, s_seed.data(), s_seed.size());
      return 0;
    });
  }

  static void useFailingRandomSource() {
    bindRandomSource([](uint8_t*) { return 1; });
  }

 private:
  static void bindRandomSource(ed25519::RandomBytesFn source) {
    ed25519::Routines routines = ed25519::standardRoutines();
    routines.randomBytes = source;
    ed25519::setRoutines(routines);
  }

  static inline std::array<uint8_t, 32> s_seed{};
};
