/* motlet~: the grain makers. "grain" places one grain as given; "spray" places a cloud
 * drawn between the bounds that "grist" sets; "pitchspray" places a cloud whose
 * frequencies come from the scale that "setscale" stores. They only fill slots: the
 * audio engine plays them from the next block on. */
#include "motlet.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace motlet;


/* ---- random draws ---- */

#ifndef PDINSTANCE
namespace {
/* One call of rand() per draw. Both numbers are 32767, not 32768, so the draw never
   reaches 1: the upper bound of a range is never drawn, nor a scale's last member. */
inline double unit_draw()
{
    return (double)(rand() % 32767) / 32767.0;
}
}  // namespace
#endif

namespace {
/* The value at u (0..1) between min and max. The difference is formed as a float, as it
   always was, so that ordinary clouds keep every bit. Between finite bounds more than the
   float range apart (-3e38 and 3e38) that difference is infinite, and the draw would be
   infinite or NaN: there alone the difference is formed in double, and the draw lies
   between the bounds. */
float between(float min, float max, double u)
{
    const float range = max - min;
    if (std::isinf(range) && std::isfinite(min) && std::isfinite(max))
        return (float)((double)min + u * ((double)max - (double)min));
    return (float)((double)min + u * (double)range);
}
}  // namespace

#ifndef PDINSTANCE
float motlet_boundrand(float min, float max)
{
    return between(min, max, unit_draw());
}
#endif

namespace {
/* Every draw of a grain maker: motlet_boundrand while the instance is not seeded, else
   the same formula on a value of the instance's own generator. A grain the audio routine
   starts (own) always draws from the instance's generator: rand() takes a lock. Where
   several Pds share the process (PDINSTANCE), the C library's generator would be shared
   by all of them, so every draw comes from the instance's own. */
float draw(t_motlet *x, float min, float max, bool own = false)
{
#ifndef PDINSTANCE
    if (!x->seeded && !own)
        return motlet_boundrand(min, max);
#else
    (void)own;
#endif
    return between(min, max, (double)(random_next(&x->rng) % 32767) / 32767.0);
}
}  // namespace

/* ---- placing a grain ---- */

namespace {
/* Why a grain is not placed, each with its console line: no free slot, or a cause that
   only the flags bring: a live buffer too short for the grain at its speed, a value of a
   steering inlet that is not a finite number. FITS: it is placed. */
enum t_fit
{
    NO_SLOT,
    NO_ROOM,
    BAD_POSITION,
    BAD_RATE,
    FITS
};
constexpr int CAUSES = FITS;

/* A pan on a ring of n channels: channel k alone at pan k / n, equal-power between the two
   nearest (the cosine and the sine of the fraction times a quarter turn), pan 1 being channel
   0 again. The gains into the pair's two channels, and the pair's first channel. */
int ring_pan(double pan, int channels, float &l, float &r)
{
    const double n = channels, at = pan * n;
    double c = std::floor(at);
    const double f = at - c;
    c -= n * std::floor(c / n);  // round the ring, from below 0 too
    if (!(c >= 0 && c < n && f >= 0 && f < 1))  // a pan that is not a number
        c = 0;
    const double angle = (f >= 0 && f < 1 ? f : 0) * 1.57079632679489661923;
    l = (float)cos(angle);
    r = (float)sin(angle);
    return (int)c;
}

/* With two or more sources each source channel is placed as a grain of its own. With two
   outlets (or one channel) source k of S sits at the grain's pan plus width times
   k / (S - 1) - 1/2, held to 0..1: at width 1 the first source is hard left and the last
   hard right of a grain at pan 0.5, and moving the pan moves the image; at width 0 every
   source sits at the grain's pan. Its gains are the sines of (1 - pan) and of pan times a
   quarter turn, exactly 1 and 0 at the ends, so that a stereo recording at pan 0.5 and
   width 1 plays as it is. On a ring of N channels source k sits at the grain's pan plus
   width times k / S, round the ring: at width 1 the sources lie evenly round it, so a
   recording of N channels at pan 0 plays channel k alone in channel k. One channel: every
   source at its amplitude. Each source's gains square to a sum of 1. */
void set_source_pans(t_motlet *x, float pan)
{
    const int s = x->nsources;
    const double width = x->width, p = pan;
    for (int k = 0; k < s; k++)
    {
        float &l = x->madepans.gain[k][0], &r = x->madepans.gain[k][1];
        int pair = 0;
        if (x->channels == 1)
        {
            l = 1;
            r = 0;
        }
        else if (x->channels != 2)
            pair = ring_pan(p + width * k / s, x->channels, l, r);
        else
        {
            double q = p + width * ((double)k / (s - 1) - 0.5);
            q = q > 1 ? 1 : q >= 0 ? q : 0;
            l = (float)sin((1 - q) * 1.57079632679489661923);
            r = (float)sin(q * 1.57079632679489661923);
        }
        x->madepans.pair[k] = (uint8_t)pair;
    }
}

/* Two channels: the stereo law the object always had. One: the grain at its amplitude.
   More: the ring (ring_pan). The gains go into the slot's panL and panR, the first of the
   two channels into madepair, which place_grain writes beside the slot; with two or more
   sources each source's into madepans. */
/* "route stream", "cycle" or "random": the grain whole in one channel, at its amplitude,
   its pan not looked at: its trigger stream's channel, round their count; the next in turn;
   or one drawn from the instance's generator. Every source of it goes there too. */
void route_whole(t_motlet *x, t_grain &g)
{
    const int n = x->channels;
    int c = 0;
    if (x->route == ROUTE_STREAM)
        c = x->stream % n;
    else if (x->route == ROUTE_CYCLE)
    {
        c = x->cycle % n;
        x->cycle = (c + 1) % n;
    }
    else
    {
        c = (int)(draw(x, 0, 1, true) * (float)n);
        c = c < n ? c : n - 1;
    }
    g.panL = n == 2 && c == 1 ? 0.0f : 1.0f;
    g.panR = n == 2 && c == 1 ? 1.0f : 0.0f;
    x->madepair = n == 2 ? 0 : c;
    for (int k = 0; k < x->nsources; k++)
    {
        x->madepans.gain[k][0] = g.panL;
        x->madepans.gain[k][1] = g.panR;
        x->madepans.pair[k] = (uint8_t)x->madepair;
    }
}

void set_pan(t_motlet *x, t_grain &g, float pan)
{
    x->madepair = 0;
    if (x->route != ROUTE_PAN)
    {
        route_whole(x, g);
        return;
    }
    if (x->nsources > 1)
        set_source_pans(x, pan);
    if (x->channels == 1)
    {
        g.panL = 1;
        g.panR = 0;
        return;
    }
    if (x->channels != 2)
    {
        x->madepair = ring_pan((double)pan, x->channels, g.panL, g.panR);
        return;
    }
    const double angle = (double)pan * PAN_QUARTER_TURN;
    g.panL = (float)cos(angle);
    g.panR = (float)sin(angle);
}

/* The window is read once over the grain's length. A grain shorter than one sample
   gets no increment: it is never placed (see place_grain). */
float window_increment(const t_motlet *x, int32_t duration)
{
    return duration > 0 ? (float)x->windowbuf->frames / (float)duration : 0.0f;
}

/* Whether slot i holds a grain made by a message that waits for the audio routine to
   settle its start and speed from the steering inlets (later: what it keeps till then).
   Kept out of line: the grain makers of a box without steering inlets stay as small. */
MOTLET_NOINLINE void note_pending(t_motlet *x, int i, bool on, const t_steer *later)
{
    const uint64_t bit = (uint64_t)1 << (i % 64);
    uint64_t &w = x->pending[i / 64];
    if (on && later)
        x->steers[i] = *later;
    if (on == ((w & bit) != 0))
        return;
    w ^= bit;
    x->npending += on ? 1 : -1;
    note_streams(x);
}

/* Writes a made grain into its slot, all fields at once. Three kinds of grain are left
   cleared, so that nothing ever brings them back: one shorter than a sample, which has
   nothing to play; one made while no window table is bound, whose envelope would
   otherwise stand still at its first frame for ever once a table arrives; and one made
   while no wave table is bound, whose frequency gave it no speed (a frequency is wave
   frames a second), so that it would sound as a pulse of the table's first frame once a
   table arrives. The draws and the slot search have happened as for any grain, so the
   grains after them come out the same. */
MOTLET_INLINE bool place_grain(t_motlet *x, int slot, t_grain g, const t_voice &v,
    const t_steer *later = nullptr)
{
    if (g.duration <= 0 || x->windowbuf->frames <= 0 || x->wavebuf->frames <= 0)
        g.ephase = INACTIVE_PHASE;
    x->grains[slot] = g;
    mark_slot(x, slot);
    x->voices[slot] = v;
    x->pairs[slot] = (uint8_t)x->madepair;
    if (x->nsources > 1)
        x->srcpans[slot] = x->madepans;
    x->starts[slot] =
        clock_gettimesince(x->reftime) + (double)(g.delay > 0 ? g.delay - 1 : 0) * x->msecpersamp;
    if (v.flags & VOICE_BACKWARD)
        x->backward_made = 1;
    const bool placed = g.ephase < frame_limit(x->windowbuf->frames);
    if (x->steer_pos || x->steer_rate)
        note_pending(x, slot, placed && later, later);
    return placed;
}

/* A grain read forward from frame 0, as "grain" and the clouds make it by default. */
bool place_grain(t_motlet *x, int slot, t_grain g)
{
    return place_grain(x, slot, g, t_voice{0.0, g.si, 0});
}

/* Sets where a grain starts reading the wave, a fraction 0..1 of the table, and its
   direction; g.si is its final (not negative) increment. The start of 1, the end of
   the table, is frame 0 again. */
t_voice start_at(const t_motlet *x, t_grain &g, double pos, bool backward)
{
    const double w = (double)x->wavebuf->frames;
    double p = pos * w;
    if (!(p < w))
        p = 0;
    g.phase = (float)p;
    return t_voice{p, g.si, backward ? VOICE_BACKWARD : 0};
}

/* Where a grain starts and its direction, as start_at, in the wave table or, with -in, in
   the live buffer counted back from the head and clear of it (see motlet_live.cpp), from
   the grain's delay, duration and increment. False when the grain can't fit in the buffer
   at its speed (NO_ROOM). The grain the trigger starts (running) counts from the running
   block. */
t_fit start_grain(const t_motlet *x, t_grain &g, double pos, bool backward, t_voice &v,
    bool running = false)
{
    if (!x->live)
    {
        v = start_at(x, g, pos, backward);
        return FITS;
    }
    double p;
    const double speed = backward ? -(double)g.si : (double)g.si;
    if (!live_start(x, pos, g.delay, g.duration, speed, running, p))
        return NO_ROOM;
    if (!((float)p < (float)x->wavebuf->frames))
        p = 0;  // rounds to the end: frame 0 is the same place
    g.phase = (float)p;
    v = t_voice{p, g.si, backward ? VOICE_BACKWARD : 0};
    return FITS;
}

/* ---- steering: the position and rate inlets ---- */

/* A value wrapped into [0, 1); one a rounding below a whole number is 0. */
double wrap_unit(double v)
{
    const double f = v - std::floor(v);
    return f < 1 ? f : 0;
}

/* Where a grain starts and how fast it reads, from the steering inlets at sample j of the
   running block, in the audio routine: the position inlet's value wrapped into [0, 1),
   plus pos (its spread) wrapped again, for a grain it places (follows), else pos itself;
   the grain's increment times the rate's magnitude, a negative rate turning the grain
   round. A value that is not finite, or an increment it makes too large for a float, makes
   no grain (BAD_POSITION, BAD_RATE), nor does a live buffer too short for it (NO_ROOM). */
t_fit steer_grain(const t_motlet *x, t_grain &g, int j, double pos, bool follows, bool backward,
    t_voice &v)
{
    /* a trigger stream reads the inlets' channel of its number, round their count */
    const size_t block = (size_t)x->blocksize;
    if (follows && x->steer_pos)
    {
        const double s = x->posin
            ? (double)x->posin[(size_t)(x->stream % x->poschans) * block + (size_t)j]
            : 0;
        if (!std::isfinite(s))
            return BAD_POSITION;
        pos = wrap_unit(wrap_unit(s) + pos);
    }
    if (x->steer_rate)
    {
        const double r = x->ratein
            ? (double)x->ratein[(size_t)(x->stream % x->ratechans) * block + (size_t)j]
            : 1;
        const double si = (double)g.si * std::fabs(r);
        if (!(si <= FLT_MAX))  // NaN and infinities included
            return BAD_RATE;
        g.si = (float)si;
        backward = backward != (r < 0);
    }
    return start_grain(x, g, pos, backward, v, true);
}

/* Whether a grain made by a message waits for the steering inlets: the rate steers every
   grain, the position those it places (follows). */
bool steered_later(const t_motlet *x, bool follows)
{
    return x->steer_rate || (follows && x->steer_pos);
}

/* A grain made by a message that the steering inlets settle at its first sample: it waits
   at frame 0 of the table, read forward or backward as drawn, and keeps what it will start
   from. */
void hold_grain(t_grain &g, double pos, bool follows, bool backward, t_voice &v, t_steer &later)
{
    g.phase = 0;
    v = t_voice{0.0, g.si, backward ? VOICE_BACKWARD : 0};
    later = t_steer{(float)pos, follows ? 1 : 0};
}

/* The sampler's draws for a cloud grain, after all the classic ones: its start when
   "position" gives a range, then its direction while "reverse" is between 0 and 1. With
   the steering inlets, the grain the audio routine starts (own) reads them at its first
   sample at once; one made by a message keeps its draws for then (later). */
t_fit finish_cloud_grain(t_motlet *x, t_grain &g, t_voice &v, bool own = false,
    t_steer *later = nullptr)
{
    const double pos =
        x->minpos < x->maxpos ? (double)draw(x, x->minpos, x->maxpos, own) : (double)x->minpos;
    bool backward = x->reverse >= 1;
    if (x->reverse > 0 && x->reverse < 1)
        backward = draw(x, 0, 1, own) < x->reverse;
    if (steered_later(x, true))
    {
        if (own)
            return steer_grain(x, g, g.delay > 0 ? g.delay - 1 : 0, pos, true, backward, v);
        hold_grain(g, pos, true, backward, v, *later);
        return FITS;
    }
    return start_grain(x, g, pos, backward, v, own);
}

int cloud_size(const t_motlet *x)
{
    return x->events < MAXCLOUD ? x->events : MAXCLOUD;
}

/* The wave increment of a cloud grain of frequency f, in wave frames a sample. With -in,
   until the first "grist", it is the buffer's own speed, one frame a sample (times
   "transpose"), whatever f: the classic defaults of 220 to 880 Hz would read a buffer of
   seconds hundreds of times over in a grain, more than any buffer holds, and every grain
   would be refused. The frequency is drawn all the same, so that the draws after it come
   out as with any bounds. */
float cloud_increment(const t_motlet *x, float f)
{
    if (x->own_speed && x->wavebuf->frames > 0)
        return x->transpose;
    return (float)x->wavebuf->frames * (f * x->transpose) / x->sr;
}

/* The draws for onset (random onsets only), duration, pan and amplitude of grain i of a
   cloud, in that order. A steady onset of a grain the audio routine starts (own) is 0,
   whatever "events" is. */
void draw_cloud_grain(t_motlet *x, int i, t_grain &g, bool own)
{
    if (x->steady)
        g.delay = own ? 0 : (int32_t)(((int64_t)i * x->horizon) / x->events);
    else
        g.delay = int_from_double(draw(x, 0, (float)x->horizon, own));
    g.duration = int_from_double(draw(x, x->mindur, x->maxdur, own));
    g.phase = 0;
    g.ephase = 0;
    set_pan(x, g, draw(x, x->minpan, x->maxpan, own));
    g.amplitude = draw(x, x->minamp, x->maxamp, own);
    g.esi = window_increment(x, g.duration);
}

/* ---- streams: the message's place in the block, the full pool ---- */

/* With "precise" on, how many samples into the coming block the message's logical time
   lies, as vline~ reckons it from the time the last block noted (see note_block_time in
   motlet_frame.cpp), to the nearest sample; 0 while off, before the first block, or for
   a time the coming block can't hold (audio off, or a subpatch switched off). A time in
   the block's last half sample rounds to the block's length: the next block's first
   sample, which the grain's delay reaches as well as any other. */
int32_t message_offset(const t_motlet *x)
{
    if (!x->precise || x->lastlogical < 0 || !(x->msecpersamp > 0))
        return 0;
    const double r = (clock_gettimesince(x->reftime) - x->blocktime) / x->msecpersamp;
    return r >= 0 && r < (double)x->ahead ? (int32_t)std::floor(r + 0.5) : 0;
}

/* A delay d moved k samples later. d = 0 and d = 1 both sound on the block's first
   sample, so a moved grain waits k + 1. */
int32_t delay_by(int32_t d, int32_t k)
{
    if (k <= 0)
        return d;
    const int32_t base = d > 0 ? d : 1;
    return base > INT32_MAX - k ? INT32_MAX : base + k;
}

}  // namespace

/* The order in which a cloud steals once it has filled the pool: the slots in a heap on
   (start, index), the grain that started longest ago on top, so that each of a large
   cloud's steals costs a few steps instead of a walk over all 512 starts. It lives on the
   stack of one "spray" or "pitchspray", is built at the cloud's first steal, and follows
   every grain the cloud then places. Its top is always the slot oldest_slot() would find:
   the starts are finite, and equal starts go by index. */
struct motlet::t_steal_order
{
    int16_t heap[MAXGRAINS];  // slots, the one that started longest ago first
    int16_t at[MAXGRAINS];    // each slot's place in the heap
    bool built = false;
    bool full = false;  // the last slot taken was stolen, so none is free
};

namespace {
/* The slot whose grain started longest ago (the lowest start, the lowest index of
   equals). Only called with every slot taken. */
int oldest_slot(const t_motlet *x)
{
    int oldest = 0;
    for (int i = 1; i < MAXGRAINS; i++)
        if (x->starts[i] < x->starts[oldest])
            oldest = i;
    return oldest;
}

bool started_before(const t_motlet *x, int a, int b)
{
    return x->starts[a] < x->starts[b] || (x->starts[a] == x->starts[b] && a < b);
}

void swap_places(t_steal_order &o, int i, int j)
{
    const int16_t a = o.heap[i], b = o.heap[j];
    o.heap[i] = b;
    o.heap[j] = a;
    o.at[b] = (int16_t)i;
    o.at[a] = (int16_t)j;
}

void sift_down(const t_motlet *x, t_steal_order &o, int i)
{
    for (;;)
    {
        const int l = 2 * i + 1, r = l + 1;
        int m = i;
        if (l < MAXGRAINS && started_before(x, o.heap[l], o.heap[m]))
            m = l;
        if (r < MAXGRAINS && started_before(x, o.heap[r], o.heap[m]))
            m = r;
        if (m == i)
            return;
        swap_places(o, i, m);
        i = m;
    }
}

void sift_up(const t_motlet *x, t_steal_order &o, int i)
{
    while (i > 0 && started_before(x, o.heap[i], o.heap[(i - 1) / 2]))
    {
        swap_places(o, i, (i - 1) / 2);
        i = (i - 1) / 2;
    }
}

/* The slot to steal: the top of the cloud's order, built from the starts the first time. */
int oldest_in(const t_motlet *x, t_steal_order &o)
{
    if (!o.built)
    {
        for (int i = 0; i < MAXGRAINS; i++)
        {
            o.heap[i] = (int16_t)i;
            o.at[i] = (int16_t)i;
        }
        for (int i = MAXGRAINS / 2 - 1; i >= 0; i--)
            sift_down(x, o, i);
        o.built = true;
    }
    return o.heap[0];
}

/* Where the next grain of a cloud looks for its slot, after one went into `slot`, placed
   or left free. The slots below it were taken before the cloud or hold a grain of the
   cloud, and nothing in the call frees them, so the search finds the same slot as one from
   slot 0 without walking the full part of the table again for every grain; after a steal
   that placed its grain, no slot is free at all. The cloud's order follows the slot's new
   start. */
int next_search(const t_motlet *x, t_steal_order &o, bool placed, int slot)
{
    if (o.built)
    {
        sift_up(x, o, o.at[slot]);
        sift_down(x, o, o.at[slot]);
    }
    if (!placed)
        return slot;
    return o.full ? MAXGRAINS : slot + 1;
}

/* Hands a stolen slot's grain to a fading voice, if it has sounded: its window has moved
   on from its first frame. A grain still waiting, or made since the last block (most
   often by the very cloud that steals it), has made no sound and just goes. */
void fade_out(t_motlet *x, int slot)
{
    const t_grain &g = x->grains[slot];
    if (g.ephase > 0 && g.ephase < frame_limit(x->windowbuf->frames) && g.delay <= 1)
    {
        x->nfades = fade_grain(x->fades, g, x->voices[slot], x->pairs[slot], (double)x->sr, 0, -1,
            x->nsources > 1 ? &x->srcpans[slot] : nullptr, x->fadepans);
        note_streams(x);
    }
}

void count_refusal(t_motlet *x)
{
    if (x->refused < INT32_MAX)
        x->refused++;
}
}  // namespace

/* The refusals of one message, by cause, for its lines at its end. */
struct motlet::t_tally
{
    int32_t n[CAUSES] = {};
};

namespace {
/* The refusals of a cause that wait for the refusals' clock. */
int32_t &held(t_motlet *x, int cause)
{
    return cause == NO_SLOT ? x->audio_refused : x->held_refusals[cause - 1];
}

void add_count(int32_t &n, int32_t k)
{
    n = k < INT32_MAX - n ? n + k : INT32_MAX;
}

/* Whether the refusals of messages wait for the refusals' clock as well, as those of the
   audio routine do: in a box whose flags bring refusals of their own (-in's buffer, -pos's
   and -rate's values), where a [metro] of grains that can't fit would print a line each
   time. A box without them prints each message's refusals at once, as it always did. */
bool merges_refusals(const t_motlet *x)
{
    return x->live || x->steer_pos || x->steer_rate;
}

/* A grain refused, counted for "report", the slot left as it was: from a message into its
   tally, printed at the message's end; from the audio routine (no tally) held for a clock,
   which a refusal sets only while it is not set already (see report_audio_refusals). */
void refuse(t_motlet *x, t_fit cause, t_tally *tally)
{
    count_refusal(x);
    if (cause == NO_ROOM)
    {
        x->unfit_frames = x->wavebuf->frames;  // for its line, which may come a second later
        x->unfit_frozen = x->frozen;
    }
    if (tally)
    {
        add_count(tally->n[cause], 1);
        return;
    }
    add_count(held(x, cause), 1);
    if (!x->refusals_held)  // else the clock's next line counts this one
    {
        x->refusals_held = 1;
        clock_delay(x->x_refusedclock, 0);
    }
}

/* The line of grains a live buffer is too short for. A grain of frequency f reads f
   buffer lengths a second, sr / frames Hz plays the sound as recorded: recording, a grain
   keeps clear of the head only while it gains or loses less than the buffer on it, so it
   lasts under 1 / |f - sr / frames| seconds; frozen, it reads less than the buffer, so it
   lasts under 1 / |f| seconds. */
void print_no_room(t_motlet *x, int32_t k)
{
    const int frames = (int)x->unfit_frames;
    if (!x->unfit_frozen && frames <= x->blocksize)
    {
        if (k == 1)
            pd_error(x,
                "motlet~: grain refused: the buffer (%d frames) must be longer than a "
                "block (%d samples)",
                frames, (int)x->blocksize);
        else
            pd_error(x,
                "motlet~: %d grains refused: the buffer (%d frames) must be longer "
                "than a block (%d samples)",
                (int)k, frames, (int)x->blocksize);
    }
    else if (x->unfit_frozen)
    {
        if (k == 1)
            pd_error(x,
                "motlet~: grain too long or too fast for the frozen buffer (%d frames): "
                "frequencies count buffer lengths a second, and a grain of F Hz must last "
                "under 1/F s",
                frames);
        else
            pd_error(x,
                "motlet~: %d grains too long or too fast for the frozen buffer (%d "
                "frames): frequencies count buffer lengths a second, and a grain of F Hz must "
                "last under 1/F s",
                (int)k, frames);
    }
    else
    {
        const double own = (double)x->sr / frames;
        if (k == 1)
            pd_error(x,
                "motlet~: grain too long or too fast for the buffer (%d frames): "
                "frequencies count buffer lengths a second, %g Hz plays it as recorded, and "
                "a grain D Hz from that must last under 1/D s",
                frames, own);
        else
            pd_error(x,
                "motlet~: %d grains too long or too fast for the buffer (%d frames): "
                "frequencies count buffer lengths a second, %g Hz plays it as recorded, and "
                "a grain D Hz from that must last under 1/D s",
                (int)k, frames, own);
    }
}

/* One line for each cause with refusals, in the order of the causes. */
void print_counts(t_motlet *x, const int32_t *n)
{
    if (n[NO_SLOT] == 1)
        pd_error(x, "could not insert grain");
    else if (n[NO_SLOT] > 1)
        pd_error(x, "could not insert %d grains", (int)n[NO_SLOT]);
    if (n[NO_ROOM] > 0)
        print_no_room(x, n[NO_ROOM]);
    if (n[BAD_POSITION] == 1)
        pd_error(x, "motlet~: grain refused: the position inlet was not a finite number");
    else if (n[BAD_POSITION] > 1)
        pd_error(x, "motlet~: %d grains refused: the position inlet was not a finite number",
            (int)n[BAD_POSITION]);
    if (n[BAD_RATE] == 1)
        pd_error(x,
            "motlet~: grain refused: the rate inlet was not a finite number, or too "
            "large");
    else if (n[BAD_RATE] > 1)
        pd_error(x,
            "motlet~: %d grains refused: the rate inlet was not a finite number, or "
            "too large",
            (int)n[BAD_RATE]);
}

/* The refusals of one message, at its end: printed at once, as they always were; in a box
   whose refusals merge, only when no line of refusals has come within the last second,
   else held for the clock's next line, with its count. */
void report_refusals(t_motlet *x, const t_tally &t)
{
    if (!merges_refusals(x))
    {
        print_counts(x, t.n);
        return;
    }
    bool any = false;
    for (int c = 0; c < CAUSES; c++)
    {
        add_count(held(x, c), t.n[c]);
        any = any || t.n[c] > 0;
    }
    if (!any || x->refusals_held)
        return;
    print_held_refusals(x);
    x->refusals_held = 1;
    clock_delay(x->x_refusedclock, REFUSALS_MS);
}
}  // namespace

bool motlet::print_held_refusals(t_motlet *x)
{
    int32_t n[CAUSES];
    bool any = false;
    for (int c = 0; c < CAUSES; c++)
    {
        n[c] = held(x, c);
        held(x, c) = 0;
        any = any || n[c] > 0;
    }
    print_counts(x, n);
    return any;
}

/* The first free slot from `from` on. With none free: the slot of the grain that started
   longest ago while "steal" is on, its sound handed to a fading voice; else -1, the
   refusal in the message's tally, or, from the audio routine (no tally), held for a
   clock. Either counts for "report". */
int motlet::take_slot(t_motlet *x, int from, t_tally *tally, t_steal_order *order)
{
    const int slot = find_free_slot(x, from);
    if (order)
        order->full = slot < 0;
    if (slot >= 0)
        return slot;
    if (x->steal)
    {
        count_refusal(x);
        const int oldest = order ? oldest_in(x, *order) : oldest_slot(x);
        fade_out(x, oldest);
        x->grains[oldest].ephase = INACTIVE_PHASE;
        return oldest;
    }
    refuse(x, NO_SLOT, tally);
    return -1;
}

/* The grain an inlet crossing at sample j of this block starts, from the audio routine:
   drawn as grain 0 of a "spray" is, onset draw included (so that a seeded stream and a
   seeded one-grain cloud agree), from the instance's own generator, and set to sound on
   sample j. Nothing here allocates, locks or prints. */
void motlet::start_triggered_grain(t_motlet *x, int j, int n)
{
    const int slot = take_slot(x, 0, nullptr);
    if (slot < 0)
        return;
    t_grain g;
    draw_cloud_grain(x, 0, g, true);
    const float f = draw(x, x->minfreq, x->maxfreq, true);
    g.si = cloud_increment(x, f);
    g.delay = j + 1;
    t_voice v;
    const t_fit fit = finish_cloud_grain(x, g, v, true);
    if (fit != FITS)
    {
        refuse(x, fit, nullptr);
        return;
    }
    place_grain(x, slot, g, v);
    x->starts[slot] = x->blocktime + (double)(j - n) * x->msecpersamp;  // see note_block_time
}

/* Every grain made by a message that waits for the steering inlets and first sounds in
   this block: its start and speed from the inlets at that sample (steer_grain). One the
   inlets refuse is cleared and counted as a refused grain; its line comes from a clock. A
   slot emptied since (the window table rebound shorter, the grains silenced) has nothing
   left to settle. Nothing here allocates, locks or prints. */
void motlet::settle_steered_grains(t_motlet *x, float eframes, int n)
{
    for (int w = 0; w < MAXGRAINS / 64; w++)
        for (uint64_t bits = x->pending[w]; bits; bits &= bits - 1)
        {
            const int i = w * 64 + lowest_bit(bits);
            t_grain &g = x->grains[i];
            const int j = g.delay > 0 ? g.delay - 1 : 0;
            if (g.ephase < eframes && j >= n)
                continue;  // not yet
            note_pending(x, i, false, nullptr);
            if (!(g.ephase < eframes))
                continue;
            const t_steer &s = x->steers[i];
            t_voice &v = x->voices[i];
            const t_fit fit = steer_grain(x, g, j, (double)s.pos, s.follows != 0,
                (v.flags & VOICE_BACKWARD) != 0, v);
            if (fit != FITS)
            {
                g.ephase = INACTIVE_PHASE;
                refuse(x, fit, nullptr);
                continue;
            }
            if (v.flags & VOICE_BACKWARD)
                x->backward_made = 1;
        }
}

namespace {
/* What "spray" and "pitchspray" share for grain i of a cloud: the slot, then the draws
   (draw_cloud_grain), the onset moved by the message's offset k. False when no slot is
   free: the cloud ends there, the refusal in its tally. */
bool start_cloud_grain(t_motlet *x, int i, int from, int32_t k, t_steal_order &order,
    t_tally &tally, int &slot, t_grain &g)
{
    slot = take_slot(x, from, &tally, &order);
    if (slot < 0)
        return false;
    draw_cloud_grain(x, i, g, false);
    g.delay = delay_by(g.delay, k);
    return true;
}
}  // namespace

/* ---- single grains ---- */

namespace {
/* Whether the "%f" of a refusal's line hides why v, a finite number, lies outside lo..hi:
   it prints v as a number inside them (1.0000001 as 1.000000, -1e-7 as -0.000000), or v
   is so large that its dozens of digits (39 for 3e38) hide its size. A second line then
   gives v with the digits that show it. */
bool hidden_by_f(double v, double lo, double hi)
{
    if (!std::isfinite(v))
        return false;
    if (std::fabs(v) >= 1e7)  // more digits before the point than a float holds
        return true;
    char s[64];
    snprintf(s, sizeof s, "%f", v);
    const double shown = strtod(s, nullptr);
    return shown >= lo && shown <= hi;
}

/* Any finite amplitude, 0 and negative ones included. An infinite or NaN one would put
   infinities or NaN into both outlets and into every filter after them. */
bool amplitude_is_legal(float amp)
{
    return std::isfinite(amp);
}

/* The first four arguments of "grain" and "grainpos", each refused with its own line, in
   this order: duration (whole milliseconds), frequency (negative only where `backward`
   allows it, for a grain read backwards), pan, amplitude. */
bool single_grain_args(t_motlet *x, int argc, const t_atom *argv, bool backward, float &dur,
    float &freq, float &amp, float &pan)
{
    dur = (float)int_from_double(atom_getfloatarg(0, argc, argv));
    freq = float_arg(1, argc, argv);
    amp = float_arg(2, argc, argv);
    pan = float_arg(3, argc, argv);
    if (!(dur > 0))
    {
        pd_error(x, "illegal duration:%f", dur);
        return false;
    }
    if (!((backward ? std::fabs(freq) : freq) > 0))  // NaN included
    {
        pd_error(x, "illegal frequency:%f", freq);
        if (hidden_by_f(freq, 1, 0))  // only a huge one: what "%f" shows is 0 or less
            post("motlet~: the frequency was %.9g: it must be above 0", freq);
        return false;
    }
    if (!(pan >= 0 && pan <= 1))
    {
        pd_error(x, "illegal pan:%f", pan);
        if (hidden_by_f(pan, 0, 1))
            post("motlet~: the pan was %.9g: it must lie from 0 to 1", pan);
        return false;
    }
    if (!amplitude_is_legal(amp))
    {
        pd_error(x, "illegal amplitude:%f", amp);
        return false;
    }
    return true;
}

/* The grain of "grain" and "grainpos" from checked arguments: from frame 0, at the
   frequency's magnitude, sounding from the next block (or at the message's time). */
t_grain single_grain(t_motlet *x, float dur, float freq, float amp, float pan)
{
    t_grain g;
    g.delay = delay_by(0, message_offset(x));
    g.duration = int_from_double((0.001 * (double)x->sr) * (double)dur);
    g.phase = 0;
    g.ephase = 0;
    set_pan(x, g, pan);
    g.amplitude = amp;
    g.esi = window_increment(x, g.duration);
    g.si = (float)x->wavebuf->frames * std::fabs(freq) / x->sr;
    return g;
}
}  // namespace

/* "grain duration frequency amplitude pan": one grain, no draws, sounding from the next
   block. The duration is taken in whole milliseconds. */
void motlet_grain(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc < 4)
    {
        pd_error(x, "grain takes 4 arguments, not %d", argc);
        post("duration frequency amplitude pan");
        return;
    }
    float dur, freq, amp, pan;
    if (!single_grain_args(x, argc, argv, false, dur, freq, amp, pan))
        return;
    t_tally refused;
    const int slot = take_slot(x, 0, &refused);
    if (slot < 0)
    {
        report_refusals(x, refused);
        return;
    }
    t_grain g = single_grain(x, dur, freq, amp, pan);
    if (steered_later(x, true))
    {
        t_voice v;  // from the position inlet's value, or frame 0 / the newest sound
        t_steer later;
        hold_grain(g, 0, true, false, v, later);
        place_grain(x, slot, g, v, &later);
        return;
    }
    if (!x->live)
    {
        place_grain(x, slot, g);
        return;
    }
    t_voice v;  // in a live buffer, from the newest sound
    const t_fit fit = start_grain(x, g, 0, false, v);
    if (fit != FITS)
    {
        refuse(x, fit, &refused);
        report_refusals(x, refused);
        return;
    }
    place_grain(x, slot, g, v);
}

/* ---- random clouds ---- */

void motlet_spray(t_motlet *x)
{
    const int n = cloud_size(x);
    const int32_t k = message_offset(x);
    t_steal_order order;
    t_tally refused;
    for (int i = 0, from = 0; i < n; i++)
    {
        int slot;
        t_grain g;
        if (!start_cloud_grain(x, i, from, k, order, refused, slot, g))
            break;
        const float f = draw(x, x->minfreq, x->maxfreq);
        g.si = cloud_increment(x, f);
        t_voice v;
        t_steer later;
        bool placed = false;
        const t_fit fit = finish_cloud_grain(x, g, v, false, &later);
        if (fit == FITS)
            placed = place_grain(x, slot, g, v, steered_later(x, true) ? &later : nullptr);
        else
            refuse(x, fit, &refused);
        from = next_search(x, order, placed, slot);
    }
    report_refusals(x, refused);
}

/* "grist events horizon minfreq maxfreq minpan maxpan minamp maxamp mindur maxdur".
   The milliseconds are kept as given; the sample values multiply the rate by 0.001
   first, which can give one sample more in the horizon than a later rate change does. */
void motlet_grist(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc < 10)
    {
        pd_error(x, "grist takes 10 arguments:");
        post("events horizon minfreq maxfreq minpan maxpan minamp maxamp mindur maxdur");
        return;
    }
    /* A bound that is not a finite number would make every draw between it and the other
       one infinite or NaN: the message is refused, naming the first such argument. */
    static const char *const names[10] = {"events", "horizon", "minfreq", "maxfreq", "minpan",
        "maxpan", "minamp", "maxamp", "mindur", "maxdur"};
    for (int i = 0; i < 10; i++)
        if (!std::isfinite(float_arg(i, argc, argv)))
        {
            pd_error(x, "grist: %s must be a finite number", names[i]);
            return;
        }
    x->events = int_from_double(atom_getfloatarg(0, argc, argv));
    x->horizon_ms = float_arg(1, argc, argv);
    x->minfreq = float_arg(2, argc, argv);
    x->maxfreq = float_arg(3, argc, argv);
    x->minpan = float_arg(4, argc, argv);
    x->maxpan = float_arg(5, argc, argv);
    x->minamp = float_arg(6, argc, argv);
    x->maxamp = float_arg(7, argc, argv);
    x->mindur_ms = float_arg(8, argc, argv);
    x->maxdur_ms = float_arg(9, argc, argv);
    x->own_speed = 0;  // -in: the frequencies given from now on
    const double k = 0.001 * (double)x->sr;
    x->mindur = (float)((double)x->mindur_ms * k);
    x->maxdur = (float)((double)x->maxdur_ms * k);
    x->horizon = int_from_double((double)x->horizon_ms * k);
    if (x->minfreq < 0)
        x->minfreq = -x->minfreq;
    if (x->maxfreq < 0)
        x->maxfreq = -x->maxfreq;
    if (x->minpan < 0)
        x->minpan = 0;
    if (x->maxpan > 1)
        x->maxpan = 1;
    if (x->events < 0)
        x->events = 0;
}

void motlet_events(t_motlet *x, t_floatarg f)
{
    if (!(f > 0))
    {
        post("events must be positive!");
        return;
    }
    x->events = int_from_double(f);
}

void motlet_steady(t_motlet *x, t_floatarg f)
{
    x->steady = flag_from_float(f);
}

void motlet_transpose(t_motlet *x, t_floatarg f)
{
    if (!(f > 0))
    {
        pd_error(x, "transpose factor must be greater than zero!");
        return;
    }
    x->transpose = (float)f;
}

/* ---- scale clouds ---- */

/* "setscale f1 f2 ...": members are kept as given, unsorted and unchecked; a symbol
   counts as 0. A refused scale leaves the stored one in place. */
void motlet_setscale(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc > MAXSCALE)
    {
        pd_error(x, "%d is the maximum size scale", MAXSCALE);
        return;
    }
    if (argc < 2)
    {
        pd_error(x, "there must be at least 2 members in scale");
        return;
    }
    for (int i = 0; i < argc; i++)
        x->pitchscale[i] = float_arg(i, argc, argv);
    x->scale_len = argc;
}

/* The index range of the members between low and high: from the first member that is
   not below low to the last that is not above high. The scale need not be ordered. A
   range of fewer than two positions gives the whole scale. */
void motlet_constrain(int *first, int *last, float low, float high, float *scale, int count)
{
    const int n = count - 1;
    int f = 0;
    while (f < n && low > scale[f])
        f++;
    if (f == n)
    {
        *first = 0;
        *last = n;
        return;
    }
    int l = n;
    while (l > 0 && scale[l] > high)
        l--;
    if (l <= f)
    {
        *first = 0;
        *last = n;
    }
    else
    {
        *first = f;
        *last = l;
    }
}

/* A cloud whose frequencies are scale members times "transpose", detuned by up to
   "pitchdev". A grain below "lowblock" or above "highblock" is dropped with a line, but
   counts as one of the cloud's events. */
void motlet_pitchspray(t_motlet *x)
{
    if (x->scale_len < 2)
    {
        pd_error(x, "scale is undefined");
        return;
    }
    float lowfactor = 0, highfactor = 0;
    if (x->pitchdev != 0)
    {
        lowfactor = 1 / (1 + x->pitchdev);
        highfactor = 1 + x->pitchdev;
    }
    if (x->events <= 0)
        return;
    const float v = (float)x->wavebuf->frames;
    /* The member range: the whole scale, or the confined range, which nothing changes
       during the cloud. Walking the scale once per grain would make a cloud of many
       aborted grains over a long scale cost events times scale members. */
    int f = 0, l = x->scale_len - 1;
    if (x->constrain_scale)
        motlet_constrain(&f, &l, x->minfreq, x->maxfreq, x->pitchscale, x->scale_len);
    const int count = cloud_size(x);
    const int32_t late = message_offset(x);
    t_steal_order order;
    t_tally refused;
    for (int i = 0, from = 0; i < count; i++)
    {
        int slot;
        t_grain g;
        if (!start_cloud_grain(x, i, from, late, order, refused, slot, g))
            break;
        const int k = int_from_double(draw(x, (float)f, (float)l));
        g.si = v * (x->transpose * x->pitchscale[k]) / x->sr;
        if (x->pitchdev != 0)
            g.si = draw(x, lowfactor, highfactor) * g.si;
        /* without a wave table the frequency is unknown, and passes both tests */
        const float freq = v > 0 ? (x->sr / v) * g.si : NAN;
        if (x->lowblock > 0 && x->lowblock > freq)
        {
            post("lowblock: aborted grain with %f frequency", freq);
            g.ephase = INACTIVE_PHASE;
        }
        if (x->highblock > 0 && freq > x->highblock)
        {
            post("highblock: aborted grain with %f frequency, greater than %f", freq, x->highblock);
            g.ephase = INACTIVE_PHASE;
        }
        t_voice vc;
        t_steer later;
        bool placed = false;
        const t_fit fit = finish_cloud_grain(x, g, vc, false, &later);
        if (fit == FITS)
            placed = place_grain(x, slot, g, vc, steered_later(x, true) ? &later : nullptr);
        else if (g.ephase == 0)  // a grain dropped by the limits is not refused as well
            refuse(x, fit, &refused);
        from = next_search(x, order, placed, slot);
    }
    report_refusals(x, refused);
}

void motlet_constrain_scale(t_motlet *x, t_floatarg f)
{
    x->constrain_scale = flag_from_float(f);
}

void motlet_pitchdev(t_motlet *x, t_floatarg f)
{
    if (!(f >= 0))
    {
        pd_error(x, "pitch deviation must be positive");
        return;
    }
    x->pitchdev = (float)f;
}

void motlet_lowblock(t_motlet *x, t_floatarg f)
{
    if (f > 0)
        x->lowblock = (float)f;
}

void motlet_highblock(t_motlet *x, t_floatarg f)
{
    if (f > 0)
        x->highblock = (float)f;
}

/* ---- the sampler's messages ---- */

namespace {
/* Argument i as a finite number, or false with a line naming the message. */
bool finite_arg(t_motlet *x, const char *sel, int i, int argc, const t_atom *argv, double &v)
{
    if (i >= argc || argv[i].a_type != A_FLOAT)
    {
        pd_error(x, "%s: argument %d must be a number", sel, i + 1);
        return false;
    }
    v = (double)argv[i].a_w.w_float;
    if (!std::isfinite(v))
    {
        pd_error(x, "%s: argument %d must be finite, not %f", sel, i + 1, v);
        return false;
    }
    return true;
}

float clip_unit(double v)
{
    return v < 0 ? 0.0f : v > 1 ? 1.0f : (float)v;
}
}  // namespace

/* "seed N": from here on the instance draws from its own generator, started from the
   integer part of N (saturated to 64 bits), so the same seed gives the same clouds on
   every platform. "seed" alone goes back to the shared C-library generator; where Pds
   share the process, to the instance's own, started again from the clock and the object. */
void motlet_seed(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc == 0)
    {
#ifdef PDINSTANCE
        random_seed(&x->rng, (int64_t)time(nullptr) ^ (int64_t)(intptr_t)x);
#endif
        x->seeded = 0;
        return;
    }
    double v;
    if (!finite_arg(x, "seed", 0, argc, argv, v))
        return;
    const double t = std::trunc(v);
    const int64_t n = t >= 9.2e18 ? INT64_MAX : t <= -9.2e18 ? INT64_MIN : (int64_t)t;
    random_seed(&x->rng, n);
    x->seeded = 1;
}

/* "position LO HI": where cloud grains start, fractions of the wave table, each clipped
   to 0..1. LO < HI: each grain draws its start between them; otherwise every grain
   starts at LO, with no draw. With -pos they are offsets from the position inlet's value,
   each clipped to -1..1: the spread of the grains around it. */
void motlet_position(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc < 2)
    {
        pd_error(x, "position takes 2 arguments, not %d", argc);
        post("low high");
        return;
    }
    double lo, hi;
    if (!finite_arg(x, "position", 0, argc, argv, lo) ||
        !finite_arg(x, "position", 1, argc, argv, hi))
        return;
    if (x->steer_pos)
    {
        x->minpos = lo < -1 ? -1.0f : lo > 1 ? 1.0f : (float)lo;
        x->maxpos = hi < -1 ? -1.0f : hi > 1 ? 1.0f : (float)hi;
        return;
    }
    x->minpos = clip_unit(lo);
    x->maxpos = clip_unit(hi);
}

/* "reverse P": the chance, clipped to 0..1, that a cloud grain reads the wave backwards.
   A grain draws for it only while P is strictly between 0 and 1. */
void motlet_reverse(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    double p;
    if (!finite_arg(x, "reverse", 0, argc, argv, p))
        return;
    x->reverse = clip_unit(p);
}

/* "interp WAVE WINDOW": the read modes of the two tables, each 0 (truncated), 1 (linear)
   or 2 (four-point, as tabread4~); one argument sets both. */
void motlet_interp(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc < 1)
    {
        pd_error(x, "interp takes 1 or 2 arguments, not %d", argc);
        post("wave [window], each 0 (none), 1 (linear) or 2 (four-point)");
        return;
    }
    double m[2];
    for (int i = 0; i < 2 && i < argc; i++)
    {
        if (!finite_arg(x, "interp", i, argc, argv, m[i]))
            return;
        if (!(m[i] == 0 || m[i] == 1 || m[i] == 2))
        {
            pd_error(x, "interp: mode must be 0, 1 or 2, not %f", m[i]);
            return;
        }
    }
    x->interp_wave = (short)m[0];
    x->interp_window = (short)(argc > 1 ? m[1] : m[0]);
}

/* "grainpos duration frequency amplitude pan position": one grain as "grain" makes it,
   starting at a fraction 0..1 of the wave table. A negative frequency reads the wave
   backwards at the frequency's magnitude; a frequency of 0 is refused, as by "grain". */
void motlet_grainpos(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc < 5)
    {
        pd_error(x, "grainpos takes 5 arguments, not %d", argc);
        post("duration frequency amplitude pan position");
        return;
    }
    for (int i = 0; i < 5; i++)
        if (argv[i].a_type != A_FLOAT)
        {
            pd_error(x, "grainpos: argument %d must be a number", i + 1);
            return;
        }
    float dur, freq, amp, pan;
    if (!single_grain_args(x, argc, argv, true, dur, freq, amp, pan))
        return;
    const float pos = float_arg(4, argc, argv);
    if (!(pos >= 0 && pos <= 1))
    {
        pd_error(x, "illegal position:%f", pos);
        if (hidden_by_f(pos, 0, 1))
            post("motlet~: the position was %.9g: it must lie from 0 to 1", pos);
        return;
    }
    t_tally refused;
    const int slot = take_slot(x, 0, &refused);
    if (slot < 0)
    {
        report_refusals(x, refused);
        return;
    }
    t_grain g = single_grain(x, dur, freq, amp, pan);
    t_voice v;
    if (steered_later(x, false))
    {
        t_steer later;  // its own position, at the rate inlet's speed
        hold_grain(g, (double)pos, false, freq < 0, v, later);
        place_grain(x, slot, g, v, &later);
        return;
    }
    const t_fit fit = start_grain(x, g, (double)pos, freq < 0, v);
    if (fit != FITS)
    {
        refuse(x, fit, &refused);
        report_refusals(x, refused);
        return;
    }
    place_grain(x, slot, g, v);
}

/* ---- streams ---- */

namespace {
/* A switch: exactly 0 or 1, else a line and false. */
bool switch_arg(t_motlet *x, const char *sel, int argc, const t_atom *argv, short &out)
{
    double v;
    if (!finite_arg(x, sel, 0, argc, argv, v))
        return false;
    if (!(v == 0 || v == 1))
    {
        pd_error(x, "%s: must be 0 or 1, not %f", sel, v);
        return false;
    }
    out = (short)v;
    return true;
}
}  // namespace

/* "precise 0|1": with 1, grains made by messages start at the message's logical time
   within the coming block, as vline~ starts its ramps, from the first message after it
   on: every block notes its time. Only messages before the instance's very first block
   start on that block's first sample. */
void motlet_precise(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    short on;
    if (!switch_arg(x, "precise", argc, argv, on))
        return;
    x->precise = on;
    note_streams(x);
}

/* "trigger 0|1": with 1, every crossing of the inlet's signal starts a grain on its
   sample (see scan_trigger in motlet_frame.cpp). Turning it on starts from a last sample
   of 0, so a signal already above 0 starts one grain at once. */
void motlet_trigger(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    short on;
    if (!switch_arg(x, "trigger", argc, argv, on))
        return;
    if (on && !x->trigger)
    {
        x->lasttrig = 0;
        for (t_sample &s : x->lasttrigs)
            s = 0;
    }
    x->trigger = on;
    note_streams(x);
}

/* "route pan|stream|cycle|random": where each new grain sounds (see route_whole). Sounding
   grains keep their channels; "route cycle" starts again from channel 0. */
void motlet_route(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    static const char *const MODES[] = {"pan", "stream", "cycle", "random"};
    const char *w = argc == 1 && argv[0].a_type == A_SYMBOL ? argv[0].a_w.w_symbol->s_name : "";
    for (short m = 0; m < 4; m++)
        if (!strcmp(w, MODES[m]))
        {
            x->route = m;
            x->cycle = 0;
            return;
        }
    pd_error(x,
        "motlet~: route takes one of pan, stream, cycle or random: it stays %s",
        MODES[x->route]);
}

/* "steal 0|1": with 1, a grain finding every slot taken takes the slot of the grain that
   started longest ago, which fades out over 5 ms. */
void motlet_steal(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    short on;
    if (!switch_arg(x, "steal", argc, argv, on))
        return;
    x->steal = on;
}

/* "freeze 0|1": with 1 the recording of -in stands still, and the buffer and the head are
   held where they are; 0 records again from there. No grain reads across the head in
   either state, those already in the pool included (see live_switch). */
void motlet_freeze(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (!x->live)
    {
        pd_error(x, "freeze: nothing to freeze: this motlet~ was made without -in");
        return;
    }
    short on;
    if (!switch_arg(x, "freeze", argc, argv, on) || on == x->frozen)
        return;
    x->frozen = on;
    /* the grains in the pool were placed for the other state: those that would now read
       across the head are moved clear, faded before they do, or refused */
    const int dropped = live_switch(x);
    t_tally refused;
    for (int i = 0; i < dropped; i++)
        refuse(x, NO_ROOM, &refused);
    report_refusals(x, refused);
}

/* "report NAME": after each block whose counts changed, the list (sounding grains,
   grains refused or stolen since the last report) goes to [receive NAME], from a clock.
   "report" alone stops it. */
void motlet_report(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc == 0)
    {
        x->reportname = nullptr;
        clock_unset(x->x_reportclock);
        note_streams(x);
        return;
    }
    if (argv[0].a_type != A_SYMBOL || !*argv[0].a_w.w_symbol->s_name)
    {
        pd_error(x, "report: argument must be a name");
        return;
    }
    x->reportname = argv[0].a_w.w_symbol;
    x->sent_sounding = x->sent_refused = -1;  // the first block reports, whatever its counts
    x->refused = 0;
    note_streams(x);
}
