/* Many channels: [motlet~ -channels N WAVE WIN] has N outlets and places each grain on a
 * ring of them by its pan, into the two nearest; "-mc N" asks for one multichannel outlet,
 * which this stand-in (a Pd without multichannel signals, as 0.53) answers with N outlets.
 *
 * A wave and a window of ones make every output sample of a lone grain of amplitude 1 the
 * gain it has in that outlet. */
#include "fixtures.h"
#include "pd_host.h"
#include "reference_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace host;

extern "C" int motlet_perform_select(int path);

namespace {

std::vector<t_atom> words(const std::vector<std::string> &args)
{
    std::vector<t_atom> a;
    for (const auto &s : args)
    {
        char *end = nullptr;
        const double f = std::strtod(s.c_str(), &end);
        a.push_back(end && *end == 0 && !s.empty() ? atoms({f})[0] : atoms({s.c_str()})[0]);
    }
    return a;
}

/* An instance with the given creation arguments, on arrays of ones, its chain built. */
t_motlet *flat(const std::vector<std::string> &args, int n = 64)
{
    set_array("ones", std::vector<float>(1024, 1.0f));
    set_array("flatwin", std::vector<float>(512, 1.0f));
    t_motlet *x = create(words(args));
    dsp(x, n, 44100);
    return x;
}

/* The gain of a lone grain at `pan` in each outlet of [motlet~ -channels N]. */
std::vector<float> gains(int channels, double pan)
{
    t_motlet *x = flat({"-channels", std::to_string(channels), "ones", "flatwin"});
    send(x, "grain", atoms({100, 440, 1, pan}));
    const auto out = render_outlets(x, 128);
    std::vector<float> g;
    for (const auto &o : out)
        g.push_back(o[70]);
    destroy(x);
    return g;
}

float cosq(double f)
{
    return (float)std::cos(f * 1.57079632679489661923);
}
float sinq(double f)
{
    return (float)std::sin(f * 1.57079632679489661923);
}

}  // namespace

/* The pan law: on a channel, halfway between two, past the last channel (round to the
   first), and the stereo and single-channel cases. Unlisted channels get nothing at all. */
TEST(Channels, PanLawOnARingOfChannels)
{
    const struct
    {
        int n;
        double pan;
        std::vector<std::pair<int, float>> heard;  // channel, gain
        bool exact;  // the pan lands on the ring exactly (k / N is a binary fraction)
    } cases[] = {
        {1, 0.7, {{0, 1.0f}}, true},
        {1, 0.0, {{0, 1.0f}}, true},
        {2, 0.25,
            {{0, (float)std::cos(0.25 * PAN_QUARTER_TURN)},
                {1, (float)std::sin(0.25 * PAN_QUARTER_TURN)}},
            true},
        {2, 1.0, {{0, (float)std::cos(PAN_QUARTER_TURN)}, {1, 1.0f}},
            true},  // the stereo law's leak
        {3, 0.0, {{0, 1.0f}}, true},
        {3, 1.0, {{0, 1.0f}}, true},  // wraps: channel 0 again
        {3, 1.0 / 6, {{0, cosq(0.5)}, {1, sinq(0.5)}}, false},
        {3, 5.0 / 6, {{2, cosq(0.5)}, {0, sinq(0.5)}}, false},  // between the last and the first
        {3, 0.5, {{1, cosq(0.5)}, {2, sinq(0.5)}}, true},
        {8, 0.375, {{3, 1.0f}}, true},
        {8, 0.4375, {{3, cosq(0.5)}, {4, sinq(0.5)}}, true},
        {8, 0.40625, {{3, cosq(0.25)}, {4, sinq(0.25)}}, true},
        {8, 0.9375, {{7, cosq(0.5)}, {0, sinq(0.5)}}, true},
        {8, 1.0, {{0, 1.0f}}, true},

        {64, 0.5, {{32, 1.0f}}, true},
        {64, 63.5 / 64, {{63, cosq(0.5)}, {0, sinq(0.5)}}, true},
        {64, 0.0, {{0, 1.0f}}, true},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE("N " + std::to_string(c.n) + " pan " + std::to_string(c.pan));
        const std::vector<float> g = gains(c.n, c.pan);
        ASSERT_EQ((int)g.size(), c.n);
        std::vector<float> want((size_t)c.n, 0.0f);
        for (const auto &h : c.heard)
            want[(size_t)h.first] = h.second;
        double power = 0;
        for (int k = 0; k < c.n; k++)
        {
            power += (double)g[(size_t)k] * g[(size_t)k];
            if (c.exact)
                EXPECT_EQ(g[(size_t)k], want[(size_t)k]) << "channel " << k;
            else
                EXPECT_NEAR(g[(size_t)k], want[(size_t)k], 1e-6) << "channel " << k;
        }
        EXPECT_NEAR(power, 1.0, 1e-6);
    }
}

/* -channels 2 (and -mc 2 where Pd has no multichannel signals) is the default object:
   the same samples, bit for bit, over a seeded cloud, on each build of the loop. */
TEST(Channels, TwoChannelsAreTheDefaultObjectBitForBit)
{
    for (int path : {1, 2, 3})
    {
        if (motlet_perform_select(path) != path)
            continue;
        std::vector<std::vector<float>> outs[3];
        const std::vector<std::vector<std::string>> boxes = {{"cw", "cwin"},
            {"-channels", "2", "cw", "cwin"}, {"-mc", "2", "cw", "cwin"}};
        for (size_t b = 0; b < boxes.size(); b++)
        {
            set_array("cw", fixture::sine(2048));
            set_array("cwin", fixture::hann(1024));
            t_motlet *x = create(words(boxes[b]));
            dsp(x, 64, 44100);
            send(x, "seed", atoms({7}));
            send(x, "grist", atoms({200, 800, 100, 900, 0, 1, 0.1, 1, 20, 300}));
            send(x, "steal", atoms({1}));
            send(x, "spray");
            auto first = render_outlets(x, 44100 / 2);
            send(x, "spray");
            auto second = render_outlets(x, 44100 / 2);
            for (size_t k = 0; k < first.size(); k++)
                first[k].insert(first[k].end(), second[k].begin(), second[k].end());
            outs[b] = first;
            destroy(x);
        }
        for (size_t b = 1; b < 3; b++)
        {
            ASSERT_EQ(outs[b].size(), 2u);
            for (int k = 0; k < 2; k++)
                EXPECT_EQ(0,
                    std::memcmp(outs[0][(size_t)k].data(), outs[b][(size_t)k].data(),
                        outs[0][(size_t)k].size() * sizeof(float)))
                    << "box " << b << " outlet " << k << " path " << path;
        }
        double energy = 0;
        for (float v : outs[0][0])
            energy += (double)v * v;
        EXPECT_GT(energy, 1.0);  // the cloud sounded
    }
    motlet_perform_select(0);
}

/* A cloud whose upper pan bound lies below 0 ("grist" raises only the lower one to 0)
   draws pans just below 0: round the ring, between the last channel and the first. */
TEST(Channels, PansBelowZeroWrapRoundTheRing)
{
    t_motlet *x = flat({"-channels", "8", "ones", "flatwin"});
    send(x, "seed", atoms({7}));
    send(x, "grist", atoms({4, 0, 440, 440, 0, -0.0625, 1, 1, 100, 100}));
    send(x, "spray");
    const auto out = render_outlets(x, 256);
    ASSERT_EQ(out.size(), 8u);
    for (int k = 0; k < 8; k++)
        if (k == 7 || k == 0)
            EXPECT_GT(out[(size_t)k][200], 0.1f) << "channel " << k;
        else
            EXPECT_EQ(out[(size_t)k][200], 0.0f) << "channel " << k;
    destroy(x);
}

/* A cloud over a ring: every channel is the sum of what the plain reference loop plays for
   each slot alone, routed by hand into the slot's two channels, on each build of the loop
   and at block lengths that leave partial rows. */
TEST(Channels, RingCloudsMatchThePlainLoopRoutedSlotBySlot)
{
    const std::vector<float> wave = fixture::sine(2048), win = fixture::hann(1024);
    for (int path : {1, 2, 3})
    {
        if (motlet_perform_select(path) != path)
            continue;
        for (int channels : {1, 3, 8, 64})
            for (int n : {64, 37})
            {
                SCOPED_TRACE("path " + std::to_string(path) + " N " + std::to_string(channels) +
                    " n " + std::to_string(n));
                set_array("rw", wave);
                set_array("rwin", win);
                t_motlet *x = create(words({"-channels", std::to_string(channels), "rw", "rwin"}));
                dsp(x, n, 44100);
                send(x, "seed", atoms({channels + n}));
                send(x, "grist", atoms({400, 50, 100, 900, 0, 1, 0.1, 1, 5, 40}));
                send(x, "spray");
                for (int b = 0; b < 40; b++)
                {
                    std::vector<std::vector<double>> want((size_t)channels,
                        std::vector<double>((size_t)n, 0.0));
                    for (int i = 0; i < MAXGRAINS; i++)
                    {
                        std::vector<t_grain> one(1, x->grains[i]);
                        std::vector<t_sample> l, r;
                        reference_block(one, wave, win, l, r, n);
                        const int c0 = x->pairs[i], c1 = (c0 + 1) % channels;
                        for (int j = 0; j < n; j++)
                        {
                            want[(size_t)c0][(size_t)j] += l[(size_t)j];
                            want[(size_t)c1][(size_t)j] += r[(size_t)j];
                        }
                    }
                    block(x);
                    for (int c = 0; c < channels; c++)
                        for (int j = 0; j < n; j++)
                            ASSERT_NEAR(outlet_samples(x, c)[j], want[(size_t)c][(size_t)j], 2e-5)
                                << "block " << b << " channel " << c << " sample " << j;
                }
                destroy(x);
            }
    }
    motlet_perform_select(0);
}

/* A count that is not a whole number from 1 to 64 says so, naming it, and the object has
   the usual two outlets; the array names after the flag are read as always. */
TEST(Channels, BadCountsGiveALineAndTwoOutlets)
{
    const struct
    {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"-channels", "0", "b", "w"},
            "motlet~: -channels 0: the count of channels must be a whole number from 1 to 64: "
            "made with two outlets"},
        {{"-channels", "65", "b", "w"},
            "motlet~: -channels 65: the count of channels must be a whole number from 1 to 64: "
            "made with two outlets"},
        {{"-mc", "2.5", "b", "w"},
            "motlet~: -mc 2.5: the count of channels must be a whole number from 1 to 64: made "
            "with two outlets"},
        {{"-channels", "-4", "b", "w"},
            "motlet~: -channels -4: the count of channels must be a whole number from 1 to 64: "
            "made with two outlets"},
        {{"-channels", "1e+09", "b", "w"},
            "motlet~: -channels 1e+09: the count of channels must be a whole number from 1 to "
            "64: made with two outlets"},
        {{"-channels", "b", "w"},
            "motlet~: -channels needs a count of channels from 1 to 64: made with two outlets"},
        {{"-mc", "b", "w"},
            "motlet~: -mc needs a count of channels from 1 to 64: made with two outlets"},
    };
    load();
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.line);
        clear_console();
        t_motlet *x = create(words(c.args));
        EXPECT_EQ(signal_outlets(x), 2);
        EXPECT_EQ(x->channels, 2);
        EXPECT_STREQ(x->wavename->s_name, "b");
        EXPECT_STREQ(x->windowname->s_name, "w");
        ASSERT_EQ(console().size(), 1u);
        EXPECT_EQ(console()[0], (Line{"error", c.line, x}));
        destroy(x);
    }
}

/* The flags combine in any order before the names; the record inlet stays inlet 1 and
   records while the grains go round eight channels; a second count is ignored, a misspelt
   flag is a name as always, and -mc in a Pd without multichannel signals makes outlets. */
TEST(Channels, FlagsCombineInAnyOrderBeforeTheNames)
{
    const struct
    {
        std::vector<std::string> args;
        int inlets, outlets;
        const char *wave;
        std::vector<std::string> lines;
    } cases[] = {
        {{"-in", "-channels", "8", "b", "w"}, 1, 8, "b", {}},
        {{"-channels", "8", "-in", "b", "w"}, 1, 8, "b", {}},
        {{"-channels", "1", "b", "w"}, 0, 1, "b", {}},
        {{"-channels", "64", "b", "w"}, 0, 64, "b", {}},
        {{"-in", "-mc", "4", "b", "w"}, 1, 4, "b",
            {"motlet~: -mc 4: this Pd has no multichannel signals: made with 4 outlets"}},
        {{"-channels", "4", "-mc", "8", "b", "w"}, 0, 4, "b",
            {"motlet~: -mc after -channels or -mc: the second is ignored"}},
        {{"-channels", "0", "-channels", "8", "b", "w"}, 0, 2, "b",
            {"motlet~: -channels 0: the count of channels must be a whole number from 1 to 64: "
             "made with two outlets",
                "motlet~: -channels after -channels or -mc: the second is ignored"}},
        {{"-channel", "b", "w"}, 0, 2, "-channel",
            {"motlet~: -channel is not a flag (did you mean -channels?): taken as the wave "
             "array's name"}},
        {{"b", "w", "-channels", "8"}, 0, 2, "b",  // after the names a flag is ignored
            {"motlet~: -channels after the array names is ignored: flags come before the names"}},
        {{"-mc", "1", "b", "w"}, 0, 1, "b",
            {"motlet~: -mc 1: this Pd has no multichannel signals: made with 1 outlet"}},
        {{"-MC", "4", "b", "w"}, 0, 2, "-MC",
            {"motlet~: -MC is not a flag (did you mean -mc?): taken as the wave array's name"}},
    };
    load();
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        clear_console();
        t_motlet *x = create(words(c.args));
        EXPECT_EQ(signal_inlets(x), c.inlets);
        EXPECT_EQ(signal_outlets(x), c.outlets);
        EXPECT_STREQ(x->wavename->s_name, c.wave);
        EXPECT_EQ(texts(), c.lines);
        destroy(x);
    }
    /* -in with eight channels: a grain at pan 5/8 reads the input just recorded, in channel
       5 alone, with the record inlet and the outlets in their places */
    set_array("lb", std::vector<float>(4096, 0.0f));
    set_array("flatwin", std::vector<float>(512, 1.0f));
    t_motlet *x = create(words({"-channels", "8", "-in", "lb", "flatwin"}));
    Chain &ch = dsp(x, 64, 44100);
    for (int b = 0; b < 8; b++)
    {
        for (int j = 0; j < 64; j++)
            ch.ins[0][(size_t)j] = 0.5f;
        block(x);
    }
    send(x, "grainpos", atoms({50, 5.3833, 1, 0.625, 0.05}));
    const auto out = render_outlets(x, 256);
    for (int c = 0; c < 8; c++)
        EXPECT_EQ(out[(size_t)c][100], c == 5 ? 0.5f : 0.0f) << "channel " << c;
    destroy(x);
}

/* A grain that "steal 1" takes the slot of fades out in its own two channels. */
TEST(Channels, AStolenGrainFadesInItsOwnChannels)
{
    t_motlet *x = flat({"-channels", "8", "ones", "flatwin"});
    send(x, "steal", atoms({1}));
    send(x, "grain", atoms({1000, 440, 1, 0.625}));  // channel 5 alone
    render_outlets(x, 128);
    for (int i = 0; i < MAXGRAINS; i++)
        send(x, "grain", atoms({1000, 440, 0.5, 0.0}));  // channel 0: the last one steals
    const auto out = render_outlets(x, 1024);
    EXPECT_EQ(out[0][10], 0.5f * MAXGRAINS) << "the new grains";
    EXPECT_GT(out[5][10], 0.0f);  // fading, in channel 5
    EXPECT_LT(out[5][10], 1.0f);
    EXPECT_EQ(out[5][1000], 0.0f);  // faded out within 5 ms
    for (int c : {1, 2, 3, 4, 6, 7})
        for (float v : out[(size_t)c])
            ASSERT_EQ(v, 0.0f) << "channel " << c;
    destroy(x);
}

/* A stolen grain between two channels of a ring fades in both, each at the grain's own
   gain there: between channels 5 and 6 of eight, and between the last and the first of
   three. The grains that steal it are silent (amplitude 0), so the outlets hold the fade
   alone. */
TEST(Channels, AStolenGrainBetweenTwoChannelsFadesInBoth)
{
    const struct
    {
        int n;
        double pan;
        int a, b;     // its two channels
        double frac;  // of the way from a to b
    } cases[] = {
        {8, 5.25 / 8, 5, 6, 0.25},
        {3, 5.0 / 6, 2, 0, 0.5},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE("N " + std::to_string(c.n) + " pan " + std::to_string(c.pan));
        t_motlet *x = flat({"-channels", std::to_string(c.n), "ones", "flatwin"});
        send(x, "steal", atoms({1}));
        send(x, "grain", atoms({1000, 440, 1, c.pan}));
        const auto before = render_outlets(x, 128);
        const float ga = before[(size_t)c.a][100], gb = before[(size_t)c.b][100];
        EXPECT_NEAR(ga, cosq(c.frac), 1e-6);
        EXPECT_NEAR(gb, sinq(c.frac), 1e-6);
        for (int i = 0; i < MAXGRAINS; i++)
            send(x, "grain", atoms({1000, 440, 0, 0.0}));  // the last one steals
        const auto out = render_outlets(x, 1024);
        const int fade = (int)std::lround(FADE_MS * 0.001 * 44100);
        for (int j = 0; j < 1024; j++)
        {
            const float va = out[(size_t)c.a][(size_t)j], vb = out[(size_t)c.b][(size_t)j];
            if (j + 1 < fade)  // the fade's gain, between the grain's level and silence
            {
                ASSERT_NEAR(vb / gb, va / ga, 1e-5) << "sample " << j << ", channel " << c.b;
                ASSERT_GT(va, 0.0f) << "sample " << j;
                ASSERT_LE(va, ga) << "sample " << j;
            }
            else if (j >= fade)
            {
                ASSERT_EQ(va, 0.0f) << "sample " << j;
                ASSERT_EQ(vb, 0.0f) << "sample " << j;
            }
            for (int k = 0; k < c.n; k++)
                if (k != c.a && k != c.b)
                    ASSERT_EQ(out[(size_t)k][(size_t)j], 0.0f) << "channel " << k;
        }
        destroy(x);
    }
}
