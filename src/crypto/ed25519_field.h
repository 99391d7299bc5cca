#pragma once
// Field arithmetic mod p = 2^255 - 19 on five 51-bit limbs (value = sum of
// v[i] * 2^(51 i)). Every operation leaves limbs below 2^52, accepts outputs
// of any other as inputs, and allows its output to alias its inputs.
//
// Multiplication and squaring run through the routine slots of
// ed25519_routines.h; the fe51* functions are the implementations bound there.

#include <cstdint>

namespace ed25519 {

struct Fe {
  uint64_t v[5];
};

using FeMulFn = void (*)(Fe& h, const Fe& f, const Fe& g);
using FeSqFn = void (*)(Fe& h, const Fe& f);

// The 51-bit-limb routines: h = f * g, h = f^2, h = 2 f^2.
void fe51Mul(Fe& h, const Fe& f, const Fe& g);
void fe51Sq(Fe& h, const Fe& f);
void fe51Sq2(Fe& h, const Fe& f);

constexpr Fe feZero() { return Fe{{0, 0, 0, 0, 0}}; }
constexpr Fe feOne() { return Fe{{1, 0, 0, 0, 0}}; }

// Reads the low 255 bits (a value not below p stays as it is, used mod p).
void feFromBytes(Fe& h, const uint8_t s[32]);
// Writes the canonical value below p.
void feToBytes(uint8_t s[32], const Fe& h);

void feAdd(Fe& h, const Fe& f, const Fe& g);
void feSub(Fe& h, const Fe& f, const Fe& g);
void feNeg(Fe& h, const Fe& f);
// f = g when b is 1, unchanged when b is 0, in constant time.
void feCmov(Fe& f, const Fe& g, unsigned b);
// 1 when the canonical value is odd.
int feIsNegative(const Fe& f);
int feIsNonZero(const Fe& f);

// Through the routine slots.
void feMul(Fe& h, const Fe& f, const Fe& g);
void feSq(Fe& h, const Fe& f);
void feSq2(Fe& h, const Fe& f);
// h = z^(p - 2), the inverse of a non-zero z.
void feInvert(Fe& h, const Fe& z);
// h = z^((p - 5) / 8), the core of the square root.
void fePow22523(Fe& h, const Fe& z);

}  // namespace ed25519
