/* motlet~: the mixing loop built for AVX-512 (F, VL, BW, DQ), chosen at load where the
 * processor has it (motlet_mix.cpp). A unit of its own, so that the builds compile side by side. */
#include "motlet.h"

#if defined(__x86_64__) && !defined(MOTLET_PORTABLE)
#include "motlet_mix_loop.h"

using namespace motlet;

__attribute__((target(MOTLET_AVX512))) void motlet::mix_x512(t_grain *grains, t_voice *voices,
    const t_mixtables &m, t_sample *left, t_sample *right, int n)
{
    mix_block<8>(grains, voices, m, left, right, n);
}
#endif
