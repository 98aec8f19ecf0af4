/* motlet~: the object frame. Registration, lifetime, the grain table, the two sample
 * tables and the audio engine that mixes every sounding grain into the two outlets. */
#include "motlet.h"
#include "motlet_cpu.h"

#include "g_canvas.h"  // t_array: where a bound array's points are now

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#if defined(PD_INTERNAL)
// the host's Pd: signal_setmultiout, where it has one, is declared by its m_pd.h
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#elif defined(__APPLE__) || defined(MOTLET_PORTABLE)
#include <dlfcn.h>
#else
/* Pd 0.54's; declared here for the older headers, weak so that the module loads without it */
extern "C" void signal_setmultiout(t_signal **sig, int nchans) __attribute__((weak));
#endif

using namespace motlet;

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
void tell_lengths(t_motlet *x);

/* Appends to a line of MAXPDSTRING bytes, from `at` on, as snprintf writes; a line too long
   ends where the buffer does. No C++ library: the Mac module links the system's C one alone. */
template <typename... A>
void append(char (&line)[MAXPDSTRING], int &at, const char *format, A... a)
{
    if (at == 0)
        line[0] = 0;
    if (at >= MAXPDSTRING - 1)
        return;
    const int wrote = snprintf(line + at, (size_t)(MAXPDSTRING - at), format, a...);
    at = wrote < 0 ? at : at + wrote < MAXPDSTRING - 1 ? at + wrote : MAXPDSTRING - 1;
}
void setbuf_names(t_motlet *x, t_symbol *const *waves, t_symbol *window);
void send_report(t_motlet *x);
void report_audio_refusals(t_motlet *x);
}  // namespace

/* Defaults (flag 0 only, i.e. at creation): 10 events over 1000 ms, 220..880 Hz,
 * pan 0.1..0.9, amplitude 0.1..1, grains of 150..750 ms, transpose 1, no detuning, no
 * block limits, no scale, unmuted, random onsets, unconfined scale clouds; the shared
 * C-library generator, truncated reads of both tables, cloud grains from frame 0, none
 * backwards; messages on the block's first sample, the inlet not read, no stealing, no
 * report; with -in, cloud grains at the buffer's own speed until "grist". Any flag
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
        x->seeded = 0;
        x->interp_wave = INTERP_NONE;
        x->interp_window = INTERP_NONE;
        x->minpos = 0;
        x->maxpos = 0;
        x->reverse = 0;
        x->precise = 0;
        x->trigger = 0;
        x->steal = 0;
        x->reportname = nullptr;
        x->own_speed = x->live;
        x->lastlogical = -1;
        x->sent_sounding = x->sent_refused = -1;
    }
    /* milliseconds first, then the rate: "grist" multiplies the other way round, and the
       two orders can differ by one sample in the truncated horizon */
    x->horizon = int_from_double((double)x->horizon_ms * 0.001 * (double)x->sr);
    x->mindur = (float)((double)x->mindur_ms * 0.001 * (double)x->sr);
    x->maxdur = (float)((double)x->maxdur_ms * 0.001 * (double)x->sr);
    x->msecpersamp = 1000.0 / (double)x->sr;
    for (int i = 0; i < MAXGRAINS; i++)
        x->grains[i].ephase = INACTIVE_PHASE;
    for (int i = 0; i < MAXFADES; i++)
        x->fades[i].left = 0;
    x->nfades = 0;
    for (uint64_t &b : x->pending)
        b = 0;
    x->npending = 0;
    note_streams(x);
}

/* ---- creation flags ---- */

namespace {
/* The flags a box may start with, before the array names, as in [array define -k NAME]. */
const char *const FLAGS[] = {"-in", "-pos", "-rate", "-channels", "-mc", "-sources"};

/* Two letters alike but for their case: "-IN" is as near to -in as "-in" itself. */
bool same_letter(char a, char b)
{
    return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
}

/* Whether a word that is not a flag looks like a mistyped one: a flag's name with a letter
   missing, added or changed, or a start or a longer form of it ("-i", "-input"), in any
   case ("-IN", "-Pos"). Other words, even with a leading dash, are array names and pass
   without a line, as always. */
bool near_flag(const char *w, const char *f)
{
    const size_t a = strlen(w), b = strlen(f);
    if (a < 2 || w[0] != '-')
        return false;
    size_t i = 0;
    while (i < a && i < b && same_letter(w[i], f[i]))
        i++;
    if (i == a || i == b)
        return true;  // one starts the other
    if (a + 1 < b || b + 1 < a)
        return false;
    /* one edit apart: past the common start and end, at most one letter is left on each side */
    size_t ja = a, jb = b;
    while (ja > i && jb > i && same_letter(w[ja - 1], f[jb - 1]))
        ja--, jb--;
    return ja - i <= 1 && jb - i <= 1;
}

/* Whether a word is a flag or looks like a mistyped one. */
bool flag_like(const char *w)
{
    for (const char *f : FLAGS)
        if (!strcmp(w, f) || near_flag(w, f))
            return true;
    return false;
}

/* "-channels N" and "-mc N", the flag w at argv[i]: its count, a whole number from 1 to
   MAXCHANNELS, follows it. A missing or bad count says so and leaves the usual two outlets;
   a number after the flag is its count, good or bad. Returns the atoms the count takes. */
int read_channels(t_motlet *x, const char *w, int i, int argc, const t_atom *argv, bool &set)
{
    const bool number = i + 1 < argc && argv[i + 1].a_type == A_FLOAT;
    const double f = number ? (double)argv[i + 1].a_w.w_float : 0;
    const bool first = !set;
    set = true;  // the first -channels or -mc sets the outlets, good or bad
    if (!first)
        pd_error(x, "motlet~: %s after -channels or -mc: the second is ignored", w);
    else if (!number)
        pd_error(x, "motlet~: %s needs a count of channels from 1 to %d: made with two outlets", w,
            MAXCHANNELS);
    else if (!(f >= 1 && f <= MAXCHANNELS && f == std::floor(f)))
        pd_error(x,
            "motlet~: %s %g: the count of channels must be a whole number from 1 to "
            "%d: made with two outlets",
            w, f, MAXCHANNELS);
    else
    {
        x->channels = (short)f;
        x->multi = !strcmp(w, "-mc");
    }
    return number ? 1 : 0;
}

/* "-sources S", the flag at argv[i]: its count, a whole number from 1 to MAXSOURCES,
   follows it. A missing or bad count says so and leaves one source, as does a second
   -sources (its count, good or bad, is passed over). Returns the atoms the count takes. */
int read_sources(t_motlet *x, int i, int argc, const t_atom *argv, bool &set)
{
    const bool number = i + 1 < argc && argv[i + 1].a_type == A_FLOAT;
    const double f = number ? (double)argv[i + 1].a_w.w_float : 0;
    const bool first = !set;
    set = true;
    if (!first)
        pd_error(x, "motlet~: -sources given twice: the second is ignored");
    else if (!number)
        pd_error(x,
            "motlet~: -sources needs a count of wave arrays from 1 to %d: made with one "
            "source",
            MAXSOURCES);
    else if (!(f >= 1 && f <= MAXSOURCES && f == std::floor(f)))
        pd_error(x,
            "motlet~: -sources %g: the count of wave arrays must be a whole number from 1 to "
            "%d: made with one source",
            f, MAXSOURCES);
    else
        x->nsources = (short)f;
    return number ? 1 : 0;
}

/* Reads the flags at the start of the creation arguments and returns how many atoms they
   take; the array names follow them. The first word that is not a flag ends them. */
int read_flags(t_motlet *x, int argc, const t_atom *argv)
{
    int i = 0;
    bool outlets = false;  // a -channels or -mc has been read
    bool sources = false;  // a -sources has been read
    for (; i < argc && argv[i].a_type == A_SYMBOL; i++)
    {
        const char *w = argv[i].a_w.w_symbol->s_name;
        short inlet = !strcmp(w, "-in") ? INLET_RECORD : !strcmp(w, "-pos") ? INLET_POS
            : !strcmp(w, "-rate") ? INLET_RATE : 0;
        if (inlet)
        {
            short &on = inlet == INLET_RECORD ? x->live : inlet == INLET_POS ? x->steer_pos
                : x->steer_rate;
            if (on)
                pd_error(x, "motlet~: %s given twice: the second is ignored", w);
            else
                x->flagins[x->nflagins++] = inlet;  // its inlet, right of those before it
            on = 1;
            continue;
        }
        if (!strcmp(w, "-channels") || !strcmp(w, "-mc"))
        {
            i += read_channels(x, w, i, argc, argv, outlets);
            continue;
        }
        if (!strcmp(w, "-sources"))
        {
            i += read_sources(x, i, argc, argv, sources);
            continue;
        }
        for (const char *f : FLAGS)
            if (near_flag(w, f))
            {
                pd_error(x, "motlet~: %s is not a flag (did you mean %s?): taken as the wave "
                    "array's name", w, f);
                break;
            }
        break;
    }
    return i;
}

/* Flags written after the array names, where no flag is read: the word in the window
   array's place is its name, as always, and those after the names are ignored, as every
   further argument is. Each says so: [motlet~ buf win -in] has no record inlet. With S
   sources the window's place is the S + 1st name, and those before it are wave arrays'. */
void report_late_flags(t_motlet *x, int argc, const t_atom *argv)
{
    const int window = x->nsources;
    for (int i = 1; i < argc; i++)
    {
        if (argv[i].a_type != A_SYMBOL || !flag_like(argv[i].a_w.w_symbol->s_name))
            continue;
        const char *w = argv[i].a_w.w_symbol->s_name;
        if (i < window)
            pd_error(x,
                "motlet~: %s in a wave array's place is taken as its name: flags come "
                "before the names",
                w);
        else if (i == window)
            pd_error(x,
                "motlet~: %s in the window array's place is taken as its name: flags "
                "come before the names",
                w);
        else
            pd_error(x,
                "motlet~: %s after the array names is ignored: flags come before the "
                "names",
                w);
    }
}

/* Pd 0.54 and later carry many channels on one cord: the class then says it deals with
   them and its "dsp" gives each outlet its count of channels. Looked up when the module
   loads, so that the same module loads and plays in a Pd without them. A host that
   compiles the object into its own Pd (PD_INTERNAL, as plugdata does) links it with
   that Pd, whose header says whether it has them; the function is then called by name,
   as Pd's own objects call it (no pd.dll to ask on Windows, and its symbols are hidden
   from dlsym where the host hides them). */
#if defined(PD_INTERNAL) && (PD_MAJOR_VERSION > 0 || PD_MINOR_VERSION >= 54)
void (*setmultiout)(t_signal **, int) = nullptr;
void find_multichannel()
{
    setmultiout = signal_setmultiout;
}
#elif defined(PD_INTERNAL)
void (*setmultiout)(t_signal **, int) = nullptr;
void find_multichannel() {}
#elif defined(_WIN32)
typedef void (*t_setmultiout)(t_signal **, int);
t_setmultiout setmultiout = nullptr;
void find_multichannel()
{
    HMODULE pd = GetModuleHandleA("pd.dll");
    if (!pd)
        pd = GetModuleHandleA("pd64.dll");  // the Pd of 64-bit floats
    if (pd)
        setmultiout = (t_setmultiout)(void *)GetProcAddress(pd, "signal_setmultiout");
}
#elif defined(__APPLE__) || defined(MOTLET_PORTABLE)
/* The Mac module leaves every Pd function to the loader (-undefined dynamic_lookup), and
   the linker keeps no weak mark on such a symbol: a Pd without it would refuse the whole
   module. Asked for by name, as on Windows; so too in the standard-C++ build, which has
   no weak symbols (Pd exports its functions to the modules it loads). */
void (*setmultiout)(t_signal **, int) = nullptr;
void find_multichannel()
{
    setmultiout = (void (*)(t_signal **, int))dlsym(RTLD_DEFAULT, "signal_setmultiout");
}
#else
void (*setmultiout)(t_signal **, int) = nullptr;
void find_multichannel()
{
    setmultiout = signal_setmultiout;  // a weak reference: nullptr where Pd has none
}
#endif
constexpr int MULTICHANNEL_FLAG = 0x10;  // CLASS_MULTICHANNEL of Pd 0.54's m_pd.h

/* The signal outlets the flags ask for: two, N, or one of N channels where this Pd has
   multichannel signals; in one without them "-mc N" says so and makes N outlets. */
void make_outlets(t_motlet *x)
{
    if (x->multi && !setmultiout)
    {
        if (x->channels == 1)
            pd_error(x, "motlet~: -mc 1: this Pd has no multichannel signals: made with 1 outlet");
        else
            pd_error(x,
                "motlet~: -mc %d: this Pd has no multichannel signals: made with %d "
                "outlets",
                (int)x->channels, (int)x->channels);
        x->multi = 0;
    }
    const int outlets = x->multi ? 1 : x->channels;
    for (int c = 0; c < outlets; c++)
        outlet_new(&x->x_obj, gensym("signal"));
}
}  // namespace

namespace {
/* The default name of source k (from 0) beyond the first: "waveform2" for the second. */
t_symbol *source_default(int k)
{
    char name[32];
    snprintf(name, sizeof name, "waveform%d", k + 1);
    return gensym(name);
}

/* With two or more sources: each one's reference beyond the wave array's, and the pans of
   their channels for every slot and fading voice. False when memory runs out; the free
   routine releases what was made. */
bool make_sources(t_motlet *x)
{
    bool made = true;
    for (int k = 1; k < x->nsources; k++)
    {
        t_tableref *t = (t_tableref *)malloc(sizeof(t_tableref));
        x->srcbufs[k] = t;
        if (!t)
        {
            made = false;
            continue;
        }
        gpointer_init(&t->gp);
        t->samples = nullptr;
        t->name = nullptr;
        t->array = nullptr;
        unbind(t);
    }
    x->srcpans = (t_srcpan *)getbytes(SRCPANS_BYTES);  // zeroed
    x->fadepans = (t_srcpan *)getbytes(FADEPANS_BYTES);
    x->x_lengthclock = clock_new(x, (t_method)tell_lengths);
    return made && x->srcpans && x->fadepans;
}
}  // namespace

/* An allocation that fails gives no object: the half-built instance is released, its
   free routine copes with missing blocks, and Pd reports that it couldn't create it. */
void *motlet_new(t_symbol *, int argc, t_atom *argv)
{
    t_motlet *x = (t_motlet *)pd_new(motlet_class);
    if (!x)
        return nullptr;
    x->wavebuf = (t_tableref *)malloc(sizeof(t_tableref));
    x->windowbuf = (t_tableref *)malloc(sizeof(t_tableref));
    for (t_tableref *t : {x->wavebuf, x->windowbuf})
        if (t)
            gpointer_init(&t->gp);  // before anything can fail: the free routine unsets it
#ifndef PDINSTANCE
    srand((unsigned)time(nullptr));  // the C library's generator is the process's, not Pd's
#endif
    x->pitchscale = (float *)getbytes(SCALE_BYTES);
    x->grains = (t_grain *)getbytes(GRAINS_BYTES);
    x->voices = (t_voice *)getbytes(VOICES_BYTES);
    if (!x->wavebuf || !x->windowbuf || !x->pitchscale || !x->grains || !x->voices)
    {
        pd_error(x, "motlet~: out of memory");
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    x->wavebuf->samples = x->windowbuf->samples = nullptr;
    x->wavebuf->name = x->windowbuf->name = nullptr;
    x->wavebuf->array = x->windowbuf->array = nullptr;
    x->x_lostclock = clock_new(x, (t_method)report_lost_tables);
    x->x_reportclock = clock_new(x, (t_method)send_report);
    x->x_refusedclock = clock_new(x, (t_method)report_audio_refusals);
    x->reftime = clock_getlogicaltime();
    /* grains the audio routine starts draw from the instance's generator; before any
       "seed" it starts from the clock, and apart for each instance */
    random_seed(&x->rng, (int64_t)time(nullptr) ^ (int64_t)(intptr_t)x);
    unbind(x->wavebuf);
    unbind(x->windowbuf);
    x->channels = 2;
    x->nsources = 1;
    x->width = 1;
    x->srcbufs[0] = x->wavebuf;
    const int flags = read_flags(x, argc, argv);
    argc -= flags;
    argv += flags;
    if (x->nsources > 1 && !make_sources(x))
    {
        pd_error(x, "motlet~: out of memory");
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    report_late_flags(x, argc, argv);
    make_outlets(x);
    /* the record inputs (one per source), the position and the rate, right of the message
       inlet in the flags' order; the rate is 1 until a float or a signal comes */
    for (int i = 0; i < x->nflagins; i++)
        for (int k = 0; k < (x->flagins[i] == INLET_RECORD ? x->nsources : 1); k++)
            signalinlet_new(&x->x_obj, x->flagins[i] == INLET_RATE ? 1 : 0);
    if (x->live)
        x->x_redrawclock = clock_new(x, (t_method)live_redraw);
    x->blocksize = 64;
    x->trigchans = x->poschans = x->ratechans = 1;
    /* S wave names, then the window's; a missing one is "waveform" for the first source,
       "waveform2", "waveform3" and so on for the others, and "window" */
    const int S = x->nsources;
    for (int k = 0; k < S; k++)
    {
        const bool given = argc > k && argv[k].a_type == A_SYMBOL;
        x->srcnames[k] = given ? argv[k].a_w.w_symbol : k ? source_default(k) : gensym("waveform");
    }
    x->wavename = x->srcnames[0];
    x->windowname =
        (argc > S && argv[S].a_type == A_SYMBOL) ? argv[S].a_w.w_symbol : gensym("window");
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
    if (x->x_reportclock)
        clock_free(x->x_reportclock);
    if (x->x_refusedclock)
        clock_free(x->x_refusedclock);
    if (x->x_redrawclock)
        clock_free(x->x_redrawclock);
    if (x->x_lengthclock)
        clock_free(x->x_lengthclock);
    if (x->grains)
        freebytes(x->grains, GRAINS_BYTES);
    if (x->pitchscale)
        freebytes(x->pitchscale, SCALE_BYTES);
    if (x->voices)
        freebytes(x->voices, VOICES_BYTES);
    for (t_tableref *t : {x->wavebuf, x->windowbuf})
        if (t)
            gpointer_unset(&t->gp);
    free(x->wavebuf);
    free(x->windowbuf);
    for (int k = 1; k < MAXSOURCES; k++)
        if (x->srcbufs[k])
        {
            gpointer_unset(&x->srcbufs[k]->gp);
            free(x->srcbufs[k]);
        }
    if (x->srcpans)
        freebytes(x->srcpans, SRCPANS_BYTES);
    if (x->fadepans)
        freebytes(x->fadepans, FADEPANS_BYTES);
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
    if (x->nsources == 1)
        post("wavename %s", x->wavename->s_name);
    else
    {
        char names[MAXPDSTRING];
        int at = 0;
        for (int k = 0; k < x->nsources; k++)
            append(names, at, " %s", x->srcnames[k]->s_name);
        post("wavenames%s", names);
    }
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
    gpointer_unset(&t->gp);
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
    gpointer_setarray(&t->gp, garray_getarray(a), t->samples);
    garray_usedindsp(a);  // Pd rebuilds the chain, and we rebind, when the array changes
    return true;
}

/* Freed and moved arrays. Pd frees an array without rebuilding the audio chain when the
   graph holding it is cleared ("; pd-wgraph clear", or the graph inside an [array
   define]), and it moves an array's points to new memory without one when a point is
   added or deleted with an Alt-click in run mode on a graph of two or more arrays. A
   perform routine that goes on with the address it bound would read, or record into,
   freed memory until DSP restarts; so would the recording's redraw clock, which runs
   whether DSP runs or not.

   So each binding keeps a pointer into the array, Pd's own safe pointer: it holds the
   array's stub, which Pd marks when it frees the array and keeps for as long as a pointer
   holds it. Each block, and the redraw clock, look at the stub before anything else: an
   array that is gone is never touched again, and one that is still there gives its
   points' address and count as they are now, which that block takes over, as Pd's own
   table objects do.

   The block also compares, for each bound table, what Pd has bound to the name with the
   array found at binding: one pointer when the name is bound to the array alone. When
   several objects share the name (a [receive] with the array's name, two arrays of one
   name), Pd binds a list of them instead, and the list is walked, without a line; Pd's
   pd_findbyclass would print on finding two arrays. A freed array, or a name that no
   longer leads to the array: both tables count as unbound from that block on, so nothing
   is read and every grain waits as it is, and a clock reports it from the scheduler,
   outside the audio routine, as env~ does its output. The next build of the chain binds
   the tables again.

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

/* Whether the array a table was bound to is still there, its points where they are now
   taken over (an array of no points counts as gone). */
inline bool follow_array(t_tableref *t)
{
    if (!array_alive(t))
        return false;
    const t_array *a = t->gp.gp_stub->gs_un.gs_array;
    if (a->a_n <= 0 || a->a_elemsize != (int)sizeof(t_word))
        return false;
    t->samples = (t_word *)a->a_vec;
    t->frames = a->a_n;
    return true;
}

/* Whether the array a table was bound to is still bound to its name. An unbound table
   reads nothing and needs no check. */
inline bool still_bound(t_tableref *t)
{
    if (t->frames <= 0)
        return true;
    if (!follow_array(t))
        return false;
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
    if (x->nsources == 1)
        motlet_setbuf(x, x->wavebuf->name, x->windowbuf->name);
    else
    {
        t_symbol *names[MAXSOURCES];
        for (int k = 0; k < x->nsources; k++)
            names[k] = x->srcbufs[k]->name ? x->srcbufs[k]->name : x->srcnames[k];
        setbuf_names(x, names, x->windowbuf->name);
    }
    if (x->hosed)
        post("You need some valid buffers");
}
}  // namespace

namespace {
/* A fingerprint of the sources' arrays and lengths, so that their difference is told once
   for the same arrays: 0 is kept for none told. */
uint64_t lengths_print(const t_motlet *x, const int32_t *lengths)
{
    uint64_t h = 1469598103934665603ull;
    for (int k = 0; k < x->nsources; k++)
    {
        for (uint64_t v : {(uint64_t)(uintptr_t)x->srcbufs[k]->array, (uint64_t)lengths[k]})
            h = (h ^ v) * 1099511628211ull;
    }
    return h ? h : 1;
}

/* The length clock: the sources' arrays as long as they are now, told when they differ
   and were not told so before (see even_sources). */
void tell_lengths(t_motlet *x)
{
    if (!x->lengths_due)
        return;
    x->lengths_due = 0;
    const int S = x->nsources;
    int32_t lengths[MAXSOURCES];
    for (int k = 0; k < S; k++)
    {
        const t_tableref *t = x->srcbufs[k];
        if (t->frames <= 0 || !array_alive(t))
            return;  // unbound since: the binding that follows says what it finds
        lengths[k] = t->gp.gp_stub->gs_un.gs_array->a_n;
    }
    int32_t least = lengths[0];
    bool differ = false;
    for (int k = 1; k < S; k++)
    {
        differ = differ || lengths[k] != lengths[0];
        least = lengths[k] < least ? lengths[k] : least;
    }
    const uint64_t print = lengths_print(x, lengths);
    if (!differ || print == x->lengths_told)
        return;
    x->lengths_told = print;
    char list[MAXPDSTRING];
    int at = 0;
    for (int k = 0; k < S; k++)
        append(list, at, "%s%s %d", k ? ", " : "", x->srcbufs[k]->name->s_name, (int)lengths[k]);
    pd_error(x,
        "motlet~: the wave arrays differ in length (frames: %s): grains read the first %d "
        "frames of each",
        list, (int)least);
}

/* After the sources are bound, with two or more: one missing leaves all unbound (nothing
   is read or recorded), else every one takes the shortest one's frame count, so that a
   grain reads, and the head records, only frames every array has. A difference is told
   when the arrays or their lengths change, not at every binding. */
void even_sources(t_motlet *x, bool all)
{
    const int S = x->nsources;
    if (!all)
    {
        for (int k = 0; k < S; k++)
            unbind(x->srcbufs[k]);
        return;
    }
    int32_t least = x->srcbufs[0]->frames;
    for (int k = 1; k < S; k++)
        least = x->srcbufs[k]->frames < least ? x->srcbufs[k]->frames : least;
    bool differ = false;
    for (int k = 0; k < S; k++)
        differ = differ || x->srcbufs[k]->frames != least;
    /* told from a clock, once the message that bound them is done: [soundfiler] resizes a
       stereo file's arrays one after the other, and with DSP on the chain is built, and
       the sources bound, after each; only lengths that still differ then are told */
    x->lengths_due = 0;
    if (!differ)
        x->lengths_told = 0;
    else
    {
        int32_t lengths[MAXSOURCES];
        for (int k = 0; k < S; k++)
            lengths[k] = x->srcbufs[k]->frames;
        if (lengths_print(x, lengths) != x->lengths_told)
        {
            x->lengths_due = 1;
            clock_delay(x->x_lengthclock, 0);
        }
    }
    for (int k = 0; k < S; k++)
        x->srcbufs[k]->frames = least;
}

/* Binds every source to the name given for it and the window to its own, each missing
   one reported by bind_table; a missing one silences the object (hosed). */
void bind_tables(t_motlet *x, t_symbol *const *waves, t_symbol *window)
{
    x->hosed = 0;
    for (int k = 0; k < x->nsources; k++)
        unbind(x->srcbufs[k]);
    unbind(x->windowbuf);
    bool all = true;
    for (int k = 0; k < x->nsources; k++)
        if (!bind_table(x, x->srcbufs[k], waves[k]))
            all = false, x->hosed = 1;
    if (!bind_table(x, x->windowbuf, window))
        x->hosed = 1;
    if (x->nsources > 1)
        even_sources(x, all);
    if (x->live)
        live_rebound(x);
}

/* With two or more sources, "set" and "setbuf" that cannot be taken: one line. */
void refuse_names(t_motlet *x, const char *sel)
{
    pd_error(x,
        "motlet~: %s needs %d array names, the %d wave arrays' and then the window's: "
        "nothing changed",
        sel, x->nsources + 1, x->nsources);
}

/* The arguments of "set" or "setbuf" with two or more sources: up to S + 1 names, none
   of them a number; false (with the line) for anything else. */
bool read_names(t_motlet *x, const char *sel, int argc, const t_atom *argv, t_symbol **names)
{
    if (argc > x->nsources + 1)
    {
        refuse_names(x, sel);
        return false;
    }
    for (int i = 0; i <= x->nsources; i++)
    {
        if (i < argc && argv[i].a_type != A_SYMBOL)
        {
            refuse_names(x, sel);
            return false;
        }
        names[i] = i < argc ? argv[i].a_w.w_symbol : gensym("");
    }
    return true;
}

/* The class "set" and "setbuf" of a box with one source go through: it has their classic
   argument types, so that Pd itself checks the arguments, with its own lines, as it has
   always done. No creator is registered for it. */
t_class *names_class;

void names_setbuf(t_motlet *x, t_symbol *wave, t_symbol *window)
{
    x->x_obj.ob_pd = motlet_class;
    motlet_setbuf(x, wave, window);
}

void names_set(t_motlet *x, t_symbol *wave, t_symbol *window)
{
    x->x_obj.ob_pd = motlet_class;
    motlet_set(x, wave, window);
}

/* Hands a message to Pd's checking as the box itself: for the length of the call the box
   is of the names' class, so that a refusal's line is tied to the box, as before. The
   class is given back before the method runs, and after a refusal. */
void check_by_pd(t_motlet *x, t_symbol *s, int argc, t_atom *argv)
{
    x->x_obj.ob_pd = names_class;
    typedmess(&x->x_obj.ob_pd, s, argc, argv);
    x->x_obj.ob_pd = motlet_class;
}
}  // namespace

namespace {
/* Binds the S sources to waves[0..S-1] and the window to its name, as "setbuf" does; an
   empty name is one left out: that table stays unbound, and a line says so. */
void setbuf_names(t_motlet *x, t_symbol *const *waves, t_symbol *window)
{
    bind_tables(x, waves, window);
    const int S = x->nsources;
    if (S == 1)
    {
        const bool wave = *waves[0]->s_name, win = *window->s_name;
        if (!wave || !win)
            pd_error(x,
                "motlet~: setbuf needs a wave and a window array name, %s: silent until "
                "both arrays are bound (setbuf or set with two names, or the next start of DSP, "
                "which binds the names info prints)",
                wave      ? "the window's is missing"
                    : win ? "the wave's is missing"
                          : "both are missing");
        return;
    }
    int missing = !*window->s_name;
    for (int k = 0; k < S; k++)
        missing += !*waves[k]->s_name;
    if (missing)
        pd_error(x,
            "motlet~: setbuf needs %d wave array names and a window array name, %d missing: "
            "silent until every array is bound (setbuf or set with %d names, or the next start "
            "of DSP, which binds the names info prints)",
            S, missing, S + 1);
}
}  // namespace

/* Rebinds the tables by the names given, the first source to wavename and the others
   (with -sources) to the names they keep. The names are not stored: the next build of
   the audio chain binds the names from creation again. A name left out ("setbuf" with one
   name or none) is an empty one: that table is unbound and the object silent, which a
   line says, after the lines of the binding. */
void motlet_setbuf(t_motlet *x, t_symbol *wavename, t_symbol *windowname)
{
    t_symbol *names[MAXSOURCES];
    names[0] = wavename;
    for (int k = 1; k < x->nsources; k++)
        names[k] = x->srcnames[k];
    setbuf_names(x, names, windowname);
}

/* "set WAVE WINDOW": binds both tables as "setbuf" does, and keeps the names, as
   tabread4~'s "set" does, so that every later build of the audio chain (Pd makes one
   whenever a patch is edited or opened) binds them again, and "info" prints them. A
   missing array is reported and its name kept: an array made under it later is bound
   when DSP next restarts. */
void motlet_set(t_motlet *x, t_symbol *wavename, t_symbol *windowname)
{
    x->wavename = x->srcnames[0] = wavename;
    x->windowname = windowname;
    motlet_setbuf(x, wavename, windowname);
}

/* "setbuf" as the box gets it: with one source Pd checks the two names as always; with S
   sources up to S + 1 names, those left out empty (that table unbound, with the line). */
void motlet_setbuf_message(t_motlet *x, t_symbol *s, int argc, t_atom *argv)
{
    if (x->nsources == 1)
    {
        check_by_pd(x, s, argc, argv);
        return;
    }
    t_symbol *names[MAXSOURCES + 1];
    if (read_names(x, "setbuf", argc, argv, names))
        setbuf_names(x, names, names[x->nsources]);
}

/* "set" as the box gets it: with one source Pd checks the two names as always; with S
   sources exactly S + 1 names, kept as "set" keeps them, else a line and nothing changes. */
void motlet_set_message(t_motlet *x, t_symbol *s, int argc, t_atom *argv)
{
    if (x->nsources == 1)
    {
        check_by_pd(x, s, argc, argv);
        return;
    }
    t_symbol *names[MAXSOURCES + 1];
    if (argc != x->nsources + 1)
    {
        refuse_names(x, "set");
        return;
    }
    if (!read_names(x, "set", argc, argv, names))
        return;
    for (int k = 0; k < x->nsources; k++)
        x->srcnames[k] = names[k];
    x->wavename = names[0];
    x->windowname = names[x->nsources];
    setbuf_names(x, names, x->windowname);
}

/* "width W": how far a grain's source channels spread round its pan, from 0 (all at its
   pan) to 1; grains made from then on take it. Anything else: a line, and it stays. */
void motlet_width(t_motlet *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc < 1 || argv[0].a_type != A_FLOAT)
    {
        pd_error(x, "motlet~: width needs a number from 0 to 1: it stays %g", (double)x->width);
        return;
    }
    const double w = (double)argv[0].a_w.w_float;
    if (!(w >= 0 && w <= 1))
    {
        pd_error(x, "motlet~: width %g is outside 0 to 1: it stays %g", w, (double)x->width);
        return;
    }
    x->width = (float)w;
}

void motlet_reload(t_motlet *x)
{
    setbuf_names(x, x->srcnames, x->windowname);
}

namespace {
/* Both outlets to +0. They may be one vector with the inlet (Pd computes in place), never
   with each other. */
/* Pd has freed an array without rebuilding the chain: read nothing, report it from a clock. */
/* With two or more sources: every one followed, then all of them at the shortest again;
   any one gone unbinds them all. Kept out of line, as source_set. */
MOTLET_NOINLINE bool follow_sources(t_motlet *x)
{
    bool bound = true;
    int32_t least = x->wavebuf->frames;
    for (int k = 1; k < x->nsources && bound; k++)
    {
        bound = still_bound(x->srcbufs[k]);
        least = x->srcbufs[k]->frames < least ? x->srcbufs[k]->frames : least;
    }
    for (int k = 0; k < x->nsources; k++)
        x->srcbufs[k]->frames = least;
    return bound;
}

inline void drop_freed_tables(t_motlet *x)
{
    if (!(still_bound(x->wavebuf) && still_bound(x->windowbuf) &&
            (x->nsources < 2 || follow_sources(x))))
    {
        for (int k = 1; k < x->nsources; k++)
            unbind(x->srcbufs[k]);
        unbind(x->wavebuf);
        unbind(x->windowbuf);
        clock_delay(x->x_lostclock, 0);
    }
}

/* With two or more sources, what the mixing loop reads of them: every one's samples (into
   a vector of the perform routine's) and the pans of their channels. Kept out of line: a
   box of one source never comes here. */
MOTLET_NOINLINE const t_sourceset *source_set(const t_motlet *x, t_sourceset &set,
    const t_word **waves)
{
    for (int k = 0; k < x->nsources; k++)
        waves[k] = x->srcbufs[k]->samples;
    set = t_sourceset{x->nsources, waves, x->srcpans, x->fadepans};
    return &set;
}

inline void clear_block(t_sample *left, t_sample *right, int n)
{
    for (int j = 0; j < n; j++)
        left[j] = right[j] = 0;
}

/* The channels beyond left and right to +0. */
inline void clear_more(const t_motlet *x, int n)
{
    for (int c = 2; c < x->channels; c++)
        for (int j = 0; j < n; j++)
            x->outs[c][j] = 0;
}

/* Every outlet to +0: the routine's silent paths. */
inline void clear_outlets(const t_motlet *x, t_sample *left, t_sample *right, int n)
{
    clear_block(left, right, n);
    clear_more(x, n);
}

/* With other than two channels, where the mixing loop sends each slot's terms, the
   channels it does not clear itself cleared first; nullptr with two. Called after the
   inlets are read: an outlet may have an inlet's memory. */
inline const t_routing *route_channels(t_motlet *x, t_routing &r, int n)
{
    if (x->channels == 2)
        return nullptr;
    clear_more(x, n);
    r = {x->outs, x->channels, x->grains, x->pairs};
    return &r;
}
}  // namespace

/* ---- streams ---- */

namespace {
constexpr int TICK = 64;  // samples of Pd's scheduler tick (DEFDACBLKSIZE)

/* Where the coming block starts in logical time, reckoned as vline~ does: a block run at
   a new logical time ended at that time and began max(n, 64) samples before it (a block
   of more than 64 samples runs once every few ticks, one of fewer several times in a
   tick); the next block follows it. Messages read it (message_offset), and the trigger
   dates its grains by it. Every block notes it, whatever is switched on: a block of a
   [block~ 1024] subpatch runs once in 16 ticks, and a stream that turns "precise" on
   between two of them needs the time of the last. */
inline void note_block_time(t_motlet *x, int n)
{
    const double now = clock_gettimesince(x->reftime);
    const int ahead = n > TICK ? n : TICK;
    if (now != x->lastlogical)
    {
        x->lastlogical = now;
        x->blocktime = now - ahead * x->msecpersamp;
    }
    x->blocktime += n * x->msecpersamp;
    x->ahead = ahead;
}

/* The trigger: a grain starts at each sample where the inlet rises from 0 or below to
   above 0, or falls by more than 0.5 and stays above 0 (a phasor's wrap; a pulse that
   drops back to 0 started its grain when it rose). The inlet may be the left outlet's
   memory, so this runs before anything is written; the last sample is kept for the next
   block. */
/* The trigger streams after the first: channel k of the cord, side by side in the inlet's
   vector, starts stream k's grains at its own crossings, each stream its own edge state;
   the grain maker knows the stream (x->stream) for "route stream" and the steering
   inlets' channels. A run of CHUNK samples is first looked at a register at a time,
   without a branch: most have no crossing, and a stream's quiet stretch then costs about
   an instruction for each register of samples. Kept out of line, in a build for the
   processor chosen at load: a cord of one channel never comes here. */
MOTLET_INLINE bool crossing(t_sample last, t_sample s)
{
    return s > 0 && (last <= 0 || last - s > 0.5f);
}

constexpr int CHUNK = 64;

/* Whether any of the CHUNK samples from c on may cross, the one before them being last
   (in registers of B bytes): a sample at or below 0 before one, or a fall of more than a
   half; those of a run that may are then looked at one by one. */
#if defined(MOTLET_PORTABLE)
template <int B>
MOTLET_INLINE bool may_cross(t_sample last, const t_sample *c)
{
    bool any = crossing(last, c[0]);
    for (int i = 1; i < CHUNK; i++)
        any = any || crossing(c[i - 1], c[i]);
    return any;
}
#else
/* Registers of B bytes of samples, and of their comparisons. */
typedef t_sample samples16 __attribute__((vector_size(16)));
typedef t_sample samples32 __attribute__((vector_size(32)));
template <int B>
using samples_of = typename std::conditional<B == 16, samples16, samples32>::type;

template <int B>
MOTLET_INLINE bool may_cross(t_sample last, const t_sample *c)
{
    typedef samples_of<B> sv;
    typedef decltype(sv{} < sv{}) mask;
    constexpr int L = (int)(sizeof(sv) / sizeof(t_sample));
    t_sample first[L];  // the sample before, then the run's first L - 1
    first[0] = last;
    std::memcpy(first + 1, c, (L - 1) * sizeof(t_sample));
    const sv zero = {}, half = zero + (t_sample)0.5;
    sv was, now;
    std::memcpy(&was, first, sizeof was);
    std::memcpy(&now, c, sizeof now);
    mask any = (was <= zero) | (was - now > half);
    for (int i = L; i < CHUNK; i += L)
    {
        std::memcpy(&was, c + i - 1, sizeof was);
        std::memcpy(&now, c + i, sizeof now);
        any |= (was <= zero) | (was - now > half);
    }
    uint64_t bits[sizeof any / 8];
    std::memcpy(bits, &any, sizeof bits);
    uint64_t on = 0;
    for (uint64_t b : bits)
        on |= b;
    return on != 0;
}
#endif

template <int B>
MOTLET_INLINE void scan_streams_in(t_motlet *x, const t_sample *in, int n)
{
    for (int k = 1; k < x->trigchans; k++)
    {
        const t_sample *c = in + (size_t)k * (size_t)n;
        t_sample last = x->lasttrigs[k];
        x->stream = (short)k;
        for (int j0 = 0; j0 < n; j0 += CHUNK)
        {
            const int end = j0 + CHUNK < n ? j0 + CHUNK : n;
            if (end - j0 < CHUNK || may_cross<B>(last, c + j0))
                for (int j = j0; j < end; j++)
                {
                    if (crossing(last, c[j]))
                        start_triggered_grain(x, j, n);
                    last = c[j];
                }
            else
                last = c[end - 1];
        }
        x->lasttrigs[k] = last;
    }
    x->stream = 0;
}

typedef void (*t_scanstreams)(t_motlet *x, const t_sample *in, int n);

MOTLET_NOINLINE void scan_streams_base(t_motlet *x, const t_sample *in, int n)
{
    scan_streams_in<16>(x, in, n);
}

#if defined(__x86_64__) && !defined(MOTLET_PORTABLE)
__attribute__((noinline, target("avx2"))) void scan_streams_wide(t_motlet *x,
    const t_sample *in, int n)
{
    scan_streams_in<32>(x, in, n);
}
#endif

t_scanstreams choose_scan()
{
#if defined(__x86_64__) && defined(__APPLE__) && !defined(MOTLET_PORTABLE)
    if (motlet::cpu_avx2())
        return scan_streams_wide;
#elif defined(__x86_64__) && !defined(MOTLET_PORTABLE)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return scan_streams_wide;
#endif
    return scan_streams_base;
}

const t_scanstreams scan_streams = choose_scan();

inline void scan_trigger(t_motlet *x, const t_sample *in, int n)
{
    t_sample last = x->lasttrig;
    for (int j = 0; j < n; j++)
    {
        const t_sample s = in[j];
        if (s > 0 && (last <= 0 || last - s > 0.5f))
            start_triggered_grain(x, j, n);
        last = s;
    }
    x->lasttrig = last;
    if (x->trigchans > 1)
        scan_streams(x, in, n);
}

/* After a block: the report clock is set when the counts differ from the last sent, or
   when grains were refused since then: a block refusing as many as the last list said
   is news too, and would otherwise wait for the next change, for ever once the pool
   stays as it is. */
inline void check_report(t_motlet *x, float eframes)
{
    int32_t n = 0;
    for (int i = 0; i < MAXGRAINS; i++)
        n += x->grains[i].ephase < eframes;
    if (n != x->sent_sounding || x->refused != x->sent_refused || x->refused > 0)
    {
        x->sounding = n;
        x->report_refused = x->refused;
        clock_delay(x->x_reportclock, 0);
    }
}

/* After the slots: the fading voices, then the report's counts. */
void finish_streams(t_motlet *x, const t_mixtables &t, t_sample *left, t_sample *right, int n)
{
    if (x->nfades)
    {
        x->nfades = mix_fades(x->fades, t, left, right, n);
        note_streams(x);
    }
    if (x->reportname)
        check_report(x, t.elimit);
}

/* The per-block routine while any of the streams is at work: motlet_perform's steps, with
   the steering inlets and the inlet's crossings read before anything is written (an inlet
   may be an outlet's memory), and the fading voices and the report after the slots. */
t_int *perform_streams(t_int *w)
{
    t_motlet *x = (t_motlet *)(w[1]);
    const t_sample *in = (const t_sample *)(w[2]);  // may be left's memory: never __restrict
    t_sample *left = (t_sample *)(w[3]);
    t_sample *right = (t_sample *)(w[4]);
    int n = (int)(w[5]);

    drop_freed_tables(x);
    const t_word *wave = x->wavebuf->samples, *win = x->windowbuf->samples;
    const float wframes = frame_limit(x->wavebuf->frames);
    const float eframes = frame_limit(x->windowbuf->frames);
    if (x->mute || !(wframes > 0 && eframes > 0))
    {
        if (x->trigger && n > 0)
        {
            x->lasttrig = in[n - 1];  // grains wait: no crossing starts one
            for (int k = 1; k < x->trigchans; k++)
                x->lasttrigs[k] = in[(size_t)k * (size_t)n + (size_t)n - 1];
        }
        clear_outlets(x, left, right, n);
        if (x->reportname)
            check_report(x, eframes);  // refusals still count
        return (w + 6);
    }
    if (x->npending)
        settle_steered_grains(x, eframes, n);  // before the inlets' memory is written
    if (x->trigger)
        scan_trigger(x, in, n);
    t_routing route;
    t_mixtables t = {wave, x->wavebuf->frames, win, x->windowbuf->frames, wframes, eframes,
        x->interp_wave, x->interp_window, x->interp_wave != INTERP_NONE || x->backward_made != 0,
        route_channels(x, route, n), slots_in_use(x, eframes)};
    t_sourceset set;
    const t_word *waves[MAXSOURCES];
    if (x->nsources > 1)
        t.sources = source_set(x, set, waves);
    mix_grains(x->grains, x->voices, t, left, right, n);
    finish_streams(x, t, left, right, n);
    return (w + 6);
}

/* The report clock: sends the counts noted by the last block to [receive NAME], if any
   receives it; the refusals sent are taken off the running count. */
void send_report(t_motlet *x)
{
    if (!x->reportname)
        return;
    x->refused -= x->report_refused;
    x->sent_sounding = x->sounding;
    x->sent_refused = x->report_refused;
    if (x->reportname->s_thing)
    {
        t_atom a[2];
        SETFLOAT(a, (t_float)x->sounding);
        SETFLOAT(a + 1, (t_float)x->report_refused);
        pd_list(x->reportname->s_thing, &s_list, 2, a);
    }
}

/* The clock for grains the trigger found no slot for: the audio routine prints nothing.
   The first refusal is printed after its block; those of the next second wait for one
   line with their count, and so on: a stream into a full pool is refused a grain in
   nearly every block, 600 lines a second otherwise. A second without a refusal lets the
   clock go, and the next refusal is printed at once again. "report" counts each one.
   With -in, -pos or -rate the refusals of messages wait for it too (motlet_grains.cpp). */
void report_audio_refusals(t_motlet *x)
{
    if (!print_held_refusals(x))
    {
        x->refusals_held = 0;
        return;
    }
    clock_delay(x->x_refusedclock, REFUSALS_MS);
}
}  // namespace

/* ---- audio ----
 *
 * The grains are mixed by mix_grains (motlet_mix_loop.h), which also clears the outlets; the
 * frame hands it the tables once per block. */

namespace {
/* Each channel's vector: the outlets' in their order, or the channels of the one
   multichannel outlet side by side. Where Pd has multichannel signals it gives the outlets
   no vectors of their own: each is asked for, of one channel or of all. */
void bind_outlets(t_motlet *x, t_signal **out, int n)
{
    if (x->multi)
    {
        setmultiout(&out[0], x->channels);
        for (int c = 0; c < x->channels; c++)
            x->outs[c] = out[0]->s_vec + (size_t)c * (size_t)n;
        return;
    }
    for (int c = 0; c < x->channels; c++)
    {
        if (setmultiout)
            setmultiout(&out[c], 1);
        x->outs[c] = out[c]->s_vec;
    }
}
}  // namespace

namespace {
/* Pd 0.54's signal, as far as its count of channels: the module is built against the
   headers of Pd versions before it too, where the field after the rate is another. Read
   only where this Pd has multichannel signals (setmultiout found at load). */
struct t_signal054
{
    int s_length;
    t_sample *s_vec;
    t_float s_sr;
    int s_nchans;
};
static_assert(offsetof(t_signal054, s_vec) == offsetof(t_signal, s_vec) &&
    offsetof(t_signal054, s_sr) == offsetof(t_signal, s_sr));

int signal_channels(const t_signal *s)
{
    if (!setmultiout)
        return 1;
    const int c = ((const t_signal054 *)(const void *)s)->s_nchans;
    return c > 1 ? c : 1;
}

/* The main inlet's cord: with "trigger 1" a stream of grains for each of its channels (up
   to MAXSTREAMS); while "trigger" is 0 nothing reads it, and a cord of many channels says
   so. Each new stream starts with no edge behind it. */
void bind_trigger_inlet(t_motlet *x, const t_signal *s)
{
    const int c = signal_channels(s);
    if (c > 1 && !x->trigger)
        pd_error(x,
            "motlet~: the left inlet has a cord of %d channels, which only \"trigger 1\" "
            "reads (a stream of grains for each channel): nothing reads it now",
            c);
    else if (c > MAXSTREAMS)
        pd_error(x,
            "motlet~: the left inlet has a cord of %d channels: \"trigger 1\" starts streams "
            "on the first %d",
            c, MAXSTREAMS);
    const int k = c < MAXSTREAMS ? c : MAXSTREAMS;
    for (int i = x->trigchans; i < k; i++)
        x->lasttrigs[i] = 0;
    x->trigchans = k;
}

/* The record inlets' cords (from inlet `at`, counting the left one as 0): the first takes
   one channel for each source, the others one; more says which are recorded. */
void check_record_cords(t_motlet *x, t_signal **sp, int at)
{
    for (int k = 0; k < x->nsources; k++)
    {
        const int c = signal_channels(sp[k]), takes = k == 0 ? x->nsources : 1;
        if (c <= takes)
            continue;
        if (takes == 1)
            pd_error(x,
                "motlet~: record inlet %d (inlet %d) has a cord of %d channels: it records "
                "the first",
                k + 1, at + k + 1, c);
        else
            pd_error(x,
                "motlet~: record inlet 1 (inlet %d) has a cord of %d channels: it records "
                "the first %d, one into each wave array",
                at + 1, c, takes);
    }
}

/* -in: each source's record vector, from its own inlet; where Pd has multichannel
   signals a cord of C channels into the first inlet gives the first min(S, C) sources
   its channels, in order, and the others still record their own inlets. */
void bind_record_inlets(t_motlet *x, t_signal **sp)
{
    for (int k = 0; k < x->nsources; k++)
        x->recins[k] = sp[k]->s_vec;
    if (x->nsources > 1)
    {
        const int c = signal_channels(sp[0]);
        const int n = sp[0]->s_n;
        for (int k = 1; k < c && k < x->nsources; k++)
            x->recins[k] = sp[0]->s_vec + (size_t)k * (size_t)n;
    }
    x->recin = x->recins[0];
}
}  // namespace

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
    /* the signals: the message inlet's, the flags' inlets in their order (-in's one per
       source), then the outlets */
    int k = 1;
    x->recin = x->posin = x->ratein = nullptr;
    x->poschans = x->ratechans = 1;
    bind_trigger_inlet(x, sp[0]);
    for (int i = 0; i < x->nflagins; i++)
    {
        if (x->flagins[i] == INLET_RECORD)
        {
            bind_record_inlets(x, sp + k);
            check_record_cords(x, sp + k, k);
            k += x->nsources;
            continue;
        }
        (x->flagins[i] == INLET_POS ? x->posin : x->ratein) = sp[k]->s_vec;
        (x->flagins[i] == INLET_POS ? x->poschans : x->ratechans) = signal_channels(sp[k]);
        k++;
    }
    x->blocksize = sp[0]->s_n;
    bind_outlets(x, sp + k, sp[0]->s_n);
    dsp_add(routine, 5, (t_int)x, (t_int)sp[0]->s_vec, (t_int)x->outs[0],
        (t_int)x->outs[x->channels > 1 ? 1 : 0], (t_int)sp[0]->s_n);
}

t_int *motlet_perform(t_int *w)
{
    t_motlet *x = (t_motlet *)(w[1]);
    t_sample *left = (t_sample *)(w[3]);
    t_sample *right = (t_sample *)(w[4]);
    int n = (int)(w[5]);

    note_block_time(x, n);  // always: "precise" places the first message after it turns on
    if (x->live)
    {
        drop_freed_tables(x);
        record_block(x, n);  // first: the record inlet may share an outlet's memory
    }
    if (x->streams)
        return perform_streams(w);  // precise, trigger, fading voices or report at work
    if (!x->live)
        drop_freed_tables(x);
    if (x->mute)
    {
        clear_outlets(x, left, right, n);
        return (w + 6);
    }
    const t_word *wave = x->wavebuf->samples, *win = x->windowbuf->samples;
    const float wframes = frame_limit(x->wavebuf->frames);
    const float eframes = frame_limit(x->windowbuf->frames);
    /* without a wave table an active grain has nothing to read: like every grain while
       the window table is missing, it waits, unchanged, for a table to be bound */
    if (!(wframes > 0 && eframes > 0))
    {
        clear_outlets(x, left, right, n);
        return (w + 6);
    }
    t_routing route;
    t_mixtables t = {wave, x->wavebuf->frames, win, x->windowbuf->frames, wframes, eframes,
        x->interp_wave, x->interp_window, x->interp_wave != INTERP_NONE || x->backward_made != 0,
        route_channels(x, route, n), slots_in_use(x, eframes)};
    t_sourceset set;
    const t_word *waves[MAXSOURCES];
    if (x->nsources > 1)
        t.sources = source_set(x, set, waves);
    mix_grains(x->grains, x->voices, t, left, right, n);
    return (w + 6);
}

/* Installed while a table is missing: silence, and every grain waits where it is. */
t_int *motlet_performhose(t_int *w)
{
    t_motlet *x = (t_motlet *)(w[1]);
    if (x->live)
    {
        drop_freed_tables(x);
        record_block(x, (int)(w[5]));  // a missing window table stops no recording
    }
    t_sample *left = (t_sample *)(w[3]);
    t_sample *right = (t_sample *)(w[4]);
    int n = (int)(w[5]);
    clear_outlets(x, left, right, n);
    return (w + 6);
}

/* ---- messages of the frame ---- */

void motlet_mute(t_motlet *x, t_floatarg f)
{
    const short was = x->mute;
    x->mute = flag_from_float(f);
    if (x->live && was && !x->mute)
        live_settle(x);  // the grains waited while the head recorded on
}

/* ---- setup ---- */

/* Runs once: a host that calls every library's setup again (for each of its Pd
   instances) gets no second class and no second banner. Classes belong to the process,
   not to a Pd instance, so the one class serves every instance. */
extern "C" void motlet_tilde_setup(void)
{
    if (motlet_class)
        return;
    find_multichannel();
    motlet_class =
        class_new(gensym("motlet~"), (t_newmethod)(t_method)motlet_new, (t_method)motlet_dsp_free,
            sizeof(t_motlet), setmultiout ? MULTICHANNEL_FLAG : 0, A_GIMME, 0);
    class_domainsignalin(motlet_class, offsetof(t_motlet, x_f));
    class_addmethod(motlet_class, (t_method)motlet_dsp, gensym("dsp"), A_CANT, 0);
    class_addmethod(motlet_class, (t_method)motlet_mute, gensym("mute"), A_FLOAT, 0);
    class_addmethod(motlet_class, (t_method)motlet_setbuf_message, gensym("setbuf"), A_GIMME, 0);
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
    class_addmethod(motlet_class, (t_method)motlet_seed, gensym("seed"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_position, gensym("position"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_grainpos, gensym("grainpos"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_reverse, gensym("reverse"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_interp, gensym("interp"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_precise, gensym("precise"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_trigger, gensym("trigger"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_steal, gensym("steal"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_report, gensym("report"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_freeze, gensym("freeze"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_set_message, gensym("set"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_width, gensym("width"), A_GIMME, 0);
    class_addmethod(motlet_class, (t_method)motlet_route, gensym("route"), A_GIMME, 0);
    /* a box of one source hands "set" and "setbuf" to Pd's checking through this class */
    names_class =
        class_new(gensym("motlet~"), nullptr, nullptr, sizeof(t_motlet), CLASS_PD, A_NULL);
    class_addmethod(names_class, (t_method)names_setbuf, gensym("setbuf"), A_DEFSYM, A_DEFSYM, 0);
    class_addmethod(names_class, (t_method)names_set, gensym("set"), A_SYMBOL, A_SYMBOL, 0);
    post("%s %s", "motlet~", "by the motlet~ developers, motlet granular collection 2.0");
    find_bindlist_class();
}
