#include "crypto/cryptlib.h"

#include <mbedtls/error.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "crypto/cryptlib_impl.h"
#include "crypto/os_random.h"

namespace {

// Fixed personalisation of the DRBG. It only separates this program's DRBG
// streams from others seeded by the same entropy; it is not a secret.
constexpr char kDrbgPersonalisation[] = "kl3server crypto context / CTR-DRBG personalisation / version 01";
static_assert(sizeof(kDrbgPersonalisation) - 1 == 64, "the personalisation is 64 bytes");

constexpr size_t kRandomBytesPerCall = 32;

// The published context and the number of starts that share it.
std::mutex g_processMutex;
// Whatever is still published at process exit is freed with the slot.
std::unique_ptr<Cryptlib> g_processCryptlib;  // guarded by g_processMutex
uint32_t g_processStarts = 0;                 // guarded by g_processMutex

}  // namespace

Cryptlib::Impl::Impl() {
  mbedtls_entropy_init(&m_entropy);
  mbedtls_ctr_drbg_init(&m_drbg);
  const int rc = mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy,
                                       reinterpret_cast<const unsigned char*>(kDrbgPersonalisation),
                                       sizeof(kDrbgPersonalisation) - 1);
  if (rc != 0) {
    char text[256] = {};
    mbedtls_strerror(rc, text, sizeof(text) - 1);
    mbedtls_ctr_drbg_free(&m_drbg);
    mbedtls_entropy_free(&m_entropy);
    throw std::runtime_error(text);
  }
}

Cryptlib::Impl::~Impl() {
  mbedtls_ctr_drbg_free(&m_drbg);
  mbedtls_entropy_free(&m_entropy);
}

int Cryptlib::Impl::randomBytes(uint8_t* buffer, size_t length) const {
  return osRandomBytes(buffer, length);
}

Cryptlib::Cryptlib() : m_pImpl(std::make_shared<Impl>()) {}

void deleteCryptlib(Cryptlib* lib) { delete lib; }

void publishProcessCryptlib(const Cryptlib& lib) {
  auto copy = std::make_unique<Cryptlib>(lib);
  {
    std::lock_guard<std::mutex> lock(g_processMutex);
    g_processCryptlib.swap(copy);
    ++g_processStarts;
  }
  // `copy` now holds the earlier one, freed outside the lock.
}

void withdrawProcessCryptlib() {
  std::unique_ptr<Cryptlib> cleared;
  {
    std::lock_guard<std::mutex> lock(g_processMutex);
    if (g_processStarts == 0) return;
    if (--g_processStarts == 0) cleared.swap(g_processCryptlib);
  }
}

std::optional<Cryptlib> processCryptlib() {
  std::lock_guard<std::mutex> lock(g_processMutex);
  if (g_processCryptlib == nullptr) return std::nullopt;
  return *g_processCryptlib;
}

int cryptlibRandomBytes(uint8_t* buffer) {
  const std::optional<Cryptlib> lib = processCryptlib();
  if (!lib || !lib->impl()) return 1;
  return lib->impl()->randomBytes(buffer, kRandomBytesPerCall) == 0 ? 0 : 1;
}
