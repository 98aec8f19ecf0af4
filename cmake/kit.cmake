# The object as a host compiles it into its own build: plugdata (its `externals` and
# `externals-multi` libraries), libpd apps, the browser. A host that takes this folder in
#   add_subdirectory(motlet)          # or FetchContent_MakeAvailable(motlet)
#   motlet_add_kit(motlet-single PD_INCLUDE_DIR ${PD_SRC})
#   motlet_add_kit(motlet-multi PD_INCLUDE_DIR ${PD_SRC} MULTI)
# gets a plain static library of the sources per call, which it links and whose
# motlet_tilde_setup it calls (include/motlet_tilde.h). The call may come any number of
# times in one build, for as many variants as the host makes of its Pd:
#   MULTI             for a multi-instance Pd: PDINSTANCE=1 PDTHREADS=1
#   FLOATSIZE 32|64   Pd's float size (PD_FLOATSIZE); by default the headers' own, 32
#   PD_INCLUDE_DIR    the folder of the host's m_pd.h (required)
# The host adds its own definitions to the target as to any other (plugdata's
# PD=1 USEAPI_DUMMY=1 PD_INTERNAL=1 PLUGDATA=1, say) and may build it with its own flags:
# the flags the samples depend on come after the host's, and hold whatever the host chose.
# Every name the sources define is the object's own (a C name motlet_..., or a C++ name in
# namespace motlet), so the library goes beside other libraries' code as it is; symbols
# are hidden from the host's shared objects (visibility hidden), as plugdata builds.

set(MOTLET_KIT_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." CACHE INTERNAL "motlet~'s source tree")
cmake_path(NORMAL_PATH MOTLET_KIT_ROOT)

function(motlet_add_kit name)
  cmake_parse_arguments(PARSE_ARGV 1 kit "MULTI" "PD_INCLUDE_DIR;FLOATSIZE" "")
  if(kit_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "motlet_add_kit(${name}): unknown arguments ${kit_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT kit_PD_INCLUDE_DIR OR NOT EXISTS "${kit_PD_INCLUDE_DIR}/m_pd.h")
    message(FATAL_ERROR "motlet_add_kit(${name}): PD_INCLUDE_DIR must name the folder of m_pd.h"
        " (got '${kit_PD_INCLUDE_DIR}')")
  endif()
  # The flags the object's samples depend on, for every compiler; the rest is the host's.
  #   GCC and Clang (emscripten's and MinGW's too): no contraction of a
  #   product and a sum into a fused multiply-add, which g++ and clang make by default on
  #   arm64 and which rounds once where the desktop build rounds twice; and no fast-math,
  #   taken back where a host's flags ask for it (libpd's own Makefile does): the NaN tests
  #   need real comparisons, and reassociated sums are other samples.
  #   MSVC: /fp:precise after any /fp:fast of the host's: no reassociation, and (from
  #   Visual Studio 2022 on; earlier versions contracted under it) no contraction.
  set(bits_gnu -ffp-contract=off -fno-fast-math)
  set(bits_msvc /fp:precise)
  set(src "${MOTLET_KIT_ROOT}/source")
  # the mixing loop's three builds are units of their own, chosen at run time
  add_library(${name} STATIC
      ${src}/motlet_frame.cpp ${src}/motlet_mix.cpp ${src}/motlet_mix_avx2.cpp
      ${src}/motlet_mix_avx512.cpp ${src}/motlet_grains.cpp ${src}/motlet_random.cpp
      ${src}/motlet_fades.cpp ${src}/motlet_live.cpp)
  target_include_directories(${name} PUBLIC "${MOTLET_KIT_ROOT}/include" PRIVATE "${src}")
  # The host's Pd headers as a system folder, as a host includes a library's headers:
  # some Pds' own lines warn (plugdata's m_pd.h declares every variable
  # `__attribute__((used)) extern`, which g++ ignores with a warning on each), and
  # those warnings are not the object's.
  target_include_directories(${name} SYSTEM PRIVATE "${kit_PD_INCLUDE_DIR}")
  target_compile_features(${name} PRIVATE cxx_std_17)
  if(kit_MULTI)
    target_compile_definitions(${name} PRIVATE PDINSTANCE=1 PDTHREADS=1)
  endif()
  if(kit_FLOATSIZE)
    target_compile_definitions(${name} PRIVATE PD_FLOATSIZE=${kit_FLOATSIZE})
  endif()
  target_compile_options(${name} PRIVATE
      "$<$<CXX_COMPILER_ID:MSVC>:${bits_msvc}>"
      "$<$<NOT:$<CXX_COMPILER_ID:MSVC>>:${bits_gnu}>")
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
