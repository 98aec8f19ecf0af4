# macOS, from Linux, with Zig's clang and its own copy of the macOS headers and libSystem
# stubs (no Apple SDK): one architecture a build, joined into one module by llvm-lipo
# (scripts/package.sh Darwin-fat-32 does all of it). Zig 0.11 from the npm registry:
#   cmake -S . -B build-mac-arm64 --toolchain cmake/toolchains/zig-macos.cmake \
#       -DMOTLET_ZIG=/path/to/zig -DMOTLET_MACOS_ARCH=arm64 -DMOTLET_TESTS=OFF
# MOTLET_MACOS_ARCH is arm64 (Apple silicon, macOS 11.0 and later) or x86_64 (Intel Macs,
# macOS 10.13 and later): the lowest versions that Pd's own Mac builds run on.
set(MOTLET_ZIG "" CACHE FILEPATH "The zig program (Zig 0.11)")
set(MOTLET_MACOS_ARCH "" CACHE STRING "arm64 or x86_64")
# a try_compile reads this file again, in a project of its own: hand it the two settings
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MOTLET_ZIG MOTLET_MACOS_ARCH)
if(NOT EXISTS "${MOTLET_ZIG}")
  message(FATAL_ERROR "zig-macos.cmake: set MOTLET_ZIG to the zig program")
endif()
get_filename_component(motlet_zig_lib "${MOTLET_ZIG}" DIRECTORY)
set(motlet_zig_lib "${motlet_zig_lib}/lib")

set(CMAKE_SYSTEM_NAME Darwin)
if(MOTLET_MACOS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(MOTLET_ZIG_TARGET aarch64-macos.11.0)
  set(motlet_headers "")
elseif(MOTLET_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(MOTLET_ZIG_TARGET x86_64-macos.10.13)
  # Zig 0.11 ships the headers of macOS 11 and later: the oldest of them serve 10.13, whose
  # C library has every function the module calls (scripts/check-mac.py lists them)
  set(motlet_headers "-isystem ${motlet_zig_lib}/libc/include/x86_64-macos.11-none -isystem ${motlet_zig_lib}/libc/include/any-macos.11-any -isystem ${motlet_zig_lib}/libc/include/any-macos-any")
else()
  message(FATAL_ERROR "zig-macos.cmake: MOTLET_MACOS_ARCH is '${MOTLET_MACOS_ARCH}': use arm64 or x86_64")
endif()

set(CMAKE_CXX_COMPILER "${MOTLET_ZIG}" c++)
set(CMAKE_CXX_FLAGS_INIT "-target ${MOTLET_ZIG_TARGET} ${motlet_headers}")
# the compiler checks build a static library (an executable would need Zig to build libc++);
# LLVM's archiver, from Debian's llvm-14 like llvm-lipo
find_program(MOTLET_LLVM_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(MOTLET_LLVM_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
set(CMAKE_AR "${MOTLET_LLVM_AR}" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${MOTLET_LLVM_RANLIB}" CACHE FILEPATH "" FORCE)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# the module's link (after CMake's own Darwin rules)
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake")
