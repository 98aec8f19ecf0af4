/* A stream of grains two ways, for the instruction count: "trigger 1" with a ramp on the
 * inlet that wraps RATE times a second, or the same grains placed by messages: a
 * one-grain "spray" with "precise 1" at the logical time of each wrap. Both draw the
 * same grains from the same seed and start them on the same samples. Run it under
 *   valgrind --tool=callgrind --toggle-collect=motlet_perform --toggle-collect=motlet_spray
 * so that the object's own instructions count, the message handling included, not the
 * stand-in's dispatch.
 * Usage: motlet_streams_callgrind MODE RATE N BLOCKS (MODE 0 messages, 1 trigger). */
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
    const int mode = atoi(argv[1]), n = atoi(argv[3]), blocks = atoi(argv[4]);
    const double rate = atof(argv[2]);
    bench::Load load(0, n);
    t_motlet *x = load.x;
    host::send(x, "grist", host::atoms({1, 0.0, 220, 880, 0.0, 1, 0.1, 1, 20, 60}));
    host::send(x, "seed", host::atoms({1}));
    host::send(x, mode ? "trigger" : "precise", host::atoms({1}));
    const double period = bench::SR / rate;  // samples between wraps
    const int tick = n > 64 ? n : 64;
    long made = 0, done = 0;
    double next = 0.5;  // the first wrap's sample, away from the block edge
    for (int b = 0; b < blocks; b++)
    {
        if (mode)
        {
            for (int j = 0; j < n; j++)  // a ramp of RATE Hz, wrapping on sample ceil(next)
            {
                const double t = (double)(done + j);
                load.chain->in[(size_t)j] =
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
    printf("mode %d rate %g n %d blocks %d grains %ld sounding at the end %d\n", mode, rate, n,
        blocks, made, [&] {
            int k = 0;
            for (int i = 0; i < MAXGRAINS; i++)
                k += x->grains[i].ephase < (float)bench::WINDOW_FRAMES;
            return k;
        }());
    return 0;
}
