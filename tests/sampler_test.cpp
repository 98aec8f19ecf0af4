/* The sampler's messages: "seed", "position", "grainpos", "reverse" and "interp", and
 * what they do to the grains: where a grain starts, which way it reads, how many random
 * values each setting draws, how close each read mode comes to the exact sound, and that
 * a grain deep in a long recording plays as cleanly as one at its start. */
#include "fixtures.h"
#include "pd_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace host;

namespace {

using fixture::draws_since;

/* [motlet~ swave swin] in blocks of 64 at 44.1 kHz: the wave `w`, or `wave` frames of 1,
   and a flat window of `window` frames. */
t_motlet *make(int wave, int window, const std::vector<float> *w = nullptr)
{
    return fixture::instance("swave", w ? *w : std::vector<float>((size_t)wave, 1.0f), "swin",
        std::vector<float>((size_t)window, 1.0f));
}

std::vector<t_grain> slots(const t_motlet *x)
{
    return std::vector<t_grain>(x->grains, x->grains + MAXGRAINS);
}

/* ---- the seeded generator ---- */

TEST(Seed, GeneratorGivesItsFixedSequence)
{
    // SplitMix64's first outputs, top 31 bits (from seed 0: 0xe220a8397b1dcdaf)
    const struct
    {
        int64_t seed;
        std::vector<int32_t> first;
    } cases[] = {
        {0, {1896895516, 926699317, 56766092, 2084953172, 228377781, 702926726}},
        {7, {837153010, 36052587, 1934368832}},
    };
    for (const auto &c : cases)
    {
        t_random r;
        random_seed(&r, c.seed);
        for (size_t i = 0; i < c.first.size(); i++)
            EXPECT_EQ(random_next(&r), c.first[i]) << "seed " << c.seed << ", value " << i;
    }
}

TEST(Seed, SameSeedSameCloudInEveryInstanceAndTheSharedGeneratorUntouched)
{
    t_motlet *a = make(512, 1024), *b = make(512, 1024);
    for (t_motlet *x : {a, b})
    {
        send(x, "position", atoms({0.1, 0.9}));
        send(x, "reverse", atoms({0.5}));
        send(x, "setscale", atoms({100, 200, 300}));
        send(x, "pitchdev", atoms({0.1}));
    }
    srand(99);
    send(a, "seed", atoms({7}));
    send(a, "spray");
    send(a, "pitchspray");
    send(b, "seed", atoms({7.9}));  // the integer part
    send(b, "spray");
    send(b, "pitchspray");
    EXPECT_EQ(draws_since(99), 0);  // seeded clouds leave rand() alone
    EXPECT_EQ(std::memcmp(a->grains, b->grains, GRAINS_BYTES), 0);
    EXPECT_EQ(std::memcmp(a->voices, b->voices, VOICES_BYTES), 0);
    send(b, "seed", atoms({8}));
    send(b, "spray");
    EXPECT_NE(std::memcmp(a->grains + 20, b->grains + 20, 10 * sizeof(t_grain)), 0);
    /* "seed" alone: back to the shared generator, one rand() per draw */
    send(a, "seed");
    EXPECT_EQ(a->seeded, 0);
    srand(5);
    send(a, "events", atoms({2}));
    send(a, "spray");
    EXPECT_EQ(draws_since(5), 2 * 7);  // five classic draws, the position, the direction
    destroy(a);
    destroy(b);
}

/* Bounds more than the float range apart draw finite values from the instance's own
   generator as they do from rand(): after "seed", and in grains the trigger starts. */
TEST(Seed, DrawsBetweenFiniteBoundsStayFinite)
{
    for (bool trigger : {false, true})
    {
        t_motlet *x = make(512, 1024);
        send(x, "grist", atoms({20, 50, 440, 440, 3e38, -3e38, -3e38, 3e38, 40, 40}));
        if (trigger)
        {
            send(x, "trigger", atoms({1}));
            for (int j = 0; j < 64; j += 4)
                chain(x).in[j] = 1;  // a rise every fourth sample: 16 grains
            block(x);
        }
        else
        {
            send(x, "seed", atoms({7}));
            send(x, "spray");
        }
        int made = 0;
        for (const t_grain &g : slots(x))
            if (g.esi > 0)
            {
                made++;
                EXPECT_TRUE(
                    std::isfinite(g.amplitude) && std::isfinite(g.panL) && std::isfinite(g.panR))
                    << (trigger ? "trigger" : "seeded spray") << ": amplitude " << g.amplitude
                    << ", pans " << g.panL << " " << g.panR;
            }
        EXPECT_EQ(made, trigger ? 16 : 20);
        destroy(x);
    }
}

/* ---- draw counts ---- */

TEST(Draws, EachSettingDrawsOnlyWhileOnAfterTheClassicDraws)
{
    const struct
    {
        double lo, hi, rev;
        int extra;
    } cases[] = {
        {0, 0, 0, 0}, {0.3, 0.3, 0, 0}, {0.7, 0.2, 0, 0}, {0.2, 0.7, 0, 1}, {0, 0, 1, 0},
        {0, 0, 0.5, 1}, {0.2, 0.7, 0.5, 2}, {-3, 5, 7, 1},  // clipped: 0..1, reverse 1
    };
    for (const auto &c : cases)
        for (bool scale : {false, true})
        {
            SCOPED_TRACE(::testing::Message() << "position " << c.lo << " " << c.hi << ", reverse "
                                              << c.rev << (scale ? ", pitchspray" : ", spray"));
            t_motlet *x = make(512, 1024);
            send(x, "setscale", atoms({100, 200, 300}));
            send(x, "position", atoms({c.lo, c.hi}));
            send(x, "reverse", atoms({c.rev}));
            send(x, "events", atoms({3}));
            srand(11);
            send(x, scale ? "pitchspray" : "spray");
            EXPECT_EQ(draws_since(11), 3 * (5 + c.extra));
            /* the first grain's classic fields are those of a cloud made without the
               settings: its own draws come first (the later grains' are shifted) */
            const std::vector<t_grain> with = slots(x);
            destroy(x);
            x = make(512, 1024);
            send(x, "setscale", atoms({100, 200, 300}));
            send(x, "events", atoms({3}));
            srand(11);
            send(x, scale ? "pitchspray" : "spray");
            t_grain g = with[0];
            g.phase = x->grains[0].phase;
            EXPECT_EQ(std::memcmp(&g, x->grains, sizeof g), 0);
            destroy(x);
        }
}

/* ---- start frames and direction ---- */

TEST(Start, PositionAndGrainposStartFrames)
{
    t_motlet *x = make(1000, 1024);
    const struct
    {
        double pos;
        float frame;
    } cases[] = {{0, 0}, {0.25, 250}, {0.9995, 999.5f}, {1, 0}};  // the end is frame 0
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pos);
        send(x, "position", atoms({c.pos, c.pos}));
        send(x, "events", atoms({1}));
        send(x, "spray");
        send(x, "grainpos", atoms({100, 440, 1, 0.5, c.pos}));
        for (int i : {0, 1})
        {
            EXPECT_EQ(x->grains[i].phase, c.frame);
            EXPECT_NEAR(x->voices[i].phase, c.frame, 1e-4);  // the position as a float, times 1000
            EXPECT_EQ(x->voices[i].flags, 0);
        }
        for (int i = 0; i < MAXGRAINS; i++)
            x->grains[i].ephase = INACTIVE_PHASE;
    }
    /* a range: seeded starts between the bounds, not all the same */
    send(x, "seed", atoms({3}));
    send(x, "position", atoms({0.4, 0.6}));
    send(x, "events", atoms({50}));
    send(x, "spray");
    float lo = 1e9f, hi = -1;
    for (int i = 0; i < 50; i++)
    {
        lo = std::min(lo, x->grains[i].phase);
        hi = std::max(hi, x->grains[i].phase);
    }
    EXPECT_GE(lo, 400.0f);
    EXPECT_LT(hi, 600.0f);
    EXPECT_GT(hi - lo, 100.0f);
    destroy(x);
}

TEST(Start, NegativeFrequencyAndReverseOneReadBackwards)
{
    t_motlet *x = make(1000, 1024);
    send(x, "grainpos", atoms({100, -441, 1, 0.5, 0.5}));
    EXPECT_EQ(x->grains[0].si, 10.0f);  // the magnitude: the slot itself is never negative
    EXPECT_EQ(x->voices[0].flags, VOICE_BACKWARD);
    send(x, "reverse", atoms({1}));
    send(x, "events", atoms({4}));
    send(x, "spray");
    for (int i = 1; i < 5; i++)
    {
        EXPECT_EQ(x->voices[i].flags, VOICE_BACKWARD);
        EXPECT_GT(x->grains[i].si, 0.0f);
    }
    destroy(x);
}

/* Frames 0..3 hold 1..4; a flat window; pan 0, so the left outlet is the wave read. */
TEST(Backward, WrapsBelowFrameZeroToTheEnd)
{
    const std::vector<float> ramp = {1, 2, 3, 4};
    const struct
    {
        double freq, pos;
        std::vector<float> reads;
    } cases[] = {
        {-16537.5, 0, {1, 3, 2, 4, 3, 1, 4, 2, 1}},  // 1.5 frames back: 0, 2.5, 1, 3.5, 2, ...
        {-11025, 0.75, {4, 3, 2, 1, 4, 3}},          // one frame back from the last
        {-110250, 0, {1, 3, 1, 3}},                  // 10 frames back: 0, 2, 0, 2 (modulo)
        {16537.5, 0.5, {3, 4, 2, 3, 1, 2}},          // forward, for symmetry: 2, 3.5, 1, 2.5, 0
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.freq);
        t_motlet *x = make(4, 1024, &ramp);
        send(x, "grainpos", atoms({100, c.freq, 1, 0.0, c.pos}));
        block(x);
        const t_sample *l = chain(x).left.data();
        for (size_t j = 0; j < c.reads.size(); j++)
            EXPECT_EQ(l[j], c.reads[j]) << "sample " << j;
        destroy(x);
    }
}

TEST(Backward, HonouredOnlyWhileTheCompanionMatchesTheSlot)
{
    const std::vector<float> ramp = {1, 2, 3, 4};
    t_motlet *x = make(4, 1024, &ramp);
    send(x, "grainpos", atoms({100, -11025, 1, 0.0, 0.75}));
    block(x);
    EXPECT_EQ(chain(x).left[1], 3.0f);
    x->grains[0].phase = 0;  // a host moves the slot: it plays as written, forward
    block(x);
    EXPECT_EQ(chain(x).left[0], 1.0f);
    EXPECT_EQ(chain(x).left[1], 2.0f);
    destroy(x);
}

/* ---- read modes ---- */

/* A 440 Hz grain from a 2048-point sine at 44.1 kHz against the exact sine, window flat:
   the error power in dB below the signal's for each wave mode. */
double error_db(int mode)
{
    const std::vector<float> sine = fixture::sine(2048);
    t_motlet *x = make(2048, 1024, &sine);
    send(x, "interp", atoms({(double)mode, 0.0}));
    send(x, "grainpos", atoms({1000, 440, 1, 0.0, 0.0}));
    std::vector<float> l, r;
    render(x, 8192, l, r);
    destroy(x);
    const double si = (double)(float)(2048.0f * 440.0f / 44100.0f);
    double sig = 0, err = 0;
    for (size_t j = 0; j < 8192; j++)
    {
        const double exact = std::sin(2 * M_PI * si * (double)j / 2048.0);
        sig += exact * exact;
        err += (l[j] - exact) * (l[j] - exact);
    }
    return 10 * std::log10(sig / err);
}

TEST(Interp, EachModeCleanerThanTheLast)
{
    const double none = error_db(0), lin = error_db(1), four = error_db(2);
    std::printf("wave error below the signal: truncated %.1f dB, linear %.1f dB, four-point %.1f "
                "dB\n",
        none, lin, four);
    EXPECT_GT(none, 40.0);  // a 2048-point table truncated: about 50 dB
    EXPECT_GT(lin - none, 40.0);
    EXPECT_GT(four, lin + 10.0);
}

TEST(Interp, ModesAndBadInputToEveryNewMessage)
{
    t_motlet *x = make(512, 1024);
    send(x, "interp", atoms({2}));
    EXPECT_EQ(x->interp_wave, 2);
    EXPECT_EQ(x->interp_window, 2);
    send(x, "interp", atoms({1, 0.0}));
    EXPECT_EQ(x->interp_wave, 1);
    EXPECT_EQ(x->interp_window, 0);
    send(x, "position", atoms({0.2, 0.4}));
    send(x, "reverse", atoms({0.3}));
    send(x, "seed", atoms({4}));
    const struct
    {
        const char *sel;
        std::vector<t_atom> args;
        std::vector<std::string> lines;
    } cases[] = {
        {"interp", {},
            {"interp takes 1 or 2 arguments, not 0",
                "wave [window], each 0 (none), 1 (linear) or 2 (four-point)"}},
        {"interp", atoms({3}), {"interp: mode must be 0, 1 or 2, not 3.000000"}},
        {"interp", atoms({1, 0.5}), {"interp: mode must be 0, 1 or 2, not 0.500000"}},
        {"interp", atoms({-1}), {"interp: mode must be 0, 1 or 2, not -1.000000"}},
        {"interp", atoms({"a"}), {"interp: argument 1 must be a number"}},
        {"interp", atoms({1, NAN}), {"interp: argument 2 must be finite, not nan"}},
        {"position", atoms({0.5}), {"position takes 2 arguments, not 1", "low high"}},
        {"position", atoms({0.5, "x"}), {"position: argument 2 must be a number"}},
        {"position", atoms({INFINITY, 0.5}), {"position: argument 1 must be finite, not inf"}},
        {"reverse", {}, {"reverse: argument 1 must be a number"}},
        {"reverse", atoms({NAN}), {"reverse: argument 1 must be finite, not nan"}},
        {"seed", atoms({"x"}), {"seed: argument 1 must be a number"}},
        {"seed", atoms({-INFINITY}), {"seed: argument 1 must be finite, not -inf"}},
        {"grainpos", atoms({100, 440, 1, 0.5}),
            {"grainpos takes 5 arguments, not 4", "duration frequency amplitude pan position"}},
        {"grainpos", atoms({100, 0.0, 1, 0.5, 0.5}), {"illegal frequency:0.000000"}},
        {"grainpos", atoms({100, NAN, 1, 0.5, 0.5}), {"illegal frequency:nan"}},
        {"grainpos", atoms({0.0, 440, 1, 0.5, 0.5}), {"illegal duration:0.000000"}},
        {"grainpos", atoms({100, 440, 1, 1.5, 0.5}), {"illegal pan:1.500000"}},
        {"grainpos", atoms({100, 440, NAN, 0.5, 0.5}), {"illegal amplitude:nan"}},
        {"grainpos", atoms({100, -440, INFINITY, 0.5, 0.5}), {"illegal amplitude:inf"}},
        {"grainpos", atoms({100, 440, -INFINITY, 0.5, 2}), {"illegal amplitude:-inf"}},
        {"grainpos", atoms({100, 440, 1, 0.5, 1.25}), {"illegal position:1.250000"}},
        {"grainpos", atoms({100, -440, 1, 0.5, -0.1}), {"illegal position:-0.100000"}},
        {"grainpos", atoms({100, 440, 1, 0.5, NAN}), {"illegal position:nan"}},
        {"grainpos", atoms({100, 440, 1, 0.5, 1.0000001}),
            {"illegal position:1.000000",
                "motlet~: the position was 1.00000012: it must lie from 0 to 1"}},
        {"grainpos", atoms({100, 440, 1, 0.5, -1e30}),
            {"illegal position:-1000000015047466219876688855040.000000",
                "motlet~: the position was -1.00000002e+30: it must lie from 0 to 1"}},
        {"grainpos", atoms({100, -440, 1, 1.0000001, 0.5}),
            {"illegal pan:1.000000", "motlet~: the pan was 1.00000012: it must lie from 0 to 1"}},
        {"grainpos", atoms({100, 440, 1, 0.5, "end"}), {"grainpos: argument 5 must be a number"}},
        {"grainpos", atoms({"long", 440, 1, 0.5, 0.5}), {"grainpos: argument 1 must be a number"}},
    };
    const std::vector<char> before((const char *)x, (const char *)(x + 1));
    const std::vector<t_grain> grains = slots(x);
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.sel + ::testing::PrintToString(c.lines));
        clear_console();
        send(x, c.sel, c.args);
        EXPECT_EQ(texts(), c.lines);
        EXPECT_EQ(std::memcmp(before.data(), x, sizeof(t_motlet)), 0);
        EXPECT_EQ(std::memcmp(grains.data(), x->grains, GRAINS_BYTES), 0);
    }
    destroy(x);
}

/* ---- long recordings ---- */

/* A 5-minute recording at 44.1 kHz: a grain near its end, read linearly at a step with a
   fraction, against the same grain near its start. A float position keeps no fraction
   of a frame that far in (its step there is 1): the companion's double does. */
TEST(LongRecording, ItsEndPlaysAsCleanlyAsItsStart)
{
    const int frames = 13230000;
    std::vector<float> wave((size_t)frames);
    for (int i = 0; i < frames; i++)
        wave[(size_t)i] = (float)std::sin(2 * M_PI * (double)(i % 441) / 441.0);  // 100 Hz
    t_motlet *x = make(frames, 1024, &wave);
    wave = {};
    send(x, "interp", atoms({1, 0.0}));
    const double si = 0.37;  // frames per sample
    const float freq = (float)(si * 44100 / frames);
    std::vector<double> worst;
    for (double pos : {0.0, 0.99})
    {
        for (int i = 0; i < MAXGRAINS; i++)
            x->grains[i].ephase = INACTIVE_PHASE;
        send(x, "grainpos", atoms({50, freq, 1, 0.0, pos}));
        const double start = x->voices[0].phase, step = x->grains[0].si;
        std::vector<float> l, r;
        render(x, 2048, l, r);
        double e = 0;
        for (size_t j = 0; j < 2048; j++)
        {
            const double p = start + step * (double)j;
            const double exact = std::sin(2 * M_PI * std::fmod(p, 441.0) / 441.0);
            e = std::max(e, std::fabs(l[j] - exact));
        }
        worst.push_back(e);
    }
    destroy(x);
    EXPECT_LT(worst[0], 1e-3);  // linear reads of a 441-point period
    EXPECT_LT(worst[1], worst[0] * 1.5 + 1e-6) << "start " << worst[0] << ", end " << worst[1];
}

}  // namespace
