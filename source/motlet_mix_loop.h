/* motlet~: the mixing loop. Every sounding grain is read from the window and the wave
 * tables and added into the two outlets, eight slots side by side in the compiler's vector
 * types (a lone grain a register of samples at a time). The same source serves every
 * processor: on x86-64 it is built for the baseline (motlet_mix.cpp, which also chooses
 * among the builds at load), for AVX2 (motlet_mix_avx2.cpp) and for AVX-512
 * (motlet_mix_avx512.cpp), three units that compile side by side; 64-bit ARM gets NEON
 * from it, 32-bit ARM scalar VFP code (ARMv7's NEON has no double lanes and is not exact).
 * A compiler without the vector types takes the standard-C++ loop of motlet_mix_plain.h,
 * which keeps these rules and gives the same bits.
 *
 * The rules of a slot, on every path:
 * - it sounds while its window position is below the window's frame count;
 * - a slot that could read outside a table is settled before it plays: a negative or
 *   non-finite wave increment, a negative or NaN window increment, a negative or
 *   non-finite position can't be played, so the slot is cleared; a wave position at or
 *   past the end (the wave table was rebound shorter) is brought back modulo the table;
 * - a delay d >= 1 is silent for d - 1 samples and sounds on the d-th;
 * - the two read positions are held in double for the block and advanced by repeated
 *   addition, the indices truncated, the read made before the advance;
 * - the wave position wraps by one subtraction, or modulo the table when one is not
 *   enough (an increment of a table or more per sample); a grain that reads backwards
 *   (its maker says so in the slot's companion, t_voice) wraps below frame 0 by one
 *   addition, or modulo the table;
 * - in the truncated mode (0) the indices are the truncated positions; in the linear (1)
 *   and four-point (2) modes the fraction of the position weighs the neighbours, which
 *   wrap round the wave table and are held at the ends of the window table; in those
 *   modes the block starts from the companion's double-precision wave position while it
 *   still rounds to the slot's;
 * - the grain ends on the sample whose advance takes its window position to the frame
 *   count; its slot is then cleared, so no later window can bring it back;
 * - each output sample receives the grains' contributions in slot order. */
#pragma once

#include "motlet.h"
#include "motlet_mix_slots.h"
#include "motlet_vectors.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "motlet_read.h"

namespace motlet {
namespace {

/* Every routine below that takes or returns a vector is inlined into mix_base, mix_wide or
   one of the copies of the sample loop (play_base, play_wide), which take and pass only
   pointers and numbers, so no vector crosses a call, and GCC's note on how AVX vectors
   would be passed between routines built for different processors does not apply. */
#pragma GCC diagnostic ignored "-Wpsabi"


/* The vector types of K lanes in registers of V doubles (2 for SSE2 and 64-bit NEON, 4
   for AVX2, 8 for AVX-512; fewer for a group of few lanes): the lanes take K / V registers
   of positions and K / FL of samples, FL floats to a register (2 V, or K when fewer).
   Wider types than the registers would be taken apart lane by lane. */
template <int V, int K = LANES>
struct vec
{
    static constexpr int FL = 2 * V < K ? 2 * V : K;  // floats to a register
    static constexpr int H = K / V;                   // double registers per group
    static constexpr int F = K / FL;                  // float registers per group
    static constexpr int D = FL / V;                  // double registers per float one
    typedef double d __attribute__((vector_size(V * sizeof(double))));
    typedef int64_t l __attribute__((vector_size(V * sizeof(int64_t))));
    typedef int32_t hi __attribute__((vector_size(V * sizeof(int32_t))));
    typedef float f __attribute__((vector_size(FL * sizeof(float))));
    typedef int32_t i __attribute__((vector_size(FL * sizeof(int32_t))));
};

/* A group of one lane: plain numbers, which the compiler keeps in registers, where a
   vector of one double would go through memory. */
template <>
struct vec<1, 1>
{
    static constexpr int FL = 1, H = 1, F = 1, D = 1;
    typedef double d;
    typedef int64_t l;
    typedef int32_t hi;
    typedef float f;
    typedef int32_t i;
};

/* Lane k of x, a register or, in a group of one lane, a number. */
template <typename X>
MOTLET_INLINE auto lane(const X &x, int k)
{
    if constexpr (std::is_arithmetic_v<X>)
        return x;
    else
        return x[k];
}

/* The positions x truncated to indices. */
template <typename I, typename X>
MOTLET_INLINE I truncated(X x)
{
    if constexpr (std::is_arithmetic_v<X>)
        return (I)x;
    else
        return __builtin_convertvector(x, I);
}

/* x where the mask m is set, else +0. */
template <typename X, typename M>
MOTLET_INLINE X masked_to_zero(X x, M m)
{
    if constexpr (std::is_arithmetic_v<X>)
        return m ? x : X(0);
    else
        return (X)((M)x & m);
}

/* The wave positions x less one table w where they have reached it. */
template <typename X>
MOTLET_INLINE X wrapped_down(X x, X w)
{
    if constexpr (std::is_arithmetic_v<X>)
        return x - (x >= w ? w : X(0));
    else
    {
        typedef int64_t L __attribute__((vector_size(sizeof(X))));
        return x - (X)((L)w & (L)(x >= w));
    }
}

/* W floats side by side. */
template <int W>
struct floats
{
    typedef float f __attribute__((vector_size(W * sizeof(float))));
};

typedef float f4 __attribute__((vector_size(4 * sizeof(float))));
typedef float f8 __attribute__((vector_size(8 * sizeof(float))));

/* The D registers of indices from x on as one register of floats' width. */
template <int V, int K>
MOTLET_INLINE typename vec<V, K>::i joined(const typename vec<V, K>::hi *x)
{
    if constexpr (vec<V, K>::D == 1)
        return x[0];
    else if constexpr (V == 4)
        return shuffle<0, 1, 2, 3, 4, 5, 6, 7>(x[0], x[1]);
    else
        return shuffle<0, 1, 2, 3>(x[0], x[1]);
}

/* Whether any lane of a comparison's mask is set: its halves are folded together until
   one 64-bit word is left, the halves of a 256-bit or 512-bit mask by a shuffle. */
template <typename M>
MOTLET_INLINE bool any(const M &m)
{
    if constexpr (sizeof(M) == 64)
    {
        typedef int64_t q8 __attribute__((vector_size(64)));
        const q8 w = (q8)m;
        return any(shuffle<0, 1, 2, 3>(w, w) | shuffle<4, 5, 6, 7>(w, w));
    }
    else if constexpr (sizeof(M) == 32)
    {
        typedef int64_t q4 __attribute__((vector_size(32)));
        typedef int64_t q2 __attribute__((vector_size(16)));
        const q4 w = (q4)m;
        const q2 h = shuffle<0, 1>(w, w) | shuffle<2, 3>(w, w);
        return (h[0] | h[1]) != 0;
    }
    else
    {
        constexpr int n = (int)(sizeof(M) / sizeof(uint64_t));
        uint64_t w[n];
        std::memcpy(w, &m, sizeof m);
        uint64_t r = w[0];
#pragma GCC unroll 8
        for (int k = 1; k < n; k++)
            r |= w[k];
        return r != 0;
    }
}

/* How many samples from now every sounding lane surely goes on without reaching the end of
   the window, at most limit. Each advance rounds by at most half a unit in the last place
   of a position below e_end, so over the limit (at most ROWS) samples the positions stay
   within e_end * 2^-47 of their exact sums; a margin of e_end * 2^-40 and one sample for
   the rounding of the quotient cover that. The end test after each sample then only
   confirms what this already knows, and is left out. */
template <int K>
MOTLET_INLINE int safe_run(const double *e, const double *esi, const int32_t *live, double e_end,
    int limit)
{
    const double margin = e_end * 0x1p-40;
    double run = limit;
    for (int k = 0; k < K; k++)
        if (live[k] && esi[k] > 0)  // a window step of 0 never reaches the end
        {
            const double q = (e_end - e[k] - margin) / esi[k] - 1;
            if (q < run)
                run = q;
        }
    return run > 0 ? (int)run : 0;
}

/* big steps and backward reading, each fixed in a copy of the sample loop (0 or 1) or
   taken from the group as it plays (DYN) */
constexpr int DYN = 2;

template <int V, int K, int BIG, int BACK, int WM, int EM, int S = 0>
MOTLET_INLINE void play_group(const group &q, const tables &t, t_sample *left, t_sample *right,
    int n);

/* Each copy of the sample loop is a routine of its own, built once for its processor: the
   truncated reads, the object's classic sound, get a copy for each combination of big
   steps and backward reading and for each width of group (K lanes in registers of V
   doubles); an interpolating mode, whose reads outweigh those tests, one copy of full
   width that looks at the group. */
template <int V, int K, int BIG, int BACK, int WM, int EM, int S = 0>
__attribute__((noinline)) void play_base(const group &q, const tables &t, t_sample *left,
    t_sample *right, int n)
{
    play_group<V, K, BIG, BACK, WM, EM, S>(q, t, left, right, n);
}

#if defined(__x86_64__)
template <int V, int K, int BIG, int BACK, int WM, int EM, int S = 0>
__attribute__((noinline, target("avx2"))) void play_wide(const group &q, const tables &t,
    t_sample *left, t_sample *right, int n)
{
    play_group<V, K, BIG, BACK, WM, EM, S>(q, t, left, right, n);
}

#define MOTLET_AVX512 "avx512f,avx512vl,avx512bw,avx512dq"

template <int V, int K, int BIG, int BACK, int WM, int EM, int S = 0>
__attribute__((noinline, target(MOTLET_AVX512))) void play_x512(const group &q, const tables &t,
    t_sample *left, t_sample *right, int n)
{
    play_group<V, K, BIG, BACK, WM, EM, S>(q, t, left, right, n);
}
#endif

/* The copy for groups of K lanes in the build whose registers hold W doubles: a group of
   fewer lanes than that takes registers of its own width. */
template <int W, int K, int BIG, int BACK, int WM, int EM, int S = 0>
MOTLET_INLINE void play_copy(const group &q, const tables &t, t_sample *left, t_sample *right,
    int n)
{
    constexpr int V = K == 1 && BIG == 0 && BACK == 0 && WM == INTERP_NONE && EM == INTERP_NONE
        ? W  // play_one
        : W < K ? W
                : K;
#if defined(__x86_64__)
    if constexpr (W == 8)
        play_x512<V, K, BIG, BACK, WM, EM, S>(q, t, left, right, n);
    else if constexpr (W == 4)
        play_wide<V, K, BIG, BACK, WM, EM, S>(q, t, left, right, n);
    else
#endif
        play_base<V, K, BIG, BACK, WM, EM, S>(q, t, left, right, n);
}

/* An interpolating wave mode WM with the window mode em (with WM truncated, em is not). */
template <int W, int WM>
MOTLET_INLINE void play_interp(const group &q, const tables &t, int em, t_sample *left,
    t_sample *right, int n)
{
    if (em == INTERP_LINEAR)
        play_copy<W, LANES, DYN, DYN, WM, INTERP_LINEAR>(q, t, left, right, n);
    else if (WM == INTERP_NONE || em == INTERP_FOUR)
        play_copy<W, LANES, DYN, DYN, WM, INTERP_FOUR>(q, t, left, right, n);
    else if constexpr (WM != INTERP_NONE)
        play_copy<W, LANES, DYN, DYN, WM, INTERP_NONE>(q, t, left, right, n);
}

/* The truncated reads of a group of few slots: only as many lanes as it has slots, one,
   two, four or all eight. The lanes it leaves out would only have added +0. */
template <int W, int BIG, int BACK>
MOTLET_INLINE void play_truncated(const group &q, const tables &t, t_sample *left, t_sample *right,
    int n)
{
    constexpr int N = INTERP_NONE;
    if (q.count == 1)
        play_copy<W, 1, BIG, BACK, N, N>(q, t, left, right, n);
    else if (q.count == 2)
        play_copy<W, 2, BIG, BACK, N, N>(q, t, left, right, n);
    else if (q.count <= 4)
        play_copy<W, 4, BIG, BACK, N, N>(q, t, left, right, n);
    else
        play_copy<W, LANES, BIG, BACK, N, N>(q, t, left, right, n);
}

/* Two or more sources: one copy of full width for each pair of read modes, which looks
   at the group for big steps and backward reading. */
template <int W, int WM, int S = 1>
MOTLET_INLINE void play_sources(const group &q, const tables &t, int em, t_sample *left,
    t_sample *right, int n)
{
    /* a stereo recording read truncated, the object's classic sound: a copy that knows the
       count, so that the two sources' reads share the indices in registers */
    if (WM == INTERP_NONE && em == INTERP_NONE && t.src->nsrc == 2)
        play_copy<W, LANES, DYN, DYN, WM, INTERP_NONE, 2>(q, t, left, right, n);
    else if (WM == INTERP_LINEAR && em == INTERP_LINEAR && t.src->nsrc == 2)
        play_copy<W, LANES, DYN, DYN, WM, INTERP_LINEAR, 2>(q, t, left, right, n);
    else if (WM == INTERP_FOUR && em == INTERP_FOUR && t.src->nsrc == 2)
        play_copy<W, LANES, DYN, DYN, WM, INTERP_FOUR, 2>(q, t, left, right, n);
    else if (em == INTERP_LINEAR)
        play_copy<W, LANES, DYN, DYN, WM, INTERP_LINEAR, S>(q, t, left, right, n);
    else if (em == INTERP_FOUR)
        play_copy<W, LANES, DYN, DYN, WM, INTERP_FOUR, S>(q, t, left, right, n);
    else
        play_copy<W, LANES, DYN, DYN, WM, INTERP_NONE, S>(q, t, left, right, n);
}

/* Below one table per sample one subtraction always wraps the wave position; a group
   with a larger step checks after each sample whether it needs the modulo too. A group
   with a backward slot also wraps below 0. The read modes are fixed per block. */
template <int W, bool MANY = false>
MOTLET_INLINE void play(const group &q, const tables &t, int wm, int em, t_sample *left,
    t_sample *right, int n)
{
    constexpr int N = INTERP_NONE;
    if constexpr (MANY)
    {
        if (wm == INTERP_LINEAR)
            play_sources<W, INTERP_LINEAR>(q, t, em, left, right, n);
        else if (wm == INTERP_FOUR)
            play_sources<W, INTERP_FOUR>(q, t, em, left, right, n);
        else
            play_sources<W, N>(q, t, em, left, right, n);
        return;
    }
    if (wm != N || em != N)
    {
        if (wm == INTERP_LINEAR)
            play_interp<W, INTERP_LINEAR>(q, t, em, left, right, n);
        else if (wm == INTERP_FOUR)
            play_interp<W, INTERP_FOUR>(q, t, em, left, right, n);
        else
            play_interp<W, N>(q, t, em, left, right, n);
    }
    else if (q.big_steps)
    {
        if (q.backward)
            play_truncated<W, 1, 1>(q, t, left, right, n);
        else
            play_truncated<W, 1, 0>(q, t, left, right, n);
    }
    else if (q.backward)
        play_truncated<W, 0, 1>(q, t, left, right, n);
    else
        play_truncated<W, 0, 0>(q, t, left, right, n);
}

/* The reads of one table in mode M at index i of a table of `frames`, its neighbours
   wrapped (wrap) or held at the ends, into lane k of r0..r3. */
template <int M, bool wrap>
MOTLET_INLINE void gather(const t_word *tab, int32_t frames, uint32_t i, float *r0, float *r1,
    float *r2, float *r3, int k)
{
    r1[k] = (float)tab[i].w_float;
    if (M == INTERP_NONE)
        return;
    uint32_t im = 0, i1 = 0, i2 = 0;
    neighbours<M, wrap>(i, (uint32_t)frames - 1, im, i1, i2);
    r2[k] = (float)tab[i1].w_float;
    if (M == INTERP_LINEAR)
        return;
    r0[k] = (float)tab[im].w_float;
    r3[k] = (float)tab[i2].w_float;
}

/* The reads of both tables for all lanes, lane by lane, from window indices wi and wave
   indices pi into rows 0..3 of a (window) and b (wave): i - 1, i, i + 1, i + 2. */
template <int EM, int WM>
MOTLET_INLINE void read_lanes(const tables &t, const int32_t *wi, const int32_t *pi,
    float (*a)[LANES], float (*b)[LANES])
{
#pragma GCC unroll 8
    for (int l = 0; l < LANES; l++)
    {
        gather<EM, false>(t.win, t.en, (uint32_t)wi[l], a[0], a[1], a[2], a[3], l);
        gather<WM, true>(t.wave, t.wn, (uint32_t)pi[l], b[0], b[1], b[2], b[3], l);
    }
}

/* Indices as doubles, lane by lane: written so, GCC makes one conversion of the whole
   register of them, where __builtin_convertvector would take it apart in halves. */
template <int V>
MOTLET_INLINE typename vec<V>::d to_double(typename vec<V>::hi i)
{
    if constexpr (V == 8)
        return __builtin_convertvector(i, typename vec<V>::d);
    else if constexpr (V == 4)
        return typename vec<V>::d{(double)i[0], (double)i[1], (double)i[2], (double)i[3]};
    else
        return typename vec<V>::d{(double)i[0], (double)i[1]};
}

/* The D registers of doubles from x on as one of floats; two of them lane by lane:
   written so, GCC joins the two conversions without first clearing the upper half of
   the lower one. */
template <int V>
MOTLET_INLINE typename vec<V>::f narrow(const typename vec<V>::d *x)
{
    const typename vec<V>::d lo = x[0], hi = x[vec<V>::D - 1];
    if constexpr (vec<V>::D == 1)
        return __builtin_convertvector(lo, typename vec<V>::f);
    else if constexpr (V == 4)
        return typename vec<V>::f{(float)lo[0], (float)lo[1], (float)lo[2], (float)lo[3],
            (float)hi[0], (float)hi[1], (float)hi[2], (float)hi[3]};
    else
        return typename vec<V>::f{(float)lo[0], (float)lo[1], (float)hi[0], (float)hi[1]};
}

/* The sample words of a float build of Pd on a 64-bit processor: a t_word of two floats'
   room, the value in the first. Runs of neighbouring frames are then read by whole-vector
   loads (below); other builds read each frame alone. */
constexpr bool PAIRS = sizeof(t_word) == 2 * sizeof(float) && sizeof(t_float) == sizeof(float);

/* The lanes of index vector i (with last frame `last`) whose neighbours in mode M are not
   the frames beside them in memory, that is where they wrap or are held: for the four-
   point reads at frame 0 (unless the lane is dead: it does not sound) and from last - 1
   on, for the linear ones at the last frame. */
template <int M, typename I>
MOTLET_INLINE I at_edge(I i, I last, I dead)
{
    const I zero = {};
    if (M == INTERP_LINEAR)
        return i > last - 1;
    if (M == INTERP_FOUR)
        return ((i == zero) & ~dead) | (i > last - 2);
    return zero;
}

/* The first and the third floats of four vectors, lane by lane: the values of four runs of
   two t_words. With eight floats to a vector the two halves go side by side. */
MOTLET_INLINE void evens(const f4 *x, f4 &first, f4 &third)
{
    const f4 s0 = shuffle<0, 2, 4, 6>(x[0], x[1]);
    const f4 s1 = shuffle<0, 2, 4, 6>(x[2], x[3]);
    first = shuffle<0, 2, 4, 6>(s0, s1);
    third = shuffle<1, 3, 5, 7>(s0, s1);
}

[[maybe_unused]] MOTLET_INLINE void evens(const f8 *x, f8 &first, f8 &third)  // AVX2, AVX-512
{
    const f8 s0 = shuffle<0, 2, 8, 10, 4, 6, 12, 14>(x[0], x[1]);
    const f8 s1 = shuffle<0, 2, 8, 10, 4, 6, 12, 14>(x[2], x[3]);
    first = shuffle<0, 2, 8, 10, 4, 6, 12, 14>(s0, s1);
    third = shuffle<1, 3, 9, 11, 5, 7, 13, 15>(s0, s1);
}

/* The run of t_words from w on, two of them, as a vector; with eight floats to a vector
   the runs from w and from w2, side by side. */
MOTLET_INLINE void run_of_two(const t_word *w, const t_word *, f4 &x)
{
    std::memcpy(&x, w, sizeof x);
}

[[maybe_unused]] MOTLET_INLINE void run_of_two(const t_word *w, const t_word *w2, f8 &x)
{
    f4 lo, hi;
    std::memcpy(&lo, w, sizeof lo);
    std::memcpy(&hi, w2, sizeof hi);
    x = shuffle<0, 1, 2, 3, 4, 5, 6, 7>(lo, hi);
}

/* The first frame of the run a lane reads for frame i in mode M: i - 1 for the four-point
   reads (0 for a dead lane, whose i is 0), else i. */
template <int M, typename I>
MOTLET_INLINE I run_start(I i)
{
    if (M != INTERP_FOUR)
        return i;
    const I zero = {};
    i -= 1;
    return i > zero ? i : zero;
}

/* The reads of one table in mode M for the FL lanes whose runs of frames start at the
   indices in s: one or two loads of a run of t_words per lane, turned into a vector per
   frame of the run: a, b, c, d for the four-point reads, b, c for the linear ones, b alone
   for the truncated ones. */
template <int V, int M>
MOTLET_INLINE void read_runs(const t_word *tab, typename vec<V>::i s, typename vec<V>::f &a,
    typename vec<V>::f &b, typename vec<V>::f &c, typename vec<V>::f &d)
{
    constexpr int L = vec<V>::FL;
    static_assert(L == 4 || L == 8, "the runs of four or eight lanes");
    int32_t ix[L];
    std::memcpy(ix, &s, sizeof s);
    if (M == INTERP_NONE)
    {
#pragma GCC unroll 8
        for (int k = 0; k < L; k++)
            b[k] = (float)tab[(uint32_t)ix[k]].w_float;
        return;
    }
    typedef typename vec<V>::f F;
    if constexpr (L == 8 && M == INTERP_FOUR)
    {
        /* a lane's run of four t_words is one vector: a and b in its first half, c and d
           in its second; the halves of four lanes' vectors are taken apart together */
        f8 x[8], t[4];
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
            std::memcpy(x + k, tab + (uint32_t)ix[k], sizeof(f8));
        evens(x, t[0], t[1]);      // lanes 0..3: a | c, b | d
        evens(x + 4, t[2], t[3]);  // lanes 4..7
        a = shuffle<0, 1, 2, 3, 8, 9, 10, 11>(t[0], t[2]);
        c = shuffle<4, 5, 6, 7, 12, 13, 14, 15>(t[0], t[2]);
        b = shuffle<0, 1, 2, 3, 8, 9, 10, 11>(t[1], t[3]);
        d = shuffle<4, 5, 6, 7, 12, 13, 14, 15>(t[1], t[3]);
        return;
    }
    constexpr int R = L / 4;  // each vector holds the runs of R lanes
    F x[4], y[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++)
    {
        const t_word *w = tab + (uint32_t)ix[k], *w2 = tab + (uint32_t)ix[R == 2 ? k + 4 : k];
        run_of_two(w, w2, x[k]);
        if (M == INTERP_FOUR)
            run_of_two(w + 2, w2 + 2, y[k]);
    }
    if (M == INTERP_FOUR)
    {
        evens(x, a, b);
        evens(y, c, d);
    }
    else
        evens(x, b, c);
}

/* The same where some lanes are at an edge of the table (at_edge), for frame i in the D
   index registers from x on, of a table whose last frame is `last` (at least 3). Each lane reads the
   run of frames nearest to frame i that lies inside the table. Where frame i is not at
   its usual place in that run, its neighbours are the run's frames one or two places on;
   past the run's end come the table's first frames (wrap, the wave) or its last frame
   again (the window), before the run's start the table's last frame (wrap) or its first
   frame again. */
template <int V, int M, bool wrap>
MOTLET_INLINE void read_runs_at_edges(const t_word *tab, const typename vec<V>::hi *x,
    typename vec<V>::hi last, typename vec<V>::f &a, typename vec<V>::f &b, typename vec<V>::f &c,
    typename vec<V>::f &d)
{
    typedef typename vec<V>::hi I;
    typedef typename vec<V>::i Iv;
    typedef typename vec<V>::f Fv;
    constexpr int D = vec<V>::D;
    if (M == INTERP_NONE)
    {
        read_runs<V, M>(tab, joined<V, LANES>(x), a, b, c, d);
        return;
    }
    const I top = last - (M == INTERP_FOUR ? 3 : 1);  // the last start that fits
    I s[D], o[D];
    for (int h = 0; h < D; h++)
    {
        s[h] = run_start<M>(x[h]);
        s[h] = s[h] < top ? s[h] : top;
        o[h] = x[h] - s[h];  // frame i's place in the run
    }
    read_runs<V, M>(tab, joined<V, LANES>(s), a, b, c, d);
    const Iv one = Iv{} + 1, two = one + 1, three = two + 1;
    const Fv first = Fv{} + (float)tab[0].w_float;
    const Iv at = joined<V, LANES>(o);
    if (M == INTERP_LINEAR)
    {
        const Iv m1 = at == one;  // frame i is the last: i + 1 is beyond the run
        const Fv r0 = b, r1 = c, after = wrap ? first : r1;
        b = m1 ? r1 : r0;
        c = m1 ? after : r1;
        return;
    }
    const Iv m0 = at == Iv{}, m2 = at == two, m3 = at == three;
    const Fv r0 = a, r1 = b, r2 = c, r3 = d;
    const Fv before = wrap ? Fv{} + (float)tab[(uint32_t)last[0]].w_float : r0;
    const Fv after = wrap ? first : r3, after2 = wrap ? Fv{} + (float)tab[1].w_float : r3;
    a = m0 ? before : m2 ? r1 : m3 ? r2 : r0;
    b = m0 ? r0 : m2 ? r2 : m3 ? r3 : r1;
    c = m0 ? r1 : m2 ? r3 : m3 ? after : r2;
    d = m0 ? r2 : m2 ? after : m3 ? after2 : r3;
}

/* Adds rows [0, count) of K terms each into out[0..count), each sample's terms in lane
   order, that is in slot order. The rows are turned round a square at a time, so that the
   additions for several samples go side by side; the order of each sample's terms stays. */
template <int K, typename S>
MOTLET_INLINE void add_rows_plain(const float (*rows)[K], int r, int count, S *out)
{
    for (; r < count; r++)
    {
        S v = out[r];
        for (int k = 0; k < K; k++)
            v += rows[r][k];
        out[r] = v;
    }
}

/* Rows r..r + 7 turned round: lane k's eight terms side by side in t[k]. */
template <int K>
MOTLET_INLINE void turn_rows8(const float (*rows)[K], f8 *t)
{
    static_assert(K == 8, "rows of eight lanes");
    f8 q[8];
    std::memcpy(q, rows, sizeof q);
    const f8 t0 = shuffle<0, 8, 1, 9, 4, 12, 5, 13>(q[0], q[1]);
    const f8 t1 = shuffle<2, 10, 3, 11, 6, 14, 7, 15>(q[0], q[1]);
    const f8 t2 = shuffle<0, 8, 1, 9, 4, 12, 5, 13>(q[2], q[3]);
    const f8 t3 = shuffle<2, 10, 3, 11, 6, 14, 7, 15>(q[2], q[3]);
    const f8 t4 = shuffle<0, 8, 1, 9, 4, 12, 5, 13>(q[4], q[5]);
    const f8 t5 = shuffle<2, 10, 3, 11, 6, 14, 7, 15>(q[4], q[5]);
    const f8 t6 = shuffle<0, 8, 1, 9, 4, 12, 5, 13>(q[6], q[7]);
    const f8 t7 = shuffle<2, 10, 3, 11, 6, 14, 7, 15>(q[6], q[7]);
    const f8 u0 = shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t0, t2);
    const f8 u1 = shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t0, t2);
    const f8 u2 = shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t1, t3);
    const f8 u3 = shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t1, t3);
    const f8 u4 = shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t4, t6);
    const f8 u5 = shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t4, t6);
    const f8 u6 = shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t5, t7);
    const f8 u7 = shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t5, t7);
    t[0] = shuffle<0, 1, 2, 3, 8, 9, 10, 11>(u0, u4);
    t[1] = shuffle<0, 1, 2, 3, 8, 9, 10, 11>(u1, u5);
    t[2] = shuffle<0, 1, 2, 3, 8, 9, 10, 11>(u2, u6);
    t[3] = shuffle<0, 1, 2, 3, 8, 9, 10, 11>(u3, u7);
    t[4] = shuffle<4, 5, 6, 7, 12, 13, 14, 15>(u0, u4);
    t[5] = shuffle<4, 5, 6, 7, 12, 13, 14, 15>(u1, u5);
    t[6] = shuffle<4, 5, 6, 7, 12, 13, 14, 15>(u2, u6);
    t[7] = shuffle<4, 5, 6, 7, 12, 13, 14, 15>(u3, u7);
}

/* Sixteen floats side by side: two rows of eight lanes, or one lane's sixteen terms. */
typedef float f16 __attribute__((vector_size(16 * sizeof(float))));

/* Sixteen rows of eight lanes are turned round (AVX-512) in three steps, each a shuffle
   of two registers into one: step 1 puts four rows of four lanes in a register, row by
   row; step 2 eight rows of two lanes; step 3 the sixteen rows of one lane. turn16 gives,
   for element e of a result of step `step`, the element of the two sources it takes
   (0..15 the first, 16..31 the second), less the offset of the result's lanes among the
   sources' (turn16_step's O). */
constexpr int turn16(int step, int e)
{
    const int r = step == 1 ? e / 4 : step == 2 ? e / 2 : e;  // row among the two sources
    const int j = step == 1 ? e % 4 : step == 2 ? e % 2 : 0;  // lane within the result
    if (step == 1)
        return (r < 2 ? 0 : 16) + 8 * (r & 1) + j;  // + 4h: the sources' lanes
    if (step == 2)
        return (r < 4 ? 0 : 16) + 4 * (r & 3) + j;  // + 2c
    return (r < 8 ? 0 : 16) + 2 * (r & 7) + j;      // + the lane's place
}

template <int S, int O, size_t... E>
MOTLET_INLINE f16 turn16_step(f16 a, f16 b, std::index_sequence<E...>)
{
    return shuffle<(turn16(S, (int)E) + O)...>(a, b);
}

/* Rows r..r + 15 turned round: lane k's sixteen terms side by side in t[k]. */
template <int K>
MOTLET_INLINE void turn_rows16(const float (*rows)[K], f16 *t)
{
    static_assert(K == 8, "rows of eight lanes");
    typedef std::make_index_sequence<16> all;
    f16 q[8], a[8], b[8];
    std::memcpy(q, rows, sizeof q);
#pragma GCC unroll 4
    for (int m = 0; m < 4; m++)
    {
        a[2 * m] = turn16_step<1, 0>(q[2 * m], q[2 * m + 1], all());      // lanes 0..3
        a[2 * m + 1] = turn16_step<1, 4>(q[2 * m], q[2 * m + 1], all());  // lanes 4..7
    }
#pragma GCC unroll 2
    for (int g = 0; g < 2; g++)
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++)
        {
            const f16 lo = a[4 * g + h], hi = a[4 * g + 2 + h];
            b[4 * h + g] = turn16_step<2, 0>(lo, hi, all());      // lanes 4h, 4h + 1
            b[4 * h + 2 + g] = turn16_step<2, 2>(lo, hi, all());  // lanes 4h + 2, + 3
        }
#pragma GCC unroll 4
    for (int c = 0; c < 4; c++)
    {
        t[2 * c] = turn16_step<3, 0>(b[2 * c], b[2 * c + 1], all());
        t[2 * c + 1] = turn16_step<3, 1>(b[2 * c], b[2 * c + 1], all());
    }
}

/* Rows r..r + 3 of lanes half..half + 3 turned round: lane half + k's terms in t[k]. */
template <int K>
MOTLET_INLINE void turn_rows4(const float (*rows)[K], int half, f4 *t)
{
    f4 q[4];
    for (int i = 0; i < 4; i++)
        std::memcpy(q + i, rows[i] + half, sizeof(f4));
    const f4 t0 = shuffle<0, 4, 1, 5>(q[0], q[1]);
    const f4 t1 = shuffle<2, 6, 3, 7>(q[0], q[1]);
    const f4 t2 = shuffle<0, 4, 1, 5>(q[2], q[3]);
    const f4 t3 = shuffle<2, 6, 3, 7>(q[2], q[3]);
    t[0] = shuffle<0, 1, 4, 5>(t0, t2);
    t[1] = shuffle<2, 3, 6, 7>(t0, t2);
    t[2] = shuffle<0, 1, 4, 5>(t1, t3);
    t[3] = shuffle<2, 3, 6, 7>(t1, t3);
}

/* Rows r..r + R - 1 (R 8 or 16) turned round: lane k's R terms side by side in t[k]. */
template <int R, int K>
MOTLET_INLINE void turn_rows(const float (*rows)[K], typename floats<R>::f *t)
{
    if constexpr (R == 16)
        turn_rows16(rows, t);
    else
        turn_rows8(rows, t);
}

/* Rows from r on, R at a time while R are left, into out in slot order; returns the
   first row left. */
template <int R, int K>
MOTLET_INLINE int add_turned(const float (*rows)[K], int r, int count, float *out)
{
    typedef typename floats<R>::f fr;
    for (; r + R <= count; r += R)
    {
        fr t[LANES];
        turn_rows<R>(rows + r, t);
        fr acc;
        std::memcpy(&acc, out + r, sizeof acc);
#pragma GCC unroll 8
        for (int k = 0; k < LANES; k++)
            acc += t[k];
        std::memcpy(out + r, &acc, sizeof acc);
    }
    return r;
}

/* As add_turned, lane k's terms into out[ch[k]] from sample `at` on (route_rows). */
template <int R, int K>
MOTLET_INLINE int route_turned(const float (*rows)[K], int r, int count, float *const *out,
    const int *ch, int lanes, int at)
{
    typedef typename floats<R>::f fr;
    for (; r + R <= count; r += R)
    {
        fr t[LANES];
        turn_rows<R>(rows + r, t);
        for (int k = 0; k < lanes; k++)
        {
            float *o = out[ch[k]] + at + r;
            fr acc;
            std::memcpy(&acc, o, sizeof acc);
            acc += t[k];
            std::memcpy(o, &acc, sizeof acc);
        }
    }
    return r;
}

template <int V, int K>
MOTLET_INLINE void add_rows(const float (*rows)[K], int count, float *out)
{
    int r = 0;
    if constexpr (K == 8 && V >= 4)
    {
        if constexpr (V == 8)
            r = add_turned<16>(rows, r, count, out);
        r = add_turned<8>(rows, r, count, out);
    }
    else if constexpr (K == 1)
    {
        typedef float fw __attribute__((vector_size(2 * V * sizeof(float))));
        for (; r + 2 * V <= count; r += 2 * V)
        {
            fw acc, x;
            std::memcpy(&acc, out + r, sizeof acc);
            std::memcpy(&x, rows + r, sizeof x);
            acc += x;
            std::memcpy(out + r, &acc, sizeof acc);
        }
    }
    else if constexpr (K % 4 == 0)
        for (; r + 4 <= count; r += 4)
        {
            f4 acc;
            std::memcpy(&acc, out + r, sizeof acc);
            for (int half = 0; half < K; half += 4)
            {
                f4 t[4];
                turn_rows4(rows + r, half, t);
#pragma GCC unroll 4
                for (int k = 0; k < 4; k++)
                    acc += t[k];
            }
            std::memcpy(out + r, &acc, sizeof acc);
        }
    add_rows_plain(rows, r, count, out);
}

/* With other than two channels: lane k's terms of rows [0, count) into out[ch[k]], from
   sample `at` on, for the first `lanes` lanes (the others hold no slot). The rows are
   turned round as above and each lane's run of terms added where its grain sounds: a
   grain costs one addition of its terms per channel it reaches, whatever their number. */
template <int V, int K, typename S>
MOTLET_INLINE void route_rows(const float (*rows)[K], int count, S *const *out, const int *ch,
    int lanes, int at)
{
    int r = 0;
    if constexpr (std::is_same<S, float>::value)
    {
        if constexpr (K == 8 && V >= 4)
        {
            if constexpr (V == 8)
                r = route_turned<16>(rows, r, count, out, ch, lanes, at);
            r = route_turned<8>(rows, r, count, out, ch, lanes, at);
        }
        else if constexpr (K % 4 == 0)
            for (; r + 4 <= count; r += 4)
                for (int half = 0; half < lanes; half += 4)
                {
                    f4 t[4];
                    turn_rows4(rows + r, half, t);
                    for (int k = 0; k < 4 && half + k < lanes; k++)
                    {
                        float *o = out[ch[half + k]] + at + r;
                        f4 acc;
                        std::memcpy(&acc, o, sizeof acc);
                        acc += t[k];
                        std::memcpy(o, &acc, sizeof acc);
                    }
                }
    }
    for (; r < count; r++)
        for (int k = 0; k < lanes; k++)
            out[ch[k]][at + r] += rows[r][k];
}

/* Double-precision Pd sums into doubles: sample by sample. */
template <int V, int K>
MOTLET_INLINE void add_rows(const float (*rows)[K], int count, double *out)
{
    add_rows_plain(rows, 0, count, out);
}

/* Rows [0, count) of both sides, for samples from c0 on, into the outlets: left and right,
   or with other than two channels each lane's terms into its grain's two channels. */
template <int V, int K>
MOTLET_INLINE void add_to_outlets(const group &q, const tables &t, const float (*rl)[K],
    const float (*rr)[K], int count, int c0, t_sample *left, t_sample *right)
{
    if (!t.route)
    {
        add_rows<V, K>(rl, count, left + c0);
        add_rows<V, K>(rr, count, right + c0);
        return;
    }
    const t_routing &o = *t.route;
    int chl[LANES] = {}, chr[LANES] = {};  // only q.count are read, which GCC 11 cannot see
    for (int k = 0; k < q.count; k++)
    {
        const int c = o.pairs[q.g[k] - o.grains];
        chl[k] = c < o.nout ? c : 0;
        chr[k] = chl[k] + 1 < o.nout ? chl[k] + 1 : 0;
    }
    route_rows<V, K>(rl, count, o.outs, chl, q.count, c0);
    route_rows<V, K>(rr, count, o.outs, chr, q.count, c0);
}

/* With two or more sources and other than two channels: each source's rows (cap of them
   from srl + source * cap, and from srr) into that source's two channels, the sources in
   order, each one's left terms before its right ones. */
template <int V, int K>
MOTLET_INLINE void route_sources(const group &q, const tables &t, const float (*srl)[K],
    const float (*srr)[K], int cap, int count, int c0)
{
    const t_routing &o = *t.route;
    for (int c = 0; c < t.src->nsrc; c++)
    {
        int chl[LANES] = {}, chr[LANES] = {};
        for (int k = 0; k < q.count; k++)
        {
            const int p = t.src->pans[q.g[k] - t.src->base].pair[c];
            chl[k] = p < o.nout ? p : 0;
            chr[k] = chl[k] + 1 < o.nout ? chl[k] + 1 : 0;
        }
        route_rows<V, K>(srl + c * cap, count, o.outs, chl, q.count, c0);
        route_rows<V, K>(srr + c * cap, count, o.outs, chr, q.count, c0);
    }
}

/* A variable of type T in the copies for two or more sources (S), and an empty one in
   those for one. */
template <int S, typename T>
using only_with = typename std::conditional<S != 0, T, char>::type;

/* 2 to the power k, for k from -1022 to 1023, made from its bits. */
MOTLET_INLINE double power_of_two(int k)
{
    const uint64_t b = (uint64_t)(k + 1023) << 52;
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

/* Whether a start a and a step b are whole multiples of the finest grain a double holds
   below bound (2 to the power of the bound's exponent less 52, at least 1 for a whole
   table): then every sum the block makes of them and of the whole number of the table,
   staying below bound, is exact, and a position reached by repeated addition is the start
   plus so many steps, made at once. The bound is finite and at least 1. */
MOTLET_INLINE bool exact_sums(double a, double b, double bound)
{
    uint64_t u;
    std::memcpy(&u, &bound, sizeof u);
    const int top = (int)((u >> 52) & 0x7ff) - 1023;  // bound < 2^(top + 1)
    if (top > 60)
        return false;
    const double scale = power_of_two(52 - top);  // a grain of 2^(top - 52) to 1
    const double x = a * scale, y = b * scale;    // exact: both finite, far from the range's ends
    return x < 0x1p62 && y < 0x1p62 && (double)(int64_t)x == x && (double)(int64_t)y == y;
}

/* A group of one slot reading forward, truncated, in registers of V doubles: C samples
   of the one grain side by side, their positions in C / V registers and their terms in
   one register of floats. Its positions after t samples are the start plus t steps, less one
   table where they have passed it, exactly what the repeated additions of the other
   copies give as long as those additions are exact (exact_sums); with a step below a
   C-th of the table a register's worth of samples wraps at most once. Returns false,
   having played nothing, where those conditions don't hold: the copy that plays sample by
   sample then takes the group. */
template <int V>
MOTLET_INLINE bool play_one(const group &q, const tables &t, t_sample *left, t_sample *right, int n)
{
    /* samples side by side, in R registers of positions: 2V, but V in the AVX-512 build,
       where a lone grain's sixteen samples took longer than its eight */
    constexpr int C = V == 8 ? V : 2 * V, R = C / V;
    typedef typename vec<V, C>::d d;  // V doubles
    typedef typename vec<V, C>::l l;
    typedef typename vec<V, C>::hi i;  // V indices
    typedef typename vec<V, C>::f f;   // C floats
    t_grain *g = q.g[0];
    const double si = g->si, esi = g->esi, w = t.w, end = t.e_end;
    const double p0 = q.p[0], e0 = g->ephase;
    if (!(C * si < w && esi < 0x1p60 && exact_sums(p0, si, 2 * w) &&
            exact_sums(e0, esi, end + C * esi)))
        return false;
    /* the samples it plays in this block: up to the block's end, or to its own, the first
       position past the end of the window; those positions are exact, so this is the
       sample the other copies end on */
    const int j0 = q.start[0];
    int play = n - j0;
    bool ends = false;
    if (esi > 0 && (end - e0) / esi < play + 2)
    {
        int k = (int)std::ceil((end - e0) / esi);
        k = k < 1 ? 1 : k;
        while (k > 1 && !(e0 + (k - 1) * esi < end))
            k--;
        while (e0 + k * esi < end)
            k++;
        if (k <= play)
        {
            play = k;
            ends = true;
        }
    }
    const d vw = d{} + w, vend = d{} + end, dp = d{} + C * si, de = d{} + C * esi;
    d vp[R], ve[R];
    for (int h = 0; h < R; h++)
    {
        d steps;
        for (int k = 0; k < V; k++)
            steps[k] = h * V + k;
        vp[h] = wrapped_down((d{} + p0) + steps * si, vw);
        ve[h] = (d{} + e0) + steps * esi;
    }
    const f amp = f{} + g->amplitude, pl = f{} + g->panL, pr = f{} + g->panR;
    /* C samples into ol and or, added to what they hold (add) or in place of it; past the
       grain's end (masked) the window is read at frame 0, and those terms are not used */
    auto chunk = [&](float *ol, float *orr, auto masked, auto add) MOTLET_INLINE_LAMBDA {
        float a[C], b[C];
#pragma GCC unroll 2
        for (int h = 0; h < R; h++)
        {
            // a lane past the grain's end reads the window at frame 0
            const d we = masked ? (d)((l)ve[h] & (l)(ve[h] < vend)) : ve[h];
            if constexpr (V == 8)
            {
                /* indices of 64 bits, read back from memory one by one: fewer instructions
                   than taking a register of them apart, and none to widen them */
                l wi = __builtin_convertvector(we, l), pi = __builtin_convertvector(vp[h], l);
                __asm__("" : "+m"(wi), "+m"(pi));
#pragma GCC unroll 8
                for (int k = 0; k < V; k++)
                {
                    a[h * V + k] = (float)t.win[wi[k]].w_float;
                    b[h * V + k] = (float)t.wave[pi[k]].w_float;
                }
            }
            else
            {
                const i wi = __builtin_convertvector(we, i);
                const i pi = __builtin_convertvector(vp[h], i);
                int32_t iw[V], ip[V];
                std::memcpy(iw, &wi, sizeof iw);
                std::memcpy(ip, &pi, sizeof ip);
#pragma GCC unroll 8
                for (int k = 0; k < V; k++)
                {
                    a[h * V + k] = (float)t.win[(uint32_t)iw[k]].w_float;
                    b[h * V + k] = (float)t.wave[(uint32_t)ip[k]].w_float;
                }
            }
        }
        f va, vb;
        std::memcpy(&va, a, sizeof va);
        std::memcpy(&vb, b, sizeof vb);
        const f s = amp * va * vb;
        f tl = pl * s, tr = pr * s;
        if (add)
        {
            f xl, xr;
            std::memcpy(&xl, ol, sizeof xl);
            std::memcpy(&xr, orr, sizeof xr);
            tl = xl + tl;
            tr = xr + tr;
        }
        std::memcpy(ol, &tl, sizeof tl);
        std::memcpy(orr, &tr, sizeof tr);
    };
    auto advance = [&]() MOTLET_INLINE_LAMBDA {
        for (int h = 0; h < R; h++)
        {
            ve[h] += de;
            vp[h] = wrapped_down(vp[h] + dp, vw);
        }
    };
    alignas(64) float rl[ROWS][1], rr[ROWS][1];
    int rem = 0;
    /* into rows, then into the outlets: into the grain's channels, or into doubles */
    auto by_rows = [&]() MOTLET_INLINE_LAMBDA {
        for (int j = j0; j < j0 + play;)
        {
            const int count = j0 + play - j < ROWS ? j0 + play - j : ROWS;
            const int whole = count - count % C;
            for (int r = 0; r < whole; r += C)
            {
                chunk(rl[r], rr[r], std::false_type(), std::false_type());
                advance();
            }
            rem = count - whole;  // only in the last rows: ROWS is a whole number of registers
            if (rem)
                chunk(rl[whole], rr[whole], std::true_type(), std::false_type());
            add_to_outlets<V, 1>(q, t, rl, rr, count, j, left, right);
            j += count;
        }
    };
    if constexpr (std::is_same<t_sample, float>::value)
    {
        if (t.route)
            by_rows();
        else
        {
            /* straight into the outlets, but for the last few samples */
            /* (the casts change nothing: clang checks this branch in the double-precision
               build too, which never takes it) */
            float *ol = reinterpret_cast<float *>(left) + j0;
            float *orr = reinterpret_cast<float *>(right) + j0;
            const int whole = play - play % C;
            for (int r = 0; r < whole; r += C)
            {
                chunk(ol + r, orr + r, std::false_type(), std::true_type());
                advance();
            }
            rem = play - whole;
            if (rem)
            {
                chunk(rl[0], rr[0], std::true_type(), std::false_type());
                for (int k = 0; k < rem; k++)
                {
                    ol[whole + k] += rl[k][0];
                    orr[whole + k] += rr[k][0];
                }
            }
        }
    }
    else
        by_rows();
    if (ends)
    {
        g->ephase = INACTIVE_PHASE;  // played to its end: free for good
        return true;
    }
    double pa[C], ea[C];
    std::memcpy(pa, &vp, sizeof pa);
    std::memcpy(ea, &ve, sizeof ea);
    const double pn = pa[rem], en = ea[rem];  // the positions after the block's last sample
    g->phase = (float)pn;
    g->ephase = (float)en;
    if (g->delay > 0)
        g->delay = 0;
    if (q.voices && q.v[0])
        q.v[0]->phase = pn;
    return true;
}

/* Plays one group: its slots' positions side by side, both tables read lane by lane with
   ordinary loads. Each sample's terms go into a row of a small buffer, and the rows are
   added into the outlets in lane order. A lane that does not sound (waiting, ended or
   unused) reads frame 0 of both tables and its terms are masked to +0, which changes no
   output sample: the outlets start at +0, and a sum of floats is -0 only when both terms
   are. A grain's start, its end and a wrap that one subtraction can't make break the
   sample loop; between those the loop has no branch but the one test for all three. */
template <int V, int K, int BIG, int BACK, int WM, int EM, int S>
MOTLET_INLINE void play_group(const group &q, const tables &t, t_sample *left, t_sample *right,
    int n)
{
    if constexpr (K == 1 && V > 1)
    {
        if (!play_one<V>(q, t, left, right, n))
            play_group<1, 1, BIG, BACK, WM, EM>(q, t, left, right, n);
        return;
    }
    /* (for one lane, of a wider build, the rest is never reached: typed as the one-lane build,
       so that no register array has no element and clang sees no copy into one) */
    typedef vec<K == 1 ? 1 : V, K> v;
    constexpr int H = v::H, F = v::F, D = v::D;
    static_assert(K == LANES || (WM == INTERP_NONE && EM == INTERP_NONE), "narrow: truncated");
    const bool big_steps = BIG == DYN ? q.big_steps : BIG != 0;
    const bool back = BACK == DYN ? q.backward : BACK != 0;
    const bool voices = q.voices;
    alignas(64) double p[K] = {}, e[K] = {}, si[K] = {}, esi[K] = {};
    alignas(64) float amp[K] = {}, pl[K] = {}, pr[K] = {};
    alignas(64) int32_t live[K] = {};
    int first = n;
    for (int k = 0; k < q.count; k++)
    {
        amp[k] = q.g[k]->amplitude;
        pl[k] = q.g[k]->panL;
        pr[k] = q.g[k]->panR;
        if (q.start[k] < first)
            first = q.start[k];
    }
    typename v::f vamp[F], vpl[F], vpr[F];
    std::memcpy(vamp, amp, sizeof amp);
    std::memcpy(vpl, pl, sizeof pl);
    std::memcpy(vpr, pr, sizeof pr);
    const typename v::d vw = typename v::d{} + t.w, vend = typename v::d{} + t.e_end;
    // last frames, where the neighbours wrap or stop
    const typename v::hi wlast = typename v::hi{} + (t.wn - 1);
    const typename v::hi elast = typename v::hi{} + (t.en - 1);
    alignas(64) float rl[ROWS][K], rr[ROWS][K];
    /* Two or more sources (S): each lane's gains for each source; with two outlets a
       sample's terms of all the sources of a lane are summed into its row, source by
       source; with other than two channels each source has rows of its own, `cap` of them,
       added into its own channels. */
    constexpr int SN = S >= 2 ? S : S ? MAXSOURCES : 1;  // S of 2 or more: that many
    const int nsrc = S >= 2 ? S : S ? t.src->nsrc : 1;
    const bool routed = S && t.route;
    const int cap = routed ? ROWS / 4 : ROWS;
    /* (with one source none of these exist: its copies stay as they were) */
    alignas(64) only_with<S, float[MAXSOURCES * ROWS / 4][K]> srl, srr;
    only_with<S, typename v::f[SN][F]> vgl, vgr;
    if constexpr (S != 0)
        for (int c = 0; c < nsrc; c++)
        {
            alignas(64) float gl[K] = {}, gr[K] = {};
            for (int k = 0; k < q.count; k++)
            {
                const t_srcpan &sp = t.src->pans[q.g[k] - t.src->base];
                gl[k] = sp.gain[c][0];
                gr[k] = sp.gain[c][1];
            }
            std::memcpy(vgl[c], gl, sizeof gl);
            std::memcpy(vgr[c], gr, sizeof gr);
        }
    /* the rows of samples [at, at + count) into the outlets */
    auto flush = [&](int count, int at) MOTLET_INLINE_LAMBDA {
        if constexpr (S != 0)
            if (routed)
            {
                route_sources<V, K>(q, t, srl, srr, cap, count, at);
                return;
            }
        add_to_outlets<V, K>(q, t, rl, rr, count, at, left, right);
    };
    unsigned pending = (1u << q.count) - 1;  // lanes still to start
    unsigned sounding = 0;                   // lanes that sound
    int next = first;                        // the earliest start still to come, n when none
    int j = first, c0 = first;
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
                    p[k] = q.p[k];
                    e[k] = g->ephase;
                    si[k] = back && q.back[k] ? -(double)g->si : (double)g->si;
                    esi[k] = g->esi;
                    live[k] = -1;
                    pending &= ~(1u << k);
                    sounding |= 1u << k;
                }
                else if (q.start[k] < next)
                    next = q.start[k];
            }
        }
        if (!sounding)
        {
            if constexpr (S != 0)
                flush(j - c0, c0);
            else
                add_to_outlets<V, K>(q, t, rl, rr, j - c0, c0, left, right);
            if (!pending)
                return;
            j = c0 = next;
            continue;
        }
        int stop = c0 + cap < n ? c0 + cap : n;
        if (next < stop)
            stop = next;
        typename v::d vp[H], ve[H], vsi[H], vesi[H];
        typename v::i vlive[F];
        std::memcpy(vp, p, sizeof p);
        std::memcpy(ve, e, sizeof e);
        std::memcpy(vsi, si, sizeof si);
        std::memcpy(vesi, esi, sizeof esi);
        std::memcpy(vlive, live, sizeof live);
        typename v::hi vdead[H];  // lanes that do not sound
        std::memcpy(vdead, live, sizeof live);
        for (int h = 0; h < H; h++)
            vdead[h] = ~vdead[h];
        /* One sample of every lane: reads, terms into row j - c0, advance, wrap. */
        /* The interpolating modes note, cheaply, whether any term of the run was not
           finite: a term times 0 is 0 unless it is an infinity or NaN, and the sum of
           them stays 0 until one is. Then the run is played again (held), each read that
           overflowed on points beyond READ_LIMIT taken again from its points held to it. */
        constexpr bool INTERP = EM != INTERP_NONE || WM != INTERP_NONE;
        typename v::f overflow[F] = {};
        auto sample = [&](auto masked, auto held) MOTLET_INLINE_LAMBDA {
            typename v::f wa[F], wb[F], wc[F], wd[F];  // window reads: i - 1, i, i + 1, i + 2
            typename v::f xa[F], xb[F], xc[F], xd[F];  // wave reads
            typename v::d fa[H], fb[H];                // fractions of the positions
            /* with two or more sources, each one's wave reads between frames */
            only_with<S, typename v::f[SN][F]> sxa, sxb, sxc, sxd;
            /* and the lane's amplitude times the window read, once, and the sums of the
               sources' terms: source c's term is aw times its read, into its gains */
            only_with<S, typename v::f[F]> saw, stl = {}, str = {};
            constexpr bool HELD = decltype(held)::value;
            auto add_source = [&](auto c, auto f, auto vb) MOTLET_INLINE_LAMBDA {
                const typename v::f sv = saw[f] * vb;
                if constexpr (INTERP && !HELD)
                    overflow[f] += sv * 0.0f;
                typename v::f gl = vgl[c][f] * sv, gr = vgr[c][f] * sv;
                if (routed)
                {
                    if (masked)
                    {
                        gl = masked_to_zero(gl, vlive[f]);
                        gr = masked_to_zero(gr, vlive[f]);
                    }
                    std::memcpy(srl[c * cap + j - c0] + f * v::FL, &gl, sizeof gl);
                    std::memcpy(srr[c * cap + j - c0] + f * v::FL, &gr, sizeof gr);
                }
                else if (c == 0)
                {
                    stl[f] = gl;
                    str[f] = gr;
                }
                else
                {
                    stl[f] = stl[f] + gl;
                    str[f] = str[f] + gr;
                }
            };
            if constexpr (EM == INTERP_NONE && WM == INTERP_NONE)
            {
                alignas(64) float a[K], b[K];
                only_with<S, typename v::hi[H]> ps;  // the wave indices, for each source
#pragma GCC unroll 8
                for (int h = 0; h < H; h++)
                {
                    typename v::hi wi = truncated<typename v::hi>(ve[h]);
                    typename v::hi pi = truncated<typename v::hi>(vp[h]);
                    if constexpr (S != 0)
                        ps[h] = pi;
                    /* eight indices are read back from memory one by one in fewer
                       instructions than a register of them is taken apart in */
                    if constexpr (V == 8)
                        __asm__("" : "+m"(wi), "+m"(pi));
#pragma GCC unroll 8
                    for (int k = 0; k < V; k++)
                    {
                        a[h * V + k] = (float)t.win[(uint32_t)lane(wi, k)].w_float;
                        if constexpr (S == 0)
                            b[h * V + k] = (float)t.wave[(uint32_t)lane(pi, k)].w_float;
                    }
                    ve[h] += vesi[h];
                    vp[h] += vsi[h];
                }
                std::memcpy(wb, a, sizeof a);
                if constexpr (S != 0)
                {
                    for (int f = 0; f < F; f++)
                        saw[f] = vamp[f] * wb[f];
                    for (int c = 0; c < nsrc; c++)
                    {
                        const t_word *wave = t.src->waves[c];
#pragma GCC unroll 8
                        for (int h = 0; h < H; h++)
                        {
                            typename v::hi pi = ps[h];
                            if constexpr (V == 8)
                                __asm__("" : "+m"(pi));
#pragma GCC unroll 8
                            for (int k = 0; k < V; k++)
                                b[h * V + k] = (float)wave[(uint32_t)lane(pi, k)].w_float;
                        }
                        typename v::f vb[F];
                        std::memcpy(vb, b, sizeof b);
#pragma GCC unroll 8
                        for (int f = 0; f < F; f++)
                            add_source(c, f, vb[f]);
                    }
                }
                else
                    std::memcpy(xb, b, sizeof b);
            }
            else
            {
                typename v::hi wi[H], pi[H];
#pragma GCC unroll 8
                for (int h = 0; h < H; h++)
                {
                    wi[h] = __builtin_convertvector(ve[h], typename v::hi);
                    pi[h] = __builtin_convertvector(vp[h], typename v::hi);
                }
                if (PAIRS && t.runs)
                {
                    typename v::hi edge = {};
#pragma GCC unroll 8
                    for (int h = 0; h < H; h++)
                    {
                        const typename v::hi dead = masked ? vdead[h] : typename v::hi{};
                        edge |= at_edge<EM>(wi[h], elast, dead) | at_edge<WM>(pi[h], wlast, dead);
                    }
                    if (!any(edge))
#pragma GCC unroll 8
                        for (int f = 0; f < F; f++)
                        {
                            typename v::hi sw[D], sp[D];
                            for (int h = 0; h < D; h++)
                            {
                                sw[h] = run_start<EM>(wi[D * f + h]);
                                sp[h] = run_start<WM>(pi[D * f + h]);
                            }
                            read_runs<V, EM>(t.win, joined<V, K>(sw), wa[f], wb[f], wc[f], wd[f]);
                            if constexpr (S != 0)
                            {
                                const typename v::i at = joined<V, K>(sp);
                                for (int c = 0; c < nsrc; c++)
                                    read_runs<V, WM>(t.src->waves[c], at, sxa[c][f], sxb[c][f],
                                        sxc[c][f], sxd[c][f]);
                            }
                            else
                                read_runs<V, WM>(t.wave, joined<V, K>(sp), xa[f], xb[f], xc[f],
                                    xd[f]);
                        }
                    else
#pragma GCC unroll 8
                        for (int f = 0; f < F; f++)
                        {
                            read_runs_at_edges<V, EM, false>(t.win, wi + D * f, elast, wa[f], wb[f],
                                wc[f], wd[f]);
                            if constexpr (S != 0)
                                for (int c = 0; c < nsrc; c++)
                                    read_runs_at_edges<V, WM, true>(t.src->waves[c], pi + D * f, wlast,
                                        sxa[c][f], sxb[c][f], sxc[c][f], sxd[c][f]);
                            else
                                read_runs_at_edges<V, WM, true>(t.wave, pi + D * f, wlast, xa[f],
                                    xb[f], xc[f], xd[f]);
                        }
                }
                else
                {
                    alignas(64) int32_t iw[LANES], ip[LANES];
                    alignas(64) float a[4][LANES], b[4][LANES];
                    std::memcpy(iw, wi, sizeof iw);
                    std::memcpy(ip, pi, sizeof ip);
                    read_lanes<EM, WM>(t, iw, ip, a, b);
                    std::memcpy(wa, a[0], sizeof a[0]);
                    std::memcpy(wb, a[1], sizeof a[1]);
                    std::memcpy(wc, a[2], sizeof a[2]);
                    std::memcpy(wd, a[3], sizeof a[3]);
                    std::memcpy(xa, b[0], sizeof b[0]);
                    std::memcpy(xb, b[1], sizeof b[1]);
                    std::memcpy(xc, b[2], sizeof b[2]);
                    std::memcpy(xd, b[3], sizeof b[3]);
                    if constexpr (S != 0)
                        for (int c = 0; c < nsrc; c++)
                        {
                            tables ts = t;  // the window is read again: a path of short tables
                            ts.wave = t.src->waves[c];
                            read_lanes<EM, WM>(ts, iw, ip, a, b);
                            std::memcpy(sxa[c], b[0], sizeof b[0]);
                            std::memcpy(sxb[c], b[1], sizeof b[1]);
                            std::memcpy(sxc[c], b[2], sizeof b[2]);
                            std::memcpy(sxd[c], b[3], sizeof b[3]);
                        }
                }
#pragma GCC unroll 8
                for (int h = 0; h < H; h++)
                {
                    if (EM != INTERP_NONE)
                        fa[h] = ve[h] - to_double<V>(wi[h]);
                    if (WM != INTERP_NONE)
                        fb[h] = vp[h] - to_double<V>(pi[h]);
                    ve[h] += vesi[h];
                    vp[h] += vsi[h];
                }
            }
            if constexpr (S != 0)
            {
#pragma GCC unroll 8
                for (int f = 0; f < F; f++)
                {
                    if constexpr (INTERP)
                    {
                        typename v::f va = wb[f], ea = {}, eb = {};
                        if constexpr (EM != INTERP_NONE)
                        {
                            ea = narrow<V>(fa + D * f);
                            va = interpolate<EM>(ea, wa[f], va, wc[f], wd[f]);
                            if constexpr (decltype(held)::value)
                                va = va - va != 0
                                    ? interpolate_held<EM>(ea, wa[f], wb[f], wc[f], wd[f])
                                    : va;
                        }
                        if constexpr (WM != INTERP_NONE)
                            eb = narrow<V>(fb + D * f);
                        saw[f] = vamp[f] * va;
                        for (int c = 0; c < nsrc; c++)
                        {
                            typename v::f vb = sxb[c][f];
                            if constexpr (WM != INTERP_NONE)
                            {
                                vb = interpolate<WM>(eb, sxa[c][f], vb, sxc[c][f], sxd[c][f]);
                                if constexpr (decltype(held)::value)
                                    vb = vb - vb != 0 ? interpolate_held<WM>(eb, sxa[c][f],
                                                            sxb[c][f], sxc[c][f], sxd[c][f])
                                                      : vb;
                            }
                            add_source(c, f, vb);
                        }
                    }
                    if (!routed)
                    {
                        typename v::f tl = stl[f], tr = str[f];
                        if (masked)
                        {
                            tl = masked_to_zero(tl, vlive[f]);
                            tr = masked_to_zero(tr, vlive[f]);
                        }
                        std::memcpy(rl[j - c0] + f * v::FL, &tl, sizeof tl);
                        std::memcpy(rr[j - c0] + f * v::FL, &tr, sizeof tr);
                    }
                }
            }
            else
#pragma GCC unroll 8
            for (int f = 0; f < F; f++)
            {
                typename v::f va = wb[f], vb = xb[f], ea = {}, eb = {};
                if constexpr (EM != INTERP_NONE)
                {
                    ea = narrow<V>(fa + D * f);
                    va = interpolate<EM>(ea, wa[f], va, wc[f], wd[f]);
                }
                if constexpr (WM != INTERP_NONE)
                {
                    eb = narrow<V>(fb + D * f);
                    vb = interpolate<WM>(eb, xa[f], vb, xc[f], xd[f]);
                }
                if constexpr (decltype(held)::value)
                {
                    if constexpr (EM != INTERP_NONE)
                        va = va - va != 0 ? interpolate_held<EM>(ea, wa[f], wb[f], wc[f], wd[f])
                                          : va;
                    if constexpr (WM != INTERP_NONE)
                        vb = vb - vb != 0 ? interpolate_held<WM>(eb, xa[f], xb[f], xc[f], xd[f])
                                          : vb;
                }
                const typename v::f s = vamp[f] * va * vb;
                if constexpr (INTERP && !decltype(held)::value)
                    overflow[f] += s * 0.0f;
                typename v::f tl = vpl[f] * s, tr = vpr[f] * s;
                if (masked)  // terms of lanes that do not sound: +0
                {
                    tl = masked_to_zero(tl, vlive[f]);
                    tr = masked_to_zero(tr, vlive[f]);
                }
                std::memcpy(rl[j - c0] + f * v::FL, &tl, sizeof tl);
                std::memcpy(rr[j - c0] + f * v::FL, &tr, sizeof tr);
            }
#pragma GCC unroll 8
            for (int h = 0; h < H; h++)
            {
                /* the wrap: plus one table where a backward position has gone below 0,
                   minus one where the position has reached the end */
                if (BACK == 1 || (BACK == DYN && back))
                    vp[h] = vp[h] < 0 ? vp[h] + vw : vp[h];
                vp[h] = wrapped_down(vp[h], vw);
            }
        };
        /* No lane can end within the first `run` samples (see safe_run): they go without
           the end test. */
        const int run = big_steps ? j : j + safe_run<K>(e, esi, live, t.e_end, stop - j);
        auto play_run = [&](auto held) MOTLET_INLINE_LAMBDA {
            if (sounding == (1u << K) - 1)
                for (; j < run; j++)
                    sample(std::false_type(), held);
            else
                for (; j < run; j++)
                    sample(std::true_type(), held);
            typename v::l stopped = {};
            while (j < stop && !any(stopped))
            {
                sample(std::true_type(), held);
                j++;
#pragma GCC unroll 8
                for (int h = 0; h < H; h++)
                {
                    stopped |= (typename v::l)(ve[h] >= vend);
                    if (big_steps)
                        stopped |= (typename v::l)(vp[h] >= vw);
                    if (big_steps && back)
                        stopped |= (typename v::l)(vp[h] < 0);
                }
            }
        };
        const int j0 = j;
        play_run(std::false_type());
        if constexpr (INTERP)
        {
            typename v::f o = overflow[0];
            for (int f = 1; f < F; f++)
                o += overflow[f];
            if (__builtin_expect(any(o != o), 0))
            {
                /* again from the run's first sample: its rows are written anew */
                std::memcpy(vp, p, sizeof p);
                std::memcpy(ve, e, sizeof e);
                j = j0;
                play_run(std::true_type());
            }
        }
        std::memcpy(p, vp, sizeof p);
        std::memcpy(e, ve, sizeof e);
        for (int k = 0; k < q.count; k++)
        {
            if (big_steps && p[k] >= t.w)
                p[k] = std::fmod(p[k], t.w);
            if (big_steps && back && p[k] < 0)
            {
                p[k] = std::fmod(p[k], t.w);
                if (p[k] < 0)
                    p[k] += t.w;
                if (p[k] >= t.w)
                    p[k] -= t.w;
            }
            if (e[k] >= t.e_end && live[k])
            {
                q.g[k]->ephase = INACTIVE_PHASE;  // played to its end: free for good
                p[k] = e[k] = si[k] = esi[k] = 0;
                live[k] = 0;
                sounding &= ~(1u << k);
            }
        }
        if (j == n || j == c0 + cap)
        {
            if constexpr (S != 0)
                flush(j - c0, c0);
            else
                add_to_outlets<V, K>(q, t, rl, rr, j - c0, c0, left, right);
            c0 = j;
            if (j == n)
                break;
        }
    }
    for (int k = 0; k < q.count; k++)
    {
        if (!live[k])
            continue;
        t_grain *g = q.g[k];
        g->phase = (float)p[k];
        g->ephase = (float)e[k];
        if (g->delay > 0)
            g->delay = 0;
        if (voices && q.v[k])
            q.v[k]->phase = p[k];
    }
}

/* Both outlets to +0, a register at a time. They may be one vector with the inlet (Pd
   computes in place), never with each other. The zeros pass through an empty asm
   statement, so that the compiler does not turn the loop into two calls of memset, which
   cost more than the stores for a block of Pd's sizes. */
template <int V>
MOTLET_INLINE void clear_outlets(t_sample *left, t_sample *right, int n)
{
    typedef typename std::conditional<sizeof(t_sample) == sizeof(float), typename floats<2 * V>::f,
        typename vec<V>::d>::type zeros;
    constexpr int Z = (int)(sizeof(zeros) / sizeof(t_sample));
    zeros z = {};
    __asm__("" : "+m"(z));
    int j = 0;
    for (; j + 4 * Z <= n; j += 4 * Z)
#pragma GCC unroll 4
        for (int k = 0; k < 4 * Z; k += Z)
        {
            std::memcpy(left + j + k, &z, sizeof z);
            std::memcpy(right + j + k, &z, sizeof z);
        }
    for (; j + Z <= n; j += Z)
    {
        std::memcpy(left + j, &z, sizeof z);
        std::memcpy(right + j, &z, sizeof z);
    }
    for (; j < n; j++)
        left[j] = right[j] = 0;
}

/* The loop in registers of V doubles: the outlets cleared, then each group played. */
template <int V, bool C, bool MANY = false>
MOTLET_INLINE void mix_body(t_grain *grains, t_voice *voices, const tables &t, int wm, int em,
    float eframes, t_slotmap &inuse, t_sample *left, t_sample *right, int n)
{
    clear_outlets<V>(left, right, n);
    play_groups<C>(grains, voices, t, wm, eframes, inuse, n, [&](const group &q)
            MOTLET_INLINE_LAMBDA { play<V, MANY>(q, t, wm, em, left, right, n); });
}

/* The tables of the block as the slots compare them, and the loop with or without the
   companions. */
template <int V>
MOTLET_INLINE void mix_block(t_grain *grains, t_voice *voices, const t_mixtables &m, t_sample *left,
    t_sample *right, int n)
{
    const tables t = block_tables(m);
    const float eframes = m.elimit;
    const int wm = m.wave_mode, em = m.window_mode;
    if (m.sources)  // two or more: the companions looked at, which changes nothing
    {
        const sourcetables s = block_sources(m, grains);
        tables ts = t;
        ts.src = &s;
        mix_body<V, true, true>(grains, voices, ts, wm, em, eframes, *m.inuse, left, right, n);
    }
    else if (t.companions)
        mix_body<V, true>(grains, voices, t, wm, em, eframes, *m.inuse, left, right, n);
    else
        mix_body<V, false>(grains, voices, t, wm, em, eframes, *m.inuse, left, right, n);
}

}  // namespace

#if defined(__x86_64__)
/* The builds for AVX2 and AVX-512, each in a unit of its own. */
void mix_wide(t_grain *grains, t_voice *voices, const t_mixtables &m, t_sample *left,
    t_sample *right, int n);
void mix_x512(t_grain *grains, t_voice *voices, const t_mixtables &m, t_sample *left,
    t_sample *right, int n);
#endif

}  // namespace motlet
