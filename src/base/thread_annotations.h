// thread_annotations.h
// Clang's thread-safety attributes, spelled as macros: state that threads share
// names the mutex guarding it (GUARDED_BY), a function the mutexes it needs held
// (REQUIRES) or must not hold (EXCLUDES), and the compiler checks every access
// with -Wthread-safety. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define KAVREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVREL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex) or holds one for a scope.
#define CAPABILITY(x) KAVREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAVREL_THREAD_ANNOTATION(scoped_lockable)

// Data read or written only with the mutex held; for a pointer, the data it points to.
#define GUARDED_BY(x) KAVREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KAVREL_THREAD_ANNOTATION(pt_guarded_by(x))

// A function called with the mutexes held, or with them not held.
#define REQUIRES(...) KAVREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes, gives up or tries to take a mutex.
#define ACQUIRE(...) KAVREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAVREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAVREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function whose locking the analysis cannot follow; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS KAVREL_THREAD_ANNOTATION(no_thread_safety_analysis)
