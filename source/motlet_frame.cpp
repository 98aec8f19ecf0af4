/* motlet~: the object frame. Registration, lifetime, the grain table, the two sample
 * tables and the audio engine that mixes every sounding grain into the two outlets. */
#include "motlet.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

t_class *motlet_class;

/* ---- creation and defaults ---- */

namespace {
/* A reference with no table: what a failed binding leaves. The sample address stays. */
void unbind(t_tableref *t)
{
    t->frames = 0;
    t->channels = 1;
}

void report_lost_tables(t_motlet *x);
}  // namespace

/* Defaults (flag 0 only, i.e. at creation): 10 events over 1000 ms, 220..880 Hz,
 * pan 0.1..0.9, amplitude 0.1..1, grains of 150..750 ms, transpose 1, no detuning, no
 * block limits, no scale, unmuted, random onsets, unconfined scale clouds. Any flag
 * derives the sample values from the milliseconds and the current rate and silences
 * every grain. */
void motlet_init(t_motlet *x, short flag)
{
    if (!flag)
    {
        x->events = 10;
        x->horizon_ms = 1000;
        x->minfreq = 220;
        x->maxfreq = 880;
        x->minpan = 0.1f;
        x->maxpan = 0.9f;
        x->minamp = 0.1f;
        x->maxamp = 1.0f;
        x->mindur_ms = 150;
        x->maxdur_ms = 750;
        x->transpose = 1.0f;
        x->pitchdev = 0;
        x->lowblock = 0;
        x->highblock = 0;
        x->scale_len = 0;
        x->mute = 0;
        x->steady = 0;
        x->constrain_scale = 0;
    }
    /* milliseconds first, then the rate: "grist" multiplies the other way round, and the
       two orders can differ by one sample in the truncated horizon */
    x->horizon = int_from_double((double)x->horizon_ms * 0.001 * (double)x->sr);
    x->mindur = (float)((double)x->mindur_ms * 0.001 * (double)x->sr);
    x->maxdur = (float)((double)x->maxdur_ms * 0.001 * (double)x->sr);
    for (int i = 0; i < MAXGRAINS; i++)
        x->grains[i].ephase = INACTIVE_PHASE;
}

/* An allocation that fails gives no object: the half-built instance is released, its
   free routine copes with missing blocks, and Pd reports that it couldn't create it. */
void *motlet_new(t_symbol *, int argc, t_atom *argv)
{
    t_motlet *x = (t_motlet *)pd_new(motlet_class);
    if (!x)
        return nullptr;
    outlet_new(&x->x_obj, gensym("signal"));
    outlet_new(&x->x_obj, gensym("signal"));
    x->wavebuf = (t_tableref *)malloc(sizeof(t_tableref));
    x->windowbuf = (t_tableref *)malloc(sizeof(t_tableref));
    srand((unsigned)time(nullptr));
    x->pitchscale = (float *)getbytes(SCALE_BYTES);
    x->grains = (t_grain *)getbytes(GRAINS_BYTES);
    if (!x->wavebuf || !x->windowbuf || !x->pitchscale || !x->grains)
    {
        pd_error(x, "motlet~: out of memory");
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    x->wavebuf->samples = x->windowbuf->samples = nullptr;
    x->wavebuf->name = x->windowbuf->name = nullptr;
    x->wavebuf->array = x->windowbuf->array = nullptr;
    x->x_lostclock = clock_new(x, (t_method)report_lost_tables);
    unbind(x->wavebuf);
    unbind(x->windowbuf);
    x->wavename = (argc > 0 && argv[0].a_type == A_SYMBOL) ? argv[0].a_w.w_symbol
                                                          : gensym("waveform");
    x->windowname = (argc > 1 && argv[1].a_type == A_SYMBOL) ? argv[1].a_w.w_symbol
                                                            : gensym("window");
    x->sr = (float)sys_getsr();
    if (x->sr == 0)
        x->sr = 44100;
    motlet_init(x, 0);
    return x;
}

void motlet_dsp_free(t_motlet *x)
{
    if (x->x_lostclock)
        clock_free(x->x_lostclock);
    if (x->grains)
        freebytes(x->grains, GRAINS_BYTES);
    if (x->pitchscale)
        freebytes(x->pitchscale, SCALE_BYTES);
    free(x->wavebuf);
    free(x->windowbuf);
}

/* Describes the inlet and the outlets; nothing in Pd calls it. */
void motlet_assist(t_motlet *, void *, int32_t m, int32_t a, char *s)
{
    if (m == 1 && a == 0)
        strcpy(s, "(mesages) No Signal Input");
    else if (m == 2 && a == 0)
        strcpy(s, "(signal) Output 1");
    else if (m == 2 && a == 1)
        strcpy(s, "(signal) Output 2");
}

/* ---- grain table ---- */

void motlet_info(t_motlet *x)
{
    const float e = frame_limit(x->windowbuf->frames);
    int n = 0;
    for (int i = 0; i < MAXGRAINS; i++)
        if (x->grains[i].ephase < e)
            n++;
    post("%d active grains", n);
    post("wavename %s", x->wavename->s_name);
    post("windowname %s", x->windowname->s_name);
}

/* ---- sample tables ---- */

namespace {
/* Binds one reference to the array of that name; false when there is none or it is not
   an array of plain floats. An empty name is a missing table that nobody asked for, so
   it fails without a line. */
bool bind_table(t_motlet *x, t_tableref *t, t_symbol *name)
{
    t->name = name;
    t->array = nullptr;
    t_garray *a = (t_garray *)pd_findbyclass(name, garray_class);
    if (!a)
    {
        if (*name->s_name)
            pd_error(x, "motlet~: %s: no such array", name->s_name);
        return false;
    }
    int count = 0;
    if (!garray_getfloatwords(a, &count, &t->samples))
    {
        pd_error(x, "%s: bad template for motlet~", name->s_name);
        return false;
    }
    t->frames = count;
    t->array = (t_pd *)a;
    garray_usedindsp(a);  // Pd rebuilds the chain, and we rebind, when the array changes
    return true;
}

/* Freed arrays. Pd frees an array without rebuilding the audio chain when the graph
   holding it is cleared ("; pd-wgraph clear", or the graph inside an [array define]):
   garray_free unbinds the name and frees the memory, and a perform routine that goes on
   reading it reads freed memory until DSP restarts. Every way of making or resizing an
   array does rebuild the chain, so an array can only vanish, never be replaced, between
   two builds.

   So each block compares, for each bound table, what Pd has bound to the name with the
   array found at binding: one pointer when the name is bound to the array alone. When
   several objects share the name (a [receive] with the array's name, two arrays of one
   name), Pd binds a list of them instead, and the list is walked, without a line; Pd's
   pd_findbyclass would print on finding two arrays. A mismatch means the array is gone:
   both tables count as unbound from that block on, so nothing is read and every grain
   waits as it is, and a clock reports it from the scheduler, outside the audio routine,
   as env~ does its output. The next build of the chain binds the tables again.

   The list is Pd's private record (m_pd.c), the same since the first releases: a header
   and a chain of (object, next). Its class is found, and its layout confirmed, once at
   load, by binding two probes to a private name. Should the layout differ, a name
   bound by several objects counts as lost: silence with the lines, never a freed read. */
struct bindelem
{
    t_pd *e_who;
    bindelem *e_next;
};
struct bindlist
{
    t_pd b_pd;
    bindelem *b_list;
};

const t_class *bindlist_class = nullptr;  // nullptr: the layout is not the one known

void find_bindlist_class()
{
    static t_pd probe[2];
    probe[0] = probe[1] = motlet_class;
    t_symbol *s = gensym("motlet~ bindlist probe");
    if (s->s_thing)
        return;
    pd_bind(&probe[0], s);
    pd_bind(&probe[1], s);
    const t_pd *thing = s->s_thing;
    if (thing && *thing != motlet_class)
    {
        const bindelem *e = ((const bindlist *)thing)->b_list;
        bool a = false, b = false;
        int count = 0;
        for (; e && count < 3; e = e->e_next, count++)
        {
            a = a || e->e_who == &probe[0];
            b = b || e->e_who == &probe[1];
        }
        if (a && b && count == 2 && !e)
            bindlist_class = *thing;
    }
    pd_unbind(&probe[1], s);
    pd_unbind(&probe[0], s);
}

/* Whether the array a table was bound to is still bound to its name. An unbound table
   reads nothing and needs no check. */
inline bool still_bound(const t_tableref *t)
{
    if (t->frames <= 0)
        return true;
    const t_pd *thing = t->name->s_thing;
    if (thing == t->array)
        return *thing == garray_class;
    if (!thing || !bindlist_class || *thing != bindlist_class)
        return false;
    for (const bindelem *e = ((const bindlist *)thing)->b_list; e; e = e->e_next)
        if (e->e_who == t->array)
            return *e->e_who == garray_class;
    return false;
}

/* The clock routine: binds both tables again by the names they were last bound by, which
   prints "no such array" for each freed one, and then the notice the audio chain's build
   prints. A table whose array survives (another of the same name) is bound again. */
void report_lost_tables(t_motlet *x)
{
    motlet_setbuf(x, x->wavebuf->name, x->windowbuf->name);
    if (x->hosed)
        post("You need some valid buffers");
}
}  // namespace

/* Rebinds both tables by the names given. The names are not stored: the next build of
   the audio chain binds the names from creation again. */
void motlet_setbuf(t_motlet *x, t_symbol *wavename, t_symbol *windowname)
{
    x->hosed = 0;
    unbind(x->wavebuf);
    unbind(x->windowbuf);
    if (!bind_table(x, x->wavebuf, wavename))
        x->hosed = 1;
    if (!bind_table(x, x->windowbuf, windowname))
        x->hosed = 1;
}

void motlet_reload(t_motlet *x)
{
    motlet_setbuf(x, x->wavename, x->windowname);
}

/* ---- audio ---- */

/* Pd calls this at every build of the audio chain. Arrays may have been deleted, renamed
   or resized since the last build, so both tables are bound again each time. A new
   sample rate changes what every duration means in samples, so it silences all grains. */
void motlet_dsp(t_motlet *x, t_signal **sp)
{
    clock_unset(x->x_lostclock);  // a freed array not yet reported: this binding reports it
    motlet_setbuf(x, x->wavename, x->windowname);
    t_perfroutine routine = motlet_perform;
    if (x->hosed)
    {
        post("You need some valid buffers");
        routine = motlet_performhose;
    }
    else if (x->sr != (float)sp[0]->s_sr)
    {
        x->sr = (float)sp[0]->s_sr;
        if (x->sr == 0)
        {
            post("warning: zero sampling rate!");
            x->sr = 44100;
        }
        motlet_init(x, 1);
    }
    dsp_add(routine, 5, (t_int)x, (t_int)sp[0]->s_vec, (t_int)sp[1]->s_vec,
        (t_int)sp[2]->s_vec, (t_int)sp[0]->s_n);
}

/* ---- mixing the grains ----
 *
 * Every rule of the mixing loop holds on each path: the two read positions are held in
 * double for the block and advanced by repeated addition, indices are truncated, the
 * delay counts down exactly, the end test follows each sample, and each output sample
 * receives the grains' contributions in slot order, so every path gives the same bits.
 * A slot that could read outside a table, or whose increment is a table or more per
 * sample, is settled or played by the plain loop, never by the fast one. */

#if defined(__x86_64__) && PD_FLOATSIZE == 32
#define MOTLET_AVX2 1
#include <immintrin.h>
#endif

namespace {
/* The per-block work of a slot before its first sounding sample. A slot that could read
   outside a table is settled here, not in the sample loop: a negative or non-finite wave
   increment, a negative or NaN window increment or a negative or NaN position can't be
   played, so the slot is cleared; a wave position at or past the end (the wave table was
   rebound shorter) is brought back modulo the table. A slot that waits out the whole
   block gets its countdown here. Returns the first sample the slot sounds on, or n when
   it has nothing to play in this block; p is its settled wave position. */
inline int settle_slot(t_grain *g, double w, int n, double &p)
{
    const double si = g->si, esi = g->esi, e = g->ephase;
    p = g->phase;
    if (!(std::isfinite(si) && si >= 0 && esi >= 0 && std::isfinite(p) && p >= 0 && e >= 0))
    {
        g->ephase = INACTIVE_PHASE;
        return n;
    }
    if (p >= w)
        p = std::fmod(p, w);
    /* a delay d >= 1 is silent for d - 1 samples and sounds on the d-th; one of 0 or
       below sounds at once and stays as it is */
    const int32_t d = g->delay;
    const int start = d > 0 ? d - 1 : 0;
    if (start < n)
        return start;
    g->phase = (float)p;
    g->ephase = (float)e;
    g->delay = d > 0 ? d - n : d;
    return n;
}

/* Plays one slot from sample j to its end or the block's. An increment of several
   tables per sample wraps by the modulo, which subtracting the frame count again and
   again would reach with the same result, but not in bounded time; below one table
   per sample a single subtraction always brings the position back into the table, and
   the ordinary grain gets a loop without that second test. */
template <bool big_steps>
void play_slot(t_grain *g, double p, int j, const t_word *wave, double w, const t_word *win,
    double e_end, t_sample *left, t_sample *right, int n)
{
    const float amp = g->amplitude, pl = g->panL, pr = g->panR;
    const double si = g->si, esi = g->esi;
    double e = g->ephase;
    /* counted up to 0 from below, indices as 64-bit integers (the positions are below
       2^31, so they truncate the same): fewer instructions per sample */
    t_sample *l = left + n, *r = right + n;
    for (int64_t k = (int64_t)j - n; k < 0; k++)
    {
        const int64_t wi = (int64_t)e, pi = (int64_t)p;
        e += esi;
        p += si;
        const float s = amp * (float)win[wi].w_float * (float)wave[pi].w_float;
        l[k] += pl * s;
        r[k] += pr * s;
        if (p >= w)
        {
            p -= w;
            if (big_steps && p >= w)
                p = std::fmod(p, w);
        }
        if (e >= e_end)
        {
            g->ephase = (float)e;  // the grain has ended: its slot is free from here on
            return;
        }
    }
    g->phase = (float)p;
    g->ephase = (float)e;
    if (g->delay > 0)
        g->delay = 0;
}

inline void play_plain(t_grain *g, double p, int j, const t_word *wave, double w,
    const t_word *win, double e_end, t_sample *left, t_sample *right, int n)
{
    if ((double)g->si < w)
        play_slot<false>(g, p, j, wave, w, win, e_end, left, right, n);
    else
        play_slot<true>(g, p, j, wave, w, win, e_end, left, right, n);
}

/* The next sounding slot from i on, or MAXGRAINS: a free slot costs one comparison. */
inline int next_active(const t_grain *grains, int i, float eframes)
{
    while (i < MAXGRAINS && !(grains[i].ephase < eframes))
        i++;
    return i;
}

void mix_plain(t_grain *grains, const t_word *wave, float wframes, const t_word *win,
    float eframes, t_sample *left, t_sample *right, int n)
{
    for (int i = next_active(grains, 0, eframes); i < MAXGRAINS;
         i = next_active(grains, i + 1, eframes))
    {
        t_grain *g = grains + i;
        double p;
        const int j = settle_slot(g, wframes, n, p);
        if (j < n)
            play_plain(g, p, j, wave, wframes, win, eframes, left, right, n);
    }
}

#ifdef MOTLET_AVX2
/* The fast path: eight slots side by side, their positions in four registers of four
   doubles, both tables read by gathers. Each sample's eight contributions go into a row
   of a small buffer; every 8 rows are turned round so that each output sample then
   adds slot 0's term, slot 1's, ... in that order, as the plain loop does. A lane that
   is not sounding (waiting, ended or unused) reads frame 0 of both tables, its term is
   masked to +0, and adding that changes no output sample: the outputs start at +0, and a sum of floats
   is -0 only when both terms are. Starts and ends break the sample loop; a grain starts
   and ends at most once in a block, and between those breaks the loop has no branch but
   the end test. */
constexpr int LANES = 8;
constexpr int ROWS = 64;  // samples run before their rows are added into the outputs

struct lane_group
{
    t_grain *g[LANES];
    double p[LANES];   // settled wave positions
    int start[LANES];  // first sounding sample
    int count;
};

/* Only finite gains and increments below one table per sample: a masked lane gives +0
   only when its gains are finite, and one subtraction then always wraps. */
inline bool fits_lanes(const t_grain *g, double w)
{
    return (double)g->si < w && std::isfinite(g->amplitude) && std::isfinite(g->panL)
        && std::isfinite(g->panR);
}

/* Adds rows [0, count) of 8 terms each into out[0..count), each sample's terms in lane
   order. */
__attribute__((target("avx2"))) void add_rows(const float *rows, int count, t_sample *out)
{
    int r = 0;
    for (; r + 8 <= count; r += 8)
    {
        const float *q = rows + 8 * r;
        const __m256 r0 = _mm256_load_ps(q), r1 = _mm256_load_ps(q + 8);
        const __m256 r2 = _mm256_load_ps(q + 16), r3 = _mm256_load_ps(q + 24);
        const __m256 r4 = _mm256_load_ps(q + 32), r5 = _mm256_load_ps(q + 40);
        const __m256 r6 = _mm256_load_ps(q + 48), r7 = _mm256_load_ps(q + 56);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
        const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
        const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
        __m256 acc = _mm256_loadu_ps(out + r);
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(u0, u4, 0x20));  // lane 0
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(u1, u5, 0x20));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(u2, u6, 0x20));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(u3, u7, 0x20));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(u0, u4, 0x31));  // lane 4
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(u1, u5, 0x31));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(u2, u6, 0x31));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(u3, u7, 0x31));
        _mm256_storeu_ps(out + r, acc);
    }
    for (; r < count; r++)
    {
        float v = out[r];
        for (int k = 0; k < LANES; k++)
            v += rows[8 * r + k];
        out[r] = v;
    }
}

/* The lanes' changing state, spilled to memory when a grain starts or ends. */
struct lane_state
{
    alignas(32) double p[LANES];
    alignas(32) double e[LANES];
    alignas(32) double si[LANES];
    alignas(32) double esi[LANES];
    alignas(32) int32_t live[LANES];
};

__attribute__((target("avx2"))) void play_group(const lane_group &q, const t_word *wave,
    double w, const t_word *win, double e_end, t_sample *left, t_sample *right, int n)
{
    lane_state st;
    alignas(32) float amp[LANES], pl[LANES], pr[LANES];
    alignas(32) float rl[ROWS * LANES], rr[ROWS * LANES];
    int first = n;
    for (int k = 0; k < LANES; k++)
    {
        st.p[k] = st.e[k] = st.si[k] = st.esi[k] = 0;
        st.live[k] = 0;
        amp[k] = pl[k] = pr[k] = 0;
        if (k < q.count)
        {
            amp[k] = q.g[k]->amplitude;
            pl[k] = q.g[k]->panL;
            pr[k] = q.g[k]->panR;
            if (q.start[k] < first)
                first = q.start[k];
        }
    }
    const __m256 vamp = _mm256_load_ps(amp), vpl = _mm256_load_ps(pl), vpr = _mm256_load_ps(pr);
    const __m256d vw = _mm256_set1_pd(w), ve = _mm256_set1_pd(e_end);
    const float *wavef = &wave[0].w_float, *winf = &win[0].w_float;
    unsigned pending = (1u << q.count) - 1, live = 0;
    int next = first;  // the earliest start still to come, n when none
    int j = first, c0 = first;
    __m256d p0, p1, e0, e1, si0, si1, esi0, esi1;
    __m256 mask;
    for (;;)
    {
        if (j == next)
        {
            next = n;
            for (int k = 0; k < q.count; k++)
            {
                if (!(pending & (1u << k)))
                    continue;
                if (q.start[k] == j)
                {
                    const t_grain *g = q.g[k];
                    st.p[k] = q.p[k];
                    st.e[k] = g->ephase;
                    st.si[k] = g->si;
                    st.esi[k] = g->esi;
                    st.live[k] = -1;
                    pending &= ~(1u << k);
                    live |= 1u << k;
                }
                else if (q.start[k] < next)
                    next = q.start[k];
            }
        }
        if (!live)
        {
            add_rows(rl, j - c0, left + c0);
            add_rows(rr, j - c0, right + c0);
            if (!pending)
                return;
            j = c0 = next;
            continue;
        }
        p0 = _mm256_load_pd(st.p), p1 = _mm256_load_pd(st.p + 4);
        e0 = _mm256_load_pd(st.e), e1 = _mm256_load_pd(st.e + 4);
        si0 = _mm256_load_pd(st.si), si1 = _mm256_load_pd(st.si + 4);
        esi0 = _mm256_load_pd(st.esi), esi1 = _mm256_load_pd(st.esi + 4);
        mask = _mm256_castsi256_ps(_mm256_load_si256((const __m256i *)st.live));
        int stop = c0 + ROWS < n ? c0 + ROWS : n;
        if (next < stop)
            stop = next;
        /* rows j - c0 to stop - c0, counted up to 0 from below */
        float *ql = rl + LANES * (stop - c0), *qr = rr + LANES * (stop - c0);
        int64_t k = (int64_t)LANES * (j - stop);  // stop > j here
        for (;;)
        {
            const __m256i ie = _mm256_set_m128i(_mm256_cvttpd_epi32(e1), _mm256_cvttpd_epi32(e0));
            const __m256i ip = _mm256_set_m128i(_mm256_cvttpd_epi32(p1), _mm256_cvttpd_epi32(p0));
            const __m256 a = _mm256_i32gather_ps(winf, ie, 8);
            const __m256 b = _mm256_i32gather_ps(wavef, ip, 8);
            e0 = _mm256_add_pd(e0, esi0);
            e1 = _mm256_add_pd(e1, esi1);
            p0 = _mm256_add_pd(p0, si0);
            p1 = _mm256_add_pd(p1, si1);
            const __m256 s = _mm256_and_ps(_mm256_mul_ps(_mm256_mul_ps(vamp, a), b), mask);
            _mm256_store_ps(ql + k, _mm256_mul_ps(vpl, s));
            _mm256_store_ps(qr + k, _mm256_mul_ps(vpr, s));
            /* the wrap: p - W where that is not negative (it is exact there), else p */
            const __m256d q0 = _mm256_sub_pd(p0, vw), q1 = _mm256_sub_pd(p1, vw);
            p0 = _mm256_blendv_pd(q0, p0, q0);
            p1 = _mm256_blendv_pd(q1, p1, q1);
            const __m256d x = _mm256_cmp_pd(_mm256_max_pd(e0, e1), ve, _CMP_GE_OQ);
            k += LANES;
            if (!_mm256_testz_pd(x, x) || k >= 0)
                break;
        }
        j = stop + (int)(k / LANES);
        _mm256_store_pd(st.p, p0);
        _mm256_store_pd(st.p + 4, p1);
        _mm256_store_pd(st.e, e0);
        _mm256_store_pd(st.e + 4, e1);
        const __m256d x = _mm256_cmp_pd(_mm256_max_pd(e0, e1), ve, _CMP_GE_OQ);
        if (!_mm256_testz_pd(x, x))
        {
            for (int i = 0; i < q.count; i++)
            {
                if (!((live & (1u << i)) && st.e[i] >= e_end))
                    continue;
                q.g[i]->ephase = (float)st.e[i];  // the grain has ended: its slot is free
                st.p[i] = st.e[i] = st.si[i] = st.esi[i] = 0;
                st.live[i] = 0;
                live &= ~(1u << i);
            }
        }
        if (j == n || j == c0 + ROWS)
        {
            add_rows(rl, j - c0, left + c0);
            add_rows(rr, j - c0, right + c0);
            c0 = j;
            if (j == n)
                break;
        }
    }
    for (int k = 0; k < q.count; k++)
    {
        if (!(live & (1u << k)))
            continue;
        t_grain *g = q.g[k];
        g->phase = (float)st.p[k];
        g->ephase = (float)st.e[k];
        if (g->delay > 0)
            g->delay = 0;
    }
}

/* A group of few lanes costs nearly what a full one does: below five, each slot goes
   through the plain loop, which gives the same samples. */
__attribute__((target("avx2"))) void play_lanes(const lane_group &q, const t_word *wave,
    double w, const t_word *win, double e_end, t_sample *left, t_sample *right, int n)
{
    if (q.count >= 5)
        play_group(q, wave, w, win, e_end, left, right, n);
    else
        for (int k = 0; k < q.count; k++)
            play_plain(q.g[k], q.p[k], q.start[k], wave, w, win, e_end, left, right, n);
}

__attribute__((target("avx2"))) void mix_avx2(t_grain *grains, const t_word *wave,
    float wframes, const t_word *win, float eframes, t_sample *left, t_sample *right, int n)
{
    lane_group q;
    q.count = 0;
    for (int i = next_active(grains, 0, eframes); i < MAXGRAINS;
         i = next_active(grains, i + 1, eframes))
    {
        t_grain *g = grains + i;
        double p;
        const int j = settle_slot(g, wframes, n, p);
        if (j >= n)
            continue;
        if (fits_lanes(g, wframes))
        {
            q.g[q.count] = g;
            q.p[q.count] = p;
            q.start[q.count] = j;
            if (++q.count == LANES)
            {
                play_group(q, wave, wframes, win, eframes, left, right, n);
                q.count = 0;
            }
            continue;
        }
        /* the slots before it first, to keep the order of the additions */
        play_lanes(q, wave, wframes, win, eframes, left, right, n);
        q.count = 0;
        play_plain(g, p, j, wave, wframes, win, eframes, left, right, n);
    }
    play_lanes(q, wave, wframes, win, eframes, left, right, n);
}
#endif

/* Which loop mixes the grains: the fast one where the processor has it. */
enum
{
    PATH_BEST = 0,
    PATH_PLAIN = 1,
    PATH_AVX2 = 2
};

int best_path()
{
#ifdef MOTLET_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return PATH_AVX2;
#endif
    return PATH_PLAIN;
}

const int best = best_path();
int path = best;
}  // namespace

/* Chooses the mixing loop (0: the best this processor has, 1: the plain loop, 2: the
   AVX2 loop) and returns the one now in force: a loop the processor lacks is not
   chosen. For the tests and the benchmarks, which compare the paths. */
extern "C" int motlet_perform_select(int p)
{
    path = (p == PATH_PLAIN || (p == PATH_AVX2 && best == PATH_AVX2)) ? p : best;
    return path;
}

t_int *motlet_perform(t_int *w)
{
    t_motlet *x = (t_motlet *)(w[1]);
    t_sample *left = (t_sample *)(w[3]);
    t_sample *right = (t_sample *)(w[4]);
    int n = (int)(w[5]);

    for (int j = 0; j < n; j++)
        left[j] = right[j] = 0;
    if (!(still_bound(x->wavebuf) && still_bound(x->windowbuf)))
    {
        unbind(x->wavebuf);  // Pd has freed an array: read nothing, report it from a clock
        unbind(x->windowbuf);
        clock_delay(x->x_lostclock, 0);
    }
    if (x->mute)
        return (w + 6);
    const t_word *wave = x->wavebuf->samples, *win = x->windowbuf->samples;
    const float wframes = frame_limit(x->wavebuf->frames);
    const float eframes = frame_limit(x->windowbuf->frames);
    /* without a wave table an active grain has nothing to read: like every grain while
       the window table is missing, it waits, unchanged, for a table to be bound */
    if (!(wframes > 0 && eframes > 0))
        return (w + 6);
#ifdef MOTLET_AVX2
    if (path == PATH_AVX2)
    {
        mix_avx2(x->grains, wave, wframes, win, eframes, left, right, n);
        return (w + 6);
    }
#endif
    mix_plain(x->grains, wave, wframes, win, eframes, left, right, n);
    return (w + 6);
}

/* Installed while a table is missing: silence, and every grain waits where it is. */
t_int *motlet_performhose(t_int *w)
{
    t_sample *left = (t_sample *)(w[3]);
    t_sample *right = (t_sample *)(w[4]);
    int n = (int)(w[5]);
    for (int j = 0; j < n; j++)
        left[j] = right[j] = 0;
    return (w + 6);
}

/* ---- messages of the frame ---- */

void motlet_mute(t_motlet *x, t_floatarg f)
{
    x->mute = flag_from_float(f);
}

/* ---- setup ---- */

extern "C" void motlet_tilde_setup(void)
{
    motlet_class = class_new(gensym("motlet~"), (t_newmethod)(t_method)motlet_new,
        (t_method)motlet_dsp_free, sizeof(t_motlet), 0, A_GIMME, 0);
    class_domainsignalin(motlet_class, offsetof(t_motlet, x_f));
    class_addmethod(motlet_class, (t_method)motlet_dsp, gensym("dsp"), A_CANT, 0);
    class_addmethod(motlet_class, (t_method)motlet_mute, gensym("mute"), A_FLOAT, 0);
    class_addmethod(motlet_class, (t_method)motlet_setbuf, gensym("setbuf"), A_DEFSYM, A_DEFSYM, 0);
    class_addmethod(motlet_class, (t_method)motlet_spray, gensym("spray"), A_NULL);
    class_addmethod(motlet_class, (t_method)motlet_info, gensym("info"), A_NULL);
    class_addmethod(motlet_class, (t_method)motlet_pitchspray, gensym("pitchspray"), A_NULL);
    class_addmethod(motlet_class, (t_method)motlet_transpose, gensym("transpose"), A_FLOAT, 0);
    class_addmethod(motlet_class, (t_method)motlet_events, gensym("events"), A_FLOAT, 0);
    class_addmethod(motlet_class, (t_method)motlet_pitchdev, gensym("pitchdev"), A_FLOAT, 0);
    class_addmethod(motlet_class, (t_method)motlet_lowblock, gensym("lowblock"), A_FLOAT, 0);
    class_addmethod(motlet_class, (t_method)motlet_highblock, gensym("highblock"), A_FLOAT, 0);
    class_addmethod(motlet_class, (t_method)motlet_steady, gensym("steady"), A_FLOAT, 0);
    class_addmethod(motlet_class, (t_method)motlet_constrain_scale, gensym("constrain_scale"),
        A_FLOAT, 0);
    class_addmethod(motlet_class, (t_method)motlet_grist, gensym("grist"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_grain, gensym("grain"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_setscale, gensym("setscale"), A_GIMME, 0);
    post("%s %s", "motlet~", "by the motlet~ developers, motlet granular collection 2.0");
    find_bindlist_class();
}
