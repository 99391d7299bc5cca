#pragma once
// AES block cipher on the processor's AES instructions, offered to libtomcrypt
// under the registry name "rijndael" in place of its software AES, and to the
// packets' EAX (cpu_eax.cpp) as a key expansion.
//
// Beyond plain key bytes, setup accepts a finished key schedule record
// (keylen == kCpuAesScheduleSize, rounds 0): callers that reuse one key for
// many operations expand it once and hand the record over, which turns every
// later setup into a copy.
//
// Threads: the cipher keeps no state of its own; each caller owns its
// symmetric_key, which several threads may read at once. The processor probe
// result is process-wide and set once (the test switch aside).

#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>

// Size of the schedule record inside a symmetric_key, and the key length that
// marks a finished record handed to setup.
inline constexpr int kCpuAesScheduleSize = 504;

// Layout of the record: only the encryption round keys ek[0..rounds] are
// kept (EAX, CTR and CBC-MAC never run the block cipher backwards); a direct
// block decryption derives each inverse round key as it goes. The keys start
// `keyOffset` bytes from the record's start, at a 16-byte boundary when the
// record was expanded (symmetric_key itself is only 8-byte aligned); they are
// read with unaligned loads, so a record copied elsewhere still works.
struct CpuAesSchedule {
  int32_t rounds;     // 10, 12 or 14
  int32_t keyLength;  // 16, 24 or 32
  int32_t keyOffset;  // where ek[0] starts, counted from the record's start
  int32_t reserved;
  uint8_t storage[kCpuAesScheduleSize - 16];
};
static_assert(sizeof(CpuAesSchedule) == kCpuAesScheduleSize);
static_assert(sizeof(symmetric_key) >= sizeof(CpuAesSchedule));

// Expands a 16, 24 or 32-byte key into `out` (false for another length).
// Only for a processor with AES-NI.
bool cpuAesExpandKey(const uint8_t* key, int keyLength, CpuAesSchedule& out);

// The libtomcrypt descriptor ("rijndael", id 6, keys 16..32, block 16, 10 rounds).
extern const struct ltc_cipher_descriptor cpu_aes_desc;

// True when CPUID leaf 1 reports AES-NI (ECX bit 25) and the switch below is off.
bool cpuHasAesNi();
// Test switch: makes cpuHasAesNi() answer false so the software path runs.
void forceAesNiOff(bool off);

// The descriptor to register as "rijndael": this cipher when the processor has
// AES-NI, libtomcrypt's software AES otherwise.
const struct ltc_cipher_descriptor& rijndaelDescriptor();

// The descriptor's operations, callable directly.
int cpu_aes_setup(const unsigned char* key, int keylen, int num_rounds, symmetric_key* skey);
int cpu_aes_ecb_encrypt(const unsigned char* pt, unsigned char* ct, symmetric_key* skey);
int cpu_aes_ecb_decrypt(const unsigned char* ct, unsigned char* pt, symmetric_key* skey);
int cpu_aes_test();
void cpu_aes_done(symmetric_key* skey);
int cpu_aes_keysize(int* keysize);
