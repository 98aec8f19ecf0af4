# Included by CMakeLists.txt when MOTLET_STATIC is on: libmotlet.a, the object for hosts that
# link Pd in (libpd apps, plugdata-style multi-instance builds, the browser). Its one member
# is the object's code linked into one relocatable object in which every symbol but the two
# of include/motlet_tilde.h is made local, so that nothing of it can collide with a host's
# own symbols (or another library's) when it is linked in. Undefined references stay: the
# host's Pd resolves them.
#   ELF (gcc, clang): a partial link (-r), then objcopy keeps the two global.
#   WebAssembly (emscripten): the units are compiled to LLVM bitcode, linked into one
#   module, every other symbol internalized by LLVM's opt, and that module compiled.
set(motlet_exports motlet_tilde_setup motlet_perform_select)
# A host may build its libraries with -ffast-math (libpd's own Makefile does): the object's
# flags come after the host's, and take it back, for the NaN tests and the exact samples.
target_compile_options(motlet_core PRIVATE -fno-fast-math)
set(motlet_lib "${CMAKE_CURRENT_BINARY_DIR}/libmotlet.a")
set(motlet_all "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/motlet_all.o")
if(EMSCRIPTEN)
  # bitcode objects; opt and llvm-link of the LLVM that emscripten's clang is built from
  target_compile_options(motlet_core PRIVATE -flto)
  execute_process(COMMAND em-config LLVM_ROOT OUTPUT_VARIABLE motlet_llvm_root
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  find_program(MOTLET_LLVM_LINK NAMES llvm-link llvm-link-14
      HINTS ${motlet_llvm_root} /usr/lib/llvm-14/bin REQUIRED)
  find_program(MOTLET_LLVM_OPT NAMES opt opt-14 HINTS ${motlet_llvm_root} /usr/lib/llvm-14/bin REQUIRED)
  string(REPLACE ";" "," motlet_api "${motlet_exports}")
  set(motlet_bc "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/motlet_all.bc")
  set(motlet_one_object
      COMMAND "${MOTLET_LLVM_LINK}" -o "${motlet_bc}" $<TARGET_OBJECTS:motlet_core>
      COMMAND "${MOTLET_LLVM_OPT}" "-passes=internalize,globaldce"
              "-internalize-public-api-list=${motlet_api}" -o "${motlet_bc}" "${motlet_bc}"
      COMMAND "${CMAKE_CXX_COMPILER}" -O3 -c "${motlet_bc}" -o "${motlet_all}")
else()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "MOTLET_STATIC: no objcopy found for ${CMAKE_CXX_COMPILER}")
  endif()
  list(TRANSFORM motlet_exports PREPEND --keep-global-symbol= OUTPUT_VARIABLE motlet_keep)
  set(motlet_one_object
      COMMAND "${CMAKE_CXX_COMPILER}" -r -nostdlib -o "${motlet_all}" $<TARGET_OBJECTS:motlet_core>
      COMMAND "${CMAKE_OBJCOPY}" ${motlet_keep} "${motlet_all}")
endif()
add_custom_command(OUTPUT "${motlet_lib}"
    ${motlet_one_object}
    COMMAND ${CMAKE_COMMAND} -E rm -f "${motlet_lib}"
    COMMAND "${CMAKE_AR}" qc "${motlet_lib}" "${motlet_all}"
    COMMAND "${CMAKE_RANLIB}" "${motlet_lib}"
    DEPENDS $<TARGET_OBJECTS:motlet_core>
    COMMENT "libmotlet.a: the object's code, motlet_tilde_setup and motlet_perform_select alone visible"
    COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(motlet_static ALL DEPENDS "${motlet_lib}")
add_dependencies(motlet_static motlet_core)

# For a host's own CMake (add_subdirectory of this folder): target_link_libraries(HOST motlet)
add_library(motlet STATIC IMPORTED GLOBAL)
set_target_properties(motlet PROPERTIES IMPORTED_LOCATION "${motlet_lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_SOURCE_DIR}/include")
add_dependencies(motlet motlet_static)

install(FILES "${motlet_lib}" DESTINATION lib)
install(FILES include/motlet_tilde.h DESTINATION include)
