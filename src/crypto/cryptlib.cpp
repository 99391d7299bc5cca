#include "crypto/cryptlib.h"

#include <stdexcept>
#include <string>

#include "crypto/cryptlib_impl.h"
#include "crypto/os_random.h"
#include "thread/mutex.h"

namespace {

// Fixed personalisation of the DRBG. It only separates this program's DRBG
// streams from others seeded by the same entropy; it is not a secret.
constexpr char kDrbgPersonalisation[] = "kl3server crypto context / CTR-DRBG personalisation / version 01";
static_assert(sizeof(kDrbgPersonalisation) - 1 == 64, "the personalisation is 64 bytes");

constexpr size_t kRandomBytesPerCall = 32;

// The published context and the number of starts that share it.
Mutex g_processMutex;
// Whatever is still published at process exit is freed with the slot.
std::unique_ptr<Cryptlib> g_processCryptlib GUARDED_BY(g_processMutex);
uint32_t g_processStarts GUARDED_BY(g_processMutex) = 0;

}  // namespace

Cryptlib::Impl::Impl()
    : m_drbg(std::span(reinterpret_cast<const uint8_t*>(kDrbgPersonalisation), sizeof(kDrbgPersonalisation) - 1)) {
  if (!m_drbg.seeded()) throw std::runtime_error(m_drbg.seedError());
}

Cryptlib::Impl::~Impl() = default;

int Cryptlib::Impl::randomBytes(uint8_t* buffer, size_t length) const { return osRandomBytes(buffer, length); }

Cryptlib::Cryptlib() : m_pImpl(std::make_shared<Impl>()) {}

void deleteCryptlib(Cryptlib* lib) { delete lib; }

void publishProcessCryptlib(const Cryptlib& lib) {
  auto copy = std::make_unique<Cryptlib>(lib);
  {
    LockGuard<Mutex> lock(g_processMutex);
    g_processCryptlib.swap(copy);
    ++g_processStarts;
  }
  // `copy` now holds the earlier one, freed outside the lock.
}

void withdrawProcessCryptlib() {
  std::unique_ptr<Cryptlib> cleared;
  {
    LockGuard<Mutex> lock(g_processMutex);
    if (g_processStarts == 0) return;
    if (--g_processStarts == 0) cleared.swap(g_processCryptlib);
  }
}

std::optional<Cryptlib> processCryptlib() {
  LockGuard<Mutex> lock(g_processMutex);
  if (g_processCryptlib == nullptr) return std::nullopt;
  return *g_processCryptlib;
}

int cryptlibRandomBytes(uint8_t* buffer) {
  const std::optional<Cryptlib> lib = processCryptlib();
  if (!lib || !lib->impl()) return 1;
  return lib->impl()->randomBytes(buffer, kRandomBytesPerCall) == 0 ? 0 : 1;
}
