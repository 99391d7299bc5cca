#pragma once
// SHA-1 and SHA-2 hashers on a crypto context.
//
// A hasher is open after construction, finished after its first digest read
// (further `update`s fail until `reset`), and open again after `reset`.
// Reading the digest again gives the same bytes. One thread uses a hasher at
// a time; each keeps its context alive.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/cryptlib.h"

class BaseHasher {
 public:
  virtual ~BaseHasher() = default;
  // Adds `length` bytes. Throws std::invalid_argument("invalid input_size")
  // above 2^32 - 1 bytes, std::system_error("Error hashing data") when the
  // hasher is finished. A length of 0 does nothing.
  virtual void update(const void* data, uint64_t length) = 0;
  // Writes the digest into `buffer` (digest size) and returns it. Throws
  // std::system_error("Cannot get hash value") without a hash state.
  virtual uint8_t* finish(uint8_t* buffer) = 0;
  virtual std::vector<uint8_t> finishVector() = 0;
  // Starts over; throws std::system_error("Cannot create hash") on failure.
  virtual void reset() = 0;
  virtual size_t digestSize() const = 0;
};

template <size_t N>
class Hasher : public BaseHasher {
 public:
  static constexpr size_t kDigestSize = N;

  class Impl {
   public:
    virtual ~Impl() = default;
    virtual void update(const void* data, uint64_t length) = 0;
    virtual void finish(uint8_t* buffer) = 0;
    virtual void reset() = 0;
  };

  virtual std::array<uint8_t, N> finishArray() = 0;

  std::vector<uint8_t> finishVector() override {
    std::vector<uint8_t> digest(N);
    finish(digest.data());
    return digest;
  }
  size_t digestSize() const override { return N; }
};

template <unsigned Bits>
class Sha final : public Hasher<Bits / 8> {
 public:
  using Impl = typename Hasher<Bits / 8>::Impl;

  // Throws std::system_error("Cannot create hash") when no hash state can be made.
  explicit Sha(const Cryptlib& lib);
  ~Sha() override;

  void update(const void* data, uint64_t length) override;
  uint8_t* finish(uint8_t* buffer) override;
  std::array<uint8_t, Bits / 8> finishArray() override;
  void reset() override;

 private:
  std::unique_ptr<Impl> m_pImpl;
};

extern template class Sha<160>;
extern template class Sha<256>;
extern template class Sha<384>;
extern template class Sha<512>;
