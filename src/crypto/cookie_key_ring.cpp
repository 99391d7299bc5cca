/*
 * Makes and checks handshake cookies under a ring of rotating keys. A seal call copies one slot's
 * keys into local cipher or hash state under that slot's lock, then works on the data without it.
 * It encrypts if asked, computes the tag over endpoint, value and data, stamps the slot number
 * into the tag, and then either writes the cookie or compares it, decrypting last. Rotation
 * refills the slot after the current one and only then makes it current.
 */
#include "crypto/cookie_key_ring.h"

#include <netinet/in.h>

#include <cstring>
#include <string>

#include "common/crypt/randomnumber.h"
#include "common/ids/error_codes.h"
#include "common/encryption/cpu_aes.h"
#include "log/log.h"
#include "thread/mutex.h"

namespace {

constexpr int kFailed = ERROR_failed_connection_initialization;

// Logs the step with the library's code but returns one common failure, so callers cannot tell a
// library error from a mismatch by the result.
int failStep(const char* step, int err) {
  logMessage(std::string(step) + std::to_string(err), LOG_ERROR, "", 0);
  return kFailed;
}

}  // namespace

int sockaddrToBytes(const sockaddr* endpoint, uint8_t* out) {
  if (endpoint->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(endpoint);
    std::memcpy(out, &v4->sin_addr, 4);
    std::memcpy(out + 4, &v4->sin_port, 2);
    return 6;
  }
  if (endpoint->sa_family == AF_INET6) {
    // Only address and port are taken; flow information and scope id do not enter the tag.
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(endpoint);
    std::memcpy(out, &v6->sin6_addr, 16);
    std::memcpy(out + 16, &v6->sin6_port, 2);
    return 18;
  }
  logMessage("Sockaddr with invalid family " + std::to_string(endpoint->sa_family), LOG_ERROR, "", 0);
  return -1;
}

// Must run before cbcMacAdd, which relies on the zeroed chain and fill count. The 0 passed to
// setup asks for the cipher's default number of rounds.
int cbcMacStart(CbcMacState* state, int cipher, const uint8_t* key, int keyLength) {
  std::memset(state->chain, 0, sizeof state->chain);
  state->fill = 0;
  state->cipher = cipher;
  return cipher_descriptor[cipher].setup(key, keyLength, 0, &state->key);
}

// Input is gathered across calls, so how it is split does not affect the tag. Adding 6, 4 and 22
// bytes makes exactly two blocks and leaves nothing pending.
int cbcMacAdd(CbcMacState* state, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    state->pending[state->fill++] = bytes[i];
    if (state->fill == 16) {
      for (int j = 0; j < 16; ++j) state->chain[j] ^= state->pending[j];
      const int err = cipher_descriptor[state->cipher].ecb_encrypt(state->chain, state->chain, &state->key);
      if (err != CRYPT_OK) return err;
      state->fill = 0;
    }
  }
  return CRYPT_OK;
}

int cbcMacDone(CbcMacState* state, uint8_t tag[16]) {
  // After 20 bytes, one block is already encrypted and 4 bytes wait; they are padded with 12 zeros
  // and encrypted as the last block.
  if (state->fill > 0) {
    std::memset(state->pending + state->fill, 0, static_cast<size_t>(16 - state->fill));
    for (int j = 0; j < 16; ++j) state->chain[j] ^= state->pending[j];
    const int err = cipher_descriptor[state->cipher].ecb_encrypt(state->chain, state->chain, &state->key);
    if (err != CRYPT_OK) return err;
    state->fill = 0;
  }
  std::memcpy(tag, state->chain, 16);
  return CRYPT_OK;
}

CookieKeyRing::CookieKeyRing(RandomNumberSlot& randomSlot)
    : m_RandomSlot(randomSlot), m_Cipher(find_cipher("rijndael")), m_Hash(find_hash("sha1")), m_AesNi(cpuHasAesNi()) {
  KL3_ASSERT(m_Cipher >= 0, "", "the \"rijndael\" cipher is not registered");
  KL3_ASSERT(m_Hash >= 0, "", "the \"sha1\" hash is not registered");
}

void CookieKeyRing::fillSlot(int index) {
  Slot& slot = m_Slots[static_cast<size_t>(index)];
  RandomNumber& random = getThreadRandomNumber(m_RandomSlot);
  // Both keys change under one lock, so a concurrent seal takes either the old pair or the new
  // pair, not a mixture.
  LockGuard<Mutex> guard(slot.lock);
  if (m_AesNi) {
    uint8_t keys[32];
    random.getBytes(keys, sizeof keys);
    KL3_ASSERT(cpu_aes_setup(keys, 16, 0, &slot.macSchedule) == CRYPT_OK, "", "");
    KL3_ASSERT(cpu_aes_setup(keys + 16, 16, 0, &slot.ctrSchedule) == CRYPT_OK, "", "");
    // The raw keys are wiped from the stack once the schedules are expanded.
    zeromem(keys, sizeof keys);
  } else {
    random.getBytes(slot.macKey, sizeof slot.macKey);
    random.getBytes(slot.ctrKey, sizeof slot.ctrKey);
  }
}

// Starting from slot 0 this fills 1 to 7 and then 0, so the index returns to where it began.
void CookieKeyRing::initKeys() {
  for (int step = 0; step < kCookieSlots; ++step) {
    const int next = (currentSlot() + 1) % kCookieSlots;
    fillSlot(next);
    m_CurrentSlot.store(next, std::memory_order_relaxed);
  }
}

void CookieKeyRing::rotateKey() {
  const int next = (currentSlot() + 1) % kCookieSlots;
  // Filling comes before the store, so a caller that reads the new index does not seal with the
  // keys about to be replaced. The index is read and stored in separate steps, so rotations must
  // not run concurrently.
  fillSlot(next);
  m_CurrentSlot.store(next, std::memory_order_relaxed);
}

int CookieKeyRing::seal(int slotIndex, const sockaddr* peer, const uint8_t* value, const uint8_t* dataIn,
                        uint8_t* dataOut, size_t length, uint8_t cookie[kCookieSize], const uint8_t* iv,
                        CookieSealMode mode) {
  uint8_t endpoint[18];
  const int endpointLength = sockaddrToBytes(peer, endpoint);
  // The range check must come before the slot is indexed, as 0 to 7 are the only valid slots.
  if (endpointLength < 0 || slotIndex < 0 || slotIndex >= kCookieSlots) return kFailed;
  Slot& slot = m_Slots[static_cast<size_t>(slotIndex)];
  // Without data CTR is not started, so `iv` is not read; the later ctr_done calls depend on the
  // same flag.
  const bool useCtr = (mode.encrypt || mode.decrypt) && length > 0;

  hash_state md;
  CbcMacState mac;
  symmetric_CTR ctr;
  int err;
  if (!m_AesNi && (err = hash_descriptor[m_Hash].init(&md)) != CRYPT_OK) return failStep("hash init ", err);
  {
    LockGuard<Mutex> guard(slot.lock);
    if (m_AesNi) {
      // The expanded schedule is passed in place of key bytes, with its record size as the length.
      err = cbcMacStart(&mac, m_Cipher, reinterpret_cast<const uint8_t*>(&slot.macSchedule), kCpuAesScheduleSize);
      if (err != CRYPT_OK) return failStep("cbc_mac_start ", err);
    } else if ((err = hash_descriptor[m_Hash].process(&md, slot.macKey, sizeof slot.macKey)) != CRYPT_OK) {
      return failStep("hash process ", err);
    }
    if (useCtr) {
      const auto* key = m_AesNi ? reinterpret_cast<const uint8_t*>(&slot.ctrSchedule) : slot.ctrKey;
      const int keyLength = m_AesNi ? kCpuAesScheduleSize : static_cast<int>(sizeof slot.ctrKey);
      if ((err = ctr_start(m_Cipher, iv, key, keyLength, 0, CTR_COUNTER_LITTLE_ENDIAN, &ctr)) != CRYPT_OK) {
        return failStep("ctr_start ", err);
      }
    }
  }

  if (mode.encrypt && useCtr && (err = ctr_encrypt(dataIn, dataOut, length, &ctr)) != CRYPT_OK) {
    ctr_done(&ctr);
    return failStep("ctr_encrypt ", err);
  }
  // The tag covers the data as it travels: encrypted when we just encrypted it.
  const uint8_t* covered = mode.encrypt && useCtr ? dataOut : dataIn;
  const char* addStep = m_AesNi ? "cbc_mac_add " : "hash process ";
  auto add = [&](const uint8_t* bytes, size_t count) {
    return m_AesNi ? cbcMacAdd(&mac, bytes, count)
                   : hash_descriptor[m_Hash].process(&md, bytes, static_cast<unsigned long>(count));
  };
  // The order endpoint, value, data is part of the cookie's definition; making and checking must
  // feed it alike.
  if ((err = add(endpoint, static_cast<size_t>(endpointLength))) == CRYPT_OK && value != nullptr) {
    err = add(value, 4);
  }
  if (err == CRYPT_OK && length > 0) err = add(covered, length);
  if (err != CRYPT_OK) {
    if (useCtr) ctr_done(&ctr);
    return failStep(addStep, err);
  }

  // The CBC-MAC fills only 16 of the 20 bytes, so the zero start defines the rest when there is no
  // value. The SHA-1 digest fills all 20.
  uint8_t result[kCookieSize] = {};
  uint8_t digest[20];
  if (m_AesNi) {
    err = cbcMacDone(&mac, result);
  } else if ((err = hash_descriptor[m_Hash].done(&md, digest)) == CRYPT_OK) {
    std::memcpy(result, digest, sizeof result);
  }
  if (err != CRYPT_OK) {
    if (useCtr) ctr_done(&ctr);
    return failStep(m_AesNi ? "cbc_mac_done " : "hash done ", err);
  }
  // The value replaces the last 4 bytes and so travels readable in the cookie, while the tag bytes
  // before it still cover it.
  if (value != nullptr) std::memcpy(result + 16, value, 4);
  // The low 3 bits give way to the slot: a first byte of 0xAD in slot 2 becomes 0xA8 | 2, which is
  // 0xAA. It is done before the comparison, so a checked cookie must name the slot it is checked
  // with.
  result[0] = static_cast<uint8_t>((result[0] & 0xF8) | slotIndex);

  if (mode.verify) {
    // mem_neq takes the same time wherever the bytes differ, so timing does not show how much of a
    // guess was right.
    if (mem_neq(result, cookie, kCookieSize) != 0) {
      if (useCtr) ctr_done(&ctr);
      return kFailed;
    }
  } else {
    std::memcpy(cookie, result, kCookieSize);
  }
  // Decryption waits until a requested check has passed, so a mismatch leaves dataOut untouched.
  // The tag is already computed, so overwriting dataIn in place does no harm.
  if (mode.decrypt && useCtr && (err = ctr_decrypt(dataIn, dataOut, length, &ctr)) != CRYPT_OK) {
    ctr_done(&ctr);
    return failStep("ctr_decrypt ", err);
  }
  if (useCtr) ctr_done(&ctr);
  return 0;
}
