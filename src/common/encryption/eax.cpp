#include "common/encryption/eax.h"

#include <cstring>

// libtomcrypt (through cpu_aes.h) comes before nettle: nettle renames its
// eax_* functions with macros that would clash with libtomcrypt's own
// declarations of the same names.
#include "common/encryption/cpu_aes.h"
#include "common/encryption/cpu_eax.h"

#include <nettle/aes.h>
#include <nettle/eax.h>
#include <nettle/memops.h>

namespace eax {

// Team default, shared with the test client; servers may set their own.
const InitialKeyNonce kDefaultInitialKeyNonce = {
    'k', 'l', '3', ' ', 'i', 'n', 'i', 't', 'i', 'a', 'l', ' ', 'k', 'e', 'y', '.',
    'k', 'l', '3', ' ', 'i', 'n', 'i', 't', ' ', 'n', 'o', 'n', 'c', 'e', '.', '.',
};

namespace {
InitialKeyNonce g_initialKeyNonce = kDefaultInitialKeyNonce;

void portableEncrypt(const void* context, size_t length, uint8_t* dst, const uint8_t* src) {
  aes128_encrypt(static_cast<const aes128_ctx*>(context), length, dst, src);
}

// One packet's cipher state on a processor without AES-NI (one with it
// takes cpu_eax.h's single pass): nettle's EAX over its portable AES. Every
// packet has a key of its own, so the key schedule is built per packet. The
// state lives on the caller's stack and is wiped when the packet is done.
class PacketEax {
 public:
  PacketEax(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength) {
    aes128_set_encrypt_key(&m_Cipher, key);
    eax_set_key(&m_Key, &m_Cipher, m_Encrypt);
    eax_set_nonce(&m_State, &m_Key, &m_Cipher, m_Encrypt, kNonceSize, nonce);
    if (headerLength > 0) eax_update(&m_State, &m_Key, &m_Cipher, m_Encrypt, headerLength, header);
  }
  ~PacketEax() {
    explicit_bzero(&m_Cipher, sizeof m_Cipher);
    explicit_bzero(&m_Key, sizeof m_Key);
    explicit_bzero(&m_State, sizeof m_State);
  }
  PacketEax(const PacketEax&) = delete;
  PacketEax& operator=(const PacketEax&) = delete;

  void encrypt(uint8_t* data, size_t length) {
    eax_encrypt(&m_State, &m_Key, &m_Cipher, m_Encrypt, length, data, data);
  }
  void decrypt(uint8_t* data, size_t length) {
    eax_decrypt(&m_State, &m_Key, &m_Cipher, m_Encrypt, length, data, data);
  }
  void tag(uint8_t* out) { eax_digest(&m_State, &m_Key, &m_Cipher, m_Encrypt, kTagLength, out); }

 private:
  aes128_ctx m_Cipher;
  nettle_cipher_func* const m_Encrypt = portableEncrypt;
  eax_key m_Key;
  eax_ctx m_State;
};

}  // namespace

const InitialKeyNonce& initialKeyNonce() { return g_initialKeyNonce; }
void setInitialKeyNonce(const InitialKeyNonce& value) { g_initialKeyNonce = value; }

void seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength, uint8_t* data,
          size_t length, uint8_t* tag) {
  if (cpuHasAesNi()) {
    cpuEaxSeal(key, nonce, header, headerLength, data, length, tag);
    return;
  }
  PacketEax packet(key, nonce, header, headerLength);
  if (length > 0) packet.encrypt(data, length);
  packet.tag(tag);
}

bool open(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength, uint8_t* data,
          size_t length, const uint8_t* tag) {
  if (cpuHasAesNi()) return cpuEaxOpen(key, nonce, header, headerLength, data, length, tag);
  uint8_t computed[kTagLength];
  {
    PacketEax packet(key, nonce, header, headerLength);
    if (length > 0) packet.decrypt(data, length);
    packet.tag(computed);
  }
  const bool tagMatches = memeql_sec(computed, tag, kTagLength) != 0;
  if (!tagMatches && length > 0) {
    // CTR is its own inverse: running it again gives back the received bytes.
    PacketEax again(key, nonce, header, headerLength);
    again.encrypt(data, length);
  }
  return tagMatches;
}

}  // namespace eax
