/* The mixing loop written plainly, for the tests to hold the object's loops against:
 * every slot in index order, the delay counted per sample, positions in double for the
 * block, truncated indices, the wave position wrapped, the slot cleared when the window has
 * been read. Slots that cannot be played inside the tables get the object's treatment:
 * cleared (negative or non-finite wave step, negative or NaN window step, negative or
 * non-finite wave position, negative window position), or a wave position past the end
 * brought back modulo the table; with either table empty nothing moves. */
#pragma once

#include "motlet.h"

#include <cmath>
#include <vector>

inline void reference_block(std::vector<t_grain> &slots, const std::vector<float> &wave,
    const std::vector<float> &win, std::vector<t_sample> &left, std::vector<t_sample> &right, int n)
{
    left.assign((size_t)n, 0.0f);
    right.assign((size_t)n, 0.0f);
    const float w = frame_limit((int32_t)wave.size()), end = frame_limit((int32_t)win.size());
    if (!(w > 0 && end > 0))
        return;
    for (t_grain &g : slots)
    {
        if (!(g.ephase < end))
            continue;
        const double si = g.si, esi = g.esi;
        double p = g.phase, e = g.ephase;
        int32_t d = g.delay;
        // a slot that would read outside a table is cleared; a position past the end wraps
        if (!(std::isfinite(si) && si >= 0 && esi >= 0 && std::isfinite(p) && p >= 0 && e >= 0))
        {
            g.ephase = INACTIVE_PHASE;
            continue;
        }
        if (p >= w)
            p = std::fmod(p, w);
        bool ended = false;
        for (int j = 0; j < n && !ended; j++)
        {
            if (d > 0)
            {
                d--;
                if (d > 0)
                    continue;
            }
            if (!(e < end))
                continue;
            const int wi = (int)e, pi = (int)p;
            e += esi;
            p += si;
            const float s = g.amplitude * win[(size_t)wi] * wave[(size_t)pi];
            left[(size_t)j] += g.panL * s;
            right[(size_t)j] += g.panR * s;
            if (p >= w)
            {
                p -= w;
                if (p >= w)
                    p = std::fmod(p, w);
            }
            if (e >= end)
            {
                g.ephase = INACTIVE_PHASE;  // played to its end: no later window brings it back
                ended = true;
            }
        }
        if (!ended)
        {
            g.phase = (float)p;
            g.ephase = (float)e;
            g.delay = d;
        }
    }
}
