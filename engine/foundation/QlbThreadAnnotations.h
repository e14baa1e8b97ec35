// Lock annotations for clang's thread-safety analysis. Mutex classes say they
// are capabilities, fields say which mutex guards them and functions say
// which mutex they need, take or give back; a clang build with
// -Wthread-safety then checks every access. Other compilers see nothing.
// Used by the engine's mutex wrappers (vrClasses.h) and the classes whose
// fields they guard; includes nothing.
#pragma once

#if defined(__clang__)
#define QLB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QLB_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are mutexes (or, scoped, hold one for a scope).
#define CAPABILITY(x) QLB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QLB_THREAD_ANNOTATION(scoped_lockable)

// On a field: touched only with the mutex held.
#define GUARDED_BY(x) QLB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QLB_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: the caller holds the mutex, or must not hold it.
#define REQUIRES(...) QLB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QLB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes the mutex (and leaves it held) or gives it back.
#define ACQUIRE(...) QLB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QLB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QLB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: it hands out a reference to the named mutex.
#define RETURN_CAPABILITY(x) QLB_THREAD_ANNOTATION(lock_returned(x))

// On a function: tells the analysis the mutex is held here (checked at run
// time by the function itself).
#define ASSERT_CAPABILITY(x) QLB_THREAD_ANNOTATION(assert_capability(x))

// On a function whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QLB_THREAD_ANNOTATION(no_thread_safety_analysis)
