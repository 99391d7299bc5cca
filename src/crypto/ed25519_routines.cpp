/*
 * Keeps one process-wide table of function pointers, which setRoutines replaces as a whole and
 * requireRoutines checks slot by slot on each call before handing out a reference.
 */
#include "crypto/ed25519_routines.h"

#include "crypto/cryptlib.h"
#include "log/log.h"

namespace ed25519 {

namespace detail {
Routines g_routines;
}

Routines standardRoutines() {
  Routines routines;
  routines.mul = &fe51Mul;
  routines.sq = &fe51Sq;
  routines.sq2 = &fe51Sq2;
  routines.randomBytes = &cryptlibRandomBytes;
  return routines;
}

void setRoutines(const Routines& routines) { detail::g_routines = routines; }

// Returns the shared table itself, not a copy, so a later setRoutines shows through it.
const Routines& requireRoutines() {
  const Routines& r = detail::g_routines;
  KL3_ASSERT(r.mul != nullptr && r.sq != nullptr && r.sq2 != nullptr && r.randomBytes != nullptr, "Crypt",
             "Ed25519 used before the crypto start step bound its routines");
  return r;
}

}  // namespace ed25519
