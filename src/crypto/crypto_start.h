#pragma once
// The crypto step of the server start and stop: the process-wide context and
// the Ed25519 routine slots. Called on the main thread before any virtual
// server runs, and after all have stopped.

#include "crypto/cryptlib.h"

// Publishes `lib` as the process-wide context and binds the 51-bit-limb field
// routines and cryptlibRandomBytes into the Ed25519 slots.
void startProcessCrypto(const Cryptlib& lib);

// Counts one start less; the last one withdraws the process-wide context.
void stopProcessCrypto();
