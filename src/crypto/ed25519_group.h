#pragma once
// Points of the Ed25519 curve -x^2 + y^2 = 1 + d x^2 y^2 in the usual
// projective forms, and the scalar multiplications the signature code needs.
// The constant tables follow from the base point and are built on first use.

#include <cstdint>

#include "crypto/ed25519_field.h"

namespace ed25519 {

struct GeP2 {  // (X:Y:Z), x = X/Z, y = Y/Z
  Fe X, Y, Z;
};
struct GeP3 {  // (X:Y:Z:T), also XY = ZT
  Fe X, Y, Z, T;
};
struct GeP1P1 {  // completed: x = X/Z, y = Y/T
  Fe X, Y, Z, T;
};
struct GePrecomp {  // affine (y + x, y - x, 2d x y)
  Fe yplusx, yminusx, xy2d;
};
struct GeCached {  // (Y + X, Y - X, Z, 2d T)
  Fe YplusX, YminusX, Z, T2d;
};

// Decodes a point encoding: y from the low 255 bits, x from the square-root
// formula, its sign from the top bit. With `negate` the result is -P.
// False when x^2 has no square root.
bool geFromBytes(GeP3& h, const uint8_t s[32], bool negate);

void geToBytes(uint8_t s[32], const GeP2& h);
void geP3ToBytes(uint8_t s[32], const GeP3& h);

// h = a * B in constant time, for a[31] <= 127.
void geScalarMultBase(GeP3& h, const uint8_t a[32]);

// r = a * A + b * B, variable time (public inputs only).
void geDoubleScalarMultVartime(GeP2& r, const uint8_t a[32], const GeP3& A, const uint8_t b[32]);

enum class LeadingDigits { RunAll, SkipZeros };
// r = a * P, variable time, sliding windows from digit 255 down (RunAll) or
// from the highest non-zero digit (SkipZeros).
void geScalarMultVartime(GeP3& r, const uint8_t a[32], const GeP3& P, LeadingDigits leading);

// r = p + q.
void geAddPoints(GeP3& r, const GeP3& p, const GeP3& q);

}  // namespace ed25519
