#pragma once

// Waits in tests are bounds for "it never came", not measurements. Sanitizer
// builds run several times slower, and CI runs many tests at once, so every
// such bound is stretched there.

namespace camera_test {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CAMERA_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CAMERA_TEST_SANITIZED 1
#endif

#ifdef CAMERA_TEST_SANITIZED
inline constexpr bool kSanitized = true;
inline constexpr int kSlowdown = 5;
#else
inline constexpr bool kSanitized = false;
inline constexpr int kSlowdown = 1;
#endif

// A time-out in milliseconds, stretched in sanitizer builds.
constexpr int bound(int ms) { return ms * kSlowdown; }

}  // namespace camera_test
