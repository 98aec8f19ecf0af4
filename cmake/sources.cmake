# Run by the deken-sources target (cmake -DSOURCE=DIR -DDEST=DIR -P cmake/sources.cmake):
# copies the source tree to DEST, as a user unpacks it and builds it with the README's
# CMake command: the build files, the object's sources, the help patch, the examples and
# the pictures the README shows, the public header for hosts that link the object in, the
# tests, benchmarks, fuzz target and scripts; no build folder and nothing Python or the
# fuzzer leave behind.
foreach(f CMakeLists.txt LICENSE README.md motlet~-help.pd motlet~-multichannel.pd motlet-mc-filter.pd
    .clang-format)
  file(COPY "${SOURCE}/${f}" DESTINATION "${DEST}")
endforeach()
foreach(d bench cmake docs examples fuzz include scripts source tests)
  file(COPY "${SOURCE}/${d}" DESTINATION "${DEST}"
    PATTERN "__pycache__" EXCLUDE
    PATTERN "*.pyc" EXCLUDE
    PATTERN "crash-*" EXCLUDE
    PATTERN "leak-*" EXCLUDE
    PATTERN "timeout-*" EXCLUDE)
endforeach()
