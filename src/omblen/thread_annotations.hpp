// Clang's thread-safety attributes, checked by a clang build with
// -Wthread-safety; every other compiler sees nothing.
#pragma once

#if defined(__clang__)
// The macros below pass their attribute through here, so `int n GUARDED_BY(mu)` becomes `int n
// __attribute__((guarded_by(mu)))`.
#define OMBLEN_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing and drops its argument, so the attribute names never reach a compiler that
// may not know them.
#define OMBLEN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OMBLEN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OMBLEN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OMBLEN_THREAD_ANNOTATION(guarded_by(x))
// Guards the data a pointer points to, not the pointer itself, which needs GUARDED_BY.
#define PT_GUARDED_BY(x) OMBLEN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) OMBLEN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OMBLEN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the capability on entry, and it is still held on exit.
#define REQUIRES(...) OMBLEN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OMBLEN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OMBLEN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OMBLEN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OMBLEN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OMBLEN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) OMBLEN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OMBLEN_THREAD_ANNOTATION(no_thread_safety_analysis)
