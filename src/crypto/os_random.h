#pragma once
// The kernel's random source (getrandom(2)), the one place that asks it.

#include <cstddef>
#include <cstdint>

// Fills all `length` bytes, retrying after signals and short reads.
// Returns 0, or the errno of the failure.
int osRandomBytes(uint8_t* buffer, size_t length);
