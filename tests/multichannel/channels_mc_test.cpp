/* "-mc N" in a Pd with multichannel signals: the stand-in with signal_setmultiout, in a
 * process of its own (tests/host/multichannel.h). The box has one outlet of N channels,
 * and each channel carries the very samples the N outlets of "-channels N" do. */
#include "fixtures.h"
#include "multichannel.h"
#include "pd_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace host;

namespace {

/* The first sample where two signals differ, or -1. */
long first_difference(const std::vector<float> &a, const std::vector<float> &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            return (long)i;
    return a.size() == b.size() ? -1 : (long)std::min(a.size(), b.size());
}

}  // namespace

/* A seeded cloud over the whole ring, in blocks of Pd's 64 samples and of others, from
   two channels (the stereo law) to eight. */
TEST(Multichannel, OneOutletOfNChannelsCarriesWhatNOutletsDo)
{
    load();
    set_array("mcwave", fixture::sine(2048));
    set_array("mcwin", fixture::hann(1024));
    for (int channels : {2, 3, 4, 8})
        for (int n : {64, 16, 100})
        {
            SCOPED_TRACE("-mc " + std::to_string(channels) + ", blocks of " + std::to_string(n));
            clear_console();
            t_motlet *mc = create(atoms({"-mc", channels, "mcwave", "mcwin"}));
            t_motlet *outlets = create(atoms({"-channels", channels, "mcwave", "mcwin"}));
            EXPECT_EQ(texts(), std::vector<std::string>{});
            EXPECT_EQ(signal_outlets(mc), 1);
            EXPECT_EQ(signal_outlets(outlets), channels);
            multi_signals();
            dsp(mc, n, 44100);
            const std::vector<MultiSignal> one = multi_signals();
            dsp(outlets, n, 44100);
            const std::vector<MultiSignal> each = multi_signals();
            ASSERT_EQ(one.size(), 1u);
            ASSERT_EQ(one[0].channels, channels);
            ASSERT_EQ((int)each.size(), channels);  // Pd asks for each outlet's signal too
            for (t_motlet *x : {mc, outlets})
            {
                send(x, "seed", atoms({5}));
                send(x, "grist", atoms({60, 150, 200, 900, 0, 1, 0.2, 1, 10, 60}));
                send(x, "spray");
            }
            std::vector<std::vector<float>> a((size_t)channels), b((size_t)channels);
            for (int done = 0; done < 8820; done += n)
            {
                block(mc);
                block(outlets);
                for (int c = 0; c < channels; c++)
                {
                    const t_sample *va = one[0].vec + (size_t)c * (size_t)n;
                    const t_sample *vb = each[(size_t)c].vec;
                    a[(size_t)c].insert(a[(size_t)c].end(), va, va + n);
                    b[(size_t)c].insert(b[(size_t)c].end(), vb, vb + n);
                }
            }
            for (int c = 0; c < channels; c++)
            {
                const long at = first_difference(a[(size_t)c], b[(size_t)c]);
                EXPECT_EQ(at, -1) << "channel " << c << ": " << a[(size_t)c][(size_t)at]
                                  << " in the one outlet, " << b[(size_t)c][(size_t)at]
                                  << " in its own, at sample " << at;
                int sound = 0;
                for (float v : b[(size_t)c])
                    sound += v != 0;
                EXPECT_GT(sound, 1000) << "channel " << c;
            }
            destroy(mc);
            destroy(outlets);
        }
}

/* -in with S sources in a Pd with multichannel signals: a cord of C channels into the
   first record inlet records channel k into array k for the first min(S, C) arrays; the
   others record their own inlets, and a cord of one channel leaves every inlet its own. */
TEST(Multichannel, RecordCordOfManyChannelsFillsTheSources)
{
    load();
    constexpr int N = 64, FR = 1000;
    const struct
    {
        int sources, channels;
        std::vector<int> from;  // for each array, the channel of the cord (>= 0) or -inlet - 1
    } table[] = {
        {2, 2, {0, 1}},
        {2, 1, {0, -2}},
        {2, 4, {0, 1}},
        {3, 2, {0, 1, -3}},
        {4, 4, {0, 1, 2, 3}},
        {1, 2, {0}},
    };
    for (const auto &c : table)
    {
        SCOPED_TRACE(std::to_string(c.sources) + " sources, a cord of " +
            std::to_string(c.channels));
        std::vector<t_atom> args = atoms({"-in", "-sources", c.sources});
        std::vector<std::string> names;
        for (int k = 0; k < c.sources; k++)
        {
            names.push_back("mcrec" + std::to_string(k));
            set_array(names.back(), std::vector<float>(FR, -1.0f));
            args.push_back(atoms({names.back().c_str()})[0]);
        }
        set_array("mcrecwin", std::vector<float>(64, 1.0f));
        args.push_back(atoms({"mcrecwin"})[0]);
        t_motlet *x = create(args);
        ASSERT_EQ(signal_inlets(x), c.sources);
        set_inlet_channels(x, 0, c.channels);
        Chain &ch = dsp(x, N, 44100);
        auto value = [](int inlet, int channel, int j) {
            return (float)(10000 * inlet + 100 * channel + j);
        };
        for (int i = 0; i < c.sources; i++)
            for (int cc = 0; cc < (i ? 1 : c.channels); cc++)
                for (int j = 0; j < N; j++)
                    ch.ins[(size_t)i][(size_t)(cc * N + j)] = value(i, cc, j);
        block(x);
        for (int k = 0; k < c.sources; k++)
        {
            const int f = c.from[(size_t)k];
            const t_word *w = array_words(names[(size_t)k]);
            for (int j = 0; j < N; j++)
                ASSERT_EQ(w[j].w_float, f >= 0 ? value(0, f, j) : value(-f - 1, 0, j))
                    << names[(size_t)k] << " frame " << j;
            EXPECT_EQ(w[N].w_float, -1.0f);
        }
        destroy(x);
        for (auto &n : names)
            delete_array(n);
    }
}

/* ---- multichannel cords into the inlets, grains to their own channels ---- */

namespace {

/* A box of `channels` outlets (-channels) over a wave and a window of ones, its triggered
   grains of 20 ms at half amplitude, every stream's on its own channel ("route stream"). */
t_motlet *stream_box(std::vector<t_atom> flags, int channels)
{
    set_array("tsones", std::vector<float>(4410, 1.0f));
    set_array("tswin", std::vector<float>(64, 1.0f));
    std::vector<t_atom> args = flags;
    for (const t_atom &a : atoms({"-channels", channels, "tsones", "tswin"}))
        args.push_back(a);
    t_motlet *x = create(args);
    send(x, "grist", atoms({1, 100, 100, 100, 0.5, 0.5, 0.5, 0.5, 20, 20}));
    send(x, "route", atoms({"stream"}));
    send(x, "trigger", atoms({1}));
    return x;
}

/* The sample of channel c of the chain's last block where it first sounds, or -1: the
   outlets' signals as the build of the chain gave them (multi_signals). */
int first_sound(const std::vector<MultiSignal> &outs, int c, int n)
{
    const t_sample *o = outs[(size_t)c].vec;
    for (int j = 0; j < n; j++)
        if (o[j] != 0)
            return j;
    return -1;
}

}  // namespace

/* "trigger 1" with a cord of K channels: stream k starts a grain at each rise of channel k,
   on that very sample, each channel with its own edge; with "route stream" stream k's
   grains sound on channel k alone. A channel that rose in the last block starts nothing
   until it falls and rises again. */
TEST(Multichannel, EachChannelOfTheTriggerCordIsAStream)
{
    load();
    constexpr int N = 64;
    for (int K : {1, 2, 8})
    {
        SCOPED_TRACE(std::to_string(K) + " streams");
        clear_console();
        t_motlet *x = stream_box({}, 8);
        set_inlet_channels(x, -1, K);
        multi_signals();
        Chain &c = dsp(x, N, 44100);
        const std::vector<MultiSignal> outs = multi_signals();
        ASSERT_EQ(outs.size(), 8u);
        EXPECT_TRUE(texts().empty());
        auto rise = [](int k) { return 3 + 7 * k; };  // the sample channel k rises on
        for (int k = 0; k < K; k++)
            for (int j = 0; j < N; j++)
                c.in[(size_t)(k * N + j)] = j >= rise(k) ? 1.0f : 0.0f;
        block(x);
        for (int ch = 0; ch < 8; ch++)
            EXPECT_EQ(first_sound(outs, ch, N), ch < K ? rise(ch) : -1) << "channel " << ch;
        int sounding = 0;
        for (int i = 0; i < MAXGRAINS; i++)
            sounding += x->grains[i].ephase < 64;
        EXPECT_EQ(sounding, K);
        /* held high: no new grain; down and up again at sample 40: one more each */
        for (int k = 0; k < K; k++)
            for (int j = 0; j < N; j++)
                c.in[(size_t)(k * N + j)] = j < 20 || j >= 40 ? 1.0f : 0.0f;
        block(x);
        sounding = 0;
        for (int i = 0; i < MAXGRAINS; i++)
            sounding += x->grains[i].ephase < 64;
        EXPECT_EQ(sounding, 2 * K);
        destroy(x);
    }
}

/* Eight phasors of different periods, some wrapping more than once in a block, on one
   cord: every stream starts a grain on every sample its channel wraps, and on no other,
   block after block (a run of samples without a wrap is passed over a register at a time,
   so wraps at every place in a register and in a block must all be found). */
TEST(Multichannel, EveryWrapOfEveryStreamStartsAGrain)
{
    load();
    constexpr int N = 64, K = 8, BLOCKS = 24;
    t_motlet *x = stream_box({}, 8);
    set_inlet_channels(x, -1, K);
    Chain &c = dsp(x, N, 44100);
    auto period = [](int k) { return 13 + 23 * k; };  // 13 to 174 samples
    auto ramp = [&](int k, long t) {
        return (t_sample)((double)(t % period(k)) / period(k) + 1e-3);
    };
    const float esi = 64.0f / 882.0f;  // the window's step: 64 frames over 20 ms
    std::vector<std::vector<long>> got(K), want(K);
    for (int k = 0; k < K; k++)
        for (long t = 0; t < (long)BLOCKS * N; t++)
        {
            const t_sample last = t ? ramp(k, t - 1) : 0, s = ramp(k, t);  // from 0: a rise
            if (s > 0 && (last <= 0 || last - s > 0.5f))
                want[(size_t)k].push_back(t);
        }
    for (int b = 0; b < BLOCKS; b++)
    {
        for (int k = 0; k < K; k++)
            for (int j = 0; j < N; j++)
                c.in[(size_t)(k * N + j)] = ramp(k, (long)b * N + j);
        block(x);
        for (int i = 0; i < MAXGRAINS; i++)
        {
            const t_grain &g = x->grains[i];
            if (!(g.ephase < (N + 0.5f) * esi))
                continue;  // free, or made in an earlier block
            const long j = N - std::lround(g.ephase / esi);
            got[(size_t)x->pairs[i]].push_back((long)b * N + j);
        }
    }
    for (int k = 0; k < K; k++)
    {
        std::sort(got[(size_t)k].begin(), got[(size_t)k].end());
        EXPECT_EQ(got[(size_t)k], want[(size_t)k]) << "stream " << k << ", period " << period(k);
        EXPECT_GT(want[(size_t)k].size(), 8u);
    }
    destroy(x);
}

/* -pos and -rate cords of P and R channels beside K trigger streams: stream k's grain reads
   position channel k mod P and rate channel k mod R, at its first sample. */
TEST(Multichannel, StreamsReadTheirOwnSteeringChannels)
{
    load();
    constexpr int N = 64, K = 4, P = 2, R = 3;
    t_motlet *x = stream_box(atoms({"-pos", "-rate"}), 8);
    set_inlet_channels(x, -1, K);
    set_inlet_channels(x, 0, P);
    set_inlet_channels(x, 1, R);
    Chain &c = dsp(x, N, 44100);
    auto rise = [](int k) { return 5 + 9 * k; };
    for (int k = 0; k < K; k++)
        for (int j = 0; j < N; j++)
            c.in[(size_t)(k * N + j)] = j >= rise(k) ? 1.0f : 0.0f;
    for (int p = 0; p < P; p++)  // a ramp: which sample it was read at shows
        for (int j = 0; j < N; j++)
            c.ins[0][(size_t)(p * N + j)] = (t_sample)(0.25 * p + j / 1024.0);
    for (int r = 0; r < R; r++)
        for (int j = 0; j < N; j++)
            c.ins[1][(size_t)(r * N + j)] = (t_sample)(0.5 * (r + 1));
    block(x);
    const double w = 4410, si = w * 100 / 44100.0;  // the wave's frames at 100 Hz
    int found = 0;
    for (int i = 0; i < MAXGRAINS; i++)
    {
        if (!(x->grains[i].ephase < 64))
            continue;
        const int k = x->pairs[i];  // route stream: the stream's channel
        ASSERT_LT(k, K);
        found |= 1 << k;
        const double pos = 0.25 * (k % P) + rise(k) / 1024.0;
        /* the phase after the samples it has played, each a step of si */
        const double played = N - rise(k);
        const double step = si * 0.5 * (k % R + 1);
        EXPECT_NEAR(x->grains[i].phase, pos * w + played * step, 1e-2) << "stream " << k;
        EXPECT_FLOAT_EQ(x->grains[i].si, (float)step) << "stream " << k;
    }
    EXPECT_EQ(found, (1 << K) - 1);
    destroy(x);
}

/* "route" as a table: stream (stream k on channel k mod N), cycle (channels in turn) and
   random (drawn from the seeded generator, the same for the same seed), on one channel,
   two outlets and a ring of eight; each grain whole in its channel at its amplitude. */
TEST(Multichannel, RouteModes)
{
    load();
    constexpr int N = 64;
    for (int channels : {1, 2, 8})
    {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        /* the channel slot i sounds in, and whether it sounds there whole */
        auto channel_of = [&](t_motlet *x, int i, bool &whole) {
            const t_grain &g = x->grains[i];
            if (channels == 2)
            {
                whole = (g.panL == 1 && g.panR == 0) || (g.panL == 0 && g.panR == 1);
                return g.panL == 1 ? 0 : 1;
            }
            whole = g.panL == 1 && g.panR == 0;
            return (int)x->pairs[i];
        };
        /* stream: three trigger streams */
        t_motlet *x = stream_box({}, channels);
        set_inlet_channels(x, -1, 3);
        Chain &c = dsp(x, N, 44100);
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < N; j++)
                c.in[(size_t)(k * N + j)] = j >= 10 + k ? 1.0f : 0.0f;
        block(x);
        int seen = 0;
        for (int i = 0; i < MAXGRAINS; i++)
            if (x->grains[i].ephase < 64)
            {
                bool whole = false;
                const int ch = channel_of(x, i, whole);
                EXPECT_TRUE(whole);
                seen |= 1 << ch;
            }
        int want = 0;
        for (int k = 0; k < 3; k++)
            want |= 1 << (k % channels);
        EXPECT_EQ(seen, want);
        destroy(x);
        /* cycle and random: grains made by messages, pans ignored */
        for (const char *mode : {"cycle", "random"})
        {
            SCOPED_TRACE(mode);
            std::vector<int> runs[2];
            for (int run = 0; run < 2; run++)
            {
                x = stream_box({}, channels);
                dsp(x, N, 44100);
                send(x, "seed", atoms({11}));
                send(x, "route", atoms({mode}));
                for (int g = 0; g < 40; g++)
                    send(x, "grain", atoms({50, 200, 0.5, 0.3}));
                for (int i = 0; i < 40; i++)
                {
                    bool whole = false;
                    runs[run].push_back(channel_of(x, i, whole));
                    EXPECT_TRUE(whole) << "grain " << i;
                }
                destroy(x);
            }
            EXPECT_EQ(runs[0], runs[1]) << "the same for the same seed";
            std::vector<int> count((size_t)channels, 0);
            for (int i = 0; i < 40; i++)
            {
                ASSERT_LT(runs[0][(size_t)i], channels);
                count[(size_t)runs[0][(size_t)i]]++;
                if (!strcmp(mode, "cycle"))
                    EXPECT_EQ(runs[0][(size_t)i], i % channels) << "grain " << i;
            }
            for (int ch = 0; ch < channels; ch++)
                EXPECT_GT(count[(size_t)ch], 0) << "channel " << ch;
        }
    }
    /* a bad mode: one line, the mode stays */
    t_motlet *x = stream_box({}, 2);
    clear_console();
    send(x, "route", atoms({"ring"}));
    send(x, "route", atoms({2}));
    EXPECT_EQ(texts(), (std::vector<std::string>{
        "motlet~: route takes one of pan, stream, cycle or random: it stays stream",
        "motlet~: route takes one of pan, stream, cycle or random: it stays stream"}));
    EXPECT_EQ(x->route, ROUTE_STREAM);
    destroy(x);
}

/* A cord of many channels into an inlet that reads one says so once at each build of the
   chain, naming the inlet and the count: the left inlet while "trigger" is 0, the record
   inlet of one source, the first record inlet beyond its sources. The steering inlets and
   the trigger take any count, silently. */
TEST(Multichannel, CordsNoInletReadsAreToldAtEachBuild)
{
    load();
    set_array("cw", std::vector<float>(256, 1.0f));
    set_array("cw2", std::vector<float>(256, 1.0f));
    set_array("cwin", std::vector<float>(64, 1.0f));
    struct Case
    {
        std::vector<t_atom> box;
        int inlet, channels;  // the inlet (-1 the left one) and its cord
        bool trigger;
        std::string line;  // "" for none
    } cases[] = {
        {atoms({"cw", "cwin"}), -1, 4, false,
            "motlet~: the left inlet has a cord of 4 channels, which only \"trigger 1\" reads (a "
            "stream of grains for each channel): nothing reads it now"},
        {atoms({"cw", "cwin"}), -1, 4, true, ""},
        {atoms({"cw", "cwin"}), -1, 70, true,
            "motlet~: the left inlet has a cord of 70 channels: \"trigger 1\" starts streams on "
            "the first 64"},
        {atoms({"-in", "cw", "cwin"}), 0, 2, false,
            "motlet~: record inlet 1 (inlet 2) has a cord of 2 channels: it records the first"},
        {atoms({"-pos", "-in", "-sources", 2, "cw", "cw2", "cwin"}), 1, 3, false,
            "motlet~: record inlet 1 (inlet 3) has a cord of 3 channels: it records the first 2, "
            "one into each wave array"},
        {atoms({"-pos", "-in", "-sources", 2, "cw", "cw2", "cwin"}), 2, 2, false,
            "motlet~: record inlet 2 (inlet 4) has a cord of 2 channels: it records the first"},
        {atoms({"-pos", "-rate", "cw", "cwin"}), 1, 5, false, ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.line.empty() ? std::string("no line") : c.line);
        t_motlet *x = create(c.box);
        if (c.trigger)
            send(x, "trigger", atoms({1}));
        set_inlet_channels(x, c.inlet, c.channels);
        clear_console();
        dsp(x, 64, 44100);
        block(x, 3);
        const std::vector<std::string> want =
            c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
        EXPECT_EQ(texts(), want);
        clear_console();
        dsp(x, 64, 44100);
        EXPECT_EQ(texts(), want) << "again at the next build";
        destroy(x);
    }
}
