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
