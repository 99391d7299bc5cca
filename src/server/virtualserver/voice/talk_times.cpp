#include "server/virtualserver/voice/talk_times.h"

#include <sched.h>

void TalkTimes::lock() {
  // The first 4 failed attempts retry at once, the next 12 pause first, every
  // later one gives the time slice away.
  for (uint32_t attempt = 0; m_LockWord.test_and_set(std::memory_order_acquire); ++attempt) {
    if (attempt >= 16) {
      sched_yield();
    } else if (attempt >= 4) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

void TalkTimes::note(uint16_t clientId, int64_t nowMs) {
  lock();
  m_Table[clientId] = nowMs;
  unlock();
}

TalkTimes::Table TalkTimes::takeAll() {
  Table taken;
  lock();
  taken.swap(m_Table);
  unlock();
  return taken;
}
