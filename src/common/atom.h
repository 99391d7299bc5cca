#pragma once
// Box: a handle to an immutable heap value with an atomic reference count, so
// one version of a value can be shared by several threads and is freed by
// whichever drops it last.
//
// Atom: a slot holding the current Box of a value that changes by whole
// versions. Readers take a reference to the current box (load) and read it
// without any further lock; writers compute the next version from the current
// one outside the slot's lock and install it only when no other writer got in
// between (update retries otherwise). A tiny spin lock guards the handle copy
// or swap, nothing else: no allocation, no payload destruction and no call of
// the update function happens while it is held.
//
// Threads: any number of threads may load, update and exchange one atom at the
// same time. A Box handle object itself is not atomic; each thread works on
// its own handles.

#include <atomic>
#include <cstdint>
#include <new>
#include <sched.h>
#include <utility>

template <typename T>
class Atom;

template <typename T>
class Box {
 public:
  Box() = default;
  Box(const Box& other) noexcept : m_block(other.m_block) { addRef(); }
  Box(Box&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
  Box& operator=(const Box& other) noexcept {
    Box copy(other);
    swap(copy);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    Box taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~Box() { dropRef(); }

  void swap(Box& other) noexcept { std::swap(m_block, other.m_block); }

  const T& operator*() const { return m_block->payload; }
  const T* operator->() const { return &m_block->payload; }
  const T* get() const { return m_block ? &m_block->payload : nullptr; }
  explicit operator bool() const { return m_block != nullptr; }

  // True when both handles refer to the same version.
  bool sameVersion(const Box& other) const { return m_block == other.m_block; }
  // Current reference count (for tests and diagnostics; racy by nature).
  int32_t useCount() const { return m_block ? m_block->refs.load(std::memory_order_relaxed) : 0; }

 private:
  friend class Atom<T>;

  struct Block {
    template <typename U>
    explicit Block(U&& value) : payload(std::forward<U>(value)) {}
    std::atomic<int32_t> refs{1};
    const T payload;
  };

  explicit Box(Block* block) noexcept : m_block(block) {}

  void addRef() const noexcept {
    if (m_block) m_block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void dropRef() noexcept {
    if (m_block && m_block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_block;
    m_block = nullptr;
  }

  Block* m_block = nullptr;
};

template <typename T>
class Atom {
 public:
  // A new version holding `value`; throws std::bad_alloc before anything changed.
  static Box<T> makeBox(T value) { return Box<T>(new typename Box<T>::Block(std::move(value))); }

  explicit Atom(Box<T> initial) noexcept : m_current(std::move(initial)) {}
  Atom(const Atom&) = delete;
  Atom& operator=(const Atom&) = delete;

  // The current version, with a reference for the caller.
  Box<T> load() const {
    lock();
    Box<T> copy(m_current);
    unlock();
    return copy;
  }

  // Installs `next` and hands back the version it replaced; no count changes.
  Box<T> exchange(Box<T> next) {
    lock();
    m_current.swap(next);
    unlock();
    return next;
  }

  // `f` (const Box<T>& current) -> Box<T> builds the next version; it may run
  // more than once when other writers get in between. Returns the version that
  // was installed. An exception from `f` passes out with the atom unchanged.
  template <typename F>
  Box<T> update(F&& f) {
    for (;;) {
      Box<T> old = load();
      Box<T> next = f(static_cast<const Box<T>&>(old));
      lock();
      if (m_current.sameVersion(old)) {
        // The atom's own reference on the new version; the replaced one keeps
        // `old`'s reference, so it is destroyed (if at all) outside the lock.
        next.addRef();
        typename Box<T>::Block* prev = std::exchange(m_current.m_block, next.m_block);
        prev->refs.fetch_sub(1, std::memory_order_acq_rel);
        unlock();
        return next;
      }
      unlock();
    }
  }

 private:
  static void spinWait() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
  }

  // The first 4 failed attempts retry at once, the next 12 pause first, every
  // later one gives the time slice away; it never sleeps for a fixed time.
  void lock() const {
    for (uint32_t attempt = 0;; ++attempt) {
      if ((m_lockWord.fetch_or(1u, std::memory_order_acquire) & 1u) == 0) return;
      if (attempt >= 16) {
        sched_yield();
      } else if (attempt >= 4) {
        spinWait();
      }
    }
  }
  void unlock() const { m_lockWord.store(0, std::memory_order_release); }

  mutable std::atomic<uint32_t> m_lockWord{0};
  Box<T> m_current;  // guarded by m_lockWord; never null
};
