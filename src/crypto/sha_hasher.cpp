/*
 * Computes SHA-1 and SHA-2 digests through libtomcrypt behind the fixed-width Sha templates. Each
 * Sha forwards to one implementation object, which picks the algorithm by bit width and feeds a
 * single hash state. The first digest read moves that state from open to finished, and a reset is
 * needed before it takes more data.
 */
#include <tomcrypt.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "crypto/crypt_errors.h"
#include "crypto/hasher.h"

namespace {

// The library takes an unsigned long length, which is 32 bits wide on some platforms; this bound
// keeps the cast in update lossless.
constexpr uint64_t kMaxUpdateLength = 0xFFFFFFFFull;

template <unsigned Bits>
const ltc_hash_descriptor& shaDescriptor();
template <>
const ltc_hash_descriptor& shaDescriptor<160>() {
  return sha1_desc;
}
template <>
const ltc_hash_descriptor& shaDescriptor<256>() {
  return sha256_desc;
}
template <>
const ltc_hash_descriptor& shaDescriptor<384>() {
  return sha384_desc;
}
template <>
const ltc_hash_descriptor& shaDescriptor<512>() {
  return sha512_desc;
}

// One libtomcrypt hash state on a context. After the digest is read the state
// is spent, so the digest is kept for later reads and updates are refused.
template <unsigned Bits>
class Sha_Impl final : public Hasher<Bits / 8>::Impl {
 public:
  static constexpr size_t N = Bits / 8;

  explicit Sha_Impl(const Cryptlib& lib) : m_lib(lib) { createState(); }

  void update(const void* data, uint64_t length) override {
    if (length > kMaxUpdateLength) throw std::invalid_argument("invalid input_size");
    // An empty update returns before the phase check, so it is accepted even after the digest has
    // been read.
    if (length == 0) return;
    if (m_phase != Phase::Open) throwCryptSystemError(EINVAL, "Error hashing data");
    const int rc = shaDescriptor<Bits>().process(&m_state, static_cast<const unsigned char*>(data),
                                                 static_cast<unsigned long>(length));
    if (rc != CRYPT_OK) throwCryptSystemError(errnoForTomcryptError(rc), "Error hashing data");
  }

  // The first call closes the state and stores the digest; later calls copy the same N bytes
  // again. If done reports an error, the phase stays Open and buffer is not written.
  void finish(uint8_t* buffer) override {
    if (m_phase == Phase::None) throwCryptSystemError(EINVAL, "Cannot get hash value");
    if (m_phase == Phase::Open) {
      const int rc = shaDescriptor<Bits>().done(&m_state, m_digest.data());
      if (rc != CRYPT_OK) throwCryptSystemError(errnoForTomcryptError(rc), "Cannot get hash value");
      m_phase = Phase::Finished;
    }
    std::memcpy(buffer, m_digest.data(), N);
  }

  void reset() override {
    // Cleared first so that a failing init leaves the hasher refusing data and digest reads
    // instead of continuing the old message.
    m_phase = Phase::None;
    createState();
  }

 private:
  enum class Phase { None, Open, Finished };

  void createState() {
    static_assert(N <= MAXBLOCKSIZE);
    const int rc = shaDescriptor<Bits>().init(&m_state);
    if (rc != CRYPT_OK) throwCryptSystemError(errnoForTomcryptError(rc), "Cannot create hash");
    m_phase = Phase::Open;
  }

  Cryptlib m_lib;  // keeps the context alive as long as the hasher
  hash_state m_state{};
  Phase m_phase = Phase::None;
  std::array<uint8_t, N> m_digest{};
};

}  // namespace

template <unsigned Bits>
Sha<Bits>::Sha(const Cryptlib& lib) : m_pImpl(std::make_unique<Sha_Impl<Bits>>(lib)) {}

template <unsigned Bits>
Sha<Bits>::~Sha() = default;

template <unsigned Bits>
void Sha<Bits>::update(const void* data, uint64_t length) {
  m_pImpl->update(data, length);
}

template <unsigned Bits>
uint8_t* Sha<Bits>::finish(uint8_t* buffer) {
  m_pImpl->finish(buffer);
  return buffer;
}

template <unsigned Bits>
std::array<uint8_t, Bits / 8> Sha<Bits>::finishArray() {
  std::array<uint8_t, Bits / 8> digest{};
  m_pImpl->finish(digest.data());
  return digest;
}

template <unsigned Bits>
void Sha<Bits>::reset() {
  if (m_pImpl) m_pImpl->reset();
}

// The member bodies live in this source file, so other translation units can link only the widths
// instantiated here.
template class Sha<160>;
template class Sha<256>;
template class Sha<384>;
template class Sha<512>;
