#include "common/crypt/randomnumber.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "thread/mutex.h"

namespace {
constexpr const char* kChannel = "PktReader";
constexpr unsigned long kSeedBytes = 32;

void failStep(int step) { logMessage("Received Error (" + std::to_string(step) + ")", LOG_CRITICAL, kChannel, 0); }

// Which slot made each live generator. A thread-end hook may run while its
// slot is being destroyed: whoever takes a generator out of this record
// under the lock deletes it, so it is deleted exactly once.
struct MadeGenerators {
  Mutex lock;
  std::unordered_map<RandomNumber*, const RandomNumberSlot*> slotOf GUARDED_BY(lock);
};

MadeGenerators& madeGenerators() {
  static auto* made = new MadeGenerators;  // never destroyed: hooks may run at process exit
  return *made;
}

// The thread-end hook of every slot's key.
void endThreadGenerator(void* value) {
  auto* random = static_cast<RandomNumber*>(value);
  MadeGenerators& made = madeGenerators();
  {
    LockGuard lock(made.lock);
    if (made.slotOf.erase(random) == 0) return;  // its slot already deleted it
  }
  delete random;
}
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
    logMessage("Received Error (5) " + std::to_string(got) + "/" + std::to_string(count), LOG_CRITICAL, kChannel, 0);
  }
}

int RandomNumber::prngIndex() { return find_prng("yarrow"); }

RandomNumberSlot::RandomNumberSlot(RandomSeedSource seedSource) : m_SeedSource(seedSource) {
  KL3_ASSERT(pthread_key_create(&m_Key, endThreadGenerator) == 0, kChannel, "");
}

RandomNumberSlot::~RandomNumberSlot() {
  pthread_key_delete(m_Key);  // no thread-end hook starts after this
  std::vector<RandomNumber*> mine;
  MadeGenerators& made = madeGenerators();
  {
    LockGuard lock(made.lock);
    for (auto it = made.slotOf.begin(); it != made.slotOf.end();) {
      if (it->second == this) {
        mine.push_back(it->first);
        it = made.slotOf.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (RandomNumber* random : mine) delete random;
}

RandomNumber& getThreadRandomNumber(RandomNumberSlot& slot) {
  auto* random = static_cast<RandomNumber*>(pthread_getspecific(slot.m_Key));
  if (random == nullptr) {
    random = new RandomNumber(slot.m_SeedSource);
    {
      MadeGenerators& made = madeGenerators();
      LockGuard lock(made.lock);
      made.slotOf.emplace(random, &slot);
    }
    pthread_setspecific(slot.m_Key, random);
  }
  return *random;
}
