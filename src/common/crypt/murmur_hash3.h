#pragma once
// MurmurHash3, x86 32-bit variant, as published. Not a cryptographic hash:
// used for hash tables (accepted client versions, address buckets).
//
// Threads: no state.

#include <cstdint>

// The seedable core. A negative length hashes nothing (same as length 0).
uint32_t murmurHash3_x86_32(const void* data, int32_t length, uint32_t seed);

// The server's fixed-seed form (seed 42); writes the hash to *out.
void murmurHash3(const void* data, int32_t length, uint32_t* out);
