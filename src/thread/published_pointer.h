#pragma once
// A shared pointer that writers replace as a whole and any thread reads, as
// the voice path reads the server's routing snapshot on every packet.
//
// A spin lock guards the pointer for the length of one copy or one swap and
// nothing else, so a reader never sleeps and never waits for more than that;
// the value a store replaced is released after the lock, since its last
// owner's destructor may take long. (Not std::atomic<std::shared_ptr>: gcc
// 12's readers release its lock with relaxed order, so their read of the
// pointer may be seen after the next store; ThreadSanitizer reports it.)
//
// Threads: load() and store() from any thread; a writer that must not lose
// another's store (read, build, replace) serialises its writers itself.

#include <atomic>
#include <memory>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

template <class T>
class PublishedPointer {
 public:
  PublishedPointer() = default;
  explicit PublishedPointer(std::shared_ptr<T> initial) : m_Pointer(std::move(initial)) {}
  PublishedPointer(const PublishedPointer&) = delete;
  PublishedPointer& operator=(const PublishedPointer&) = delete;

  std::shared_ptr<T> load() const {
    lock();
    std::shared_ptr<T> copy = m_Pointer;
    unlock();
    return copy;
  }

  void store(std::shared_ptr<T> next) {
    lock();
    m_Pointer.swap(next);
    unlock();
    // `next` now holds the old value and lets it go here, after the lock.
  }

 private:
  void lock() const {
    while (m_Busy.test_and_set(std::memory_order_acquire)) {
      while (m_Busy.test(std::memory_order_relaxed)) pause();
    }
  }
  void unlock() const { m_Busy.clear(std::memory_order_release); }
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }

  mutable std::atomic_flag m_Busy = ATOMIC_FLAG_INIT;
  std::shared_ptr<T> m_Pointer;  // read and written only between lock() and unlock()
};
