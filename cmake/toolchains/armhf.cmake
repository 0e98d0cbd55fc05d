# The board: 32-bit ARM, hard float (Debian armhf), with Debian's cross
# compiler and the armhf libraries installed beside the host's (multiarch).
# Programs run under qemu-arm; "-L /" pairs the multiarch loader with the
# multiarch libc (the cross folder's loader with it crashes every thread).
# scripts/test-armhf sets up what this needs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
# Notes that an ABI detail changed in GCC 7.1: nothing to act on.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# -dev packages that cannot sit beside the host's are unpacked into the folder
# CAMERA_ARMHF_EXTRA (see scripts/test-armhf); their pkg-config files come
# first. The compiler checks read this file again without it: they must not
# change the search path.
if(CAMERA_ARMHF_EXTRA)
  set(ENV{PKG_CONFIG_LIBDIR}
      "${CAMERA_ARMHF_EXTRA}/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
