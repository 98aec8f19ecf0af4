/* Trigger streams on a multichannel cord, for the instruction count: "trigger 1" with a cord
 * of K channels into the left inlet, each a ramp wrapping RATE times a second, the streams'
 * wraps spread evenly over a period, so that K streams of RATE make the grains one stream
 * of K times RATE does, as often. Built with the stand-in as a Pd with multichannel signals
 * (tests/host/multichannel.cpp). Run it under
 *   valgrind --tool=callgrind --toggle-collect=motlet_perform
 * Usage: motlet_mcstreams_callgrind K RATE N BLOCKS [ROUTE [CHANNELS]] (ROUTE pan, stream,
 * cycle or random, pan by default; CHANNELS the count of -mc, two outlets by default). */
#include "load.h"
#include "multichannel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 5)
    {
        fprintf(stderr, "usage: %s K RATE N BLOCKS [ROUTE [CHANNELS]]\n", argv[0]);
        return 2;
    }
    const int K = atoi(argv[1]), n = atoi(argv[3]), blocks = atoi(argv[4]);
    const double rate = atof(argv[2]);
    const std::string route = argc > 5 ? argv[5] : "pan";
    const int channels = argc > 6 ? atoi(argv[6]) : 2;
    host::load();
    host::set_array("benchwave", fixture::sine(bench::WAVE_FRAMES));
    host::set_array("benchwindow", fixture::hann(bench::WINDOW_FRAMES));
    t_motlet *x = channels == 2
        ? host::create(host::atoms({"benchwave", "benchwindow"}))
        : host::create(host::atoms({"-mc", channels, "benchwave", "benchwindow"}));
    host::set_inlet_channels(x, -1, K);
    host::Chain &c = host::dsp(x, n, bench::SR);
    host::send(x, "grist", host::atoms({1, 0.0, 220, 880, 0.0, 1, 0.1, 1, 20, 60}));
    host::send(x, "seed", host::atoms({1}));
    host::send(x, "route", host::atoms({route.c_str()}));
    host::send(x, "trigger", host::atoms({1}));
    const double period = bench::SR / rate;  // samples between a stream's wraps
    long done = 0;
    for (int b = 0; b < blocks; b++)
    {
        for (int k = 0; k < K; k++)
        {
            const double offset = 0.5 + period * k / K;  // stream k's first wrap
            for (int j = 0; j < n; j++)
            {
                const double t = (double)(done + j);
                c.in[(size_t)(k * n + j)] =
                    (float)(std::fmod(t + period - offset, period) / period) + 1e-3f;
            }
        }
        host::block(x);
        done += n;
    }
    int sounding = 0;
    for (int i = 0; i < MAXGRAINS; i++)
        sounding += x->grains[i].ephase < (float)bench::WINDOW_FRAMES;
    printf("streams %d rate %g n %d blocks %d route %s channels %d sounding at the end %d\n", K,
        rate, n, blocks, route.c_str(), channels, sounding);
    host::destroy(x);
    return 0;
}
