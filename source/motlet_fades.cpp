/* motlet~: the fading voices. A grain whose slot "steal 1" gives to a new grain goes on
 * here as it was, read in the block's modes, its terms scaled by a gain that falls to 0
 * over FADE_MS: half of 1 + cos of an angle turned from 0 to a half turn. That curve
 * leaves the grain's level with no corner and lands on silence with none, so the fade
 * adds no step of its own to the grain's sound. A voice ends with its fade or at the end
 * of its window, whichever comes first. Few and short-lived, the voices take a plain
 * loop after the slots'. */
#include "motlet.h"
#include "motlet_read.h"

#include <cmath>
#include <cstring>

using namespace motlet;


namespace {
/* One read of a table at position x in mode M, its neighbours wrapped round the wave
   table (wrap) or held at the ends of the window table, as the slots read it. */
template <int M, bool wrap>
float read_at(const t_word *tab, int32_t frames, double x)
{
    const uint32_t i = (uint32_t)x;
    uint32_t im = 0, i1 = 0, i2 = 0;
    neighbours<M, wrap>(i, (uint32_t)frames - 1, im, i1, i2);
    const float fr = (float)(x - (double)i);
    const bool four = M == INTERP_FOUR;
    const float a = four ? (float)tab[im].w_float : 0.0f, b = (float)tab[i].w_float,
                c = (float)tab[i1].w_float, d = four ? (float)tab[i2].w_float : 0.0f;
    const float r = interpolate<M>(fr, a, b, c, d);
    return r - r == 0 ? r : interpolate_held<M>(fr, a, b, c, d);  // overflowed: held points
}

/* The same in mode m (INTERP_*). */
template <bool wrap>
float read_table(const t_word *tab, int32_t frames, double x, int m)
{
    if (m == INTERP_LINEAR)
        return read_at<INTERP_LINEAR, wrap>(tab, frames, x);
    if (m == INTERP_FOUR)
        return read_at<INTERP_FOUR, wrap>(tab, frames, x);
    return (float)tab[(uint32_t)x].w_float;
}

/* With two or more sources, sample j of a fading voice: each source read at p, its term
   (the grain's amplitude times the window read, aw, times the source's read, times the
   fade's gain) into its own two channels. */
void add_sources(const t_mixtables &m, const t_srcpan &sp, float aw, float gain, double p, int j,
    t_sample *left, t_sample *right)
{
    for (int k = 0; k < m.sources->count; k++)
    {
        const float b = read_table<true>(m.sources->waves[k], m.wframes, p, m.wave_mode);
        const float t = aw * b * gain;
        t_sample *l = left, *r = right;
        if (m.route)
        {
            const int n0 = m.route->nout, c0 = sp.pair[k] < n0 ? sp.pair[k] : 0;
            l = m.route->outs[c0];
            r = m.route->outs[c0 + 1 < n0 ? c0 + 1 : 0];
        }
        l[j] += sp.gain[k][0] * t;
        r[j] += sp.gain[k][1] * t;
    }
}

/* A wave position brought back into [0, w) after a step of any size, either way. */
double wrap_position(double p, double w)
{
    if (p < 0)
        p += w;
    else if (p >= w)
        p -= w;
    if (!(p >= 0 && p < w))
    {
        p = std::fmod(p, w);
        if (p < 0)
            p += w;
        if (p >= w)
            p -= w;
    }
    return p;
}
}  // namespace

int32_t motlet::fade_length(double sr)
{
    const int32_t length = int_from_double(FADE_MS * 0.001 * sr + 0.5);
    return length > 0 ? length : 1;
}

/* Takes a free voice for the grain, or, with all of them busy, the one nearest the end of
   its fade. The cosine and sine of the step are worked out here, by the grain maker or the
   trigger's grain start, so that the mixing loop only multiplies. The grain plays on for
   `hold` samples, then fades over `length` (FADE_MS when not given). Returns the voices
   now in use. */
int motlet::fade_grain(t_fade *fades, const t_grain &g, const t_voice &v, int pair, double sr,
    int32_t hold, int32_t length, const t_srcpan *pans, t_srcpan *fadepans)
{
    int f = 0;
    for (int i = 0; i < MAXFADES; i++)
    {
        if (fades[i].left <= 0)
        {
            f = i;
            break;
        }
        if (fades[i].left < fades[f].left)
            f = i;
    }
    if (length < 0)
        length = fade_length(sr);
    t_fade &d = fades[f];
    d.g = g;
    d.v = v;
    d.pair = pair;
    if (pans && fadepans)
        fadepans[f] = *pans;  // with two or more sources, where each sounds
    d.hold = hold > 0 ? hold : 0;
    d.left = d.hold + (length > 0 ? length : 1);
    const double step = 3.14159265358979323846 / (double)(d.left - d.hold + 1);
    d.c = 1;
    d.s = 0;
    d.cstep = std::cos(step);
    d.sstep = std::sin(step);
    int used = 0;
    for (int i = 0; i < MAXFADES; i++)
        used += fades[i].left > 0;
    return used;
}

int motlet::mix_fades(t_fade *fades, const t_mixtables &m, t_sample *left, t_sample *right, int n)
{
    const double w = m.wlimit, end = m.elimit;
    int used = 0;
    for (int f = 0; f < MAXFADES; f++)
    {
        t_fade &d = fades[f];
        if (d.left <= 0)
            continue;
        t_grain &g = d.g;
        /* the companion counts while it still matches the slot, as in the mixing loop */
        const bool own =
            std::memcmp(&d.v.si, &g.si, sizeof(float)) == 0 && (float)d.v.phase == g.phase;
        double p = own && m.wave_mode != INTERP_NONE ? d.v.phase : (double)g.phase;
        const bool back = own && (d.v.flags & VOICE_BACKWARD);
        double e = g.ephase;
        const double si = g.si, esi = g.esi;
        if (!(std::isfinite(si) && si >= 0 && esi >= 0 && std::isfinite(p) && p >= 0 && e >= 0 &&
                e < end))
        {
            d.left = 0;
            continue;
        }
        if (p >= w)
            p = std::fmod(p, w);
        t_sample *l = left, *r = right;  // with other than two channels, the grain's two
        if (m.route)
        {
            const int n0 = m.route->nout, c0 = d.pair >= 0 && d.pair < n0 ? d.pair : 0;
            l = m.route->outs[c0];
            r = m.route->outs[c0 + 1 < n0 ? c0 + 1 : 0];
        }
        double c = d.c, s = d.s;
        int32_t k = d.left, hold = d.hold;
        for (int j = 0; j < n && k > 0; j++)
        {
            if (hold > 0)
                hold--;  // still at the grain's own level
            else
            {
                const double c1 = c * d.cstep - s * d.sstep;
                s = s * d.cstep + c * d.sstep;
                c = c1;
            }
            const float gain = (float)(0.5 + 0.5 * c);
            const float a = read_table<false>(m.win, m.eframes, e, m.window_mode);
            if (m.sources)
                add_sources(m, m.sources->fadepans[f], g.amplitude * a, gain, p, j, left, right);
            else
            {
                const float b = read_table<true>(m.wave, m.wframes, p, m.wave_mode);
                const float t = g.amplitude * a * b * gain;
                l[j] += g.panL * t;
                r[j] += g.panR * t;
            }
            k--;
            e += esi;
            p = wrap_position(back ? p - si : p + si, w);
            if (!(e < end))
                k = 0;
        }
        d.c = c;
        d.s = s;
        d.left = k;
        d.hold = hold;
        g.phase = (float)p;
        g.ephase = (float)e;
        if (own)
            d.v.phase = p;
        if (k > 0)
            used++;
    }
    return used;
}
