/* motlet~: a granular synthesiser for Pd.
 *
 * The records and constants shared by the object frame (motlet_frame.cpp), the mixing
 * loop (motlet_mix_loop.h) and the grain makers (motlet_grains.cpp), and the routines they
 * export to the host. */
#pragma once

#include "motlet_compiler.h"  // first: it holds for all that follows
#include "m_pd.h"
#include "motlet_random.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr int MAXGRAINS = 512;
constexpr int MAXSCALE = 8192;
constexpr float INACTIVE_PHASE = 1e10f;  // above any frame count: a cleared slot stays free

/* The most grains one "spray" or "pitchspray" makes. A cloud whose grains take slots
   ends long before, when the table is full; only grains that leave their slot free (no
   window table yet, a duration under one sample, dropped by "lowblock"/"highblock") can
   go on, and "events 1e9" would then keep Pd's only thread busy for minutes. */
constexpr int MAXCLOUD = 65536;

/* A grain taken over by "steal 1" fades out over FADE_MS in one of MAXFADES voices kept
   beside the slots, so that the pool never stops a sound dead: one for every slot, so
   that even a cloud that takes over the whole sounding pool at once fades all of it. */
constexpr int MAXFADES = MAXGRAINS;

/* "-channels N" and "-mc N": the most signal outlets, or channels of the one multichannel
   outlet. A grain sounds in the two channels nearest its pan, whatever their number. */
constexpr int MAXCHANNELS = 64;
constexpr double FADE_MS = 5;

/* "-sources S": the most wave arrays a box reads side by side, every grain at the same
   frame of each (a stereo or many-channel recording). */
constexpr int MAXSOURCES = 16;

/* The stereo gains use this constant, not the exact quarter turn: cos(1.5707963268) is a
 * tiny negative number, so a grain panned hard right leaks -5.1e-12 into the left outlet.
 * Patches rely on the exact sample values, so the odd value is deliberate. */
constexpr double PAN_QUARTER_TURN = 1.5707963268;

/* One grain slot. A slot has no "in use" flag: it sounds while ephase is below the frame
 * count of the window table bound at that moment. */
typedef struct _grain
{
    float amplitude;
    float panL;        // gain into the left outlet, cos(pan * PAN_QUARTER_TURN)
    float panR;        // gain into the right outlet, sin(pan * PAN_QUARTER_TURN)
    int32_t delay;     // samples still to wait before the grain sounds
    int32_t duration;  // length in samples
    float phase;       // wave read position, frames
    float ephase;      // window read position, frames; also the slot's state
    float si;          // wave increment per output sample
    float esi;         // window increment per output sample
} t_grain;

/* What a grain maker knows about a slot beyond its nine fields, kept beside it (slot i,
 * voice i). The mixer honours it only while it still matches the slot: the same si bits
 * and a phase that rounds to the slot's phase. Whatever else writes into a slot, such as
 * a host or a test, is then what plays, read forward as always. */
typedef struct _voice
{
    double phase;   // the wave position to the full precision of a long recording
    float si;       // the slot's si when the maker wrote it
    int32_t flags;  // VOICE_BACKWARD
} t_voice;

constexpr int32_t VOICE_BACKWARD = 1;  // the wave is read from the end toward frame 0

/* What a grain made by a message keeps for the audio routine while it waits for its
   first sample, where the position and rate inlets are read (motlet_grains.cpp). */
typedef struct _steer
{
    float pos;        // its start, or its spread around the position inlet's value
    int32_t follows;  // the position inlet places it
} t_steer;

/* The signal inlets a creation flag adds, in t_motlet::flagins. */
constexpr short INLET_RECORD = 1;  // -in
constexpr short INLET_POS = 2;     // -pos
constexpr short INLET_RATE = 3;    // -rate

/* A stolen grain fading out: its slot and companion as they were, and what is left of
   its fade (left 0: the voice is free). The gain is half of 1 + cos, its angle turned from
   0 toward a half turn by one step a sample, so the fade leaves the grain's level and
   reaches silence without a corner. A grain handed over before it must end (a freeze that
   would let it read across the record head) first plays on at its own level (hold). */
typedef struct _fade
{
    t_grain g;
    t_voice v;
    int32_t left;  // samples still to play, the held ones included
    int32_t hold;  // of those, the samples before the fade begins
    int32_t pair;  // the first of its two channels, with other than two outlets
    int32_t pad;
    double c, s;   // cosine and sine of the angle so far
    double cstep;  // cosine and sine of one step
    double sstep;
} t_fade;

/* Read modes of "interp", for the wave and for the window. */
constexpr short INTERP_NONE = 0;  // truncated index, the object's classic sound
constexpr short INTERP_LINEAR = 1;
constexpr short INTERP_FOUR = 2;  // Pd's tabread4~ formula

/* A reference to one Pd array. Pd stores array elements as t_words (8 bytes on 64-bit
 * systems), so samples points at words and sample i is samples[i].w_float. The name and
 * the array found under it let the perform routine see, by comparing pointers, that the
 * name no longer leads to the array; the pointer into the array (Pd's safe pointer, which
 * holds the array's stub) tells every block, and the redraw clock, whether Pd has freed
 * the array, and where its points are now (see motlet_frame.cpp). */
typedef struct _tableref
{
    t_word *samples;   // not owned; read only while frames > 0
    int32_t frames;    // 0 while unbound
    int32_t channels;  // always 1
    t_symbol *name;    // the name last bound by, or nullptr before the first binding
    t_pd *array;       // the array found under it, while frames > 0; compared, never read
    t_gpointer gp;     // into that array, from its binding to the next: Pd keeps its stub
} t_tableref;

/* With two or more sources: where each source channel of a grain sounds. Each is placed as a
   grain of its own, at its own pan: its gains into the two channels of the pair it sounds
   in (left and right with two outlets), and the first channel of that pair. */
struct t_srcpan
{
    float gain[MAXSOURCES][2];
    uint8_t pair[MAXSOURCES];
};

/* "trigger 1" with a multichannel cord (Pd 0.54 and later): a stream of grains for each of
   its channels, up to this many. */
constexpr int MAXSTREAMS = 64;

/* Where "route" sends each grain: by its pan (the object's law), or whole into one channel:
   its stream's, the next in turn, or one drawn. */
constexpr short ROUTE_PAN = 0;
constexpr short ROUTE_STREAM = 1;
constexpr short ROUTE_CYCLE = 2;
constexpr short ROUTE_RANDOM = 3;

/* Slots, one bit each, and the words of them that have a bit set. */
struct t_slotmap
{
    uint64_t bits[MAXGRAINS / 64];
    unsigned words;
};

typedef struct _motlet
{
    t_object x_obj;
    t_float x_f;  // scalar of the main signal inlet, never read
    t_tableref *wavebuf;
    t_tableref *windowbuf;
    t_symbol *wavename;
    t_symbol *windowname;
    float sr;
    short mute;
    short hosed;
    int32_t events;
    int32_t horizon;  // samples
    float minfreq;
    float maxfreq;
    float minpan;
    float maxpan;
    float minamp;
    float maxamp;
    float mindur;       // samples
    float maxdur;       // samples
    t_grain *grains;    // MAXGRAINS slots
    float *pitchscale;  // MAXSCALE members, Hz
    int32_t scale_len;
    float transpose;
    float pitchdev;
    short steady;
    float lowblock;
    float highblock;
    float mindur_ms;
    float maxdur_ms;
    float horizon_ms;
    short constrain_scale;
    t_clock *x_lostclock;  // reports, outside the audio routine, an array Pd has freed
    /* the sampler's settings, after the classic record */
    t_voice *voices;  // MAXGRAINS companions of the slots
    t_random rng;     // the instance's own generator, in use while seeded
    short seeded;
    short interp_wave;  // INTERP_NONE, INTERP_LINEAR or INTERP_FOUR
    short interp_window;
    float minpos;  // cloud start positions, fractions 0..1 of the wave table
    float maxpos;
    float reverse;        // chance 0..1 that a cloud grain reads backwards
    short backward_made;  // a grain maker has placed a backward grain since creation
    /* the streams' settings, after the sampler's */
    short streams;            // any of the four below at work: the audio routine looks
    short precise;            // grains from messages start at their logical time
    short trigger;            // the inlet's crossings start grains
    short steal;              // a full pool gives the oldest grain's slot
    t_symbol *reportname;     // where the pool's counts go, or nullptr
    t_clock *x_reportclock;   // sends them, outside the audio routine
    t_clock *x_refusedclock;  // prints the audio routine's refusals
    double reftime;           // logical time at creation, what clock_gettimesince counts from
    double lastlogical;       // ms since reftime at the last block, -1 while unknown
    double blocktime;         // ms since reftime where the coming block starts
    double msecpersamp;       // 1000 / sr
    int32_t ahead;            // samples a message can lie ahead of the coming block
    t_sample lasttrig;        // the inlet's last sample of the previous block
    int32_t refused;          // grains refused or stolen since the last report
    int32_t audio_refused;    // refused inside the audio routine, not yet printed
    short refusals_held;      // the refusals' clock is set: they wait for its next line
    int32_t sounding;         // the counts for the report clock
    int32_t sent_sounding;    // the last report sent, -1 before the first
    int32_t sent_refused;
    int32_t report_refused;
    int32_t nfades;            // fading voices in use
    double starts[MAXGRAINS];  // when each slot's grain starts, ms of logical time since reftime
    t_fade fades[MAXFADES];
    /* the creation flags and the live input, after the streams' */
    short live;              // -in: the record inlet's signal is written into the wave array
    short frozen;            // "freeze 1": the recording stands still, the head with it
    short redraw_armed;      // the redraw clock is set
    int32_t head;            // the frame the recording writes next
    int32_t blockhead;       // the head where the running block's recording began
    int32_t blocksize;       // samples per block of the chain, 64 before the first build
    t_sample *recin;         // the record inlet's vector, from the last build of the chain
    t_clock *x_redrawclock;  // redraws the recorded array's graph, outside the audio routine
    /* the outlets, after the live input's */
    short channels;    // -channels N or -mc N: the channels, 2 (left and right) by default
    short multi;       // -mc: the channels leave through one multichannel outlet
    int32_t madepair;  // the first channel of the grain set_pan made last, for its slot
    t_sample *outs[MAXCHANNELS];  // each channel's vector, from the last build of the chain
    uint8_t pairs[MAXGRAINS];     // slot i sounds in channels pairs[i] and the next round the ring
    /* the steering inlets, after the outlets' */
    short steer_pos;      // -pos: the position inlet places the grains
    short steer_rate;     // -rate: the rate inlet multiplies their speed
    short nflagins;       // signal inlets the flags added, left to right after the main one
    short flagins[3];     // INLET_RECORD, INLET_POS or INLET_RATE, in the flags' order
    t_sample *posin;      // the position inlet's vector, from the last build of the chain
    t_sample *ratein;     // the rate inlet's
    int32_t npending;     // grains made by messages whose start the audio routine settles
    uint64_t pending[MAXGRAINS / 64];  // their slots, one bit each
    t_steer steers[MAXGRAINS];
    /* the slots the audio routine looks at, after the steering inlets' */
    t_slotmap inuse;     // every slot that may sound, and perhaps more
    float inuse_frames;  // the window's frame count the map was kept for
    /* refusals with words of their own, and -in's cloud speed, after the slots' map */
    int32_t held_refusals[3];  // not yet printed: too long or too fast for the live buffer,
                               // for the position inlet's value, for the rate inlet's
    int32_t unfit_frames;      // the live buffer's frames at the last grain too long for it
    short unfit_frozen;        // and whether it was frozen then
    short own_speed;           // -in: cloud grains read at the buffer's own speed until "grist"
    /* the sources, after -in's cloud speed */
    short nsources;                   // -sources S: wave arrays read side by side, 1 by default
    float width;                      // "width": how far a grain's sources spread round its pan
    t_tableref *srcbufs[MAXSOURCES];  // each source's array, srcbufs[0] being wavebuf; every
                                      // one bound holds the shortest source's frame count
    t_symbol *srcnames[MAXSOURCES];   // their names, srcnames[0] being wavename
    t_sample *recins[MAXSOURCES];     // -in: each source's record vector, recins[0] being recin
    t_srcpan *srcpans;                // two or more sources: slot i's, MAXGRAINS of them
    t_srcpan *fadepans;               // and the fading voices', MAXFADES
    t_srcpan madepans;                // what set_pan made last, for its slot
    uint64_t lengths_told;            // the sources' arrays and lengths last told to differ, or 0
    uint64_t lengths_due;             // those the length clock is to tell, or 0
    t_clock *x_lengthclock;           // tells them after the message that bound them
    /* multichannel cords in, and the grains' channels out, after the sources' */
    short route;                    // ROUTE_PAN, ROUTE_STREAM, ROUTE_CYCLE or ROUTE_RANDOM
    short stream;                   // the trigger stream whose grain is being made, else 0
    int32_t cycle;                  // "route cycle": the channel of the next grain
    int32_t trigchans;              // the trigger streams: the main inlet's channels (1..MAXSTREAMS)
    int32_t poschans;               // the position inlet's channels, from the last build
    int32_t ratechans;              // the rate inlet's
    t_sample lasttrigs[MAXSTREAMS];  // each stream's last sample (stream 0's is lasttrig)
} t_motlet;

constexpr size_t GRAINS_BYTES = MAXGRAINS * sizeof(t_grain);  // same size to getbytes and freebytes
constexpr size_t SCALE_BYTES = MAXSCALE * sizeof(float);
constexpr size_t VOICES_BYTES = MAXGRAINS * sizeof(t_voice);
constexpr size_t SRCPANS_BYTES = MAXGRAINS * sizeof(t_srcpan);
constexpr size_t FADEPANS_BYTES = MAXFADES * sizeof(t_srcpan);

static_assert(sizeof(t_grain) == 9 * 4, "nine 32-bit fields");
static_assert(offsetof(t_grain, esi) == 8 * 4, "grain fields in their documented order");
static_assert(sizeof(t_tableref::samples) == sizeof(void *) && sizeof(t_tableref::frames) == 4);
static_assert(std::is_trivial_v<t_motlet>, "pd_new zeroes the record and runs no constructor");
static_assert(std::is_standard_layout_v<t_motlet>, "offsetof and the host's cast need it");
static_assert(offsetof(t_motlet, x_obj) == 0, "the host's object header comes first");
static_assert(sizeof(t_motlet::sr) == 4 && sizeof(t_motlet::minfreq) == 4, "32-bit floats");
static_assert(sizeof(t_motlet::mute) == 2 && sizeof(t_motlet::steady) == 2, "16-bit flags");
static_assert(sizeof(t_motlet::constrain_scale) == 2 && sizeof(t_motlet::hosed) == 2);

/* Field order: each field lies after the one the record table lists before it. */
#define MOTLET_ORDERED(a, b) \
    static_assert(offsetof(t_motlet, a) < offsetof(t_motlet, b), #a " before " #b)
MOTLET_ORDERED(x_obj, x_f);
MOTLET_ORDERED(x_f, wavebuf);
MOTLET_ORDERED(wavebuf, windowbuf);
MOTLET_ORDERED(windowbuf, wavename);
MOTLET_ORDERED(wavename, windowname);
MOTLET_ORDERED(windowname, sr);
MOTLET_ORDERED(sr, mute);
MOTLET_ORDERED(mute, hosed);
MOTLET_ORDERED(hosed, events);
MOTLET_ORDERED(events, horizon);
MOTLET_ORDERED(horizon, minfreq);
MOTLET_ORDERED(minfreq, maxfreq);
MOTLET_ORDERED(maxfreq, minpan);
MOTLET_ORDERED(minpan, maxpan);
MOTLET_ORDERED(maxpan, minamp);
MOTLET_ORDERED(minamp, maxamp);
MOTLET_ORDERED(maxamp, mindur);
MOTLET_ORDERED(mindur, maxdur);
MOTLET_ORDERED(maxdur, grains);
MOTLET_ORDERED(grains, pitchscale);
MOTLET_ORDERED(pitchscale, scale_len);
MOTLET_ORDERED(scale_len, transpose);
MOTLET_ORDERED(transpose, pitchdev);
MOTLET_ORDERED(pitchdev, steady);
MOTLET_ORDERED(steady, lowblock);
MOTLET_ORDERED(lowblock, highblock);
MOTLET_ORDERED(highblock, mindur_ms);
MOTLET_ORDERED(mindur_ms, maxdur_ms);
MOTLET_ORDERED(maxdur_ms, horizon_ms);
MOTLET_ORDERED(horizon_ms, constrain_scale);
MOTLET_ORDERED(constrain_scale, x_lostclock);
MOTLET_ORDERED(x_lostclock, voices);
MOTLET_ORDERED(reverse, backward_made);
MOTLET_ORDERED(backward_made, streams);
MOTLET_ORDERED(streams, precise);
#undef MOTLET_ORDERED

/* Every name the units share, beside the records above and the class's own routines
   below, lies in this namespace: a host that compiles the sources beside other libraries
   meets none of them. */
namespace motlet {

/* ---- small shared helpers ---- */

/* Whether the array a reference was last bound to still exists: Pd marks its stub when
   it frees it, and keeps the stub while a pointer holds it. Reads nothing of the array. */
inline bool array_alive(const t_tableref *t)
{
    return t->gp.gp_stub && t->gp.gp_stub->gs_which == GP_ARRAY;
}


/* A frame count as the float the slots are compared with. Below 2^24 (every usable table)
 * this is the plain conversion. Above it a float cannot hold every count, and the nearest
 * float may lie above the count: a position just below that float would truncate to a frame
 * past the table's end. Then the limit is taken 128 frames lower, 128 being the widest
 * step between floats below 2^31, so that even rounded up it stays below the count. The
 * last frames of such a table (128 or so, never more than 192) are not read. */
inline float frame_limit(int32_t frames)
{
    float f = (float)frames;
    if ((double)f > (double)frames)
        f = (float)(frames - 128);  // 128: the float step of counts of 2^30..2^31
    return f;
}

/* The first free slot from `from` on, in index order, or -1. A slot is free when its window position is
 * not below the window frame count (NaN positions count as free). */
inline int find_free_slot(const t_motlet *x, int from = 0)
{
    const float e = frame_limit(x->windowbuf->frames);
    for (int i = from; i < MAXGRAINS; i++)
        if (!(x->grains[i].ephase < e))
            return i;
    return -1;
}

/* The one flag the audio routine tests for the streams: whether it notes the block's time,
 * reads the inlet, plays fading voices, reports or settles steered grains. Set again whenever one of them changes. */
inline void note_streams(t_motlet *x)
{
    x->streams = x->precise || x->trigger || x->reportname || x->nfades > 0 || x->npending > 0;
}

/* Whether slot i holds a grain made by a message that waits for the steering inlets: its
   start and speed are not known until its first sample (see settle_steered_grains). */
inline bool steer_pending(const t_motlet *x, int i)
{
    return (x->pending[i / 64] >> (i % 64)) & 1;
}

/* The slots the audio routine looks at: a grain maker marks the slot it writes, and the
   mixing loop unmarks a slot it finds silent, so a block costs what its grains play, not
   what the pool holds. Whoever else writes a slot marks it too (the tests do). A window
   table of another length can bring back a slot that had ended: the audio routine then
   looks at every slot again, once. */
inline void mark_slot(t_motlet *x, int i)
{
    x->inuse.bits[i / 64] |= (uint64_t)1 << (i % 64);
    x->inuse.words |= 1u << (i / 64);
}

inline void mark_slots(t_motlet *x)
{
    for (uint64_t &b : x->inuse.bits)
        b = ~(uint64_t)0;
    x->inuse.words = (1u << (MAXGRAINS / 64)) - 1;
}

inline t_slotmap *slots_in_use(t_motlet *x, float eframes)
{
    if (!(x->inuse_frames == eframes))
    {
        mark_slots(x);
        x->inuse_frames = eframes;
    }
    return &x->inuse;
}

/* Float to 32-bit integer, truncating toward zero, saturating beyond the range and giving
 * 0 for NaN: C++ leaves those conversions undefined. */
constexpr int32_t int_from_double(double f)
{
    if (!(f == f))
        return 0;
    if (f >= 2147483647.0)
        return INT32_MAX;
    if (f <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(f);
}
static_assert(int_from_double(-2.7) == -2 && int_from_double(1e20) == INT32_MAX);

/* The 16-bit flags: truncated toward zero, -32768 beyond the range. */
constexpr short flag_from_float(double f)
{
    if (!(f > -32769.0 && f < 32768.0))
        return -32768;
    return static_cast<short>(f);
}
static_assert(flag_from_float(0.5) == 0 && flag_from_float(-1.0) == -1);
static_assert(flag_from_float(1e6) == -32768);

/* A message argument as the 32-bit float the object keeps, whatever Pd's float size. */
inline float float_arg(int i, int argc, const t_atom *argv)
{
    return (float)atom_getfloatarg(i, argc, argv);
}

/* The mixing loop (motlet_mix_loop.h): clears left and right, then adds every sounding slot
   into them, reading the tables in the given modes. Both frame counts are above 0. */
struct t_mixtables
{
    const t_word *wave;
    int32_t wframes;  // frames of the wave table
    const t_word *win;
    int32_t eframes;  // frames of the window table
    float wlimit;     // the two frame counts as the slots compare them (frame_limit)
    float elimit;
    short wave_mode;  // INTERP_*
    short window_mode;
    bool companions;  // the slots' companions matter: wave interpolation is on, or a
                      // backward grain has been made; else every slot reads forward
    /* with other than two channels, where each slot's terms go; else nullptr: into left
       and right, as always */
    const struct t_routing *route;
    /* the slots that may sound (slots_in_use); the loop unmarks those it finds silent */
    t_slotmap *inuse;
    /* two or more sources (t_sourceset); nullptr: only wave is read, at the slots' own pans */
    const struct t_sourceset *sources = nullptr;
};
/* Two or more sources: each one's samples (waves[0] is the tables' wave), all of wframes
   frames, and where each slot's, and each fading voice's, source channels sound. */
struct t_sourceset
{
    int count;
    const t_word *const *waves;
    const t_srcpan *pans;
    const t_srcpan *fadepans;
};
/* Where the terms go with other than two channels: slot i's left term into channel
   pairs[i], its right term into the next channel round the ring (the same one when there is
   only one); with two or more sources, source k's into pans[i].pair[k] and the next. left
   and right are then the first two channels' vectors (the first twice). */
struct t_routing
{
    t_sample *const *outs;  // one vector per channel
    int nout;
    const t_grain *grains;  // the slots that pairs is indexed like
    const uint8_t *pairs;
};
void mix_grains(t_grain *grains, t_voice *voices, const t_mixtables &t, t_sample *left,
    t_sample *right, int n);
/* The fading voices (motlet_fades.cpp): fade_grain hands a slot's grain to one, and
   mix_fades adds them into left and right after mix_grains, returning those still in use. */
int fade_grain(t_fade *fades, const t_grain &g, const t_voice &v, int pair, double sr,
    int32_t hold = 0, int32_t length = -1, const t_srcpan *pans = nullptr,
    t_srcpan *fadepans = nullptr);
int32_t fade_length(double sr);  // samples of a fade of FADE_MS
int mix_fades(t_fade *fades, const t_mixtables &t, t_sample *left, t_sample *right, int n);

/* The refusals' lines (motlet_grains.cpp): the clock that prints the refusals held for it
   (report_audio_refusals in motlet_frame.cpp) prints them all, one line for each cause, and
   says whether there were any. A line follows another at least REFUSALS_MS later. */
constexpr double REFUSALS_MS = 1000;
bool print_held_refusals(t_motlet *x);

/* The streams (motlet_grains.cpp): the grain the inlet's crossing at sample j of a block of
   n starts, from the audio routine; and the slot a grain maker takes, stealing one when "steal" is on
   (a cloud passes its steal order, so that its many steals stay cheap; single grains and the
   audio routine pass none). A message passes its tally of refusals, the audio routine none. */
struct t_steal_order;
struct t_tally;
void start_triggered_grain(t_motlet *x, int j, int n);
/* The steering inlets (motlet_grains.cpp): before the block's grains are mixed, the grains
   made by messages whose first sample lies in the block take their start and speed from
   the position and rate inlets at that sample. */
void settle_steered_grains(t_motlet *x, float eframes, int n);
int take_slot(t_motlet *x, int from, t_tally *tally, t_steal_order *order = nullptr);

/* The live input (motlet_live.cpp): the block's recording, and where a grain starts in the
   live buffer, counted back from the head and kept clear of it. */
typedef void (*t_recordrun)(t_word *w, const t_sample *in, int n);
extern const t_recordrun record_run;  // a run of samples into words, the build for this processor
void record_wrapping(t_motlet *x, int n);
void arm_redraw(t_motlet *x);

/* The block's input into the buffer (with -sources, each record inlet's into its array,
   all from the one head), from the head on, unless frozen, before anything is
   written (the record inlet may share an outlet's memory). The head where the block began
   is kept: the trigger places its grains from it (live_start). A block that reaches the
   buffer's end takes the way round it (record_wrapping). */
inline void record_block(t_motlet *x, int n)
{
    const int32_t h = x->head;
    x->blockhead = h;
    const t_tableref *t = x->wavebuf;
    if (x->frozen || !x->recin)
        return;
    if (n < t->frames - h && h >= 0)  // the usual case
    {
        record_run(t->samples + h, x->recin, n);
        for (int k = 1; k < x->nsources; k++)  // -sources: every array at the one head
            record_run(x->srcbufs[k]->samples + h, x->recins[k], n);
        x->head = h + n;
    }
    else if (t->frames > 0)
        record_wrapping(x, n);
    else
        return;
    if (!x->redraw_armed)
        arm_redraw(x);
}
void live_rebound(t_motlet *x);
bool live_start(const t_motlet *x, double pos, int32_t delay, int32_t duration, double speed,
    bool running, double &start);
void live_redraw(t_motlet *x);
int live_switch(t_motlet *x);
void live_settle(t_motlet *x);

}  // namespace motlet

/* The class and its routines, C names with the class's prefix. Of them only
   motlet_tilde_setup, and motlet_perform_select (include/motlet_tilde.h), are for hosts:
   the rest are the class's methods, which Pd reaches through the class. */
extern "C" {
extern t_class *motlet_class;

void motlet_tilde_setup(void);
void *motlet_new(t_symbol *s, int argc, t_atom *argv);
void motlet_init(t_motlet *x, short flag);
void motlet_dsp_free(t_motlet *x);
void motlet_assist(t_motlet *x, void *b, int32_t m, int32_t a, char *s);
void motlet_setbuf(t_motlet *x, t_symbol *wavename, t_symbol *windowname);
void motlet_set(t_motlet *x, t_symbol *wavename, t_symbol *windowname);
void motlet_setbuf_message(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_set_message(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_width(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_reload(t_motlet *x);
void motlet_info(t_motlet *x);
void motlet_dsp(t_motlet *x, t_signal **sp);
t_int *motlet_perform(t_int *w);
t_int *motlet_performhose(t_int *w);
void motlet_mute(t_motlet *x, t_floatarg f);
int motlet_perform_select(int path);

void motlet_grain(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_spray(t_motlet *x);
void motlet_grist(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_events(t_motlet *x, t_floatarg f);
void motlet_steady(t_motlet *x, t_floatarg f);
void motlet_transpose(t_motlet *x, t_floatarg f);
#ifndef PDINSTANCE
float motlet_boundrand(float min, float max);  // the C library's generator
#endif
void motlet_setscale(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_constrain(int *first, int *last, float low, float high, float *scale, int count);
void motlet_pitchspray(t_motlet *x);
void motlet_constrain_scale(t_motlet *x, t_floatarg f);
void motlet_pitchdev(t_motlet *x, t_floatarg f);
void motlet_lowblock(t_motlet *x, t_floatarg f);
void motlet_highblock(t_motlet *x, t_floatarg f);
void motlet_seed(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_position(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_grainpos(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_reverse(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_interp(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_precise(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_trigger(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_steal(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_report(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_freeze(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
void motlet_route(t_motlet *x, t_symbol *s, int argc, t_atom *argv);
}
