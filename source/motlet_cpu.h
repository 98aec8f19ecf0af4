/* motlet~: what an Intel Mac's processor runs, asked once when the module loads to choose
 * the builds of the mixing loop and of the recording run (elsewhere the compiler answers,
 * through a run-time library that macOS lacks). */
#pragma once

#if defined(__x86_64__) && defined(__APPLE__)
#include <sys/sysctl.h>

namespace motlet {
/* macOS says in hw.optional what the processor runs and the system keeps the state of; a
   name the system does not know is a feature it lacks */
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
}  // namespace motlet
#endif
