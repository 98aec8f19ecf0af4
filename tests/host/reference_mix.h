/* The mixing loop written plainly, for the tests to hold the object's loops against:
 * every slot in index order, the delay counted per sample, positions in double for the
 * block, truncated indices, the wave position wrapped, the slot cleared when the window has
 * been read. Slots that cannot be played inside the tables get the object's treatment:
 * cleared (negative or non-finite wave step, negative or NaN window step, negative or
 * non-finite wave position, negative window position), or a wave position past the end
 * brought back modulo the table; with either table empty nothing moves.
 *
 * With companions (t_voice, one per slot) a slot whose companion still matches it (same
 * si bits, a double phase that rounds to the slot's) reads backwards when the companion
 * says so, and starts the block from the companion's phase in the interpolating wave
 * modes; the read modes weigh the neighbours as the object documents. */
#pragma once

#include "motlet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace motlet;  // the names the units share, as the tests use them

/* One read of a table in mode m at index i with fraction fr: neighbours wrapped round
   the table (the wave) or held at its ends (the window); the points held to +-1e37 when
   hold is set. */
inline float reference_points(const std::vector<float> &t, int i, int m, bool wrap, float fr,
    bool hold)
{
    auto at = [&](int k) {
        const float v = t[(size_t)k];
        return hold ? std::min(std::max(v, -1e37f), 1e37f) : v;
    };
    const int last = (int)t.size() - 1;
    const float b = at(i);
    if (m == 0)
        return b;
    const int i1 = wrap ? (i == last ? 0 : i + 1) : (i < last ? i + 1 : last);
    const float c = at(i1);
    if (m == 1)
        return b + fr * (c - b);
    const int i2 = wrap ? (i1 == last ? 0 : i1 + 1) : (i1 < last ? i1 + 1 : last);
    const int im = wrap ? (i == 0 ? last : i - 1) : (i > 0 ? i - 1 : 0);
    const float a = at(im), d = at(i2);
    const float sixth = (float)(1.0 / 6.0);  // Pd's tabread4~ formula, in floats
    const float cminusb = c - b;
    return b +
        fr *
        (cminusb -
            sixth * (1.0f - fr) * ((d - a - 3.0f * cminusb) * fr + (d + a * 2.0f - b * 3.0f)));
}

/* The read as the object documents it: an interpolating read that overflows (points
   beyond 1e37 in a prepared array) is taken again from its points held to +-1e37. */
inline float reference_read(const std::vector<float> &t, int i, int m, bool wrap, float fr)
{
    const float r = reference_points(t, i, m, wrap, fr, false);
    return m == 0 || std::isfinite(r) ? r : reference_points(t, i, m, wrap, fr, true);
}

inline void reference_block(std::vector<t_grain> &slots, std::vector<t_voice> *voices,
    const std::vector<float> &wave, const std::vector<float> &win, std::vector<t_sample> &left,
    std::vector<t_sample> &right, int n, int wm, int em)
{
    left.assign((size_t)n, 0.0f);
    right.assign((size_t)n, 0.0f);
    const float w = frame_limit((int32_t)wave.size()), end = frame_limit((int32_t)win.size());
    if (!(w > 0 && end > 0))
        return;
    for (size_t i = 0; i < slots.size(); i++)
    {
        t_grain &g = slots[i];
        if (!(g.ephase < end))
            continue;
        t_voice *v = voices ? &(*voices)[i] : nullptr;
        if (v && !(std::memcmp(&v->si, &g.si, sizeof(float)) == 0 && (float)v->phase == g.phase))
            v = nullptr;
        const double si = g.si, esi = g.esi;
        double p = v && wm != 0 ? v->phase : (double)g.phase, e = g.ephase;
        const bool back = v && (v->flags & VOICE_BACKWARD);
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
            const float a = reference_read(win, wi, em, false, (float)(e - (double)wi));
            const float b = reference_read(wave, pi, wm, true, (float)(p - (double)pi));
            e += esi;
            p += back ? -si : si;
            const float s = g.amplitude * a * b;
            left[(size_t)j] += g.panL * s;
            right[(size_t)j] += g.panR * s;
            if (p < 0)  // backwards only
                p += w;
            if (p >= w)
            {
                p -= w;
                if (p >= w)
                    p = std::fmod(p, w);
            }
            if (p < 0)
            {
                p = std::fmod(p, w);
                if (p < 0)
                    p += w;
                if (p >= w)
                    p -= w;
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
            if (v)
                v->phase = p;
        }
    }
}

inline void reference_block(std::vector<t_grain> &slots, const std::vector<float> &wave,
    const std::vector<float> &win, std::vector<t_sample> &left, std::vector<t_sample> &right, int n)
{
    reference_block(slots, nullptr, wave, win, left, right, n, 0, 0);
}
