/* motlet~: the read of a table between its frames, written once for the mixing loop
 * (motlet_mix_loop.h, a vector of lanes at a time) and the fading voices (motlet_fades.cpp,
 * one voice at a time): which frames neighbour a read, and how the fraction of the
 * position weighs them. */
#pragma once

#include "motlet.h"

/* Each unit that reads tables takes its own copy of these: nothing here is shared by name. */
namespace motlet {
namespace {

/* The neighbours of index i in a table whose last frame is `last`, for mode M: i + 1
   (linear), also i - 1 and i + 2 (four-point), wrapped round the table (wrap) or held at
   its ends. I is an index or a vector of them, the same steps lane by lane. */
template <int M, bool wrap, typename I>
MOTLET_INLINE void neighbours(I i, I last, I &im, I &i1, I &i2)
{
    const I zero = {};
    if (wrap)
    {
        i1 = i == last ? zero : i + 1;
        if (M == INTERP_FOUR)
        {
            i2 = i1 == last ? zero : i1 + 1;
            im = i == zero ? last : i - 1;
        }
    }
    else
    {
        i1 = i < last ? i + 1 : last;
        if (M == INTERP_FOUR)
        {
            i2 = i1 < last ? i1 + 1 : last;
            im = i > zero ? i - 1 : zero;
        }
    }
}

/* The value between the reads for a fraction fr: b (truncated), b to c (linear), or Pd's
   tabread4~ through a, b, c, d. The reference loop of the tests repeats these steps. */
template <int M, typename F>
MOTLET_INLINE F interpolate(F fr, F a, F b, F c, F d)
{
    if (M == INTERP_NONE)
        return b;
    if (M == INTERP_LINEAR)
        return b + fr * (c - b);
    const float sixth = (float)(1.0 / 6.0);
    const F cminusb = c - b;
    return b +
        fr *
        (cminusb -
            sixth * (1.0f - fr) * ((d - a - 3.0f * cminusb) * fr + (d + a * 2.0f - b * 3.0f)));
}

/* The largest magnitude the interpolating reads work with. Their formulas add and subtract
   up to fourteen times the largest of their points on the way (Pd's tabread4~ formula:
   d + 2a - 3b and the like), so points up to 1e37 never overflow, and what the live input
   records is held within it. A prepared array may hold more, up to the float range: a
   read whose result is not finite is then taken again from its points held to this
   magnitude, so that such an array saturates instead of turning the grain into NaN. */
constexpr float READ_LIMIT = 1e37f;

template <typename F>
MOTLET_INLINE F held(F x)
{
    const F hi = F{} + READ_LIMIT, lo = F{} - READ_LIMIT;
    x = x > hi ? hi : x;
    return x < lo ? lo : x;
}

/* interpolate, with the points held to READ_LIMIT: the read taken again after an overflow. */
template <int M, typename F>
MOTLET_INLINE F interpolate_held(F fr, F a, F b, F c, F d)
{
    return interpolate<M>(fr, held(a), held(b), held(c), held(d));
}

}  // namespace
}  // namespace motlet
