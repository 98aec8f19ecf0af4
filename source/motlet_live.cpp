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
/* One run of the input into consecutive words. Input that is not finite is written as 0,
   as tabwrite~ does, so no grain ever reads an infinity or a NaN from the buffer. Where a
   word is two floats wide (a 32-bit float Pd on a 64-bit machine) the whole word is
   written, the sample in its low half and 0 in the other, which the compiler can do a
   vector at a time. */
void record_run(t_word *w, const t_sample *in, int n)
{
    if constexpr (sizeof(t_word) == 8 && sizeof(t_float) == 4)
    {
        for (int j = 0; j < n; j++)
        {
            const t_sample s = in[j];
            uint32_t bits;
            std::memcpy(&bits, &s, sizeof bits);
            /* an exponent of all ones is an infinity or a NaN */
            const uint64_t word = ((bits & 0x7f800000u) == 0x7f800000u) ? 0 : bits;
            std::memcpy(w + j, &word, sizeof word);
        }
    }
    else
    {
        for (int j = 0; j < n; j++)
        {
            const t_sample s = in[j];
            w[j].w_float = std::isfinite(s) ? s : 0;
        }
    }
}
}  // namespace

/* The block's input into the buffer, from the head on, unless frozen. The head where the
   block began is kept: the trigger places its grains from it (live_start). */
void record_block(t_motlet *x, int n)
{
    x->blockhead = x->head;
    const int32_t frames = x->wavebuf->frames;
    if (x->frozen || frames <= 0 || !x->recin)
        return;
    t_word *w = x->wavebuf->samples;
    const t_sample *in = x->recin;
    int32_t h = x->head;
    if (!(h >= 0 && h < frames))
        h = 0;
    x->blockhead = h;
    for (int done = 0; done < n;)
    {
        const int run = (int)std::min<int64_t>(n - done, frames - h);
        record_run(w + h, in + done, run);
        done += run;
        h += run;
        if (h == frames)
            h = 0;
    }
    x->head = h;
    if (!x->redraw_armed)
    {
        x->redraw_armed = 1;
        clock_delay(x->x_redrawclock, 100);  // the graph at most ten times a second
    }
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
    const double dmin = std::max(0.0, drift) - ahead + ROOM;
    const double dmax = std::min(0.0, drift) - behind - ROOM;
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
