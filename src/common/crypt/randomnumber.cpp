#include "common/crypt/randomnumber.h"

#include <string>

#include "log/log.h"

namespace {
constexpr const char* kChannel = "PktReader";
constexpr unsigned long kSeedBytes = 32;

void failStep(int step) {
  logMessage("Received Error (" + std::to_string(step) + ")", LOG_CRITICAL, kChannel, 0);
}

void deleteRandomNumber(void* value) { delete static_cast<RandomNumber*>(value); }
}  // namespace

unsigned long systemRandomSeed(unsigned char* buffer, unsigned long length) {
  return rng_get_bytes(buffer, length, nullptr);
}

RandomNumber::RandomNumber(RandomSeedSource seedSource) {
  if (yarrow_start(&m_State) != CRYPT_OK) failStep(1);
  unsigned char seed[kSeedBytes];
  if (seedSource(seed, kSeedBytes) < kSeedBytes) failStep(2);
  if (yarrow_add_entropy(seed, kSeedBytes, &m_State) != CRYPT_OK) failStep(3);
  zeromem(seed, sizeof seed);
  if (yarrow_ready(&m_State) != CRYPT_OK) failStep(4);
}

RandomNumber::~RandomNumber() { yarrow_done(&m_State); }

void RandomNumber::getBytes(void* buffer, size_t count) {
  KL3_ASSERT(buffer != 0, kChannel, "");
  const unsigned long got =
      yarrow_read(static_cast<unsigned char*>(buffer), static_cast<unsigned long>(count), &m_State);
  if (got != count) {
    logMessage("Received Error (5) " + std::to_string(got) + "/" + std::to_string(count),
               LOG_CRITICAL, kChannel, 0);
  }
}

int RandomNumber::prngIndex() { return find_prng("yarrow"); }

RandomNumberSlot::RandomNumberSlot(RandomSeedSource seedSource) : m_SeedSource(seedSource) {
  KL3_ASSERT(pthread_key_create(&m_Key, deleteRandomNumber) == 0, kChannel, "");
}

RandomNumberSlot::~RandomNumberSlot() {
  deleteRandomNumber(pthread_getspecific(m_Key));
  pthread_key_delete(m_Key);
}

RandomNumber& getThreadRandomNumber(RandomNumberSlot& slot) {
  auto* random = static_cast<RandomNumber*>(pthread_getspecific(slot.m_Key));
  if (random == nullptr) {
    random = new RandomNumber(slot.m_SeedSource);
    pthread_setspecific(slot.m_Key, random);
  }
  return *random;
}
