/* motlet~: the instance's own generator (see motlet_random.h). */
#include "motlet_random.h"

using namespace motlet;


void motlet::random_seed(t_random *r, int64_t seed)
{
    r->state = (uint64_t)seed;
}

int32_t motlet::random_next(t_random *r)
{
    uint64_t z = (r->state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return (int32_t)(z >> 33);  // the top 31 bits
}
