/* motlet~: the slots the mixing loop plays in a block, for both of its builds: the one in
 * the compiler's vector types (motlet_mix_loop.h) and the one in standard C++ alone
 * (motlet_mix_plain.h). Each slot the map marks is looked at in slot order, settled, and
 * taken into a group of up to LANES slots with something to play in the block; the loop
 * plays each group as it fills. Standard C++17. */
#pragma once

#include "motlet.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace motlet {
namespace {

constexpr int LANES = 8;  // slots mixed side by side
constexpr int ROWS = 64;  // samples mixed before their rows are added into the outlets

/* The tables of one block: sample words and frame counts as the slots compare them. */
struct tables
{
    const t_word *wave;
    double w;
    const t_word *win;
    double e_end;
    int32_t wn;  // frames of the wave table: where its neighbours wrap
    int32_t en;  // frames of the window table: where its neighbours stop
    bool companions;
    bool runs;  // both tables hold four frames or more: the reads of runs of frames fit
    const t_routing *route;  // nullptr: left and right
    const struct sourcetables *src = nullptr;  // two or more sources, else nullptr
};

/* Two or more sources: each one's samples, all of wn frames, and each slot's source pans,
   indexed like the slots from base. */
struct sourcetables
{
    int nsrc;
    const t_word *const *waves;
    const t_srcpan *pans;
    const t_grain *base;
};

/* The slots that sound in this block and the sample each starts on, eight at a time. */
struct group
{
    t_grain *g[LANES];
    t_voice *v[LANES];  // the slot's companion while it matches the slot, else nullptr
    double p[LANES];    // settled wave positions
    bool back[LANES];   // read backwards
    int start[LANES];   // first sounding sample
    int count;
    bool big_steps;  // a slot's wave increment is a table or more per sample
    bool backward;   // a slot reads backwards
    bool voices;     // v and back are filled in: the companions matter
};

/* The per-block work of a slot before its first sounding sample: settles a slot that
   could read outside a table (see the rules above) and counts down a delay that outlasts
   the block. Returns the first sample the slot sounds on, or n when it has nothing to
   play in this block; p is its settled wave position. */
template <bool C>
MOTLET_INLINE int settle_slot(t_grain *g, t_voice *&v, bool precise, double w, int n, double &p)
{
    const double si = g->si, esi = g->esi, e = g->ephase;
    p = g->phase;
    if (!C)
        ;
    else if (!(std::memcmp(&v->si, &g->si, sizeof(float)) == 0 && (float)v->phase == g->phase))
        v = nullptr;  // written by someone else than a grain maker: read forward
    else if (precise)
        p = v->phase;
    if (!(std::isfinite(si) && si >= 0 && esi >= 0 && std::isfinite(p) && p >= 0 && e >= 0))
    {
        g->ephase = INACTIVE_PHASE;
        return n;
    }
    if (p >= w)
        p = std::fmod(p, w);
    const int32_t d = g->delay;
    const int start = d > 0 ? d - 1 : 0;
    if (start < n)
        return start;
    g->phase = (float)p;
    g->ephase = (float)e;
    g->delay = d > 0 ? d - n : d;
    if (C && v)
        v->phase = p;
    return n;
}

/* The block's groups, each handed to play(q) as it fills (LANES slots) and the last one
   when the map has been walked. With C false no slot's companion is looked at: every grain
   reads forward from its slot's phase, as the object always played, and the per-slot test
   costs nothing. */
template <bool C, typename Play>
MOTLET_INLINE void play_groups(t_grain *grains, t_voice *voices, const tables &t, int wm,
    float eframes, t_slotmap &inuse, int n, Play &&play)
{
    /* the group's count and flags stay in registers while it fills */
    group q;
    int count = 0;
    bool big_steps = false, backward = false;
    auto flush = [&]() MOTLET_INLINE_LAMBDA {
        q.count = count;
        q.big_steps = big_steps;
        q.backward = backward;
        q.voices = C;
        play(q);
        count = 0;
        big_steps = backward = false;
    };
    /* The marked slots, in slot order; a silent one is unmarked. Returns whether slot i
       is silent. */
    auto look = [&](int i) MOTLET_INLINE_LAMBDA {
        t_grain *g = grains + i;
        if (!(g->ephase < eframes))
            return true;
        double p;
        t_voice *v = C ? voices + i : nullptr;
        const int j = settle_slot<C>(g, v, wm != INTERP_NONE, t.w, n, p);
        if (j >= n)
            return false;
        q.g[count] = g;
        q.p[count] = p;
        q.start[count] = j;
        big_steps |= (double)g->si >= t.w;
        if (C)
        {
            const bool back = v && (v->flags & VOICE_BACKWARD);
            q.v[count] = v;
            q.back[count] = back;
            backward |= back;
        }
        if (++count == LANES)
            flush();
        return false;
    };
    for (unsigned words = inuse.words; words; words &= words - 1)
    {
        const int w = lowest_bit(words);
        uint64_t marked = inuse.bits[w];
        if (marked == ~(uint64_t)0)  // a full word, as in a full pool: slot by slot
        {
            for (int k = 0; k < 64; k++)
                if (look(w * 64 + k))
                    marked &= ~((uint64_t)1 << k);
        }
        else
            for (uint64_t bits = marked; bits; bits &= bits - 1)
            {
                const int k = lowest_bit(bits);
                if (look(w * 64 + k))
                    marked &= ~((uint64_t)1 << k);
            }
        inuse.bits[w] = marked;
        if (!marked)
            inuse.words &= ~(1u << w);
    }
    if (count)
        flush();
}

/* The tables of the block as the slots compare them. */
MOTLET_INLINE tables block_tables(const t_mixtables &m)
{
    return tables{m.wave, m.wlimit, m.win, m.elimit, m.wframes, m.eframes, m.companions,
        m.wframes >= 4 && m.eframes >= 4, m.route};
}

/* The sources of the block, for tables whose src points at them. */
MOTLET_INLINE sourcetables block_sources(const t_mixtables &m, const t_grain *grains)
{
    return sourcetables{m.sources->count, m.sources->waves, m.sources->pans, grains};
}

}  // namespace
}  // namespace motlet
