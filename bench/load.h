/* The steady load of the benchmarks: a 2048-frame sine as the wave, a 1024-frame Hann
 * window, and a number of grains of 50..750 ms at 220..880 Hz made by "grain" messages.
 * A grain that ends is started again between blocks, so the count stays the same. */
#pragma once

#include "fixtures.h"
#include "pd_host.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

extern "C" int motlet_perform_select(int path);

namespace bench {

constexpr int WAVE_FRAMES = 2048, WINDOW_FRAMES = 1024;
constexpr float SR = 44100;

struct Load
{
    t_motlet *x = nullptr;
    host::Chain *chain = nullptr;
    std::vector<t_grain> first;  // each slot's grain as made, to start it again
    int grains = 0;

    /* channels other than 2: [motlet~ -channels N], its grains placed round the ring;
       sources other than 1: [motlet~ -sources S], S sines of the same length */
    Load(int count, int n, unsigned seed = 1, int channels = 2, int sources = 1)
    {
        host::load();
        if (sources > 1)
        {
            std::vector<t_atom> box = host::atoms({"-sources", sources});
            if (channels != 2)
                for (const t_atom &a : host::atoms({"-channels", channels}))
                    box.push_back(a);
            for (int k = 0; k < sources; k++)
            {
                const std::string name = "benchwave" + std::to_string(k);
                host::set_array(name, fixture::sine(WAVE_FRAMES));
                box.push_back(host::atoms({name.c_str()})[0]);
            }
            host::set_array("benchwindow", fixture::hann(WINDOW_FRAMES));
            box.push_back(host::atoms({"benchwindow"})[0]);
            x = host::create(box);
            host::dsp(x, n, SR);
        }
        else if (channels == 2)
            x = fixture::instance("benchwave", fixture::sine(WAVE_FRAMES), "benchwindow",
                fixture::hann(WINDOW_FRAMES), n, SR);
        else
        {
            host::set_array("benchwave", fixture::sine(WAVE_FRAMES));
            host::set_array("benchwindow", fixture::hann(WINDOW_FRAMES));
            x = host::create(host::atoms({"-channels", channels, "benchwave", "benchwindow"}));
            host::dsp(x, n, SR);
        }
        chain = &host::chain(x);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int i = 0; i < count; i++)
            host::send(x, "grain",
                host::atoms({50 + u(rng) * 700, 220 + u(rng) * 660, 0.1 + u(rng) * 0.9, u(rng)}));
        first.assign(x->grains, x->grains + MAXGRAINS);
        grains = count;
        /* spread the grains over their lives, so that they end at different blocks */
        for (int i = 0; i < count; i++)
            x->grains[i].ephase = (float)(u(rng) * 0.999 * WINDOW_FRAMES);
    }
    ~Load() { host::destroy(x); }

    /* Starts every grain that has ended again from its first sample. */
    void refill()
    {
        for (int i = 0; i < grains; i++)
            if (!(x->grains[i].ephase < (float)WINDOW_FRAMES))
            {
                x->grains[i] = first[(size_t)i];
                mark_slot(x, i);
                x->voices[i].phase = 0;  // its companion starts again too
            }
    }
    void block() { chain->routine(chain->args.data()); }
};

}  // namespace bench
