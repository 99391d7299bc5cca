#pragma once
// The crypto context: a seeded CTR-DRBG beside the kernel's random source,
// shared by reference counting. Copying a `Cryptlib` shares its context; the
// context goes away with the last handle and the last hasher made from it.
//
// The server start publishes one context process-wide (publishProcessCryptlib)
// and withdraws it at stop. Threads: handles may be copied and dropped on any
// thread; the published slot is guarded by its own mutex, and readers work on
// the copy they get from processCryptlib().

#include <cstdint>
#include <memory>
#include <optional>

class Cryptlib {
 public:
  struct Impl;

  // Seeds a new DRBG from the entropy source. Throws std::runtime_error with
  // the DRBG library's text when seeding fails; nothing is left behind then.
  Cryptlib();

  const std::shared_ptr<Impl>& impl() const { return m_pImpl; }

 private:
  std::shared_ptr<Impl> m_pImpl;
};

// Releases a heap-allocated handle; a null pointer is ignored.
void deleteCryptlib(Cryptlib* lib);

// Start step: publishes a copy of `lib` as the process-wide context (freeing
// one published earlier) and counts one more start.
void publishProcessCryptlib(const Cryptlib& lib);

// Stop step: counts one start less; the last one clears the published context.
void withdrawProcessCryptlib();

// A copy of the published context, or nothing before the start / after the stop.
std::optional<Cryptlib> processCryptlib();

// Fills exactly 32 bytes of `buffer` from the random source of the published
// context. Returns 0, or 1 on any failure (no context, no random bytes); it
// never throws. This is the random source of key creation.
int cryptlibRandomBytes(uint8_t* buffer);
