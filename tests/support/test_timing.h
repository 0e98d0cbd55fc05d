#pragma once

// Waits in tests are bounds for "it never came", not measurements. Sanitizer
// builds and emulated cross-builds run several times slower, and CI runs many
// tests at once, so every such bound is stretched there. A wait returns as soon
// as what it waits for happens: a generous bound costs nothing when all is well.
//
// CAMERA_TEST_SLOWDOWN=<n> (a whole number, 1 to 100) stretches every bound a
// further n times at run time, for a machine known to be busier than usual; the
// Python and shell tests read the same variable (tests/support/test_timing.py).

#include <chrono>
#include <cstdlib>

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
// The build's own stretch.
inline constexpr int kSlowdown = kSanitized || kEmulated ? 5 : 1;

// The build's stretch times the one asked for in CAMERA_TEST_SLOWDOWN.
inline int slowdown() {
    static const int factor = [] {
        const char* s = std::getenv("CAMERA_TEST_SLOWDOWN");
        const long asked = s ? std::strtol(s, nullptr, 10) : 1;
        return kSlowdown * static_cast<int>(asked >= 1 && asked <= 100 ? asked : 1);
    }();
    return factor;
}

// A time-out in milliseconds, stretched.
inline int bound(int ms) { return ms * slowdown(); }

// The same for a duration.
template <typename Rep, typename Period>
std::chrono::milliseconds bound(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d) * slowdown();
}

}  // namespace camera_test
