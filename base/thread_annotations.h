// Clang thread-safety annotations; empty under other compilers.
#pragma once

#if defined(__clang__)
#define VK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) VK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VK_THREAD_ANNOTATION(no_thread_safety_analysis)
