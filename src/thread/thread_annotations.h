#pragma once
// Clang's thread-safety attributes, so the compiler checks that a member is
// only touched with its lock held and that a function whose callers must hold
// a lock is only called so. scripts/thread_safety.sh runs the check
// (-Wthread-safety as an error) over src/; other compilers see nothing.
//
// In a header: a member GUARDED_BY(m_Lock) is read and written with m_Lock
// held; a function REQUIRES(m_Lock) is called with it held ("the caller
// holds the lock"); EXCLUDES(m_Lock) is called without it (it takes the lock
// itself, or it calls out). The annotated mutexes and scoped locks that carry
// these attributes are in thread/mutex.h: std::mutex and std::lock_guard of
// the standard library carry none.

#if defined(__clang__)
#define KL3_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KL3_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), and a scoped holder of one.
#define CAPABILITY(x) KL3_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KL3_THREAD_ANNOTATION(scoped_lockable)

// The lock that guards a member (or what a pointer member points to).
#define GUARDED_BY(x) KL3_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KL3_THREAD_ANNOTATION(pt_guarded_by(x))

// Where a lock stands in the order (checked with -Wthread-safety-beta only;
// the order is written at the lock as well).
#define ACQUIRED_BEFORE(...) KL3_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KL3_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// What the caller must hold (exclusively or shared) and must not hold.
#define REQUIRES(...) KL3_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KL3_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KL3_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Functions that take or let go of a lock.
#define ACQUIRE(...) KL3_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KL3_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KL3_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KL3_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KL3_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KL3_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KL3_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// A check that the lock is held, trusted by the analysis from there on.
#define ASSERT_CAPABILITY(x) KL3_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KL3_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns (a reference to) this lock.
#define RETURN_CAPABILITY(x) KL3_THREAD_ANNOTATION(lock_returned(x))

// The body is not checked: the lock wrappers themselves, and the few places
// whose locking the analysis cannot follow (each says why).
#define NO_THREAD_SAFETY_ANALYSIS KL3_THREAD_ANNOTATION(no_thread_safety_analysis)
