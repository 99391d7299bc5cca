#pragma once
// Inside of a crypto context; only the crypto library's own files see it.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <cstddef>
#include <cstdint>

#include "crypto/cryptlib.h"

struct Cryptlib::Impl {
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Fills `length` bytes from the kernel's random source: 0, or the errno.
  int randomBytes(uint8_t* buffer, size_t length) const;

  // Seeded at construction; nothing draws from it yet. Both keep their own lock.
  mbedtls_entropy_context m_entropy;
  mbedtls_ctr_drbg_context m_drbg;
};
