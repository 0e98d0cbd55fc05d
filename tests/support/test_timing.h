#pragma once

// Waits in tests are bounds for "it never came", not measurements. Sanitizer
// builds and emulated cross-builds run several times slower, and CI runs many
// tests at once, so every such bound is stretched there.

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
#else
inline constexpr bool kSanitized = false;
#endif
// A cross-build's tests run under an emulator (qemu-arm), also several times slower.
#ifdef CAMERA_TEST_EMULATED
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif
inline constexpr int kSlowdown = kSanitized || kEmulated ? 5 : 1;

// A time-out in milliseconds, stretched in sanitizer builds.
constexpr int bound(int ms) { return ms * kSlowdown; }

}  // namespace camera_test
