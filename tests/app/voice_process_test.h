#pragma once
// Base of the end-to-end tests whose protocol clients speak to a real
// kl3server: the ciphers registered (the processor's AES form of "rijndael"
// first) and the process crypto started once per suite, and one random
// generator slot for every client of the binary.

#include <gtest/gtest.h>

#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "crypto/cpu_aes.h"
#include "crypto/crypto_start.h"

class VoiceProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerTomcryptForTests(rijndaelDescriptor());
    startProcessCrypto(Cryptlib());
  }
  static void TearDownTestSuite() { stopProcessCrypto(); }
  static RandomNumberSlot& randomSlot() {
    static RandomNumberSlot* slot = new RandomNumberSlot;
    return *slot;
  }
};
