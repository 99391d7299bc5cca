#pragma once
// Mutexes and scoped locks that carry clang's thread-safety attributes
// (thread/thread_annotations.h), so that GUARDED_BY and REQUIRES on the
// locks below are checked. They are thin: each wraps the standard mutex of
// the same kind and costs nothing more.
//
//   Mutex           std::mutex            LockGuard, UniqueLock, CondVar
//   RecursiveMutex  std::recursive_mutex  LockGuard, UniqueLock
//   SharedMutex     std::shared_mutex     LockGuard, UniqueLock (exclusive),
//                                         SharedLock (shared)
//
// A recursive mutex is kept only where a holder really re-enters code that
// takes the same lock; the header that owns one says why.
//
// Threads: a lock is held by the thread that took it; a scoped lock is not
// handed to another thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "thread/thread_annotations.h"

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_Mutex.lock(); }
  void unlock() RELEASE() { m_Mutex.unlock(); }
  // Tells the analysis that the caller holds this lock where it cannot see
  // it (a completion that runs under a lock its starter took); checks nothing.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex m_Mutex;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { m_Mutex.lock(); }
  void unlock() RELEASE() { m_Mutex.unlock(); }

 private:
  std::recursive_mutex m_Mutex;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { m_Mutex.lock(); }
  void unlock() RELEASE() { m_Mutex.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_Mutex.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_Mutex.unlock_shared(); }

 private:
  std::shared_mutex m_Mutex;
};

// Holds the lock for its scope.
template <class M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mutex) ACQUIRE(mutex) : m_Mutex(mutex) { mutex.lock(); }
  ~LockGuard() RELEASE() { m_Mutex.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& m_Mutex;
};

// Holds the lock for its scope unless unlock() let it go early; lock()
// takes it again.
template <class M>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& mutex) ACQUIRE(mutex) : m_Mutex(mutex) { mutex.lock(); }
  ~UniqueLock() RELEASE() {
    if (m_Owns) m_Mutex.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    m_Mutex.lock();
    m_Owns = true;
  }
  void unlock() RELEASE() {
    m_Owns = false;
    m_Mutex.unlock();
  }

 private:
  friend class CondVar;
  M& m_Mutex;
  bool m_Owns = true;
};

// Holds a shared mutex shared for its scope.
template <class M>
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(M& mutex) ACQUIRE_SHARED(mutex) : m_Mutex(mutex) { mutex.lock_shared(); }
  ~SharedLock() RELEASE() { m_Mutex.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  M& m_Mutex;
};

// std::condition_variable for a Mutex held by a UniqueLock. A predicate that
// reads guarded members says so: [this]() REQUIRES(m_Lock) { ... }.
class CondVar {
 public:
  void notify_one() noexcept { m_Cond.notify_one(); }
  void notify_all() noexcept { m_Cond.notify_all(); }

  // The analysis cannot follow the predicate into the standard library's
  // wait; the lock is held whenever it runs.
  template <class Predicate>
  void wait(UniqueLock<Mutex>& lock, Predicate predicate) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> native = adopt(lock);
    m_Cond.wait(native, std::move(predicate));
    native.release();
  }
  // True when the predicate held before the time ran out.
  template <class Rep, class Period, class Predicate>
  bool wait_for(UniqueLock<Mutex>& lock, const std::chrono::duration<Rep, Period>& time,
                Predicate predicate) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> native = adopt(lock);
    const bool met = m_Cond.wait_for(native, time, std::move(predicate));
    native.release();
    return met;
  }

 private:
  // The standard wait needs a std::unique_lock: one that adopts the held
  // mutex and is released again (not unlocked) after the wait.
  static std::unique_lock<std::mutex> adopt(UniqueLock<Mutex>& lock) {
    return std::unique_lock<std::mutex>(lock.m_Mutex.m_Mutex, std::adopt_lock);
  }

  std::condition_variable m_Cond;
};
