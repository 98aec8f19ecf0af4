/* The mixing loops against a plain loop of the algorithm written out here: on random
 * slot sets (delays, wraps and ends inside a block, increments of more than a table,
 * and slots that would read outside a table) every loop the processor offers must give
 * the same output samples and leave the same slot fields, bit for bit. */
#include "fixtures.h"
#include "pd_host.h"
#include "reference_mix.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>
#include <random>
#include <vector>

using namespace host;

extern "C" int motlet_perform_select(int path);

namespace {

constexpr int BASE = 1, WIDE = 2, X512 = 3;  // the baseline, AVX2 and AVX-512 builds of the loop

std::vector<float> random_table(std::mt19937 &rng, int frames)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> t((size_t)frames);
    for (float &v : t)
        v = u(rng);
    return t;
}

/* A random slot set for tables of w and e frames and blocks of n: free slots, grains
   starting, waiting past the block, ending inside it, wrapping, with steps of more than
   a table, and now and then a slot that no table can play. */
std::vector<t_grain> random_slots(std::mt19937 &rng, int w, int e, int n, double density)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<t_grain> slots(MAXGRAINS);
    for (t_grain &g : slots)
    {
        g.amplitude = (float)(u(rng) * 2 - 0.5);
        const double pan = u(rng);
        g.panL = (float)std::cos(pan * PAN_QUARTER_TURN);
        g.panR = (float)std::sin(pan * PAN_QUARTER_TURN);
        g.duration = 1000;
        g.delay = u(rng) < 0.5 ? 0 : (int32_t)(u(rng) * 2.5 * n) - 2;
        g.si = (float)(u(rng) * u(rng) * w);
        g.esi = (float)(u(rng) * u(rng) * 4);
        g.phase = (float)(u(rng) * w * 0.999);
        g.ephase = (float)(u(rng) < 0.5 ? u(rng) * e : e - u(rng) * n * g.esi);
        if (g.ephase < 0)
            g.ephase = 0;
        if (u(rng) < 0.3)
        {
            // steps and positions that land exactly on the ends of the tables
            const float steps[] = {1.0f, 0.5f, 0.25f, 2.0f, 1.5f};
            g.esi = steps[(int)(u(rng) * 5) % 5];
            g.si = (float)w / steps[(int)(u(rng) * 5) % 5];
            g.phase = std::floor(g.phase);
            g.ephase = std::floor(g.ephase);
        }
        if (u(rng) < 0.05)
            g.si = (float)(w * (1 + u(rng) * 3000));  // more than a table per sample
        if (u(rng) < 0.03)
            g.phase = (float)(w + u(rng) * 5 * w);  // past the end of a shortened table
        if (u(rng) < 0.03)
            g.esi = 0;
        if (u(rng) < 0.04)
        {
            // steps too fine for a block of additions to stay exact in a double
            g.si = (float)(u(rng) * 1e-12);
            if (u(rng) < 0.5)
                g.esi = (float)(u(rng) * 1e-12);
        }
        if (u(rng) < 0.02)
            g.si = -0.0f;
        if (u(rng) < 0.01)
            g.esi = inf;  // one sample, then the end
        if (u(rng) < 0.02)
        {
            const float hostile[] = {-1.0f, nan, inf, -inf};
            float v = hostile[(int)(u(rng) * 4) % 4];
            switch ((int)(u(rng) * 6) % 6)
            {
            case 0:
                g.si = v;
                break;
            case 1:
                g.esi = v;
                break;
            case 2:
                g.phase = v;
                break;
            case 3:
                g.ephase = u(rng) < 0.5 ? -1.0f : nan;
                break;
            case 4:
                g.amplitude = v;
                break;
            default:
                g.panR = v;
                break;
            }
        }
        if (u(rng) >= density)
            g.ephase = u(rng) < 0.5 ? INACTIVE_PHASE : (float)e;
    }
    return slots;
}

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/* Output samples must match bit for bit; NaNs only as NaNs, since which of two NaN
   payloads a sum keeps is the compiler's choice of operand order, not the mixing
   loop's. Slot fields must match bit for bit. */
::testing::AssertionResult same_block(const std::vector<t_sample> &want, const t_sample *got,
    const char *side, int n)
{
    for (int j = 0; j < n; j++)
    {
        const t_sample g = got[j], r = want[(size_t)j];
        if (!(same_bits(g, r) || (std::isnan(g) && std::isnan(r))))
            return ::testing::AssertionFailure()
                << side << "[" << j << "] is " << g << ", the plain loop gives " << r;
    }
    return ::testing::AssertionSuccess();
}

/* Both outlets of the chain's last block against the plain loop's l and r. */
::testing::AssertionResult same_outlets(const std::vector<t_sample> &l,
    const std::vector<t_sample> &r, const Chain &c, int n)
{
    ::testing::AssertionResult left = same_block(l, (const t_sample *)c.args[3], "left", n);
    return left ? same_block(r, (const t_sample *)c.args[4], "right", n) : left;
}

::testing::AssertionResult same_slots(const std::vector<t_grain> &want, const t_grain *got)
{
    for (int i = 0; i < MAXGRAINS; i++)
        if (std::memcmp(&want[(size_t)i], got + i, sizeof(t_grain)) != 0)
            return ::testing::AssertionFailure()
                << "slot " << i << ": phase " << got[i].phase << " ephase " << got[i].ephase
                << " delay " << got[i].delay << ", the plain loop leaves phase "
                << want[(size_t)i].phase << " ephase " << want[(size_t)i].ephase << " delay "
                << want[(size_t)i].delay;
    return ::testing::AssertionSuccess();
}

struct PathCase
{
    int path;
    const char *name;
};

class PerformIdentity : public ::testing::TestWithParam<PathCase>
{
protected:
    void SetUp() override
    {
        load();
        ASSERT_EQ(motlet_perform_select(GetParam().path), GetParam().path);
    }
    void TearDown() override { motlet_perform_select(0); }
};

TEST_P(PerformIdentity, RandomSlotSetsMatchThePlainLoopBitForBit)
{
    struct Tables
    {
        int w, e;
    };
    const Tables tables[] = {{2048, 1024}, {5, 3}, {1, 1}, {613, 4096}};
    const int lengths[] = {1, 7, 64, 1024};
    const double densities[] = {1.0, 0.3, 0.02};
    std::mt19937 rng(20240611u);
    for (const Tables &t : tables)
        for (int n : lengths)
            for (double density : densities)
            {
                SCOPED_TRACE(::testing::Message()
                    << "tables " << t.w << "/" << t.e << ", blocks of " << n << ", density "
                    << density);
                const std::vector<float> wave = random_table(rng, t.w);
                const std::vector<float> win = random_table(rng, t.e);
                t_motlet *x = fixture::instance("idwave", wave, "idwin", win, n);
                ASSERT_NE(x, nullptr);
                Chain &c = chain(x);
                std::vector<t_grain> want = random_slots(rng, t.w, t.e, n, density);
                std::memcpy(x->grains, want.data(), GRAINS_BYTES);
                std::vector<t_sample> l, r;
                for (int b = 0; b < 4; b++)
                {
                    SCOPED_TRACE(::testing::Message() << "block " << b);
                    reference_block(want, wave, win, l, r, n);
                    block(x);
                    ASSERT_TRUE(same_outlets(l, r, c, n));
                    ASSERT_TRUE(same_slots(want, x->grains));
                }
                destroy(x);
            }
}

/* Companions for a slot set: most match their slot (some read backwards, their double
   phase a fraction of a float step off the slot's), some no longer match it (a host wrote
   the slot), some are left as the allocation gave them. */
std::vector<t_voice> random_voices(std::mt19937 &rng, const std::vector<t_grain> &slots)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<t_voice> v(slots.size(), t_voice{0.0, 0.0f, 0});
    for (size_t i = 0; i < slots.size(); i++)
    {
        const t_grain &g = slots[i];
        const double r = u(rng);
        if (r < 0.7)
        {
            const double step = (double)std::nextafter(g.phase, INFINITY) - (double)g.phase;
            double p = (double)g.phase + (u(rng) - 0.5) * 0.9 * step;
            if (!((float)p == g.phase))
                p = g.phase;
            v[i] = t_voice{p, g.si, u(rng) < 0.5 ? VOICE_BACKWARD : 0};
        }
        else if (r < 0.85)
            v[i] = t_voice{(double)g.phase, g.si + 1.0f, VOICE_BACKWARD};  // stale
    }
    return v;
}

/* Backward grains and every read mode against the plain loop, bit for bit: the same
   slot sets with companions beside them. Tables of a few frames put many reads at their
   edges, where the neighbours wrap or are held, on both sides of the four frames the
   runs of neighbouring frames need. */
TEST_P(PerformIdentity, CompanionsAndReadModesMatchThePlainLoopBitForBit)
{
    struct Tables
    {
        int w, e;
    };
    const Tables tables[] = {{2048, 1024}, {5, 3}, {1, 1}, {2, 2}, {613, 4096}, {4, 4}, {3, 7},
        {9, 5}};
    const int lengths[] = {1, 64, 1024};
    std::mt19937 rng(20250101u);
    for (int wm = 0; wm < 3; wm++)
        for (int em = 0; em < 3; em++)
            for (const Tables &t : tables)
                for (int n : lengths)
                {
                    SCOPED_TRACE(::testing::Message() << "interp " << wm << " " << em << ", tables "
                                                      << t.w << "/" << t.e << ", blocks of " << n);
                    const std::vector<float> wave = random_table(rng, t.w);
                    const std::vector<float> win = random_table(rng, t.e);
                    set_array("idwave", wave);
                    set_array("idwin", win);
                    t_motlet *x = create(atoms({"idwave", "idwin"}));
                    ASSERT_NE(x, nullptr);
                    send(x, "interp", atoms({(double)wm, (double)em}));
                    ASSERT_EQ(x->interp_wave, wm);
                    ASSERT_EQ(x->interp_window, em);
                    Chain &c = dsp(x, n, 44100);
                    std::vector<t_grain> want = random_slots(rng, t.w, t.e, n, 0.5);
                    std::vector<t_voice> voices = random_voices(rng, want);
                    std::memcpy(x->grains, want.data(), GRAINS_BYTES);
                    std::memcpy(x->voices, voices.data(), VOICES_BYTES);
                    x->backward_made = 1;  // as a grain maker leaves it after a backward grain
                    std::vector<t_sample> l, r;
                    for (int b = 0; b < 3; b++)
                    {
                        SCOPED_TRACE(::testing::Message() << "block " << b);
                        reference_block(want, &voices, wave, win, l, r, n, wm, em);
                        block(x);
                        ASSERT_TRUE(same_outlets(l, r, c, n));
                        ASSERT_TRUE(same_slots(want, x->grains));
                        ASSERT_EQ(std::memcmp(voices.data(), x->voices, VOICES_BYTES), 0);
                    }
                    destroy(x);
                }
}

/* Groups of few sounding slots, which mix only those lanes: one to nine slots left in a
   random slot set (ends, delays, wraps, big steps, hostile slots), at every block length,
   forward and, with companions, backward. Each count of slots ends up in a group of its
   own size, and, with slots that end or can't be played, in smaller ones. */
TEST_P(PerformIdentity, FewSoundingSlotsMatchThePlainLoopBitForBit)
{
    struct Tables
    {
        int w, e;
    };
    const Tables tables[] = {{2048, 1024}, {5, 3}, {1, 1}, {613, 4096}};
    const int lengths[] = {1, 7, 64, 1024};
    std::mt19937 rng(20261226u);
    for (int backward = 0; backward < 2; backward++)
        for (const Tables &t : tables)
            for (int n : lengths)
                for (int count = 1; count <= 9; count++)
                {
                    SCOPED_TRACE(::testing::Message()
                        << (backward ? "backward, " : "") << "tables " << t.w << "/" << t.e
                        << ", blocks of " << n << ", " << count << " slots");
                    const std::vector<float> wave = random_table(rng, t.w);
                    const std::vector<float> win = random_table(rng, t.e);
                    t_motlet *x = fixture::instance("idwave", wave, "idwin", win, n);
                    ASSERT_NE(x, nullptr);
                    Chain &c = chain(x);
                    std::vector<t_grain> want = random_slots(rng, t.w, t.e, n, 1.0);
                    std::vector<bool> kept(MAXGRAINS, false);
                    for (int k = 0; k < count; k++)
                        kept[rng() % MAXGRAINS] = true;
                    for (int i = 0; i < MAXGRAINS; i++)
                        if (!kept[(size_t)i])
                            want[(size_t)i].ephase = INACTIVE_PHASE;
                    std::vector<t_voice> voices = random_voices(rng, want);
                    std::memcpy(x->grains, want.data(), GRAINS_BYTES);
                    if (backward)
                    {
                        std::memcpy(x->voices, voices.data(), VOICES_BYTES);
                        x->backward_made = 1;
                    }
                    std::vector<t_sample> l, r;
                    for (int b = 0; b < 3; b++)
                    {
                        SCOPED_TRACE(::testing::Message() << "block " << b);
                        reference_block(want, backward ? &voices : nullptr, wave, win, l, r, n, 0,
                            0);
                        block(x);
                        ASSERT_TRUE(same_outlets(l, r, c, n));
                        ASSERT_TRUE(same_slots(want, x->grains));
                        if (backward)
                            ASSERT_EQ(std::memcmp(voices.data(), x->voices, VOICES_BYTES), 0);
                    }
                    destroy(x);
                }
}

/* Points beyond 1e37, up to the float range, in a prepared array (a recording of a
   filter on its way to infinity): the interpolating reads would overflow into inf and
   NaN; a read that does is taken again held to +-1e37. Every mode against the plain
   loop, bit for bit, and with grains of small amplitude on a window within 0..1 not one
   sample that is not finite. A huge window too, where products may overflow to inf as
   the patch asks, but still only as the plain loop does. */
TEST_P(PerformIdentity, HugePointsInEveryReadModeMatchThePlainLoop)
{
    std::mt19937 rng(20270104u);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    auto huge = [&](int frames) {
        std::vector<float> t((size_t)frames);
        for (float &v : t)
        {
            const float r = u(rng);
            v = r < 0.3f   ? 3e38f
                : r < 0.5f ? FLT_MAX
                : r < 0.6f ? 2e37f
                : r < 0.7f ? 1e37f
                           : u(rng);
            if (u(rng) < 0.5f)
                v = -v;
        }
        return t;
    };
    const int tables[][2] = {{2048, 1024}, {5, 3}, {4, 4}, {1, 1}};
    for (int hugewindow = 0; hugewindow < 2; hugewindow++)
        for (int wm = 0; wm < 3; wm++)
            for (int em = 0; em < 3; em++)
                for (const auto &t : tables)
                {
                    SCOPED_TRACE(::testing::Message()
                        << "interp " << wm << " " << em << ", tables " << t[0] << "/" << t[1]
                        << (hugewindow ? ", huge window" : ""));
                    const std::vector<float> wave = huge(t[0]);
                    std::vector<float> win = hugewindow ? huge(t[1]) : random_table(rng, t[1]);
                    if (!hugewindow)
                        for (float &v : win)
                            v = std::fabs(v);
                    set_array("idwave", wave);
                    set_array("idwin", win);
                    t_motlet *x = create(atoms({"idwave", "idwin"}));
                    ASSERT_NE(x, nullptr);
                    send(x, "interp", atoms({(double)wm, (double)em}));
                    Chain &c = dsp(x, 64, 44100);
                    std::vector<t_grain> want = random_slots(rng, t[0], t[1], 64, 0.5);
                    for (t_grain &g : want)  // the slots' own hostile values aside
                    {
                        g.amplitude = std::isfinite(g.amplitude) ? g.amplitude * 1e-3f : 1e-3f;
                        g.panR = std::isfinite(g.panR) ? g.panR : 1.0f;
                    }
                    std::vector<t_voice> voices = random_voices(rng, want);
                    std::memcpy(x->grains, want.data(), GRAINS_BYTES);
                    std::memcpy(x->voices, voices.data(), VOICES_BYTES);
                    x->backward_made = 1;
                    std::vector<t_sample> l, r;
                    for (int b = 0; b < 3; b++)
                    {
                        SCOPED_TRACE(::testing::Message() << "block " << b);
                        reference_block(want, &voices, wave, win, l, r, 64, wm, em);
                        block(x);
                        ASSERT_TRUE(same_outlets(l, r, c, 64));
                        ASSERT_TRUE(same_slots(want, x->grains));
                        for (int j = 0; j < 64 && !hugewindow; j++)
                            ASSERT_TRUE(std::isfinite(c.left[(size_t)j]) &&
                                std::isfinite(c.right[(size_t)j]))
                                << "sample " << j << ": " << c.left[(size_t)j] << " "
                                << c.right[(size_t)j];
                    }
                    destroy(x);
                }
}

/* The steady load of the benchmark: many long grains, sounding from the first sample,
   ending and starting again through "grain" messages between blocks. */
TEST_P(PerformIdentity, GrainsMadeByMessagesMatchThePlainLoop)
{
    std::mt19937 rng(7u);
    const std::vector<float> wave = fixture::sine(2048), win = fixture::hann(1024);
    t_motlet *x = fixture::instance("idwave", wave, "idwin", win);
    ASSERT_NE(x, nullptr);
    Chain &c = chain(x);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<t_grain> want;
    std::vector<t_sample> l, r;
    for (int b = 0; b < 300; b++)
    {
        for (int k = 0; k < 40; k++)
            send(x, "grain", atoms({2 + u(rng) * 30, 220 + u(rng) * 660, u(rng), u(rng)}));
        want.assign(x->grains, x->grains + MAXGRAINS);
        reference_block(want, wave, win, l, r, 64);
        block(x);
        ASSERT_TRUE(same_outlets(l, r, c, 64)) << "block " << b;
        ASSERT_TRUE(same_slots(want, x->grains)) << "block " << b;
    }
    destroy(x);
}

/* Two or more sources, played by the loop straight from a table set of its own: S wave
   arrays read at each slot's one position, each source at gains and channels of its own. */
struct SourcesBlock
{
    std::vector<std::vector<t_word>> waves;
    std::vector<const t_word *> wavep;
    std::vector<t_word> win;
    std::vector<t_srcpan> pans;
    std::vector<std::vector<t_sample>> outs;
    std::vector<t_sample *> outp;

    /* One block of the slots (and companions) into `channels` channels: two are left and
       right; other counts are routed as the ring routes them. */
    void play(std::vector<t_grain> &slots, std::vector<t_voice> &voices, int channels, int n,
        int wm, int em)
    {
        outs.assign((size_t)channels, std::vector<t_sample>((size_t)n, 7.0f));
        outp.clear();
        for (auto &o : outs)
            outp.push_back(o.data());
        for (int c = 2; c < channels; c++)
            std::fill(outs[(size_t)c].begin(), outs[(size_t)c].end(), 0.0f);
        if (channels == 1)
            std::fill(outs[0].begin(), outs[0].end(), 0.0f);
        wavep.clear();
        for (auto &w : waves)
            wavep.push_back(w.data());
        t_slotmap inuse;
        for (uint64_t &b : inuse.bits)
            b = ~(uint64_t)0;
        inuse.words = (1u << (MAXGRAINS / 64)) - 1;
        const t_routing route{outp.data(), channels, slots.data(), nullptr};
        const int32_t w = (int32_t)waves[0].size(), e = (int32_t)win.size();
        t_mixtables m{wavep[0], w, win.data(), e, frame_limit(w), frame_limit(e), (short)wm,
            (short)em, true, channels == 2 ? nullptr : &route, &inuse};
        const t_sourceset set{(int)waves.size(), wavep.data(), pans.data(), nullptr};
        m.sources = &set;
        mix_grains(slots.data(), voices.data(), m, outp[0], outp[channels > 1 ? 1 : 0], n);
    }
};

std::vector<t_word> words(const std::vector<float> &v)
{
    std::vector<t_word> w(v.size());
    for (size_t i = 0; i < v.size(); i++)
        w[i].w_float = v[i];
    return w;
}

/* Two and four sources against the plain loop read array by array: each source of each
   slot played as a grain of its own, from its own array, at its own gains, into its own
   channels. The slots come out bit for bit the same; the samples within the rounding of
   the other order of the sums (a slot's sources are summed before the slot is added).
   And every build of the loop gives the baseline build's bits. */
TEST_P(PerformIdentity, SourcesMatchThePlainLoopReadArrayByArray)
{
    struct Modes
    {
        int wm, em;
    };
    const Modes modes[] = {{0, 0}, {1, 1}, {2, 0}, {0, 2}, {2, 2}};
    const int sources[] = {2, 4};
    const int channelcounts[] = {2, 1, 4};
    std::mt19937 rng(20270104u);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int S : sources)
        for (int channels : channelcounts)
            for (const Modes &md : modes)
                for (int tw : {2048, 5})
                {
                    const int te = tw == 5 ? 3 : 1024, n = tw == 5 ? 7 : 64;
                    SCOPED_TRACE(::testing::Message()
                        << S << " sources, " << channels << " channels, modes " << md.wm << "/"
                        << md.em << ", tables " << tw << "/" << te);
                    SourcesBlock sb;
                    std::vector<std::vector<float>> waves;
                    for (int c = 0; c < S; c++)
                    {
                        waves.push_back(random_table(rng, tw));
                        sb.waves.push_back(words(waves.back()));
                    }
                    const std::vector<float> win = random_table(rng, te);
                    sb.win = words(win);
                    std::vector<t_grain> slots = random_slots(rng, tw, te, n, 0.3);
                    std::vector<t_voice> voices = random_voices(rng, slots);
                    sb.pans.resize(MAXGRAINS);
                    for (t_srcpan &p : sb.pans)
                        for (int c = 0; c < MAXSOURCES; c++)
                        {
                            p.gain[c][0] = (float)u(rng);
                            p.gain[c][1] = (float)u(rng);
                            p.pair[c] = (uint8_t)(u(rng) * channels);
                        }
                    for (int b = 0; b < 3; b++)
                    {
                        SCOPED_TRACE(::testing::Message() << "block " << b);
                        /* the plain loop: each slot and source alone */
                        std::vector<std::vector<t_sample>> want(
                            (size_t)channels, std::vector<t_sample>((size_t)n, 0.0f));
                        std::vector<t_grain> after = slots;
                        std::vector<t_voice> vafter = voices;
                        for (int i = 0; i < MAXGRAINS; i++)
                            for (int c = 0; c < S; c++)
                            {
                                std::vector<t_grain> one{slots[(size_t)i]};
                                std::vector<t_voice> vone{voices[(size_t)i]};
                                one[0].panL = sb.pans[(size_t)i].gain[c][0];
                                one[0].panR = sb.pans[(size_t)i].gain[c][1];
                                std::vector<t_sample> l, r;
                                reference_block(one, &vone, waves[(size_t)c], win, l, r, n,
                                    md.wm, md.em);
                                const int pc = channels == 2 ? 0 : sb.pans[(size_t)i].pair[c];
                                const int pr = channels == 1 ? 0 : (pc + 1) % channels;
                                for (int j = 0; j < n; j++)
                                {
                                    want[(size_t)pc][(size_t)j] += l[(size_t)j];
                                    want[(size_t)pr][(size_t)j] += r[(size_t)j];
                                }
                                if (c == 0)
                                {
                                    one[0].panL = slots[(size_t)i].panL;
                                    one[0].panR = slots[(size_t)i].panR;
                                    after[(size_t)i] = one[0];
                                    vafter[(size_t)i] = vone[0];
                                }
                            }
                        std::vector<t_grain> base = slots;
                        std::vector<t_voice> vbase = voices;
                        ASSERT_EQ(motlet_perform_select(BASE), BASE);
                        SourcesBlock bb = sb;
                        bb.play(base, vbase, channels, n, md.wm, md.em);
                        ASSERT_EQ(motlet_perform_select(GetParam().path), GetParam().path);
                        sb.play(slots, voices, channels, n, md.wm, md.em);
                        ASSERT_TRUE(same_slots(after, slots.data()));
                        ASSERT_TRUE(same_slots(base, slots.data()));
                        for (int ch = 0; ch < channels; ch++)
                        {
                            ASSERT_TRUE(same_block(bb.outs[(size_t)ch], sb.outp[(size_t)ch],
                                "the baseline build's channel", n));
                            for (int j = 0; j < n; j++)
                            {
                                const t_sample g = sb.outp[(size_t)ch][j],
                                               r = want[(size_t)ch][(size_t)j];
                                if (std::isnan(r) || std::isnan(g))
                                    ASSERT_TRUE(std::isnan(r) && std::isnan(g))
                                        << "channel " << ch << " [" << j << "]";
                                else if (std::isfinite(r))
                                    ASSERT_NEAR(g, r, 1e-4 * (1 + std::fabs(r)))
                                        << "channel " << ch << " [" << j << "]";
                            }
                        }
                    }
                }
}

/* The builds of the loop this processor runs: no case for one it lacks (AVX2 or AVX-512
   on an older x86-64, anything but the one loop on ARM). */
std::vector<PathCase> paths()
{
    std::vector<PathCase> v{PathCase{BASE, "baseline"}};
    if (motlet_perform_select(WIDE) == WIDE)
        v.push_back(PathCase{WIDE, "AVX2"});
    if (motlet_perform_select(X512) == X512)
        v.push_back(PathCase{X512, "AVX512"});
    motlet_perform_select(0);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Paths, PerformIdentity, ::testing::ValuesIn(paths()),
    [](const ::testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

}  // namespace
