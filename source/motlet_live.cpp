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

#include <algorithm>
#include <cmath>
#include <cstring>

/* ---- recording ---- */

namespace {
#define MOTLET_LIVE_INLINE inline __attribute__((always_inline))

/* Every routine that takes or returns a vector is inlined into record_base or record_wide,
   which take and pass only pointers and numbers: GCC's note on how AVX vectors would be
   passed between routines built for different processors does not apply. */
#pragma GCC diagnostic ignored "-Wpsabi"

/* The words of one run, W samples at a time in the compiler's vector types, where a word
   is two floats wide (a 32-bit float Pd on a 64-bit machine): the whole word is written,
   the sample in its low half and 0 in the other. Input that is not finite (an exponent of
   all ones) is written as 0, as tabwrite~ does, so no grain reads an infinity or a NaN
   from the buffer. */
typedef uint32_t u4 __attribute__((vector_size(4 * sizeof(uint32_t))));
typedef uint32_t u8 __attribute__((vector_size(8 * sizeof(uint32_t))));

/* A vector of samples with every one that is not finite (an exponent of all ones) set to 0. */
template <typename V>
MOTLET_LIVE_INLINE V finite_or_zero(V s)
{
    const V exponent = V{} + 0x7f800000u;
    return s & ~(V)((s & exponent) == exponent);
}

/* The samples of a vector into the low halves of as many words, 0 in the high halves. */
MOTLET_LIVE_INLINE void store_words(t_word *w, u4 s)
{
    const u4 zero = {};
    const u4 lo = __builtin_shufflevector(s, zero, 0, 4, 1, 4);
    const u4 hi = __builtin_shufflevector(s, zero, 2, 4, 3, 4);
    std::memcpy(w, &lo, sizeof lo);
    std::memcpy(w + 2, &hi, sizeof hi);
}

MOTLET_LIVE_INLINE void store_words(t_word *w, u8 s)
{
    const u8 zero = {};
    const u8 lo = __builtin_shufflevector(s, zero, 0, 8, 1, 8, 2, 8, 3, 8);
    const u8 hi = __builtin_shufflevector(s, zero, 4, 8, 5, 8, 6, 8, 7, 8);
    std::memcpy(w, &lo, sizeof lo);
    std::memcpy(w + 4, &hi, sizeof hi);
}

/* The samples past the last whole pair of vectors, one at a time. */
__attribute__((noinline)) void record_tail(t_word *w, const t_sample *in, int n)
{
    for (int j = 0; j < n; j++)
    {
        uint32_t bits;
        std::memcpy(&bits, in + j, sizeof bits);
        const uint64_t word = ((bits & 0x7f800000u) == 0x7f800000u) ? 0 : bits;
        std::memcpy(w + j, &word, sizeof word);
    }
}

/* The words of one run, two vectors V of samples a turn, where a word is two floats wide
   (a 32-bit float Pd on a 64-bit machine): the whole word is written, the sample in its
   low half and 0 in the other. Input that is not finite is written as 0, as tabwrite~
   does, so no grain reads an infinity or a NaN from the buffer. */
template <typename V>
MOTLET_LIVE_INLINE void record_words(t_word *w, const t_sample *in, int n)
{
    constexpr int W = (int)(sizeof(V) / sizeof(uint32_t));
    const t_sample *end = in + (n & ~(2 * W - 1));
    for (; in != end; in += 2 * W, w += 2 * W)
    {
        V a, b;
        std::memcpy(&a, in, sizeof a);
        std::memcpy(&b, in + W, sizeof b);
        store_words(w, finite_or_zero(a));
        store_words(w + W, finite_or_zero(b));
    }
    if (n & (2 * W - 1))
        record_tail(w, in, n & (2 * W - 1));
}

void record_base(t_word *w, const t_sample *in, int n)
{
    if constexpr (sizeof(t_word) == 8 && sizeof(t_sample) == 4)
        record_words<u4>(w, in, n);
    else
        for (int j = 0; j < n; j++)
            w[j].w_float = std::isfinite(in[j]) ? in[j] : 0;
}

#if defined(__x86_64__)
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
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return record_wide;
#endif
    return record_base;
}
}  // namespace

const t_recordrun record_run = choose_run();

/* A block that reaches the buffer's end: to the end, then from the start, as often as it
   takes (a buffer shorter than the block is written round more than once). */
void record_wrapping(t_motlet *x, int n)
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
        done += run;
        h += run;
        if (h == frames)
            h = 0;
    }
    x->head = h;
}

void arm_redraw(t_motlet *x)
{
    x->redraw_armed = 1;
    clock_delay(x->x_redrawclock, 100);  // the graph at most ten times a second
}

/* After every binding of the tables: the head keeps its place in a buffer that still
   holds it, and starts again at the buffer's first frame in one that has become shorter. */
void live_rebound(t_motlet *x)
{
    const int32_t frames = x->wavebuf->frames;
    if (!(x->head >= 0 && x->head < frames))
        x->head = 0;
    x->blockhead = x->head;
}

/* The redraw clock: Pd redraws the array's graph if it is visible, and a list view of it
   if one is open. */
void live_redraw(t_motlet *x)
{
    x->redraw_armed = 0;
    if (x->wavebuf->frames > 0 && x->wavebuf->array)
        garray_redraw((t_garray *)x->wavebuf->array);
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

/* Where a grain reading the live buffer starts, in frames (start), for a grain at pos
   (0..1 of the buffer behind the newest sample) that first sounds on the block sample its
   delay gives, lasts `duration` samples and moves `speed` frames a sample (negative:
   backwards). The block is the coming one for a grain made by a message, the running one
   (running) for a grain the trigger starts in the audio routine.

   Counted from the newest sample at its start, a grain reads at sample k of its life the
   frame -D + speed k, where the newest sample is then k frames further on while recording
   (h = 1) and where it was while frozen (h = 0). Relative to the newest sample of its
   moment the read is -D + (speed - h) k, a straight line in k, so its two ends bound it:
   - its reach ahead must stay at or behind the newest sample: floor(read) + ahead <= 0;
   - its reach behind must stay on a sample still there: recording, the end of the block
     has overwritten all but the last frames - n samples, frozen all frames are there.
   The grain asks for D = pos * frames; it is moved, by as little as that takes, into the
   range these allow. False when there is no such range: at its speed the grain needs more
   buffer than there is. */
bool live_start(const t_motlet *x, double pos, int32_t delay, int32_t duration, double speed,
    bool running, double &start)
{
    const int32_t frames = x->wavebuf->frames;
    if (frames <= 0)
    {
        start = 0;
        return true;  // nothing to read: the grain is placed as on any unbound table
    }
    const double l = (double)frames;
    const double h = x->frozen ? 0 : 1;
    double newest;
    if (x->frozen)
        newest = (double)x->head - 1;
    else
    {
        const int32_t j = delay > 0 ? delay - 1 : 0;  // the grain's first sample in the block
        newest = (double)(running ? x->blockhead : x->head) + (double)j;
    }
    const double oldest = x->frozen ? 1 - l : (double)x->blocksize - l;
    const double ahead = 1 - reach_ahead(x->interp_wave);  // reads stay below this
    const double behind = oldest + reach_behind(x->interp_wave);
    const double drift = (speed - h) * (double)(duration > 0 ? duration : 0);
    const double room = drift_room(x, duration);
    const double dmin = std::max(0.0, drift) - ahead + room;
    const double dmax = std::min(0.0, drift) - behind - room;
    if (!(dmin <= dmax))
        return false;
    double d = pos * l;
    d = d < dmin ? dmin : d > dmax ? dmax : d;
    double p = std::fmod(newest - d, l);
    if (p < 0)
        p += l;
    if (!(p < l))
        p = 0;  // a position a rounding below the end: frame 0 is the same place
    start = p;
    return true;
}
