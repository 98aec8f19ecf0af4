/* motlet~: what the x86-64 processor runs, asked once when the module loads to choose the
 * builds of the mixing loop and of the recording run. */
#pragma once

#if defined(__x86_64__)
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace motlet {
#if defined(__APPLE__)
/* macOS says in hw.optional what the processor runs and the system keeps the state of; the
   compiler's __builtin_cpu_supports needs a run-time library that is not part of macOS. A
   name the system does not know is a feature it lacks. */
inline bool cpu_has(const char *name)
{
    int on = 0;
    size_t size = sizeof(on);
    return sysctlbyname(name, &on, &size, nullptr, 0) == 0 && on;
}
inline bool cpu_avx2()
{
    return cpu_has("hw.optional.avx2_0");
}
inline bool cpu_avx512()
{
    return cpu_has("hw.optional.avx512f") && cpu_has("hw.optional.avx512vl") &&
        cpu_has("hw.optional.avx512bw") && cpu_has("hw.optional.avx512dq");
}
#else
inline bool cpu_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
inline bool cpu_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
}
#endif
}  // namespace motlet
#endif
