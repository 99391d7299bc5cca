/*
 * Publishes the context before it binds the Ed25519 slots; stopping leaves the slots bound.
 */
#include "crypto/crypto_start.h"

#include "crypto/ed25519_routines.h"

void startProcessCrypto(const Cryptlib& lib) {
  publishProcessCryptlib(lib);
  ed25519::setRoutines(ed25519::standardRoutines());
}

void stopProcessCrypto() { withdrawProcessCryptlib(); }
