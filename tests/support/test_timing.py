"""Waits in the script tests are bounds for "it never came", not measurements.

The build's own stretch comes in CAMERA_TEST_BUILD_SLOWDOWN (5 for sanitizer
builds and emulated cross-builds, set by the build for each script test);
CAMERA_TEST_SLOWDOWN (a whole number, 1 to 100) stretches every bound a further
n times, for a machine known to be busier than usual. Same rules as
tests/support/test_timing.h.
"""
import os


def _factor(name):
    try:
        n = int(os.environ.get(name, "1"))
    except ValueError:
        return 1
    return n if 1 <= n <= 100 else 1


SLOWDOWN = _factor("CAMERA_TEST_BUILD_SLOWDOWN") * _factor("CAMERA_TEST_SLOWDOWN")


def bound(seconds):
    """A time-out in seconds, stretched."""
    return seconds * SLOWDOWN
