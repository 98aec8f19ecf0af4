/* motlet~: the generator an instance draws from after "seed N". It is the object's own
 * code, integer arithmetic only, so a seeded cloud is the same on every platform, Pd
 * version and float size. It neither locks nor allocates, so the audio routine may draw
 * from it too. */
#pragma once

#include <cstdint>

/* SplitMix64: a 64-bit counter stepped by the golden-ratio constant and mixed. */
typedef struct _random
{
    uint64_t state;
} t_random;

namespace motlet {

constexpr int32_t RANDOM_MAX = 0x7fffffff;  // values 0..RANDOM_MAX, as rand() gives on glibc

void random_seed(t_random *r, int64_t seed);
int32_t random_next(t_random *r);  // the next 31-bit value
}  // namespace motlet
