#include "common/encryption/eax.h"

#include <tomcrypt.h>

namespace eax {

// Team default, shared with the test client; servers may set their own.
const InitialKeyNonce kDefaultInitialKeyNonce = {
    'k', 'l', '3', ' ', 'i', 'n', 'i', 't', 'i', 'a', 'l', ' ', 'k', 'e', 'y', '.',
    'k', 'l', '3', ' ', 'i', 'n', 'i', 't', ' ', 'n', 'o', 'n', 'c', 'e', '.', '.',
};

namespace {
InitialKeyNonce g_initialKeyNonce = kDefaultInitialKeyNonce;

int start(eax_state& state, const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength) {
  const int cipher = find_cipher("rijndael");
  if (cipher < 0) return CRYPT_INVALID_CIPHER;
  return eax_init(&state, cipher, key, kKeySize, nonce, kNonceSize, header, headerLength);
}
}  // namespace

const InitialKeyNonce& initialKeyNonce() { return g_initialKeyNonce; }
void setInitialKeyNonce(const InitialKeyNonce& value) { g_initialKeyNonce = value; }

int seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength, uint8_t* data,
         size_t length, uint8_t* tag) {
  eax_state state;
  int err = start(state, key, nonce, header, headerLength);
  if (err == CRYPT_OK && length > 0) err = eax_encrypt(&state, data, data, length);
  unsigned long tagLength = kTagLength;
  if (err == CRYPT_OK) err = eax_done(&state, tag, &tagLength);
  return err;
}

int open(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength, uint8_t* data,
         size_t length, const uint8_t* tag, bool& tagMatches) {
  tagMatches = false;
  eax_state state;
  int err = start(state, key, nonce, header, headerLength);
  if (err == CRYPT_OK && length > 0) err = eax_decrypt(&state, data, data, length);
  uint8_t computed[MAXBLOCKSIZE];
  unsigned long tagLength = kTagLength;
  if (err == CRYPT_OK) err = eax_done(&state, computed, &tagLength);
  if (err != CRYPT_OK) return err;
  uint8_t diff = 0;
  for (size_t i = 0; i < kTagLength; ++i) diff |= static_cast<uint8_t>(computed[i] ^ tag[i]);
  tagMatches = diff == 0;
  if (!tagMatches && length > 0) {
    // CTR is its own inverse: running it again gives back the received bytes.
    err = start(state, key, nonce, header, headerLength);
    if (err == CRYPT_OK) err = eax_encrypt(&state, data, data, length);
  }
  return err;
}

}  // namespace eax
