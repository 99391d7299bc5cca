#pragma once
// Per-thread random generators: one libtomcrypt yarrow state per thread,
// seeded from the system random source, so drawing random bytes on the UDP and
// command threads never takes a lock.
//
// Threads: a RandomNumber belongs to the thread that made it. A
// RandomNumberSlot is shared; each thread finds its own generator through it
// (getThreadRandomNumber). A thread's generator goes when the thread ends;
// those of threads still running when the slot goes (the server stop frees
// the manager before the UDP and timer threads end) go with the slot, so no
// thread may draw from a slot after it is gone. One process-wide lock guards
// the record of which slot made which generator.

#include <pthread.h>
#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>

// Where a generator takes its 32 seed bytes: fills up to `length` bytes and
// returns how many it wrote (libtomcrypt's rng_get_bytes without callback).
using RandomSeedSource = unsigned long (*)(unsigned char* buffer, unsigned long length);

// The system random source (rng_get_bytes).
unsigned long systemRandomSeed(unsigned char* buffer, unsigned long length);

class RandomNumber {
 public:
  // Starts and seeds the yarrow state; any failure is a CRITICAL log line on
  // "PktReader" ("Received Error (1)" .. "(4)", step by step).
  explicit RandomNumber(RandomSeedSource seedSource = systemRandomSeed);
  ~RandomNumber();
  RandomNumber(const RandomNumber&) = delete;
  RandomNumber& operator=(const RandomNumber&) = delete;

  // Fills `count` bytes; a short read is a CRITICAL log line.
  void getBytes(void* buffer, size_t count);

  // The yarrow state and its index in libtomcrypt's generator registry, for
  // library calls that draw from it themselves (key and prime generation).
  prng_state* state() { return &m_State; }
  static int prngIndex();

 private:
  prng_state m_State;
};

class RandomNumberSlot {
 public:
  // Generators made through this slot take their seed from `seedSource`.
  explicit RandomNumberSlot(RandomSeedSource seedSource = systemRandomSeed);
  // Deletes every generator made through the slot, also those of threads
  // still running.
  ~RandomNumberSlot();
  RandomNumberSlot(const RandomNumberSlot&) = delete;
  RandomNumberSlot& operator=(const RandomNumberSlot&) = delete;

 private:
  friend RandomNumber& getThreadRandomNumber(RandomNumberSlot& slot);
  pthread_key_t m_Key;
  RandomSeedSource m_SeedSource;
};

// The calling thread's generator, made and seeded on its first use.
RandomNumber& getThreadRandomNumber(RandomNumberSlot& slot);
