#pragma once
// What the server start registers in libtomcrypt before anything hashes,
// encrypts or draws random numbers: "rijndael", "sha1", "sha256", "yarrow".
// Test binaries call this first; registering twice is harmless.

#include <tomcrypt.h>

#include "common/crypt/tomcrypt_math.h"

inline void registerTomcryptForTests(const ltc_cipher_descriptor& rijndael = rijndael_desc) {
  register_cipher(&rijndael);
  register_hash(&sha1_desc);
  register_hash(&sha256_desc);
  register_prng(&yarrow_desc);
  useTomcryptMath();
}

// A fixed seed for generators that tests want to repeat.
inline unsigned long fixedTestSeed(unsigned char* buffer, unsigned long length) {
  for (unsigned long i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(i * 7 + 1);
  return length;
}
