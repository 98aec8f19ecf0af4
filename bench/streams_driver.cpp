/* A stream of grains two ways, for the instruction count: "trigger 1" with a ramp on the
 * inlet that wraps RATE times a second, or the same grains placed by messages: a
 * one-grain "spray" with "precise 1" at the logical time of each wrap. Both draw the
 * same grains from the same seed and start them on the same samples. Run it under
 *   valgrind --tool=callgrind --toggle-collect=motlet_perform --toggle-collect=motlet_spray
 * so that the object's own instructions count, the message handling included, not the
 * stand-in's dispatch.
 * MODE 2 and 3 are 0 and 1 on a [motlet~ -pos -rate] whose position inlet carries a ramp
 * over ten seconds and whose rate inlet a signal that stays at 1, so that the same grains
 * sound, each settled from the inlets at its first sample.
 * Usage: motlet_streams_callgrind MODE RATE N BLOCKS (MODE 0 messages, 1 trigger, 2 and 3
 * the same steered). */
#include "load.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 5)
    {
        fprintf(stderr, "usage: %s MODE RATE N BLOCKS\n", argv[0]);
        return 2;
    }
    const int steered = atoi(argv[1]) >= 2, mode = atoi(argv[1]) % 2, n = atoi(argv[3]),
              blocks = atoi(argv[4]);
    const double rate = atof(argv[2]);
    bench::Load load(0, n);
    t_motlet *x = load.x;
    host::Chain *chain = load.chain;
    if (steered)
    {
        x = host::create(host::atoms({"-pos", "-rate", "benchwave", "benchwindow"}));
        chain = &host::dsp(x, n, bench::SR);
    }
    host::send(x, "grist", host::atoms({1, 0.0, 220, 880, 0.0, 1, 0.1, 1, 20, 60}));
    host::send(x, "seed", host::atoms({1}));
    host::send(x, mode ? "trigger" : "precise", host::atoms({1}));
    const double period = bench::SR / rate;  // samples between wraps
    const int tick = n > 64 ? n : 64;
    long made = 0, done = 0;
    double next = 0.5;  // the first wrap's sample, away from the block edge
    for (int b = 0; b < blocks; b++)
    {
        if (steered)
            for (int j = 0; j < n; j++)
            {
                const double t = (double)(done + j);
                chain->ins[0][(size_t)j] = (float)std::fmod(t / (10 * bench::SR), 1.0);
                chain->ins[1][(size_t)j] = 1;
            }
        if (mode)
        {
            for (int j = 0; j < n; j++)  // a ramp of RATE Hz, wrapping on sample ceil(next)
            {
                const double t = (double)(done + j);
                chain->in[(size_t)j] =
                    (float)(std::fmod(t + period - next, period) / period) + 1e-3f;
            }
        }
        else if (done % tick == 0)
        {
            while (next < (double)(done + tick))
            {
                host::move_in_tick((std::ceil(next) - (double)done) * 1000.0 / bench::SR);
                host::send(x, "spray");
                next += period;
                made++;
            }
        }
        if (mode)
            while (next < (double)(done + n))
            {
                next += period;
                made++;
            }
        host::block(x);
        done += n;
    }
    printf("mode %d rate %g n %d blocks %d grains %ld sounding at the end %d\n", mode + 2 * steered, rate, n,
        blocks, made, [&] {
            int k = 0;
            for (int i = 0; i < MAXGRAINS; i++)
                k += x->grains[i].ephase < (float)bench::WINDOW_FRAMES;
            return k;
        }());
    if (steered)
        host::destroy(x);
    return 0;
}
