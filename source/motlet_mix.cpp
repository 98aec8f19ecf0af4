/* motlet~: the mixing loop's baseline build, and the choice among the builds at load. The
 * loop itself is in motlet_mix_loop.h, or, in the standard-C++ build (MOTLET_PORTABLE),
 * in motlet_mix_plain.h, the one loop of that build. */
#include "motlet.h"
#include "motlet_cpu.h"
#if defined(MOTLET_PORTABLE)
#include "motlet_mix_plain.h"
#else
#include "motlet_mix_loop.h"
#endif

#include <atomic>

using namespace motlet;

namespace {

void mix_base(t_grain *grains, t_voice *voices, const t_mixtables &m, t_sample *left,
    t_sample *right, int n)
{
#if defined(MOTLET_PORTABLE)
    mix_plain(grains, voices, m, left, right, n);
#else
    mix_block<2>(grains, voices, m, left, right, n);
#endif
}

enum
{
    PATH_BEST = 0,
    PATH_BASE = 1,  // the loop compiled for the processor family's baseline
    PATH_WIDE = 2,  // the same loop compiled for AVX2
    PATH_X512 = 3   // and for AVX-512 (F, VL, BW, DQ)
};

#if defined(__x86_64__) && defined(__APPLE__) && !defined(MOTLET_PORTABLE)
int best_path()
{
    if (motlet::cpu_avx512())
        return PATH_X512;
    return motlet::cpu_avx2() ? PATH_WIDE : PATH_BASE;
}
#elif defined(__x86_64__) && !defined(MOTLET_PORTABLE)
int best_path()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
        return PATH_X512;
    return __builtin_cpu_supports("avx2") ? PATH_WIDE : PATH_BASE;
}
#else
int best_path()
{
    return PATH_BASE;
}
#endif

/* Chosen once at load; "path" changes only when a test or benchmark asks, and is atomic
   because every Pd instance of the process reads it, each from its own audio thread. */
const int best = best_path();
std::atomic<int> path(best);

}  // namespace

/* Chooses the build of the mixing loop (0: the best this processor runs, 1: the baseline
   build, 2: the AVX2 build, 3: the AVX-512 build) and returns the one now in force: a build
   the processor can't run is not chosen (the standard-C++ build has only the baseline).
   For the tests and the benchmarks, which compare them. */
extern "C" int motlet_perform_select(int p)
{
    const bool runs = p == PATH_BASE || (p == PATH_WIDE && best >= PATH_WIDE) ||
        (p == PATH_X512 && best == PATH_X512);
    const int chosen = runs ? p : best;
    path.store(chosen, std::memory_order_relaxed);
    return chosen;
}

void motlet::mix_grains(t_grain *grains, t_voice *voices, const t_mixtables &m, t_sample *left,
    t_sample *right, int n)
{
#if defined(__x86_64__) && !defined(MOTLET_PORTABLE)
    const int chosen = path.load(std::memory_order_relaxed);
    if (chosen == PATH_X512)
    {
        mix_x512(grains, voices, m, left, right, n);
        return;
    }
    if (chosen == PATH_WIDE)
    {
        mix_wide(grains, voices, m, left, right, n);
        return;
    }
#endif
    mix_base(grains, voices, m, left, right, n);
}
