// Lock annotations for Clang's thread-safety analysis (-Wthread-safety): which lock
// guards a field, which a function needs or takes. The other compilers see nothing.
#pragma once

#if defined(__clang__)
#define MP4W_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MP4W_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MP4W_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MP4W_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MP4W_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MP4W_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MP4W_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MP4W_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MP4W_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MP4W_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MP4W_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MP4W_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) MP4W_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MP4W_THREAD_ANNOTATION(no_thread_safety_analysis)
