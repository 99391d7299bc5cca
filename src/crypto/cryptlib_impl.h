#pragma once
// Inside of a crypto context; only the crypto library's own files see it.

#include <cstddef>
#include <cstdint>

#include "crypto/cryptlib.h"
#include "crypto/ctr_drbg.h"

struct Cryptlib::Impl {
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Fills `length` bytes from the kernel's random source: 0, or the errno.
  int randomBytes(uint8_t* buffer, size_t length) const;

  // Seeded at construction; nothing draws from it yet. It keeps its own lock.
  CtrDrbg m_drbg;
};
