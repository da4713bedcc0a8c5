// Which sanitizer a test program is built with: g++ and clang tell it in different ways.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define CVTEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define CVTEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CVTEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define CVTEST_TSAN 1
#endif
#endif
