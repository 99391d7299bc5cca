#pragma once
// One random generator slot for every protocol client and packet limiter of
// a test binary.

#include "common/crypt/randomnumber.h"

inline RandomNumberSlot& testRandomSlot() {
  static RandomNumberSlot* slot = new RandomNumberSlot;
  return *slot;
}
