// Which sanitizer the test was built with: GCC says so with
// __SANITIZE_*__, Clang (14) only through __has_feature.
#pragma once

#if defined(__has_feature)
#define ZOVTEST_HAS_FEATURE(x) __has_feature(x)
#else
#define ZOVTEST_HAS_FEATURE(x) 0
#endif

namespace zovtest {

#if defined(__SANITIZE_ADDRESS__) || ZOVTEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool k_asan = true;
#else
inline constexpr bool k_asan = false;
#endif

#if defined(__SANITIZE_THREAD__) || ZOVTEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool k_tsan = true;
#else
inline constexpr bool k_tsan = false;
#endif

}  // namespace zovtest
