// Checks of the library's own invariants, live in debug builds and in the sanitizer and
// thread-safety builds (MP4WRITER_CHECKS), compiled out of the release the hosts load.
// A failed check is a fault of this library: it says where and stops the process.
#pragma once

#if !defined(NDEBUG) || defined(MP4WRITER_CHECKS)
#include <cstdio>
#include <cstdlib>
#define MP4W_ASSERT(condition)                                                             \
    ((condition) ? (void)0                                                                 \
                 : (std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                                 #condition),                                              \
                    std::abort()))
#else
#define MP4W_ASSERT(condition) ((void)sizeof((condition) ? 1 : 0))
#endif
