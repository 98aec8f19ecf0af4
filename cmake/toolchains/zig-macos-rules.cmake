# Read by CMake after its own rules for Darwin (zig-macos.cmake names this file): the module
# is linked by Zig's linker itself, as a Mach-O library that leaves Pd's functions to the
# loader (-fallow-shlib-undefined: what -undefined dynamic_lookup is to Apple's linker) and
# imports the rest from libSystem. Not through `zig c++`, which would add Zig's libc++ and
# its compiler run-time: the module takes nothing but its own code, so every function it
# calls is one that the Mac has (libSystem brings the compiler's run-time functions too).
# Zig signs an arm64 module ad hoc, as macOS requires. The target's own link options are not
# passed: they are Apple's linker's.
set(motlet_zig_libs "-lc")
if(MOTLET_MACOS_ARCH STREQUAL "x86_64")
  # Zig 0.11 has libSystem stubs for macOS 11 and later: the oldest of them, under the name
  # the linker looks for, links the 10.13 module
  set(motlet_stubs "${CMAKE_BINARY_DIR}/macos-stubs")
  file(MAKE_DIRECTORY "${motlet_stubs}")
  file(COPY_FILE "${motlet_zig_lib}/libc/darwin/libSystem.11.tbd" "${motlet_stubs}/libSystem.tbd")
  set(motlet_zig_libs "-lc -L${motlet_stubs} -lSystem")
endif()
set(CMAKE_CXX_CREATE_SHARED_MODULE
    "${MOTLET_ZIG} build-lib -dynamic -target ${MOTLET_ZIG_TARGET} -fno-compiler-rt ${motlet_zig_libs} -fallow-shlib-undefined -femit-bin=<TARGET> <OBJECTS>")
