/* motlet~: the mixing loop in standard C++17 alone, for a compiler without GNU C++'s
 * vector types (MSVC) or a build that asks for it (MOTLET_PORTABLE). It plays the slots one
 * at a time, and gives the same samples and leaves the same slots as the vector loop
 * (motlet_mix_loop.h), bit for bit, because it makes the same roundings in the same order:
 * - the slots are gathered into the same groups of eight (motlet_mix_slots.h), and each
 *   group's flags (big steps, backward reading) govern the wraps of its slots;
 * - a slot's positions are held in double and advanced by repeated addition, its indices
 *   truncated, its reads and its terms made by the same steps (motlet_read.h);
 * - a read between frames that is not finite is taken again from its points held to
 *   READ_LIMIT;
 * - each output sample receives the terms of a group's slots in slot order, the groups in
 *   slot order, and with other than two channels a group's left terms before its right
 *   ones, as the vector loop adds its rows of terms.
 * The rules of a slot are those of motlet_mix_loop.h. */
#pragma once

#include "motlet.h"
#include "motlet_mix_slots.h"

#include <cmath>
#include <cstring>

#include "motlet_read.h"

namespace motlet {
namespace {


/* The read of one table in mode M at position x (index i, truncated): its neighbours
   wrapped round the table (wrap) or held at its ends, the read taken again from its
   points held to READ_LIMIT where it is not finite. */
template <int M, bool wrap>
MOTLET_INLINE float read_plain(const t_word *tab, int32_t frames, double x, int32_t i)
{
    const uint32_t at = (uint32_t)i;
    const float b = (float)tab[at].w_float;
    if (M == INTERP_NONE)
        return b;
    uint32_t im = 0, i1 = 0, i2 = 0;
    neighbours<M, wrap>(at, (uint32_t)frames - 1, im, i1, i2);
    const float fr = (float)(x - (double)i);
    const float c = (float)tab[i1].w_float;
    const float a = M == INTERP_FOUR ? (float)tab[im].w_float : 0.0f;
    const float d = M == INTERP_FOUR ? (float)tab[i2].w_float : 0.0f;
    const float r = interpolate<M>(fr, a, b, c, d);
    return r - r != 0 ? interpolate_held<M>(fr, a, b, c, d) : r;
}

/* One slot of a group from sample j on, to the end of the rows (stop) or its own: its terms
   into column k of rl and rr (row 0 is sample c0), with the group's flags: big steps, a
   backward slot. Returns false when it has ended. */
template <int WM, int EM, bool big_steps, bool backward>
MOTLET_INLINE bool play_lane(const tables &t, double &p, double &e, double si, double esi,
    float amp, float pl, float pr, int j, int stop, int c0, int k, float (*rl)[LANES],
    float (*rr)[LANES])
{
    const double w = t.w, end = t.e_end;
    for (; j < stop; j++)
    {
        const int32_t wi = (int32_t)e, pi = (int32_t)p;
        const float a = read_plain<EM, false>(t.win, t.en, e, wi);
        const float b = read_plain<WM, true>(t.wave, t.wn, p, pi);
        e += esi;
        p += si;
        const float s = amp * a * b;
        rl[j - c0][k] = pl * s;
        rr[j - c0][k] = pr * s;
        /* the wrap: plus one table where a backward position has gone below 0, minus one
           where the position has reached the end; modulo the table where a step of a table
           or more needs it */
        if constexpr (backward)
            p = p < 0 ? p + w : p;
        p = p - (p >= w ? w : 0.0);
        if (big_steps && p >= w)
            p = std::fmod(p, w);
        if constexpr (big_steps && backward)
            if (p < 0)
            {
                p = std::fmod(p, w);
                if (p < 0)
                    p += w;
                if (p >= w)
                    p -= w;
            }
        if (e >= end)
            return false;
    }
    return true;
}

/* The same with two or more sources: each source read at the one position, its term (the
   amplitude times the window read, once, times its read) into its gains. With two outlets
   a sample's terms of the lane's sources are summed, source by source, into its column of
   rl and rr; with other than two channels source c's go into column k of its own rows,
   sl[c] and sr[c]. */
template <int WM, int EM, bool big_steps, bool backward>
MOTLET_INLINE bool play_lane_sources(const tables &t, double &p, double &e, double si, double esi,
    float amp, const t_srcpan &sp, int j, int stop, int c0, int k, float (*rl)[LANES],
    float (*rr)[LANES], float (*const *sl)[LANES], float (*const *sr)[LANES])
{
    const double w = t.w, end = t.e_end;
    for (; j < stop; j++)
    {
        const int32_t wi = (int32_t)e, pi = (int32_t)p;
        const float a = read_plain<EM, false>(t.win, t.en, e, wi);
        const float aw = amp * a;
        float tl = 0, tr = 0;
        for (int c = 0; c < t.src->nsrc; c++)
        {
            const float b = read_plain<WM, true>(t.src->waves[c], t.wn, p, pi);
            const float s = aw * b;
            const float gl = sp.gain[c][0] * s, gr = sp.gain[c][1] * s;
            if (t.route)
            {
                sl[c][j - c0][k] = gl;
                sr[c][j - c0][k] = gr;
            }
            else if (c == 0)
            {
                tl = gl;
                tr = gr;
            }
            else
            {
                tl = tl + gl;
                tr = tr + gr;
            }
        }
        if (!t.route)
        {
            rl[j - c0][k] = tl;
            rr[j - c0][k] = tr;
        }
        e += esi;
        p += si;
        if constexpr (backward)
            p = p < 0 ? p + w : p;
        p = p - (p >= w ? w : 0.0);
        if (big_steps && p >= w)
            p = std::fmod(p, w);
        if constexpr (big_steps && backward)
            if (p < 0)
            {
                p = std::fmod(p, w);
                if (p < 0)
                    p += w;
                if (p >= w)
                    p -= w;
            }
        if (e >= end)
            return false;
    }
    return true;
}

template <int WM, int EM, typename... A>
MOTLET_INLINE bool play_lane_sources(const group &q, A &&...a)
{
    if (q.big_steps)
        return q.backward ? play_lane_sources<WM, EM, true, true>(a...)
                          : play_lane_sources<WM, EM, true, false>(a...);
    return q.backward ? play_lane_sources<WM, EM, false, true>(a...)
                      : play_lane_sources<WM, EM, false, false>(a...);
}

/* The same with the group's flags as it has them. */
template <int WM, int EM, typename... A>
MOTLET_INLINE bool play_lane(const group &q, A &&...a)
{
    if (q.big_steps)
        return q.backward ? play_lane<WM, EM, true, true>(a...)
                          : play_lane<WM, EM, true, false>(a...);
    return q.backward ? play_lane<WM, EM, false, true>(a...)
                      : play_lane<WM, EM, false, false>(a...);
}

/* Rows [0, count) of a group's `lanes` columns into out from sample c0 on, each sample's
   terms in column order. */
template <typename S>
MOTLET_INLINE void add_plain(const float (*rows)[LANES], int count, int lanes, S *out)
{
    for (int r = 0; r < count; r++)
    {
        S v = out[r];
        for (int k = 0; k < lanes; k++)
            v += rows[r][k];
        out[r] = v;
    }
}

/* The same with other than two channels: column k into out[ch[k]]. */
MOTLET_INLINE void route_plain(const float (*rows)[LANES], int count, int lanes,
    t_sample *const *out, const int *ch, int c0)
{
    for (int r = 0; r < count; r++)
        for (int k = 0; k < lanes; k++)
            out[ch[k]][c0 + r] += rows[r][k];
}

/* One group: ROWS samples at a time, each slot's terms written into its column of the rows
   (+0 where it does not sound), then the rows added into the outlets. */
template <int WM, int EM>
void play_plain(const group &q, const tables &t, t_sample *left, t_sample *right, int n)
{
    const int count = q.count;
    double p[LANES], e[LANES], si[LANES];
    bool live[LANES];
    int first = n;
    for (int k = 0; k < count; k++)
    {
        const t_grain *g = q.g[k];
        p[k] = q.p[k];
        e[k] = g->ephase;
        si[k] = q.backward && q.back[k] ? -(double)g->si : (double)g->si;
        live[k] = true;
        if (q.start[k] < first)
            first = q.start[k];
    }
    int chl[LANES] = {}, chr[LANES] = {};
    if (t.route && !t.src)  // with two or more sources, each source's channels (below)
        for (int k = 0; k < count; k++)
        {
            const t_routing &o = *t.route;
            const int c = o.pairs[q.g[k] - o.grains];
            chl[k] = c < o.nout ? c : 0;
            chr[k] = chl[k] + 1 < o.nout ? chl[k] + 1 : 0;
        }
    float rl[ROWS][LANES], rr[ROWS][LANES];
    /* two or more sources on other than two channels: each source's rows */
    const bool routed = t.src && t.route;
    const int cap = routed ? ROWS / 4 : ROWS;
    float srows[2][MAXSOURCES][ROWS / 4][LANES];
    float(*sl[MAXSOURCES])[LANES] = {}, (*sr[MAXSOURCES])[LANES] = {};
    for (int c = 0; routed && c < t.src->nsrc; c++)
    {
        sl[c] = srows[0][c];
        sr[c] = srows[1][c];
    }
    for (int c0 = first; c0 < n;)
    {
        const int stop = c0 + cap < n ? c0 + cap : n;
        std::memset(rl, 0, sizeof rl);
        std::memset(rr, 0, sizeof rr);
        for (int c = 0; routed && c < t.src->nsrc; c++)
        {
            std::memset(sl[c], 0, sizeof srows[0][0]);
            std::memset(sr[c], 0, sizeof srows[0][0]);
        }
        for (int k = 0; k < count; k++)
        {
            if (!live[k] || q.start[k] >= stop)
                continue;
            t_grain *g = q.g[k];
            const int j = q.start[k] > c0 ? q.start[k] : c0;
            const bool on = t.src
                ? play_lane_sources<WM, EM>(q, t, p[k], e[k], si[k], g->esi, g->amplitude,
                      t.src->pans[g - t.src->base], j, stop, c0, k, rl, rr, sl, sr)
                : play_lane<WM, EM>(q, t, p[k], e[k], si[k], g->esi, g->amplitude, g->panL,
                      g->panR, j, stop, c0, k, rl, rr);
            if (!on)
            {
                g->ephase = INACTIVE_PHASE;  // played to its end: free for good
                live[k] = false;
            }
        }
        if (routed)
            for (int c = 0; c < t.src->nsrc; c++)
            {
                int cl[LANES] = {}, cr[LANES] = {};
                const t_routing &o = *t.route;
                for (int k = 0; k < count; k++)
                {
                    const int pc = t.src->pans[q.g[k] - t.src->base].pair[c];
                    cl[k] = pc < o.nout ? pc : 0;
                    cr[k] = cl[k] + 1 < o.nout ? cl[k] + 1 : 0;
                }
                route_plain(sl[c], stop - c0, count, o.outs, cl, c0);
                route_plain(sr[c], stop - c0, count, o.outs, cr, c0);
            }
        else if (t.route)
        {
            route_plain(rl, stop - c0, count, t.route->outs, chl, c0);
            route_plain(rr, stop - c0, count, t.route->outs, chr, c0);
        }
        else
        {
            add_plain(rl, stop - c0, count, left + c0);
            add_plain(rr, stop - c0, count, right + c0);
        }
        /* on from here while a slot plays on, else from the next start */
        c0 = n;
        for (int k = 0; k < count; k++)
        {
            const int from = q.start[k] > stop ? q.start[k] : stop;
            if (live[k] && from < c0)
                c0 = from;
        }
    }
    for (int k = 0; k < count; k++)
    {
        if (!live[k])
            continue;
        t_grain *g = q.g[k];
        g->phase = (float)p[k];
        g->ephase = (float)e[k];
        if (g->delay > 0)
            g->delay = 0;
        if (q.voices && q.v[k])
            q.v[k]->phase = p[k];
    }
}

/* The group in the block's read modes: the window's em with the wave's WM. */
template <int WM>
MOTLET_INLINE void play_window(const group &q, const tables &t, int em, t_sample *left,
    t_sample *right, int n)
{
    if (em == INTERP_LINEAR)
        play_plain<WM, INTERP_LINEAR>(q, t, left, right, n);
    else if (em == INTERP_FOUR)
        play_plain<WM, INTERP_FOUR>(q, t, left, right, n);
    else
        play_plain<WM, INTERP_NONE>(q, t, left, right, n);
}

inline void play_modes(const group &q, const tables &t, int wm, int em, t_sample *left,
    t_sample *right, int n)
{
    if (wm == INTERP_LINEAR)
        play_window<INTERP_LINEAR>(q, t, em, left, right, n);
    else if (wm == INTERP_FOUR)
        play_window<INTERP_FOUR>(q, t, em, left, right, n);
    else
        play_window<INTERP_NONE>(q, t, em, left, right, n);
}

/* The outlets cleared, then each group of the block played. */
inline void mix_plain(t_grain *grains, t_voice *voices, const t_mixtables &m, t_sample *left,
    t_sample *right, int n)
{
    for (int j = 0; j < n; j++)
        left[j] = right[j] = 0;
    tables t = block_tables(m);
    const int wm = m.wave_mode, em = m.window_mode;
    sourcetables s{};
    if (m.sources)
    {
        s = block_sources(m, grains);
        t.src = &s;
    }
    auto play = [&](const group &q) { play_modes(q, t, wm, em, left, right, n); };
    if (t.companions || t.src)
        play_groups<true>(grains, voices, t, wm, m.elimit, *m.inuse, n, play);
    else
        play_groups<false>(grains, voices, t, wm, m.elimit, *m.inuse, n, play);
}

}  // namespace
}  // namespace motlet
