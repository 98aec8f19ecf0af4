/* motlet~: the live input. With -in the object records its record inlet into the wave
 * array, one sample per sample of audio, from a head that wraps at the array's end, and
 * every grain reads that buffer counted back from the head: position 0 is the sound just
 * recorded, 1 the sound one buffer ago. A grain is placed so that for its whole length it
 * reads only recorded sound, never a sample the head is about to overwrite or has just
 * overwritten; "freeze 1" stops the head and holds the buffer as it is.
 *
 * The order in a block: the whole block's input is recorded first (the inlet may share
 * its memory with an outlet), then the grains are mixed. So while the grains of a block
 * play, the buffer holds the block's own input too: a grain may read the sample of its
 * own output time, and the oldest sample it may read is the one the end of the block
 * has not yet overwritten. */
#include "motlet.h"
#include "motlet_cpu.h"
#include "motlet_read.h"
#if !defined(MOTLET_PORTABLE)
#include "motlet_vectors.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace motlet;


/* ---- recording ---- */

namespace {
/* The words of one run, where a word is two floats wide (a 32-bit float Pd on a 64-bit
   machine): the whole word is written, the sample in its low half and 0 in the other.
   Input that is not finite (an exponent of all ones) is written as 0, as tabwrite~ does,
   so no grain reads an infinity or a NaN from the buffer; input beyond READ_LIMIT (a filter
   blowing up on its way to infinity) is held to it, with its sign, so that no read of the
   buffer overflows. The vector builds take W samples at a time in the compiler's vector
   types, the standard-C++ build one at a time: the same bits. */
constexpr uint32_t LIMIT_BITS = 0x7cf0bdc2u;  // READ_LIMIT, 1e37f, as its bits
constexpr uint32_t EXPONENT = 0x7f800000u;
constexpr uint32_t SIGN = 0x80000000u;

/* One sample's bits as recorded. */
inline uint32_t recordable(uint32_t bits)
{
    const uint32_t mag = bits & ~SIGN;
    return mag >= EXPONENT ? 0 : mag > LIMIT_BITS ? (bits & SIGN) | LIMIT_BITS : bits;
}

/* Samples one at a time into the low halves of as many words, 0 in the high halves.
   (Where a word is one float wide, as in WebAssembly, this goes unused.) */
[[maybe_unused]] MOTLET_NOINLINE void record_tail(t_word *w, const t_sample *in, int n)
{
    for (int j = 0; j < n; j++)
    {
        uint32_t bits[2] = {0, 0};
        std::memcpy(bits, in + j, sizeof bits[0]);
        bits[0] = recordable(bits[0]);
        std::memcpy(w + j, bits, sizeof bits);
    }
}

#if !defined(MOTLET_PORTABLE)

/* Every routine that takes or returns a vector is inlined into record_base or record_wide,
   which take and pass only pointers and numbers: GCC's note on how AVX vectors would be
   passed between routines built for different processors does not apply. */
#pragma GCC diagnostic ignored "-Wpsabi"

typedef uint32_t u4 __attribute__((vector_size(4 * sizeof(uint32_t))));
typedef uint32_t u8 __attribute__((vector_size(8 * sizeof(uint32_t))));

/* A vector of samples as they are recorded, by recordable's rule. Magnitudes are below
   2^31, so they compare as signed. */
template <typename V>
MOTLET_INLINE V recordable(V s)
{
    typedef int32_t iv __attribute__((vector_size(sizeof(V))));
    const iv mag = (iv)(s & ~SIGN);
    const V big = (V)(mag > (int32_t)LIMIT_BITS), bad = (V)(mag >= (int32_t)EXPONENT);
    const V held = (s & SIGN) | LIMIT_BITS;
    return ((s & ~big) | (held & big)) & ~bad;
}

/* The samples of a vector into the low halves of as many words, 0 in the high halves. */
[[maybe_unused]] MOTLET_INLINE void store_words(t_word *w, u4 s)
{
    const u4 zero = {};
    const u4 lo = shuffle<0, 4, 1, 4>(s, zero);
    const u4 hi = shuffle<2, 4, 3, 4>(s, zero);
    std::memcpy(w, &lo, sizeof lo);
    std::memcpy(w + 2, &hi, sizeof hi);
}

[[maybe_unused]] MOTLET_INLINE void store_words(t_word *w, u8 s)
{
    const u8 zero = {};
    const u8 lo = shuffle<0, 8, 1, 8, 2, 8, 3, 8>(s, zero);
    const u8 hi = shuffle<4, 8, 5, 8, 6, 8, 7, 8>(s, zero);
    std::memcpy(w, &lo, sizeof lo);
    std::memcpy(w + 4, &hi, sizeof hi);
}

/* The samples past the last whole group of four vectors, two vectors a turn. */
template <typename V>
MOTLET_INLINE void record_pairs(t_word *w, const t_sample *in, int n)
{
    constexpr int W = (int)(sizeof(V) / sizeof(uint32_t));
    const t_sample *end = in + (n & ~(2 * W - 1));
    for (; in != end; in += 2 * W, w += 2 * W)
    {
        V a, b;
        std::memcpy(&a, in, sizeof a);
        std::memcpy(&b, in + W, sizeof b);
        store_words(w, recordable(a));
        store_words(w + W, recordable(b));
    }
    if (n & (2 * W - 1))
        record_tail(w, in, n & (2 * W - 1));
}

/* The words of one run, four vectors V of samples a turn (Pd's blocks are whole numbers
   of them), the rest two at a time and then one by one, where a word is two floats wide
   (a 32-bit float Pd on a 64-bit machine): the whole word is written, the sample in its
   low half and 0 in the other, each sample as recordable gives it. */
template <typename V>
MOTLET_INLINE void record_words(t_word *w, const t_sample *in, int n)
{
    constexpr int W = (int)(sizeof(V) / sizeof(uint32_t));
    const int whole = n & ~(4 * W - 1);
    for (int j = 0; j < whole; j += 4 * W)
    {
        V a, b, c, d;
        std::memcpy(&a, in + j, sizeof a);
        std::memcpy(&b, in + j + W, sizeof b);
        std::memcpy(&c, in + j + 2 * W, sizeof c);
        std::memcpy(&d, in + j + 3 * W, sizeof d);
        store_words(w + j, recordable(a));
        store_words(w + j + W, recordable(b));
        store_words(w + j + 2 * W, recordable(c));
        store_words(w + j + 3 * W, recordable(d));
    }
    if (whole != n)
        record_pairs<V>(w + whole, in + whole, n - whole);
}

#endif

void record_base(t_word *w, const t_sample *in, int n)
{
    if constexpr (sizeof(t_word) == 8 && sizeof(t_sample) == 4)
#if defined(MOTLET_PORTABLE)
        record_tail(w, in, n);
#else
        record_words<u4>(w, in, n);
#endif
    else
        for (int j = 0; j < n; j++)
        {
            const t_sample v = in[j];
            w[j].w_float = !std::isfinite(v) ? 0
                : v > READ_LIMIT             ? READ_LIMIT
                : v < -READ_LIMIT            ? -READ_LIMIT
                                             : v;
        }
}

#if defined(__x86_64__) && !defined(MOTLET_PORTABLE)
__attribute__((target("avx2"))) void record_wide(t_word *w, const t_sample *in, int n)
{
    if constexpr (sizeof(t_word) == 8 && sizeof(t_sample) == 4)
        record_words<u8>(w, in, n);
    else
        record_base(w, in, n);
}
#endif

/* The build of the run's loop for this processor, chosen once, when the module loads. */
t_recordrun choose_run()
{
#if defined(__x86_64__) && defined(__APPLE__) && !defined(MOTLET_PORTABLE)
    if (motlet::cpu_avx2())
        return record_wide;
#elif defined(__x86_64__) && !defined(MOTLET_PORTABLE)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return record_wide;
#endif
    return record_base;
}
}  // namespace

const t_recordrun motlet::record_run = choose_run();

/* A block that reaches the buffer's end: to the end, then from the start, as often as it
   takes (a buffer shorter than the block is written round more than once). */
void motlet::record_wrapping(t_motlet *x, int n)
{
    const int32_t frames = x->wavebuf->frames;
    int32_t h = x->head;
    if (!(h >= 0 && h < frames))
        h = 0;
    x->blockhead = h;
    for (int done = 0; done < n;)
    {
        const int run = n - done < frames - h ? n - done : frames - h;
        record_run(x->wavebuf->samples + h, x->recin + done, run);
        for (int k = 1; k < x->nsources; k++)
            record_run(x->srcbufs[k]->samples + h, x->recins[k] + done, run);
        done += run;
        h += run;
        if (h == frames)
            h = 0;
    }
    x->head = h;
}

void motlet::arm_redraw(t_motlet *x)
{
    x->redraw_armed = 1;
    clock_delay(x->x_redrawclock, 100);  // the graph at most ten times a second
}

/* After every binding of the tables: the head keeps its place in a buffer that still
   holds it, and starts again at the buffer's first frame in one that has become shorter.
   The grains waited while the head may have moved on without them (a missing table, an
   array freed under them) or jumped: they are kept clear of it again (live_switch). */
void motlet::live_rebound(t_motlet *x)
{
    const int32_t frames = x->wavebuf->frames;
    if (!(x->head >= 0 && x->head < frames))
        x->head = 0;
    x->blockhead = x->head;
    live_settle(x);
}

/* The grains refused by live_switch count for "report" as any refused grain. */
void motlet::live_settle(t_motlet *x)
{
    const int dropped = live_switch(x);
    x->refused = dropped < INT32_MAX - x->refused ? x->refused + dropped : INT32_MAX;
}

/* The redraw clock: Pd redraws each recorded array's graph if it is visible, and a list
   view of it if one is open. */
void motlet::live_redraw(t_motlet *x)
{
    x->redraw_armed = 0;
    /* the array may have been freed since the last block (its graph cleared while DSP
       is off, or in this very tick): then there is nothing to redraw */
    for (int k = 0; k < x->nsources; k++)
    {
        const t_tableref *t = x->srcbufs[k];
        if (t->frames > 0 && t->array && array_alive(t))
            garray_redraw((t_garray *)t->array);
    }
}

/* ---- where a grain reads ---- */

namespace {
/* How far the reads of a grain reach around its read position, in frames: the truncated
   mode reads the frame the position is in, the linear one that frame and the next, the
   four-point one the frame before it and the two after it. */
int reach_ahead(short mode)
{
    return mode == INTERP_FOUR ? 2 : mode == INTERP_LINEAR ? 1 : 0;
}

int reach_behind(short mode)
{
    return mode == INTERP_FOUR ? 1 : 0;
}

/* A little room on each side of the bounds, for the rounding of a position advanced by
   repeated addition over a long grain. */
constexpr double ROOM = 1.0 / 1024;

/* How far a truncated grain's read may stray from its exact course: that mode keeps the
   wave position as a float between blocks, and each block's end rounds it by at most half
   the float step below the buffer's length. The interpolating modes keep it in double. */
double drift_room(const t_motlet *x, int32_t duration)
{
    if (x->interp_wave != INTERP_NONE)
        return ROOM;
    int e;
    std::frexp((double)x->wavebuf->frames, &e);
    const double step = std::ldexp(1.0, e - 24);  // the float step below 2^e
    const int32_t n = x->blocksize > 0 ? x->blocksize : 1;
    const double stores = (double)(duration > 0 ? duration : 0) / n + 2;
    return ROOM + stores * step / 2;
}
}  // namespace

namespace {
/* The bounds a grain's reads keep, relative to the newest sample of each moment, in the
   state the buffer is in now (recording or frozen), for a grain of `duration` samples:
   - its reach ahead must stay at or behind the newest sample: floor(read) + ahead <= 0,
     so a read stays at or below hi;
   - its reach behind must stay on a sample still there: recording, the end of the block
     has overwritten all but the last frames - n samples, frozen all frames are there; a
     read stays at or above lo.
   The newest sample moves on h frames a sample: 1 while recording, 0 frozen. */
struct t_bounds
{
    double h, hi, lo;
    double room;  // kept inside both, for the rounding of the positions to come
};

t_bounds bounds(const t_motlet *x, int32_t duration)
{
    const double l = (double)x->wavebuf->frames, room = drift_room(x, duration);
    const double oldest = x->frozen ? 1 - l : (double)x->blocksize - l;
    return t_bounds{x->frozen ? 0.0 : 1.0, 1 - reach_ahead(x->interp_wave) - room,
        oldest + reach_behind(x->interp_wave) + room, room};
}

/* The frame of the newest sample at a grain's first read, the block sample its delay
   gives in the coming block (or, running, the block the trigger is in). */
double newest_at(const t_motlet *x, int32_t delay, bool running)
{
    if (x->frozen)
        return (double)x->head - 1;
    const int32_t j = delay > 0 ? delay - 1 : 0;
    return (double)(running ? x->blockhead : x->head) + (double)j;
}

/* The range of distances D behind the newest sample a grain may start at, for its
   duration and its speed against the newest sample (drift = speed - h); false when there
   is none. Its read at sample k lies at -D + drift k from the newest sample of that
   moment, a straight line in k, so its two ends bound it. */
bool start_range(const t_bounds &b, double drift, int32_t duration, double &dmin, double &dmax)
{
    const double reach = drift * (double)(duration > 0 ? duration : 0);
    dmin = std::max(0.0, reach) - b.hi;
    dmax = std::min(0.0, reach) - b.lo;
    return dmin <= dmax;
}

/* A frame p as a distance from the newest sample: -(frames - 1) .. 0, or a fraction of a
   frame ahead of it. */
double from_newest(double p, double newest, double l)
{
    double d = std::fmod(p - newest, l);
    if (d >= 1)
        d -= l;
    else if (d < 1 - l)
        d += l;
    return d;
}

/* A distance from the newest sample as a frame of the buffer. */
double frame_at(double newest, double d, double l)
{
    double p = std::fmod(newest + d, l);
    if (p < 0)
        p += l;
    if (!((float)p < (float)l))
        p = 0;  // a position a rounding below the end: frame 0 is the same place
    return p;
}
}  // namespace

/* Where a grain reading the live buffer starts, in frames (start), for a grain at pos
   (0..1 of the buffer behind the newest sample) that first sounds on the block sample its
   delay gives, lasts `duration` samples and moves `speed` frames a sample (negative:
   backwards). The block is the coming one for a grain made by a message, the running one
   (running) for a grain the trigger starts in the audio routine. The grain asks for
   D = pos * frames behind the newest sample; it is moved, by as little as that takes,
   into the range that keeps its reads clear of the head (see t_bounds). False when there
   is no such range: at its speed the grain needs more buffer than there is. */
bool motlet::live_start(const t_motlet *x, double pos, int32_t delay, int32_t duration, double speed,
    bool running, double &start)
{
    const int32_t frames = x->wavebuf->frames;
    if (frames <= 0)
    {
        start = 0;
        return true;  // nothing to read: the grain is placed as on any unbound table
    }
    const double l = (double)frames;
    const t_bounds b = bounds(x, duration);
    double dmin, dmax;
    if (!start_range(b, speed - b.h, duration, dmin, dmax))
        return false;
    double d = pos * l;
    d = d < dmin ? dmin : d > dmax ? dmax : d;
    start = frame_at(newest_at(x, delay, running), -d, l);
    return true;
}

/* After the freeze switch has changed: every grain in the pool was placed for the other
   state, and some would now read across the head (one reading close behind the newest
   sound when the recording stops reads on past it into the oldest; one reading close to
   the oldest when it starts again is caught by the head). A grain that has not sounded yet
   is moved just clear, as a new one is, or dropped when it no longer fits; one that is
   sounding plays on in a fading voice up to just before the read that would cross, its
   last FADE_MS (or what room there is) faded out. Returns the grains dropped. */
int motlet::live_switch(t_motlet *x)
{
    const int32_t frames = x->wavebuf->frames;
    const float e = frame_limit(x->windowbuf->frames);
    if (frames <= 0 || !(e > 0))
        return 0;
    const double l = (double)frames;
    int dropped = 0;
    for (int i = 0; i < MAXGRAINS; i++)
    {
        t_grain &g = x->grains[i];
        t_voice &v = x->voices[i];
        if (!(g.ephase < e) || !(g.esi >= 0) || !std::isfinite(g.si) || !(g.si >= 0))
            continue;  // free, or settled by the mixing loop at its next block
        if (steer_pending(x, i))
            continue;  // placed at its first sample, in the state of then, at the inlets' speed
        const bool own =
            std::memcmp(&v.si, &g.si, sizeof(float)) == 0 && (float)v.phase == g.phase;
        const double p = own ? v.phase : (double)g.phase;
        const bool back = own && (v.flags & VOICE_BACKWARD);
        const double left = g.esi > 0 ? std::ceil(((double)e - (double)g.ephase) / g.esi) + 1 : 1e18;
        const int32_t reads = left < 2e9 ? (int32_t)left : INT32_MAX;
        const t_bounds b = bounds(x, reads);
        const double drift = (back ? -(double)g.si : (double)g.si) - b.h;
        const double newest = newest_at(x, g.delay, false);
        const double d = from_newest(p, newest, l);
        /* The first read that would leave the bounds. The next read is where the slot
           stands, exactly: it needs no room for rounding. While recording, a block's
           writes come at its start, before its reads, so a read that falls behind the
           head no faster than the head moves (drift down to -1) is caught at the start
           of a block. */
        const int32_t n = x->blocksize > 0 ? x->blocksize : 1;
        double cross = 1e18;
        if (d > b.hi + b.room || d < b.lo - b.room)
            cross = 0;
        else if (drift > 0)
            cross = std::max(1.0, std::floor((b.hi - d) / drift) + 1);
        else if (drift < 0 && b.h > 0 && drift >= -1)
            cross = n * (std::max(0.0, std::floor((d - b.lo) / (-drift * n))) + 1);
        else if (drift < 0)
            cross = std::max(1.0, std::floor((d - b.lo) / -drift) + 1);
        if (cross > (double)reads)
            continue;  // clear to its end
        const bool sounded = g.ephase > 0 && g.delay <= 1;
        if (!sounded)
        {
            double dmin, dmax;
            if (start_range(b, drift, reads, dmin, dmax))
            {
                const double at = -d < dmin ? dmin : -d > dmax ? dmax : -d;
                const double q = frame_at(newest, -at, l);
                g.phase = (float)q;
                v = t_voice{q, g.si, back ? VOICE_BACKWARD : 0};
                continue;
            }
            dropped++;
        }
        else if (cross > 0)
        {
            const int32_t k = (int32_t)cross, fade = fade_length((double)x->sr);
            x->nfades = fade_grain(x->fades, g, v, x->pairs[i], (double)x->sr, k > fade ? k - fade : 0,
                k < fade ? k : fade, x->nsources > 1 ? &x->srcpans[i] : nullptr, x->fadepans);
            note_streams(x);
        }
        g.ephase = INACTIVE_PHASE;
    }
    return dropped;
}
