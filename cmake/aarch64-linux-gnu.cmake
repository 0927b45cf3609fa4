# Cross build for AArch64 Linux with Debian's cross compiler, against the
# arm64 libraries of Debian's multiarch folders (dpkg --add-architecture
# arm64). scripts/test-aarch64.sh sets up the packages and uses this file.
#
# Programs built here run under qemu-aarch64 (the emulator CMake prepends to
# tests and to custom commands that run a built tool). Development packages
# that cannot be installed beside their amd64 twin (their headers or
# pkg-config files are not multiarch) may be unpacked under another root,
# given as -DVESK_AARCH64_DEV_ROOT=DIR (DIR/usr/include, DIR/usr/lib/...).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

find_program(VESK_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU_AARCH64})

# Only arm64 libraries and headers: never the build machine's.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_AARCH64_DEV_ROOT)
set(pc_dirs /usr/lib/aarch64-linux-gnu/pkgconfig /usr/share/pkgconfig)
if(VESK_AARCH64_DEV_ROOT)
  list(PREPEND CMAKE_PREFIX_PATH ${VESK_AARCH64_DEV_ROOT}/usr)
  list(PREPEND pc_dirs ${VESK_AARCH64_DEV_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig)
endif()
string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
