#pragma once
// Handshake cookies: 20-byte tags that bind a peer endpoint, an optional
// 4-byte value and optional data to a secret key, so the handshake can check a
// returning client without keeping state for it. The same call seals the
// puzzle's secret value (encrypted in CTR mode and covered by the tag).
//
// Keys sit in 8 slots; one is current and is replaced on every rotation, so a
// cookie made with a slot checks until that slot is refilled 8 rotations
// later. The low 3 bits of a cookie's byte 0 name its slot.
//
// With AES-NI the tag is a CBC-MAC under an AES-128 key held expanded; without
// it the tag is SHA-1 over a 10-byte key and the input.
//
// Threads: seal runs on many receive threads at once; rotateKey on the timer
// thread. Each slot's mutex guards that slot's keys and is held only while they
// are copied into the call's own cipher, hash or CTR state. The current index
// is read without a lock: a reader that sees the old index still uses a valid
// slot. The tick counter belongs to the owner's timer thread.

#include <sys/socket.h>
#include <tomcrypt.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "thread/mutex.h"

class RandomNumberSlot;

inline constexpr size_t kCookieSize = 20;
inline constexpr int kCookieSlots = 8;

// Endpoint bytes: IPv4 address then port (6), or IPv6 address then port (18),
// both as they stand in the socket address (network order). Returns the count,
// or -1 (logged) for any other family. `out` must hold 18 bytes.
int sockaddrToBytes(const sockaddr* endpoint, uint8_t* out);

// A CBC-MAC in progress: zero start value, no length prefix, a zero-padded
// last block (none when the input fills whole blocks).
struct CbcMacState {
  uint8_t chain[16];
  uint8_t pending[16];
  int fill;  // bytes pending, 0-15
  int cipher;
  symmetric_key key;
};

// Sets the cipher up with `key` (key bytes or a finished schedule record).
int cbcMacStart(CbcMacState* state, int cipher, const uint8_t* key, int keyLength);
// 0, or the cipher's error code.
int cbcMacAdd(CbcMacState* state, const uint8_t* bytes, size_t count);
// Writes the 16-byte tag.
int cbcMacDone(CbcMacState* state, uint8_t tag[16]);

// What CookieKeyRing::seal does besides making the cookie.
struct CookieSealMode {
  bool encrypt = false;  // the data is encrypted first; the cookie covers it encrypted
  bool decrypt = false;  // the data is decrypted (after the check, with verify)
  bool verify = false;   // the cookie given is checked instead of written
};
inline constexpr CookieSealMode kMakeCookie{};
inline constexpr CookieSealMode kCheckCookie{.verify = true};
inline constexpr CookieSealMode kEncryptAndMakeCookie{.encrypt = true};
inline constexpr CookieSealMode kCheckCookieAndDecrypt{.decrypt = true, .verify = true};

class CookieKeyRing {
 public:
  // Keys are drawn from the calling thread's generator of `randomSlot`. The
  // cipher registered as "rijndael" and the hash "sha1" must be registered.
  explicit CookieKeyRing(RandomNumberSlot& randomSlot);
  CookieKeyRing(const CookieKeyRing&) = delete;
  CookieKeyRing& operator=(const CookieKeyRing&) = delete;

  // Fresh keys in all 8 slots, the current index ending where it started.
  void initKeys();
  // Fresh keys in the next slot, which becomes current.
  void rotateKey();

  int currentSlot() const { return m_CurrentSlot.load(std::memory_order_relaxed); }
  // Counted by the owner's timer, which rotates every few ticks.
  int32_t& tickCounter() { return m_TickCounter; }

  // Makes (or, with mode.verify, checks) the cookie over `peer`, the 4-byte
  // `value` (or none) and `length` bytes of data; mode.encrypt / decrypt run
  // CTR mode under `iv` (16 bytes) from dataIn to dataOut (may be the same). The
  // MAC covers the data as encrypted. Returns 0, or
  // ERROR_failed_connection_initialization for a cookie that does not match
  // (dataOut untouched then), an unknown address family or a library failure.
  int seal(int slot, const sockaddr* peer, const uint8_t* value, const uint8_t* dataIn, uint8_t* dataOut, size_t length,
           uint8_t cookie[kCookieSize], const uint8_t* iv, CookieSealMode mode);

 private:
  struct Slot {
    Mutex lock;
    // With AES-NI: expanded AES-128 schedules (handed to the cipher as
    // finished records). Without: raw key bytes.
    symmetric_key macSchedule GUARDED_BY(lock);
    symmetric_key ctrSchedule GUARDED_BY(lock);
    uint8_t macKey[10] GUARDED_BY(lock);
    uint8_t ctrKey[16] GUARDED_BY(lock);
  };

  void fillSlot(int index);

  RandomNumberSlot& m_RandomSlot;
  int32_t m_TickCounter = 0;
  std::atomic<int> m_CurrentSlot{0};
  int m_Cipher;
  int m_Hash;
  bool m_AesNi;  // the processor answer, taken once: slots and seal must agree
  std::array<Slot, kCookieSlots> m_Slots;
};
