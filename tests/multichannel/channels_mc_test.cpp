/* "-mc N" in a Pd with multichannel signals: the stand-in with signal_setmultiout, in a
 * process of its own (tests/host/multichannel.h). The box has one outlet of N channels,
 * and each channel carries the very samples the N outlets of "-channels N" do. */
#include "fixtures.h"
#include "multichannel.h"
#include "pd_host.h"

#include <gtest/gtest.h>

#include <algorithm>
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
