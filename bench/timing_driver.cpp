/* Times the per-block routine at a steady load with the clock, for a build that no
 * instruction counter runs (WebAssembly under node): the same driver is built natively
 * and with emscripten, and the two are compared. Only the routine is timed, not the
 * refills between blocks.
 * Usage: motlet_timing PATH GRAINS N BLOCKS ROUNDS (PATH 0 best, 1 baseline, 2 AVX2, 3 AVX-512).
 * Prints the build in force and the median over the rounds of ns per grain-sample. */
#include "load.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 6)
    {
        fprintf(stderr, "usage: %s PATH GRAINS N BLOCKS ROUNDS\n", argv[0]);
        return 2;
    }
    const int path = atoi(argv[1]), grains = atoi(argv[2]), n = atoi(argv[3]);
    const int blocks = atoi(argv[4]), rounds = atoi(argv[5]);
    const int chosen = motlet_perform_select(path);
    bench::Load load(grains, n);
    std::vector<double> per;
    for (int r = 0; r <= rounds; r++)  // round 0 warms up
    {
        long long grain_samples = 0;
        std::chrono::steady_clock::duration spent{};
        for (int b = 0; b < blocks; b++)
        {
            for (int i = 0; i < MAXGRAINS; i++)
                grain_samples += load.x->grains[i].ephase < (float)bench::WINDOW_FRAMES ? n : 0;
            const auto t0 = std::chrono::steady_clock::now();
            load.block();
            spent += std::chrono::steady_clock::now() - t0;
            load.refill();
        }
        if (r)
            per.push_back(
                std::chrono::duration<double, std::nano>(spent).count() / (double)grain_samples);
    }
    std::sort(per.begin(), per.end());
    printf("path %d grains %d n %d blocks %d rounds %d ns_per_grain_sample %.4f\n", chosen, grains,
        n, blocks, rounds, per[per.size() / 2]);
    return 0;
}
