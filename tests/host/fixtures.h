/* What the stand-in tests set up again and again: the sample tables (a sine period, a Hann
 * window), and an instance bound to two named arrays with its audio chain built. The
 * tables are computed in double and stored as floats, each point exactly as the tests
 * have always written them, so expected samples stay the same bits. */
#pragma once

#include "pd_host.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace fixture {

/* One sine period over n points: sin(2 pi i / n). */
inline std::vector<float> sine(int n)
{
    std::vector<float> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = (float)std::sin(2 * M_PI * i / n);
    return v;
}

/* A periodic Hann window over n points, 0.5 - 0.5 cos(2 pi i / n): zero at the first point
   only, as a window read round and round. */
inline std::vector<float> hann(int n)
{
    std::vector<float> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = (float)(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
    return v;
}

/* A closed Hann window, 0.5 - 0.5 cos(2 pi i / (n - 1)): zero at both ends. */
inline std::vector<float> hann_closed(int n)
{
    std::vector<float> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = (float)(0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1)));
    return v;
}

/* How many values the object took from the C library's generator since srand(seed): the
   place of its next value in the sequence from that seed (-1 past 200000). */
inline int draws_since(unsigned seed)
{
    const int next = rand();
    srand(seed);
    for (int n = 0; n < 200000; n++)
        if (rand() == next)
            return n;
    return -1;
}

/* An instance as a patch has it: the arrays WAVE and WINDOW set to the given samples,
   [motlet~ WAVE WINDOW] created and its chain built for blocks of n samples at sr. */
inline t_motlet *instance(const std::string &wave, const std::vector<float> &wave_samples,
    const std::string &window, const std::vector<float> &window_samples, int n = 64,
    float sr = 44100)
{
    host::set_array(wave, wave_samples);
    host::set_array(window, window_samples);
    t_motlet *x = host::create(host::atoms({wave.c_str(), window.c_str()}));
    if (x)
        host::dsp(x, n, sr);
    return x;
}

}  // namespace fixture
