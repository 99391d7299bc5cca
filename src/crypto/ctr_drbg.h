#pragma once
// A CTR-DRBG (AES-256) of libcrypto, seeded from the operating system's
// entropy with a fixed personalisation text of its owner. The personalisation
// only separates the owner's stream from others; it is not a secret.
//
// Threads: draws are serialised by the generator's own lock, so any thread
// may draw. The generator state is wiped when the object goes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "thread/mutex.h"

struct evp_rand_ctx_st;

class CtrDrbg {
 public:
  // `reseedRequests` 0 keeps the library's reseed interval.
  explicit CtrDrbg(std::span<const uint8_t> personalisation, unsigned reseedRequests = 0);
  ~CtrDrbg();
  CtrDrbg(const CtrDrbg&) = delete;
  CtrDrbg& operator=(const CtrDrbg&) = delete;

  // False when the generator could not be made or seeded; every draw fails.
  bool seeded() const { return m_context != nullptr; }
  // The library's text of why seeding failed; empty after success.
  const std::string& seedError() const { return m_seedError; }

  // Fills `length` bytes: an empty text on success, else what failed.
  std::string draw(uint8_t* buffer, size_t length);

 private:
  Mutex m_lock;
  evp_rand_ctx_st* m_context = nullptr;  // set once by the constructor; the draws on it hold m_lock
  std::string m_seedError;
};
