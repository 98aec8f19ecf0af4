/* The operation decoder shared by the fuzz target (fuzz/fuzz_ops.cpp) and the real-time
 * test (tests/rt): it reads a byte string as a sequence of things a patch and Pd can do to
 * one motlet~ instance in the stand-in host, does them, and checks every audio block.
 *
 * Each operation starts with one byte that picks it (modulo the number of operations);
 * its arguments follow. Running out of bytes reads zeros and ends the sequence.
 *
 *   MESSAGE   selector, atoms        any of the selectors or an unknown one, 0..15
 *                                    atoms, or a long list of up to 8200 generated atoms
 *   ARRAY     name, frames, content  define or resize a named array (0 frames included)
 *   POKE      name, index, value     change one sample of an array in place (tabwrite~)
 *   DELETE    name                   delete an array: name bytes 0..127 as Pd's editor
 *                                    does (the chain is rebuilt), 128..255 as clearing
 *                                    its graph does (freed, no rebuild)
 *   TEMPLATE  name                   make an array one of a bad template
 *   SETBUF    two atoms              the "setbuf" message with symbols, floats or none
 *   DSP       length, rate, in-place build the audio chain: length 0..8192, rate 0..1.2 MHz
 *   DSP_OFF                          stop audio: no blocks until the next DSP
 *   BLOCKS    count                  run 1..8 blocks
 *   RECREATE  arguments              delete the instance and create a new one, its
 *                                    arguments led by flags (-in, and -channels or -mc
 *                                    with any count, good or bad) or none
 *   NOMEM     which                  a creation whose allocation fails
 *   HOST_SR   rate                   the rate Pd reports to a new instance
 *   INLET     shape, value, period   what the left inlet (and the flags' inlets) carries
 *                                    from the next block on: silence, a constant, a
 *                                    phasor, impulses or noise
 *             or, with a shape byte  what one of the inlets the creation flags add (-in,
 *             of 250..255 (which     -pos, -rate, in the flags' order) carries instead:
 *             inlet: the byte mod 3) the shapes of INLET, a ramp from -2 to 2, or values
 *             shape, value, period   that are not finite (so that older inputs keep their
 *                                    meaning, this is no operation of its own); symbol
 *                                    bytes 250..255 are the flags' words, so RECREATE's
 *                                    names may lead with them. In the multichannel target
 *                                    (motlet_fuzz_mc: the stand-in as Pd 0.54 and later),
 *                                    a period whose top bit is set also gives that inlet
 *                                    a cord of 1 to 8 channels (bits 12..14), from the
 *                                    next chain on, which Pd builds anew for a new cord
 *   SOURCES   count, flags, names    delete the instance and create [motlet~ -sources S]
 *                                    with S from 0 to 17 (the ends refused), not a whole
 *                                    number or missing, given once or twice, before or
 *                                    after -in, -pos, -channels or -mc, and 0..18 names
 *   NAMES     selector, names        "set" or "setbuf" with 0..18 atoms, names or numbers
 *
 * Pd rebuilds the audio chain (and so calls "dsp") when an array is made, when an array
 * the chain reads is resized or deleted, and when an object is created while audio runs:
 * the decoder does the same. Clearing a graph frees its array without a rebuild; the
 * object must notice that itself, and the sanitizers see any read of the freed memory.
 *
 * After every block: no output sample in 0..n-1 still holds the marker written before
 * the call, the sample after the block is untouched, and, while every number that has
 * entered is "tame", no output is NaN or infinite. Tame: a finite message float or
 * array sample of magnitude at most 1e6, a rate 0..1.3e6. Beyond that products can
 * overflow for legitimate reasons (an amplitude of 1e30 on a sample of 1e30). After
 * every deletion of the instance nothing it got from getbytes is left outstanding.
 *
 * Around every message: the grains a message does not concern keep sounding. Grain
 * makers take free slots only (unless "steal 1" lets them take the oldest grain's) and
 * the settings touch no slot (but "freeze", "setbuf" and "mute 0" of a live input, which
 * move, fade or drop the grains that would now read across its head), so every slot that was sounding or waiting before the
 * message is still so after it, bit for bit; "setbuf" writes no slot at all (the slots
 * it frees or wakes depend on the window bound). */
#pragma once

#include "pd_host.h"
#ifdef MOTLET_FUZZ_MULTICHANNEL
#include "multichannel.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace fuzzops {

struct Result
{
    bool ok = true;
    std::string failure;       // what went wrong, with the operation number
    long blocks = 0;           // blocks run
    long samples = 0;          // block samples run
    long sounding_blocks = 0;  // blocks with a non-zero output sample
};

/* At most this many block samples per input, so that one input stays well inside the
   fuzzer's time limit even with 512 grains sounding in a sanitizer build. */
constexpr long SAMPLE_BUDGET = 1L << 14;
constexpr long GRAIN_SAMPLE_BUDGET = 1L << 20;  // block samples times sounding slots
/* At most this many cloud attempts per input that may leave their slot free (see
   cloud_cost): such a cloud runs through all of its events, and "events" has no limit. */
constexpr long CLOUD_BUDGET = 200000;
constexpr float TAME = 1e6f;
constexpr float TAME_RATE = 1.3e6f;

/* An output sample nobody wrote: a quiet NaN (it keeps its payload through the float to
   double conversions of double-precision Pd) with a payload no arithmetic produces and
   no input carries (pick_float changes it). */
constexpr uint32_t MARKER_BITS = 0x7fe5c3e1u;

inline float marker()
{
    float f;
    std::memcpy(&f, &MARKER_BITS, 4);
    return f;
}

inline bool is_marker(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b == MARKER_BITS;
}

class Bytes
{
public:
    Bytes(const uint8_t *d, size_t n) : p_(d), end_(d + n) {}
    bool empty() const { return p_ >= end_; }
    uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t u16()  // little-endian; the two reads in sequence, not inside one expression
    {
        const unsigned lo = u8();
        return (uint16_t)(lo | (unsigned)u8() << 8);
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | (uint32_t)u16() << 16;
    }
    float f32()
    {
        uint32_t b = u32();
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    }

private:
    const uint8_t *p_, *end_;
};

/* A small generator for long atom lists and array contents, seeded from the input. */
struct Lcg
{
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
    float unit() { return (float)(next() >> 8) / 16777216.0f; }  // 0..1
};

inline const char *const SELECTORS[] = {"mute", "setbuf", "spray", "info", "pitchspray",
    "transpose", "events", "pitchdev", "lowblock", "highblock", "steady", "constrain_scale",
    "grist", "grain", "setscale", "dsp", "seed", "position", "grainpos", "reverse", "interp",
    /* unknown to the object */
    "reload", "assist", "bang", "float", "list", "foo", "",
    /* the streams' messages, after the others so that older inputs keep their meaning */
    "precise", "trigger", "steal", "report",
    /* the live input's */
    "freeze",
    /* the sources' */
    "set", "width"};
constexpr int UNKNOWN_FIRST = 21;  // SELECTORS[21..27] have no method
constexpr int UNKNOWN_END = 28;
constexpr int SELECTOR_COUNT = sizeof(SELECTORS) / sizeof(SELECTORS[0]);

inline const char *const NAMES[] = {"waveform", "window", "a", "b"};
constexpr int NAME_COUNT = 4;
inline const char *const SYMBOLS[] = {"waveform", "window", "a", "b", "foo", ""};
constexpr int SYMBOL_COUNT = 6;
/* The creation flags, picked by the symbol bytes 250..255 (older inputs rarely hold them). */
inline const char *const FLAG_WORDS[] = {"-in", "-pos", "-rate"};
constexpr int FLAG_BYTES = 250;

/* The numbers a patch is likely to send, and the ones that break arithmetic. */
inline const float SPECIAL[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.9f, 2.0f, 3.0f, 10.0f, 44.1f,
    100.0f, 220.0f, 440.0f, 880.0f, 1000.0f, 8192.0f, 8193.0f, 32767.0f, 32768.0f, -32769.0f, 1e6f,
    -1e6f, 2147483648.0f, -2147483904.0f, 1e10f, 1e20f, 3.4e38f, -3.4e38f, INFINITY, -INFINITY, NAN,
    1e-40f, -1e-45f, 1e-30f, 0.001f, 1.5f};
constexpr int SPECIAL_COUNT = sizeof(SPECIAL) / sizeof(SPECIAL[0]);

inline const int FRAMES[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 63, 64, 100, 256, 512, 1000, 1024, 2048,
    4096, 8192};  // longer ones through the raw 16-bit count
constexpr int FRAMES_COUNT = sizeof(FRAMES) / sizeof(FRAMES[0]);

inline const int BLOCKS[] = {0, 1, 2, 3, 7, 16, 63, 64, 65, 128, 256, 1000, 1024, 4096, 8192};
constexpr int BLOCKS_COUNT = sizeof(BLOCKS) / sizeof(BLOCKS[0]);

inline const float RATES[] = {44100.0f, 48000.0f, 0.0f, 1.0f, 100.0f, 999.0f, 8000.0f, 22050.0f,
    88200.0f, 96000.0f, 192000.0f, 384000.0f, 1.2e6f, 1e-40f, -44100.0f, NAN, INFINITY};
constexpr int RATES_COUNT = sizeof(RATES) / sizeof(RATES[0]);

/* An INLET shape byte from here on feeds one of the flags' inlets instead (see above). */
constexpr uint8_t SIGNAL_BYTES = 250;

enum Op
{
    MESSAGE,
    ARRAY,
    POKE,
    DELETE,
    TEMPLATE,
    SETBUF,
    DSP,
    DSP_OFF,
    BLOCKS_OP,
    RECREATE,
    NOMEM,
    HOST_SR,
    INLET,
    SOURCES,
    NAMES_OP,
    OP_COUNT
};

class Runner
{
public:
    Runner(const uint8_t *d, size_t n) : in_(d, n) {}

    Result run()
    {
        reset_host();
        lcg_.s = in_.u32();
        /* every build of the mixing loop the processor runs, chosen by the input: the best
           one, the baseline or the AVX2 build by the seed's remainder by 3 (a build the
           processor lacks gives way to the best) */
        motlet_perform_select((int)(lcg_.s % 3));
        create({});
        for (op_ = 0; !in_.empty() && r_.ok; op_++)
        {
            step();
            host::clear_console();  // keeps memory bounded over long inputs
        }
        if (x_)
            destroy();
        reset_host();
        motlet_perform_select(0);
        return r_;
    }

private:
    Bytes in_;
    Lcg lcg_{0};
    Result r_;
    int op_ = 0;
    long cloud_attempts_ = 0;
    long grain_samples_ = 0;
    t_motlet *x_ = nullptr;
    bool dsp_on_ = false;
    int n_ = 64;
    float sr_ = 44100;
    bool inplace_ = false;
    bool tame_ = true;
    int inlet_shape_ = 0;                // 0 silence, 1 constant, 2 phasor, 3 impulses, 4 noise
    float inlet_value_ = 0;              // the constant, or the impulses' height
    int inlet_period_ = 1;               // samples of a phasor's ramp or between impulses
    long inlet_phase_ = 0;               // samples of the inlet's signal so far
    struct Signal
    {
        int shape = -1;  // as inlet_shape_, 5 a ramp from -2 to 2, 6 not finite; -1 as Pd left it
        float value = 0;
        int period = 1;
        long phase = 0;
    } signals_[3];
    std::map<std::string, int> arrays_;  // the arrays that exist and their frame counts
    /* the channels of the cords into the left inlet (0) and into each flag's inlet, in the
       flags' order (for -in its first record inlet), and the outlets' signals of the last
       chain where the host makes them (as Pd 0.54 does) */
    int cords_[4] = {1, 1, 1, 1};
#ifdef MOTLET_FUZZ_MULTICHANNEL
    std::vector<host::MultiSignal> multi_outs_;
#endif

    void fail(const std::string &what)
    {
        if (!r_.ok)
            return;
        r_.ok = false;
        r_.failure = "operation " + std::to_string(op_) + ": " + what;
    }

    void note(float f)
    {
        if (!(std::fabs(f) <= TAME))
            tame_ = false;
    }

    void reset_host()
    {
        for (auto &a : arrays_)
            host::delete_array(a.first);
        arrays_.clear();
        for (const char *n : NAMES)
            host::delete_array(n);
        host::set_samplerate(44100);
        host::fail_getbytes(0);
        host::clear_console();
    }

    float pick_float()
    {
        const uint8_t k = in_.u8();
        float f;
        if (k < 128)
            f = SPECIAL[k % SPECIAL_COUNT];
        else if (k < 192)
            f = (float)in_.u16() * 0.1f;  // the everyday range: 0..6553.5
        else if (k < 224)
            f = -(float)in_.u8();
        else
            f = in_.f32();
        if (is_marker(f))
            f = NAN;
        note(f);
        return f;
    }

    std::vector<t_atom> pick_atoms(int count)
    {
        std::vector<t_atom> args;
        for (int i = 0; i < count; i++)
            args.push_back(pick_atom());
        return args;
    }

    t_atom pick_atom()
    {
        t_atom a;
        const uint8_t k = in_.u8();
        if (k < 200)
            SETFLOAT(&a, (t_float)pick_float());
        else
            SETSYMBOL(&a, gensym(k < FLAG_BYTES ? SYMBOLS[k % SYMBOL_COUNT] : FLAG_WORDS[k % 3]));
        return a;
    }

    /* up to 8200 atoms from the generator: scales past the 8192 limit, grist with extras */
    std::vector<t_atom> long_list()
    {
        const int count = in_.u16() % 8201;
        const uint8_t mode = in_.u8();
        const float lo = pick_float(), hi = pick_float();
        std::vector<t_atom> v((size_t)count);
        for (auto &a : v)
        {
            float f;
            switch (mode % 4)
            {
            case 0:
                f = 20.0f + 5000.0f * lcg_.unit();
                break;
            case 1:
                f = lo + (hi - lo) * lcg_.unit();
                break;
            case 2:
                f = SPECIAL[lcg_.next() % SPECIAL_COUNT];
                break;
            default:
                f = (float)(lcg_.next() % 2000);
            }
            note(f);
            SETFLOAT(&a, (t_float)f);
        }
        return v;
    }

    const char *pick_name() { return NAMES[in_.u8() % NAME_COUNT]; }

    void step()
    {
        switch (in_.u8() % OP_COUNT)
        {
        case MESSAGE:
            message();
            break;
        case ARRAY:
            array();
            break;
        case POKE:
            poke();
            break;
        case DELETE:
        {
            const uint8_t k = in_.u8();
            const std::string name = NAMES[k % NAME_COUNT];
            const bool used = host::used_in_dsp(name) > 0;
            host::delete_array(name);
            arrays_.erase(name);
            if (used && k < 128)
                rebuild();
            break;
        }
        case TEMPLATE:
        {
            const std::string name = pick_name();
            const bool rebuilt = host::used_in_dsp(name) > 0 || !arrays_.count(name);
            host::set_bad_template(name);
            if (!arrays_.count(name))
                arrays_[name] = 0;
            if (rebuilt)
                rebuild();
            break;
        }
        case SETBUF:
        {
            const std::vector<t_atom> args = pick_atoms(in_.u8() % 4);
            if (x_)
            {
                const Slots before = slots();
                host::send(x_, "setbuf", args);
                if (!x_->live)  // a live input keeps its grains clear of the head
                    check_untouched(before, "setbuf", false);
            }
            break;
        }
        case DSP:
        {
            const uint8_t k = in_.u8();
            n_ = k < 200 ? BLOCKS[k % BLOCKS_COUNT] : in_.u16() % 8193;
            const uint8_t s = in_.u8();
            sr_ = s < 160 ? RATES[s % RATES_COUNT] : (float)(in_.u32() % 1200001u) * 1.0f;
            if (!(sr_ >= 0 && sr_ <= TAME_RATE))
                tame_ = false;
            inplace_ = in_.u8() & 1;
            dsp_on_ = true;
            rebuild();
            break;
        }
        case DSP_OFF:
            dsp_on_ = false;
            break;
        case BLOCKS_OP:
            blocks(1 + in_.u8() % 8);
            break;
        case RECREATE:
        {
            /* the count's byte also picks flags to write before the names: none, "-in",
               "-in" twice, or a misspelt one */
            const uint8_t k = in_.u8();
            std::vector<t_atom> args;
            static const char *const flags[4][2] = {{}, {"-in"}, {"-in", "-in"}, {"-inn"}};
            for (const char *f : flags[(k / 4) % 4])
                if (f)
                    args.push_back(host::atoms({f})[0]);
            /* with the top bit set, one more byte: -channels or -mc with a count from 0 to
               65 (the ends refused), before or after the other flags, or not a whole one */
            if (k & 0x80)
            {
                const uint8_t c = in_.u8();
                const double count = c % 66 + ((k & 0x40) ? 0.5 : 0.0);
                const std::vector<t_atom> flag =
                    host::atoms({(k & 0x20) ? "-mc" : "-channels", count});
                args.insert((k & 0x10) ? args.begin() : args.end(), flag.begin(), flag.end());
            }
            const std::vector<t_atom> names = pick_atoms(k % 4);
            args.insert(args.end(), names.begin(), names.end());
            if (x_)
                destroy();
            create(args);
            break;
        }
        case NOMEM:
        {
            if (x_)
                destroy();
            host::fail_getbytes(1 + in_.u8() % 2);
            host::clear_console();
            x_ = host::create({});
            host::fail_getbytes(0);
            if (x_)
                fail("creation succeeded although an allocation failed");
            else if (host::texts() != std::vector<std::string>{"motlet~: out of memory"})
                fail("a failed creation did not print exactly \"motlet~: out of memory\"");
            check_released();
            create({});
            break;
        }
        case SOURCES:
        {
            const uint8_t c = in_.u8(), f = in_.u8();
            std::vector<t_atom> sources = host::atoms({"-sources"});
            if (c < 200)
                sources.push_back(host::atoms({c % 18})[0]);
            else if (c < 230)
                sources.push_back(host::atoms({(c - 200) % 18 + 0.5})[0]);
            if (f & 0x20)  // twice
                sources.insert(sources.end(), sources.begin(), sources.end());
            std::vector<t_atom> args;
            if (f & 1)
                args.push_back(host::atoms({"-in"})[0]);
            if (f & 0x10)
                args.push_back(host::atoms({"-pos"})[0]);
            if (f & 2)
            {
                const std::vector<t_atom> flag =
                    host::atoms({(f & 4) ? "-mc" : "-channels", in_.u8() % 66});
                args.insert(args.end(), flag.begin(), flag.end());
            }
            args.insert((f & 8) ? args.begin() : args.end(), sources.begin(), sources.end());
            const int names = in_.u8() % 19;
            for (int i = 0; i < names; i++)
                args.push_back(host::atoms({pick_name()})[0]);
            if (x_)
                destroy();
            create(args);
            break;
        }
        case NAMES_OP:
        {
            const char *sel = (in_.u8() & 1) ? "set" : "setbuf";
            const int count = in_.u8() % 19;
            std::vector<t_atom> args;
            for (int i = 0; i < count; i++)
            {
                const uint8_t b = in_.u8();
                args.push_back(b < 230 ? host::atoms({NAMES[b % NAME_COUNT]})[0] : pick_atom());
            }
            if (x_)
            {
                const Slots before = slots();
                host::send(x_, sel, args);
                if (!x_->live)
                    check_untouched(before, sel, false);
            }
            break;
        }
        case HOST_SR:
        {
            const uint8_t s = in_.u8();
            const float sr = RATES[s % RATES_COUNT];
            if (!(sr >= 0 && sr <= TAME_RATE))
                tame_ = false;
            host::set_samplerate(sr);
            break;
        }
        case INLET:
        {
            const uint8_t k = in_.u8();
            if (k >= SIGNAL_BYTES)
            {
                Signal &g = signals_[k % 3];
                g.shape = in_.u8() % 7;
                g.value = pick_float();
                const uint16_t p = in_.u16();
                g.period = 1 + p % 4096;
                cord(1 + k % 3, p);
                break;
            }
            inlet_shape_ = k % 5;
            inlet_value_ = pick_float();
            const uint16_t p = in_.u16();
            inlet_period_ = 1 + p % 4096;
            cord(0, p);
            break;
        }
        }
    }

    /* A cord of 1 to 8 channels into inlet k (0 the left one, then the flags' in their
       order) when the period's top bit is set; Pd builds the chain again for it. Only the
       multichannel target reads it: the other keeps every older input's meaning. */
    void cord(int k, uint16_t period)
    {
#ifdef MOTLET_FUZZ_MULTICHANNEL
        if (!(period & 0x8000))
            return;
        cords_[k] = 1 + (period >> 12) % 8;
        rebuild();
#else
        (void)k, (void)period;
#endif
    }

    /* The flags' inlets for the next block. The position and the rate are read at each
       grain's first sample, and whatever they carry, NaN and infinities included, must
       leave the output finite; what the record inlet carries goes into the wave, so there
       only tame values keep the input tame (a non-finite one is recorded as 0). */
    void fill_signals(host::Chain &c, int n)
    {
        static const float BAD[] = {NAN, INFINITY, -INFINITY, 1e30f, -0.0f};
        size_t flag = 0, of = 0;  // the flag inlet k is of, and its place among the flag's
        for (size_t k = 0; k < c.ins.size() && flag < 3; k++)
        {
            const bool record = flag < (size_t)x_->nflagins && x_->flagins[flag] == INLET_RECORD;
            Signal &g = signals_[flag];
            if (++of >= (record ? (size_t)x_->nsources : 1))  // -in: one inlet per source
                flag++, of = 0;
            if (g.shape < 0)
                continue;
            if (record && (g.shape == 1 || g.shape == 3) && !(std::fabs(g.value) <= TAME))
                tame_ = false;
            t_sample *v = c.ins[k].data();
            const int len = channels_of(c.ins[k], n) * n;  // every channel of its cord
            for (int j = 0; j < len; j++, g.phase++)
            {
                const long i = g.phase % g.period;
                switch (g.shape)
                {
                case 0:
                    v[j] = 0;
                    break;
                case 1:
                    v[j] = g.value;
                    break;
                case 2:
                    v[j] = (t_sample)i / (t_sample)g.period;
                    break;
                case 3:
                    v[j] = i == 0 ? g.value : 0;
                    break;
                case 4:
                    v[j] = lcg_.unit() * 2 - 1;
                    break;
                case 5:
                    v[j] = (t_sample)(4.0 * (double)i / (double)g.period - 2.0);
                    break;
                default:
                    v[j] = BAD[(size_t)(g.phase + lcg_.next() % 2) % 5];
                    if (record && !std::isfinite(v[j]))
                        ;  // recorded as 0
                    else if (record && !(std::fabs(v[j]) <= TAME))
                        tame_ = false;
                }
            }
        }
    }

    /* The channels a vector of the host's chain holds, side by side (and one sample more). */
    static int channels_of(const std::vector<t_sample> &v, int n)
    {
        return n > 0 && v.size() > 1 ? (int)((v.size() - 1) / (size_t)n) : 1;
    }

    /* The inlet's samples for the next block. In place the inlet is the left outlet,
       which holds the marker: the object reads that as it would any signal. */
    void fill_inlet(t_sample *in, int n)
    {
        for (int j = 0; j < n; j++, inlet_phase_++)
        {
            const long k = inlet_phase_ % inlet_period_;
            switch (inlet_shape_)
            {
            case 0:
                in[j] = 0;
                break;
            case 1:
                in[j] = inlet_value_;
                break;
            case 2:
                in[j] = (t_sample)k / (t_sample)inlet_period_;
                break;
            case 3:
                in[j] = k == 0 ? inlet_value_ : 0;
                break;
            default:
                in[j] = lcg_.unit() * 2 - 1;
            }
        }
    }

    void message()
    {
        const uint8_t k = in_.u8();
        const char *sel = SELECTORS[k % SELECTOR_COUNT];
        const uint8_t c = in_.u8();
        const std::vector<t_atom> args = c < 240 ? pick_atoms(c % 16) : long_list();
        if (!x_)
            return;
        const bool cloud = !strcmp(sel, "spray") || !strcmp(sel, "pitchspray");
        if (cloud)
        {
            const long cost = cloud_cost(!strcmp(sel, "pitchspray"));
            if (cloud_attempts_ + cost > CLOUD_BUDGET)
                return;  // left out: the input has used up its cloud budget
            cloud_attempts_ += cost;
        }
        const Slots before = slots();
        const bool found = host::send(x_, sel, args);
        const int index = k % SELECTOR_COUNT;
        if (index >= UNKNOWN_FIRST && index < UNKNOWN_END && found)
            fail(std::string("the unknown selector '") + sel + "' found a method");
        const bool maker = cloud || !strcmp(sel, "grain") || !strcmp(sel, "grainpos");
        const bool binds = !strcmp(sel, "setbuf") || !strcmp(sel, "set");
        if (x_->live && (!strcmp(sel, "freeze") || binds || !strcmp(sel, "mute")))
            ;  // a grain that would now read across the head is moved, faded or dropped
        else if (binds)
            check_untouched(before, sel, false);
        else if (!(maker && x_->steal))  // a stealing maker may take any slot
            check_untouched(before, sel, true);
    }

    /* The grain table and which of its slots sound or wait. */
    struct Slots
    {
        std::vector<t_grain> g;
        std::vector<bool> active;
    };

    Slots slots() const
    {
        Slots s{std::vector<t_grain>(x_->grains, x_->grains + MAXGRAINS),
            std::vector<bool>(MAXGRAINS)};
        const float e = frame_limit(x_->windowbuf->frames);
        for (int i = 0; i < MAXGRAINS; i++)
            s.active[(size_t)i] = s.g[(size_t)i].ephase < e;
        return s;
    }

    /* still_active: the slots sounding or waiting before must still be so; otherwise
       only their fields are compared. A slot that was free may be written. */
    void check_untouched(const Slots &before, const char *sel, bool still_active)
    {
        if (!x_)
            return;
        const Slots after = slots();
        for (size_t i = 0; i < (size_t)MAXGRAINS; i++)
        {
            if (!before.active[i] && still_active)
                continue;
            if (std::memcmp(&before.g[i], &after.g[i], sizeof(t_grain)) != 0)
                return fail(std::string("\"") + sel + "\" changed slot " + std::to_string(i) +
                    (before.active[i] ? ", a grain it did not concern" : ""));
            if (still_active && !after.active[i])
                return fail(std::string("\"") + sel + "\" silenced slot " + std::to_string(i));
        }
    }

    /* The attempts a cloud can make. Each grain that takes a slot leaves one fewer, so a
       cloud ends after at most MAXGRAINS + 1 attempts, unless its grains can leave their
       slot free: no window table, a duration draw below one sample, or a frequency
       limit of a scale cloud. Then it makes all of its events. */
    long cloud_cost(bool scale) const
    {
        if (x_->events <= 0)
            return 0;
        const bool occupy = x_->windowbuf->frames > 0 && x_->mindur >= 1 && x_->maxdur >= 1 &&
            std::isfinite(x_->mindur) && std::isfinite(x_->maxdur) &&
            !(scale && (x_->lowblock > 0 || x_->highblock > 0));
        return occupy ? std::min<long>(x_->events, MAXGRAINS + 1) : x_->events;
    }

    void array()
    {
        const std::string name = pick_name();
        const uint8_t f = in_.u8();
        const int frames = f < 200 ? FRAMES[f % FRAMES_COUNT] : in_.u16();
        const uint8_t mode = in_.u8();
        const float value = pick_float();
        std::vector<float> v((size_t)frames);
        for (int i = 0; i < frames; i++)
        {
            const double t = frames > 1 ? (double)i / (frames - 1) : 0;
            switch (mode % 6)
            {
            case 0:
                v[i] = value;
                break;
            case 1:
                v[i] = (float)t;
                break;
            case 2:
                v[i] = (float)(0.5 - 0.5 * std::cos(2 * M_PI * t));  // hann
                break;
            case 3:
                v[i] = (float)std::sin(2 * M_PI * i / (frames ? frames : 1));
                break;
            case 4:
                v[i] = lcg_.unit() * 2 - 1;
                break;
            default:  // a sine with the picked value in one place
                v[i] = (float)std::sin(2 * M_PI * i / (frames ? frames : 1));
            }
        }
        if (mode % 6 == 5 && frames > 0)
            v[lcg_.next() % (uint32_t)frames] = value;
        const bool rebuilt = host::used_in_dsp(name) > 0 || !arrays_.count(name);
        host::set_array(name, v);
        arrays_[name] = frames;
        if (rebuilt)
            rebuild();
    }

    /* a sample changed while audio runs: no rebuild, the same memory */
    void poke()
    {
        const std::string name = pick_name();
        const uint16_t i = in_.u16();
        const float value = pick_float();
        auto it = arrays_.find(name);
        if (it == arrays_.end() || it->second == 0)
            return;
        host::array_words(name)[i % it->second].w_float = (t_float)value;
    }

    void create(const std::vector<t_atom> &args)
    {
        x_ = host::create(args);
        if (!x_)
        {
            fail("creation failed");
            return;
        }
        srand(lcg_.next());  // the constructor seeds from the clock: make runs repeatable
        if (dsp_on_)
            rebuild();  // Pd rebuilds the chain for a new signal object
    }

    void destroy()
    {
        host::destroy(x_);
        x_ = nullptr;
        check_released();
    }

    void check_released()
    {
        if (host::bytes_outstanding() != 0)
            fail("deleting the instance left " + std::to_string(host::bytes_outstanding()) +
                " bytes from getbytes");
        if (!host::freebytes_sizes_matched())
            fail("freebytes got a size that its getbytes did not");
    }

    void rebuild()
    {
        if (!(x_ && dsp_on_))
            return;
#ifdef MOTLET_FUZZ_MULTICHANNEL
        /* the cords' channels, for this instance's inlets: the left one, then each flag's
           (-in has one record inlet for each source, its cord into the first) */
        host::set_inlet_channels(x_, -1, cords_[0]);
        for (int f = 0, k = 0; f < x_->nflagins; f++)
        {
            host::set_inlet_channels(x_, k, f < 3 ? cords_[1 + f] : 1);
            k += x_->flagins[f] == INLET_RECORD ? x_->nsources : 1;
        }
        host::dsp(x_, n_, sr_, inplace_);
        multi_outs_ = host::multi_signals();
        host::drop_multi_signals(multi_outs_.size());  // no chain reads the older ones
#else
        host::dsp(x_, n_, sr_, inplace_);
#endif
    }

    int active_slots() const
    {
        const float e = frame_limit(x_->windowbuf->frames);
        int k = 0;
        for (int i = 0; i < MAXGRAINS; i++)
            k += x_->grains[i].ephase < e;
        return k;
    }

    void blocks(int count)
    {
        if (!x_ || !dsp_on_)
            return;
        host::Chain &c = host::chain(x_);
        std::vector<t_sample *> outs;  // every outlet, or channel of -channels N
        /* where the host made the outlets' signals (as Pd 0.54 does, -mc N one of N
           channels), each channel is sized exactly: AddressSanitizer sees a write past the
           last, and the sample after a channel is the next one's first */
        bool exact = false;
#ifdef MOTLET_FUZZ_MULTICHANNEL
        for (const host::MultiSignal &m : multi_outs_)
            for (int ch = 0; ch < m.channels; ch++)
                outs.push_back(const_cast<t_sample *>(m.vec) + (size_t)ch * (size_t)m.n);
        exact = !outs.empty();
#endif
        if (!exact)
            for (int k = 0; k < host::signal_outlets(x_); k++)
                outs.push_back(const_cast<t_sample *>(host::outlet_samples(x_, k)));
        const int n = (int)c.args[5];
        for (int b = 0; b < count && r_.ok; b++)
        {
            const long cost = (long)n * (1 + active_slots());
            if (r_.samples + n > SAMPLE_BUDGET || grain_samples_ + cost > GRAIN_SAMPLE_BUDGET)
                return;
            grain_samples_ += cost;
            for (t_sample *o : outs)
                for (int j = 0; j < n + !exact; j++)  // the sample after the block too
                    o[j] = marker();
            if (!inplace_)  // every channel of its cord, one after the other
                fill_inlet(c.in.data(), channels_of(c.in, n) * n);
            for (auto &in : c.ins)  // the flags' inlets: the left inlet's signal
                fill_inlet(in.data(), channels_of(in, n) * n);
            fill_signals(c, n);  // or their own
            host::block(x_);
            r_.blocks++;
            r_.samples += n;
            bool sounding = false;
            for (size_t k = 0; k < outs.size(); k++)
            {
                const t_sample *o = outs[k];
                const std::string where = "block of " + std::to_string(n) + ", outlet " +
                    std::to_string(k) + ": sample ";
                for (int j = 0; j < n; j++)
                {
                    const float v = (float)o[j];
                    if (is_marker(v))
                        return fail(where + std::to_string(j) + " was not written");
                    if (tame_ && !std::isfinite(v))
                        return fail(where + std::to_string(j) + " is " + std::to_string(v) +
                            " from tame input");
                    sounding = sounding || v != 0;
                }
                if (!exact && !is_marker((float)o[n]))
                    return fail("block of " + std::to_string(n) + ", outlet " + std::to_string(k) +
                        ": wrote past its end");
            }
            r_.sounding_blocks += sounding;
        }
    }
};

inline Result run(const uint8_t *d, size_t n)
{
    return Runner(d, n).run();
}

}  // namespace fuzzops
