/* Runs the per-block routine at a steady load for the instruction count: run it under
 * valgrind --tool=callgrind --toggle-collect=motlet_perform, so that only the routine's
 * own instructions count, not the refills between blocks.
 * Usage: motlet_callgrind PATH GRAINS N BLOCKS [INTERP [CHANNELS [SOURCES]]] (PATH 1 baseline
 * build, 2 AVX2 build; INTERP the read mode of both tables, 0 by default; CHANNELS the count
 * of -channels, 2 (the plain object) by default; SOURCES the count of -sources, 1 by
 * default). Prints the build in
 * force and the number of grain-samples mixed. */
#include "load.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 5)
    {
        fprintf(stderr, "usage: %s PATH GRAINS N BLOCKS\n", argv[0]);
        return 2;
    }
    const int path = atoi(argv[1]), grains = atoi(argv[2]), n = atoi(argv[3]);
    const int blocks = atoi(argv[4]);
    const int chosen = motlet_perform_select(path);
    bench::Load load(grains, n, 1, argc > 6 ? atoi(argv[6]) : 2, argc > 7 ? atoi(argv[7]) : 1);
    if (argc > 5)  // the read mode, "interp MODE"
        host::send(load.x, "interp", host::atoms({atof(argv[5])}));
    long long grain_samples = 0;
    for (int b = 0; b < blocks; b++)
    {
        for (int i = 0; i < MAXGRAINS; i++)
            grain_samples += load.x->grains[i].ephase < (float)bench::WINDOW_FRAMES ? n : 0;
        load.block();
        load.refill();
    }
    printf("path %d grains %d n %d blocks %d grain_samples %lld\n", chosen, grains, n, blocks,
        grain_samples);
    return chosen == path ? 0 : 1;
}
