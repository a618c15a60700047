#pragma once
// Lock annotations checked by clang's -Wthread-safety: which mutex guards a field, which
// functions expect it held, take it or give it back. Other compilers see nothing.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void bump() REQUIRES(mu_);        // caller holds mu_
//   void report() EXCLUDES(mu_);      // takes mu_ itself
#if defined(__clang__)
#define TARVELO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVELO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (the analysis tracks its objects).
#define CAPABILITY(x) TARVELO_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY TARVELO_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with the lock held.
#define GUARDED_BY(x) TARVELO_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) TARVELO_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) TARVELO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARVELO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the lock (exclusively / at least shared) and still holds it on return.
#define REQUIRES(...) TARVELO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARVELO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the lock and returns with it held.
#define ACQUIRE(...) TARVELO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARVELO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// The function releases a lock the caller held.
#define RELEASE(...) TARVELO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARVELO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARVELO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function tries to take the lock; it is held when it returns the first argument.
#define TRY_ACQUIRE(...) TARVELO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TARVELO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the lock (the function takes it).
#define EXCLUDES(...) TARVELO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis the lock is held from here on (checked at run time, if at all).
#define ASSERT_CAPABILITY(x) TARVELO_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TARVELO_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) TARVELO_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TARVELO_THREAD_ANNOTATION(no_thread_safety_analysis)
