#pragma once
// EAX over AES-128 on the processor's AES instructions in one pass per
// packet, for eax.cpp: the key schedule, the OMAC subkeys and the three
// OMAC starts come from one expansion and one three-block batch, the
// counter blocks are encrypted side by side, and a packet's tag is checked
// before its bytes are decrypted. Every packet has a key of its own, so none
// of this is kept between packets.
//
// Only for a processor with AES-NI (cpuHasAesNi); nonce of 16 bytes, tag of
// 8. Threads: works on the caller's bytes only; the schedule lives on the
// caller's stack and is wiped before return.

#include <cstddef>
#include <cstdint>

// Encrypts `data` in place and writes the 8-byte tag.
void cpuEaxSeal(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength, uint8_t* data,
                size_t length, uint8_t* tag);

// Checks the 8-byte tag of `data` and, when it matches, decrypts in place;
// `data` stays as received otherwise.
bool cpuEaxOpen(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength, uint8_t* data,
                size_t length, const uint8_t* tag);
