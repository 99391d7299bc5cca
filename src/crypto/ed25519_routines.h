#pragma once
// The four routine slots of the Ed25519 code: field multiplication, squaring,
// doubled squaring and the random source of key creation. The curve code
// reaches them only through here.
//
// Threads: the slots are written by the start step (startProcessCrypto), or by
// a test fixture, before any thread uses the curve code; afterwards they are
// only read, without a lock.

#include <cstdint>

#include "crypto/ed25519_field.h"

namespace ed25519 {

// Fills 32 bytes; returns 0, or non-zero (1 = RNG_FAIL) when it cannot.
using RandomBytesFn = int (*)(uint8_t* buffer32);

struct Routines {
  FeMulFn mul = nullptr;
  FeSqFn sq = nullptr;
  FeSqFn sq2 = nullptr;
  RandomBytesFn randomBytes = nullptr;
};

// The 51-bit-limb routines and cryptlibRandomBytes.
Routines standardRoutines();

void setRoutines(const Routines& routines);

// The bound routines; ends the process (CRITICAL assertion) when a slot is empty.
const Routines& requireRoutines();

namespace detail {
extern Routines g_routines;
}

}  // namespace ed25519
