# Included by CMakeLists.txt: the names of the platform built for.
#   MOTLET_OS      deken's OS name: Linux, Windows or Darwin
#   MOTLET_CPU     deken's CPU name: amd64, i386, arm64, armv7, ...
#   MOTLET_SUFFIX  the module's file extension for that OS, CPU and MOTLET_FLOATSIZE
#   PD_LIBRARY     (Windows) the pd.dll to link against
# Each Pd looks for the names its loader lists (s_loader.c). Linux: Debian's Pd 0.53 loads
# .l_CPU and .pd_linux, Pd 0.56 also .linux-CPU-32.so; Windows: .m_CPU, .dll and (0.56)
# .windows-CPU-32.dll. A double-precision Pd (PD_FLOATSIZE 64) loads only OS-CPU-64 names
# and would refuse a 32-bit module. Deken names the OS and CPU the same way.
if(NOT MOTLET_FLOATSIZE STREQUAL "32" AND NOT MOTLET_FLOATSIZE STREQUAL "64")
  message(FATAL_ERROR "MOTLET_FLOATSIZE is ${MOTLET_FLOATSIZE}: use 32 or 64")
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" motlet_cpu)
if(motlet_cpu MATCHES "^(x86_64|amd64)$")
  set(MOTLET_CPU amd64)
elseif(motlet_cpu MATCHES "^(i[3-6]86|x86)$")
  set(MOTLET_CPU i386)
elseif(motlet_cpu MATCHES "^(aarch64|arm64)$")
  set(MOTLET_CPU arm64)
elseif(motlet_cpu MATCHES "^armv7")
  set(MOTLET_CPU armv7)
else()
  set(MOTLET_CPU "${motlet_cpu}")
endif()
if(WIN32)
  set(MOTLET_OS Windows)
  set(motlet_ext32 ".dll")
  set(motlet_ext ".dll")
elseif(APPLE)  # not built nor tried by the project: see the README
  set(MOTLET_OS Darwin)
  set(motlet_ext32 ".pd_darwin")
  set(motlet_ext ".so")
else()
  set(MOTLET_OS Linux)
  set(motlet_ext32 ".pd_linux")
  set(motlet_ext ".so")
endif()
if(MOTLET_FLOATSIZE EQUAL 64)
  string(TOLOWER ".${MOTLET_OS}-${MOTLET_CPU}-64${motlet_ext}" MOTLET_SUFFIX)
else()
  set(MOTLET_SUFFIX "${motlet_ext32}")
endif()
if(WIN32)
  # Windows resolves Pd's functions at link time, from the pd.dll of the Pd it is for
  set(PD_LIBRARY "" CACHE FILEPATH "The pd.dll (or pd.lib) of the Windows Pd, in its bin/ folder")
  if(NOT EXISTS "${PD_LIBRARY}")
    message(FATAL_ERROR "Windows build: set PD_LIBRARY to the pd.dll of the Windows Pd")
  endif()
endif()
