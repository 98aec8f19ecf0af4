/* The cost of the live input, for the instruction count: the per-block routine of a
 * [motlet~ -in] recording noise into a buffer of two seconds, against the same grains on a
 * still array of that length. Run it under valgrind --tool=callgrind
 * --toggle-collect=motlet_perform, so that only the routine's own instructions count, not
 * the messages that start grains again between blocks.
 * Usage: motlet_live_callgrind MODE GRAINS N BLOCKS [INTERP [SOURCES]]: MODE 0 the still
 * array, 1 the live one recording, 2 the live one frozen; SOURCES arrays side by side
 * (-sources, each its own record inlet's noise), 1 by default. Prints the samples and the grain-samples
 * mixed. Grains read at the recording's own speed, 50..750 ms long, from 0.1..0.9 of the
 * buffer behind the head, where none is moved. */
#include "fixtures.h"
#include "pd_host.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 5)
    {
        fprintf(stderr, "usage: %s MODE GRAINS N BLOCKS [INTERP]\n", argv[0]);
        return 2;
    }
    const int mode = atoi(argv[1]), grains = atoi(argv[2]), n = atoi(argv[3]);
    const int blocks = atoi(argv[4]);
    constexpr int FRAMES = 88200, WINDOW = 1024;
    constexpr float SR = 44100;
    host::load();
    const int sources = argc > 6 ? atoi(argv[6]) : 1;
    std::vector<t_atom> args;
    if (mode)
        args = host::atoms({"-in"});
    if (sources != 1)
        for (const t_atom &a : host::atoms({"-sources", sources}))
            args.push_back(a);
    for (int k = 0; k < sources; k++)
    {
        const std::string name = k ? "livebuf" + std::to_string(k + 1) : "livebuf";
        host::set_array(name, fixture::sine(FRAMES));
        args.push_back(host::atoms({name.c_str()})[0]);
    }
    host::set_array("livewin", fixture::hann(WINDOW));
    args.push_back(host::atoms({"livewin"})[0]);
    t_motlet *x = host::create(args);
    host::Chain &c = host::dsp(x, n, SR);
    if (argc > 5 && atof(argv[5]) >= 0)
        host::send(x, "interp", host::atoms({atof(argv[5])}));
    if (mode == 2)
        host::send(x, "freeze", host::atoms({1.0}));
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto start = [&]() {
        host::send(x, "grainpos", host::atoms({50 + u(rng) * 700, SR / FRAMES, 0.1 + u(rng) * 0.9,
                                     u(rng), 0.1 + u(rng) * 0.8}));
    };
    auto sounding = [&]() {
        int k = 0;
        for (int i = 0; i < MAXGRAINS; i++)
            k += x->grains[i].ephase < (float)WINDOW;
        return k;
    };
    for (int i = 0; i < grains; i++)
        start();
    long long grain_samples = 0;
    for (int b = 0; b < blocks; b++)
    {
        for (auto &in : c.ins)
            for (int j = 0; j < n; j++)
                in[(size_t)j] = (t_sample)(u(rng) * 2 - 1);
        grain_samples += (long long)sounding() * n;
        c.routine(c.args.data());
        for (int k = sounding(); k < grains; k++)
            start();
    }
    printf("mode %d grains %d n %d blocks %d samples %lld grain_samples %lld\n", mode, grains, n,
        blocks, (long long)blocks * n, grain_samples);
    return 0;
}
