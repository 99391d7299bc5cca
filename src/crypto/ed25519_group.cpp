/*
 * Decodes, adds, multiplies and encodes points of the Ed25519 curve. Additions and doublings
 * produce a GeP1P1, which is converted to GeP2 when a doubling follows and to GeP3 when an
 * addition follows, since only the addition reads T. Constants and tables of base point multiples
 * are computed at first use by curve() and only read afterwards. That first use already multiplies
 * field elements, so the routine slots must be bound before it. Fixed-base multiplication selects
 * table entries in constant time, while the Vartime functions branch on scalar digits.
 */
#include "crypto/ed25519_group.h"

#include <mutex>

namespace ed25519 {

namespace {

struct CurveConstants {
  Fe d, d2, sqrtm1;
  GeP3 base;
  // base[i][j] = (j + 1) * 256^i * B, for the fixed-base multiplication.
  GePrecomp baseTable[32][8];
  // The odd multiples (2j + 1) * B, for verification.
  GePrecomp baseOdd[8];
};

// ---- point conversions and formulas -------------------------------------

void p3Zero(GeP3& h) { h = GeP3{feZero(), feOne(), feOne(), feZero()}; }
void p2Zero(GeP2& h) { h = GeP2{feZero(), feOne(), feOne()}; }
// The neutral element in table form: adding it with geMadd leaves the point unchanged, which
// selectBase relies on for digit 0.
void precompZero(GePrecomp& h) { h = GePrecomp{feOne(), feOne(), feZero()}; }

void p3ToP2(GeP2& r, const GeP3& p) { r = GeP2{p.X, p.Y, p.Z}; }

// Prepares the second operand of geAdd and geSub, so that the multiplication by 2d is paid once
// per table entry and not in each addition.
void p3ToCached(GeCached& r, const GeP3& p, const Fe& d2) {
  feAdd(r.YplusX, p.Y, p.X);
  feSub(r.YminusX, p.Y, p.X);
  r.Z = p.Z;
  feMul(r.T2d, p.T, d2);
}

void p1p1ToP2(GeP2& r, const GeP1P1& p) {
  feMul(r.X, p.X, p.T);
  feMul(r.Y, p.Y, p.Z);
  feMul(r.Z, p.Z, p.T);
}

// Costs one multiplication more than p1p1ToP2, for the T that a following addition needs.
void p1p1ToP3(GeP3& r, const GeP1P1& p) {
  feMul(r.X, p.X, p.T);
  feMul(r.Y, p.Y, p.Z);
  feMul(r.Z, p.Z, p.T);
  feMul(r.T, p.X, p.Y);
}

void p2Dbl(GeP1P1& r, const GeP2& p) {
  Fe t0;
  feSq(r.X, p.X);
  feSq(r.Z, p.Y);
  feSq2(r.T, p.Z);
  feAdd(r.Y, p.X, p.Y);
  feSq(t0, r.Y);
  // Y^2 + X^2 has to be taken before the next line replaces r.Z with Y^2 - X^2.
  feAdd(r.Y, r.Z, r.X);
  feSub(r.Z, r.Z, r.X);
  // (X + Y)^2 - (Y^2 + X^2) leaves 2XY without a separate product.
  feSub(r.X, t0, r.Y);
  feSub(r.T, r.T, r.Z);
}

void p3Dbl(GeP1P1& r, const GeP3& p) {
  GeP2 q;
  p3ToP2(q, p);
  p2Dbl(r, q);
}

void geAdd(GeP1P1& r, const GeP3& p, const GeCached& q) {
  Fe t0;
  feAdd(r.X, p.Y, p.X);
  feSub(r.Y, p.Y, p.X);
  // r.X and r.Y serve as scratch: the sum in r.X must be used here before the product of the Z
  // values overwrites it.
  feMul(r.Z, r.X, q.YplusX);
  feMul(r.Y, r.Y, q.YminusX);
  feMul(r.T, q.T2d, p.T);
  feMul(r.X, p.Z, q.Z);
  feAdd(t0, r.X, r.X);
  feSub(r.X, r.Z, r.Y);
  feAdd(r.Y, r.Z, r.Y);
  feAdd(r.Z, t0, r.T);
  feSub(r.T, t0, r.T);
}

// Adds the negated q. Negation swaps Y + X with Y - X and flips the sign of T2d, hence the
// exchanged factors and the exchanged signs in the last two lines compared with geAdd.
void geSub(GeP1P1& r, const GeP3& p, const GeCached& q) {
  Fe t0;
  feAdd(r.X, p.Y, p.X);
  feSub(r.Y, p.Y, p.X);
  feMul(r.Z, r.X, q.YminusX);
  feMul(r.Y, r.Y, q.YplusX);
  feMul(r.T, q.T2d, p.T);
  feMul(r.X, p.Z, q.Z);
  feAdd(t0, r.X, r.X);
  feSub(r.X, r.Z, r.Y);
  feAdd(r.Y, r.Z, r.Y);
  feSub(r.Z, t0, r.T);
  feAdd(r.T, t0, r.T);
}

// Table entries are scaled to Z = 1, so 2 * Z1 * Z2 shrinks to p.Z + p.Z and one multiplication is
// saved against geAdd.
void geMadd(GeP1P1& r, const GeP3& p, const GePrecomp& q) {
  Fe t0;
  feAdd(r.X, p.Y, p.X);
  feSub(r.Y, p.Y, p.X);
  feMul(r.Z, r.X, q.yplusx);
  feMul(r.Y, r.Y, q.yminusx);
  feMul(r.T, q.xy2d, p.T);
  feAdd(t0, p.Z, p.Z);
  feSub(r.X, r.Z, r.Y);
  feAdd(r.Y, r.Z, r.Y);
  feAdd(r.Z, t0, r.T);
  feSub(r.T, t0, r.T);
}

void geMsub(GeP1P1& r, const GeP3& p, const GePrecomp& q) {
  Fe t0;
  feAdd(r.X, p.Y, p.X);
  feSub(r.Y, p.Y, p.X);
  feMul(r.Z, r.X, q.yminusx);
  feMul(r.Y, r.Y, q.yplusx);
  feMul(r.T, q.xy2d, p.T);
  feAdd(t0, p.Z, p.Z);
  feSub(r.X, r.Z, r.Y);
  feAdd(r.Y, r.Z, r.Y);
  feSub(r.Z, t0, r.T);
  feAdd(r.T, t0, r.T);
}

// Also works when p and q are the same point, as in the first step of each row in buildTables. r
// is written last, so it may be p or q.
void addP3(GeP3& r, const GeP3& p, const GeP3& q, const Fe& d2) {
  GeCached c;
  GeP1P1 t;
  p3ToCached(c, q, d2);
  geAdd(t, p, c);
  p1p1ToP3(r, t);
}

void dblP3(GeP3& r, const GeP3& p) {
  GeP1P1 t;
  p3Dbl(t, p);
  p1p1ToP3(r, t);
}

void toPrecomp(GePrecomp& r, const GeP3& p, const Fe& d2) {
  Fe recip, x, y;
  // The inversion is the expensive part; buildTables pays for it 264 times, once per entry, so
  // that later additions are cheaper.
  feInvert(recip, p.Z);
  feMul(x, p.X, recip);
  feMul(y, p.Y, recip);
  feAdd(r.yplusx, y, x);
  feSub(r.yminusx, y, x);
  feMul(r.xy2d, x, y);
  feMul(r.xy2d, r.xy2d, d2);
}

// ---- constants ------------------------------------------------------------

void buildCurve(CurveConstants& c) {
  // d = -121665 / 121666.
  Fe num = feZero(), den = feZero(), inv;
  num.v[0] = 121665;
  den.v[0] = 121666;
  feInvert(inv, den);
  feMul(c.d, num, inv);
  feNeg(c.d, c.d);
  feAdd(c.d2, c.d, c.d);
  // sqrt(-1) = 2^((p - 1) / 4) = (2^((p - 5) / 8))^2 * 2, as 2 is not a square.
  Fe two = feZero(), t;
  two.v[0] = 2;
  fePow22523(t, two);
  feSq(t, t);
  feMul(c.sqrtm1, t, two);
}

void buildTables(CurveConstants& c) {
  GeP3 row = c.base;
  for (auto& entries : c.baseTable) {
    GeP3 multiple = row;
    for (GePrecomp& entry : entries) {
      toPrecomp(entry, multiple, c.d2);
      // multiple runs through row, 2 * row, 3 * row and so on, so baseTable[1][2] holds 3 * 256 *
      // B.
      addP3(multiple, multiple, row, c.d2);
    }
    // Eight doublings multiply row by 256, the step between table rows.
    for (int k = 0; k < 8; ++k) dblP3(row, row);
  }
  GeP3 twice, odd = c.base;
  dblP3(twice, c.base);
  for (GePrecomp& entry : c.baseOdd) {
    toPrecomp(entry, odd, c.d2);
    addP3(odd, odd, twice, c.d2);
  }
}

bool decodePoint(GeP3& h, const uint8_t s[32], bool negate, const CurveConstants& c);

const CurveConstants& curve() {
  static CurveConstants constants;
  static std::once_flag once;
  // The order matters: decoding the base point needs d and sqrtm1, and the tables need the base
  // point and d2. decodePoint takes the constants as a parameter because calling curve() from
  // inside this call_once would deadlock.
  std::call_once(once, [] {
    buildCurve(constants);
    // The base point: y = 4/5 and even x.
    uint8_t encoded[32];
    encoded[0] = 0x58;
    for (int i = 1; i < 32; ++i) encoded[i] = 0x66;
    // The top bit of the last byte, 0x66, is clear, which selects the even x.
    decodePoint(constants.base, encoded, false, constants);
    buildTables(constants);
  });
  return constants;
}

// Solves the curve equation for x^2 = u / v and takes the root with a single power instead of an
// inversion and a separate root. On failure h is already partly overwritten and must not be used.
bool decodePoint(GeP3& h, const uint8_t s[32], bool negate, const CurveConstants& c) {
  Fe u, v, v3, vxx, check;
  feFromBytes(h.Y, s);
  h.Z = feOne();
  feSq(u, h.Y);
  feMul(v, u, c.d);
  feSub(u, u, h.Z);  // u = y^2 - 1
  feAdd(v, v, h.Z);  // v = d y^2 + 1

  feSq(v3, v);
  feMul(v3, v3, v);  // v^3
  feSq(h.X, v3);
  feMul(h.X, h.X, v);
  feMul(h.X, h.X, u);  // u v^7
  fePow22523(h.X, h.X);
  feMul(h.X, h.X, v3);
  feMul(h.X, h.X, u);  // x = u v^3 (u v^7)^((p - 5) / 8)

  feSq(vxx, h.X);
  feMul(vxx, vxx, v);
  feSub(check, vxx, u);
  // The candidate satisfies v x^2 = u or v x^2 = -u when a root exists. In the second case
  // multiplying x by sqrt(-1) flips the sign; if neither holds, no point has this y.
  if (feIsNonZero(check)) {
    feAdd(check, vxx, u);
    if (feIsNonZero(check)) return false;
    feMul(h.X, h.X, c.sqrtm1);
  }
  const int signBit = s[31] >> 7;
  // Without negate, x is flipped when its parity differs from the sign bit; with negate, when it
  // matches, which yields the opposite point.
  if ((feIsNegative(h.X) == signBit) == negate) feNeg(h.X, h.X);
  feMul(h.T, h.X, h.Y);
  return true;
}

// ---- scalar digits ----------------------------------------------------------

// Signed radix-16 digits in -8..8, 64 of them.
void radix16(signed char e[64], const uint8_t a[32]) {
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<signed char>(a[i] & 15);
    e[2 * i + 1] = static_cast<signed char>((a[i] >> 4) & 15);
  }
  int carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<signed char>(e[i] + carry);
    // A digit of 9 becomes 9 - 16 = -7 and carries 1 upwards; a digit of 7 stays.
    carry = (e[i] + 8) >> 4;
    e[i] = static_cast<signed char>(e[i] - (carry << 4));
  }
  // The last digit takes the carry without being reduced, so bit 255 of the scalar must be clear:
  // the digit is then at most 7 + 1 = 8, the largest multiple in a table row.
  e[63] = static_cast<signed char>(e[63] + carry);
}

// Sliding-window digits: odd values up to 15 in magnitude, most positions 0.
void slide(signed char r[256], const uint8_t a[32]) {
  for (int i = 0; i < 256; ++i) r[i] = static_cast<signed char>(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      // Absorbs a higher bit while the digit stays within 15: the bits of 15 collapse into one
      // digit 15 at position 0.
      if (r[i] + (r[i + b] << b) <= 15) {
        r[i] = static_cast<signed char>(r[i] + (r[i + b] << b));
        r[i + b] = 0;
      } else if (r[i] - (r[i + b] << b) >= -15) {
        // Subtracts instead and carries the difference upwards. For 31, the digit 15 meets the bit
        // worth 16 and becomes -1, and the carry turns position 4 to 0 and position 5 to 1: 32 -
        // 1. Bit 255 of the scalar must be clear, so that a carry does not run off the end.
        r[i] = static_cast<signed char>(r[i] - (r[i + b] << b));
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

// ---- constant-time table selection ------------------------------------------

unsigned equalByte(int b, int c) {
  const uint64_t x = static_cast<uint8_t>(b ^ c);
  // Only x = 0 wraps around and sets bit 63; values from 1 to 255 give 0.
  return static_cast<unsigned>((x - 1) >> 63);
}

unsigned negativeDigit(int b) { return static_cast<unsigned>(static_cast<uint64_t>(static_cast<int64_t>(b)) >> 63); }

void cmovPrecomp(GePrecomp& t, const GePrecomp& u, unsigned b) {
  feCmov(t.yplusx, u.yplusx, b);
  feCmov(t.yminusx, u.yminusx, b);
  feCmov(t.xy2d, u.xy2d, b);
}

void selectBase(GePrecomp& t, const CurveConstants& c, int pos, int b) {
  const unsigned bnegative = negativeDigit(b);
  // Absolute value without a branch: for b = -3 it is -3 - (-3 * 2) = 3.
  const int babs = b - ((-static_cast<int>(bnegative) & b) * 2);
  precompZero(t);
  // Reads all eight entries whatever the digit, so memory access does not reveal it. Digit 0
  // matches none and leaves the neutral element.
  for (int j = 0; j < 8; ++j) cmovPrecomp(t, c.baseTable[pos][j], equalByte(babs, j + 1));
  GePrecomp minus;
  minus.yplusx = t.yminusx;
  minus.yminusx = t.yplusx;
  feNeg(minus.xy2d, t.xy2d);
  // The negated entry is computed for positive digits too, so the sign shows in neither a branch
  // nor the amount of work.
  cmovPrecomp(t, minus, bnegative);
}

}  // namespace

bool geFromBytes(GeP3& h, const uint8_t s[32], bool negate) { return decodePoint(h, s, negate, curve()); }

void geToBytes(uint8_t s[32], const GeP2& h) {
  Fe recip, x, y;
  feInvert(recip, h.Z);
  feMul(x, h.X, recip);
  feMul(y, h.Y, recip);
  feToBytes(s, y);
  // feToBytes leaves bit 255 clear, so the XOR stores the parity of x there.
  s[31] ^= static_cast<uint8_t>(feIsNegative(x) << 7);
}

void geP3ToBytes(uint8_t s[32], const GeP3& h) {
  GeP2 p;
  p3ToP2(p, h);
  geToBytes(s, p);
}

void geScalarMultBase(GeP3& h, const uint8_t a[32]) {
  const CurveConstants& c = curve();
  signed char e[64];
  radix16(e, a);
  GeP1P1 r;
  GeP2 s;
  GePrecomp t;
  p3Zero(h);
  // The odd digits come first because a table row covers a factor of 256, or two digits. Their sum
  // lacks a factor of 16, which the four doublings below supply. For 35 = 2 * 16 + 3 this gives
  // 2B, then 32B, and the even digits add 3B.
  for (int i = 1; i < 64; i += 2) {
    selectBase(t, c, i / 2, e[i]);
    geMadd(r, h, t);
    p1p1ToP3(h, r);
  }
  p3Dbl(r, h);
  p1p1ToP2(s, r);
  p2Dbl(r, s);
  p1p1ToP2(s, r);
  p2Dbl(r, s);
  p1p1ToP2(s, r);
  // The last doubling goes to GeP3 because the additions that follow read T.
  p2Dbl(r, s);
  p1p1ToP3(h, r);
  for (int i = 0; i < 64; i += 2) {
    selectBase(t, c, i / 2, e[i]);
    geMadd(r, h, t);
    p1p1ToP3(h, r);
  }
}

namespace {

// The odd multiples (2j + 1) * P in cached form.
void oddMultiples(GeCached table[8], const GeP3& P, const Fe& d2) {
  GeP3 twice, odd = P;
  dblP3(twice, P);
  p3ToCached(table[0], P, d2);
  for (int j = 1; j < 8; ++j) {
    addP3(odd, odd, twice, d2);
    p3ToCached(table[j], odd, d2);
  }
}

}  // namespace

// Computes a * A + b * B with one chain of doublings shared by both scalars. Its running time
// depends on both of them, so neither may be secret.
void geDoubleScalarMultVartime(GeP2& r, const uint8_t a[32], const GeP3& A, const uint8_t b[32]) {
  const CurveConstants& c = curve();
  signed char aslide[256], bslide[256];
  slide(aslide, a);
  slide(bslide, b);
  GeCached Ai[8];
  oddMultiples(Ai, A, c.d2);

  p2Zero(r);
  int i = 255;
  while (i >= 0 && !aslide[i] && !bslide[i]) --i;
  GeP1P1 t;
  GeP3 u;
  for (; i >= 0; --i) {
    p2Dbl(t, r);
    if (aslide[i] > 0) {
      p1p1ToP3(u, t);
      // Digits are odd, so halving gives the index: digit 5 picks entry 2, which is 5 * A.
      geAdd(t, u, Ai[aslide[i] / 2]);
    } else if (aslide[i] < 0) {
      p1p1ToP3(u, t);
      geSub(t, u, Ai[(-aslide[i]) / 2]);
    }
    if (bslide[i] > 0) {
      p1p1ToP3(u, t);
      geMadd(t, u, c.baseOdd[bslide[i] / 2]);
    } else if (bslide[i] < 0) {
      p1p1ToP3(u, t);
      geMsub(t, u, c.baseOdd[(-bslide[i]) / 2]);
    }
    p1p1ToP2(r, t);
  }
}

void geScalarMultVartime(GeP3& r, const uint8_t a[32], const GeP3& P, LeadingDigits leading) {
  const CurveConstants& c = curve();
  signed char e[256];
  slide(e, a);
  GeCached Pi[8];
  oddMultiples(Pi, P, c.d2);

  int i = 255;
  // SkipZeros starts at the highest non-zero digit. Otherwise the loop doubles the neutral element
  // through the leading zeros, which fixes the number of doublings but not that of additions.
  if (leading == LeadingDigits::SkipZeros) {
    while (i >= 0 && !e[i]) --i;
  }
  // Remains the result when all digits are zero and SkipZeros leaves no position for the loop. The
  // table of P is already built, so r may be P.
  p3Zero(r);
  GeP2 acc;
  p2Zero(acc);
  GeP1P1 t;
  GeP3 u;
  for (; i >= 0; --i) {
    p2Dbl(t, acc);
    if (e[i] > 0) {
      p1p1ToP3(u, t);
      geAdd(t, u, Pi[e[i] / 2]);
    } else if (e[i] < 0) {
      p1p1ToP3(u, t);
      geSub(t, u, Pi[(-e[i]) / 2]);
    }
    // Only the final result needs T; the steps in between take the cheaper conversion.
    if (i == 0) {
      p1p1ToP3(r, t);
    } else {
      p1p1ToP2(acc, t);
    }
  }
}

void geAddPoints(GeP3& r, const GeP3& p, const GeP3& q) { addP3(r, p, q, curve().d2); }

}  // namespace ed25519
