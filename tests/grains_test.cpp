/* The grain makers: "grain", "spray", "grist", the cloud settings and the scale clouds.
 *
 * The generator is seeded in each test right after the object is made. The expected
 * grains are then worked out here from the documented steps, with the generator replayed
 * from the same seed, so a draw too many, too few or out of order shows as a slot that
 * differs. Slots are compared field by field, bit for bit. */
#include "fixtures.h"
#include "pd_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace host;

namespace {

constexpr int WAVE = 512, WINDOW = 1024;
constexpr unsigned SEED = 1234;
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
int64_t bits(int32_t i)
{
    return i;
}
int64_t bits(short i)
{
    return i;
}

/* ---- the documented draws, replayed ---- */

double unit()
{
    return (double)(rand() % 32767) / 32767.0;
}

float bounded(float min, float max)
{
    const float range = max - min;
    return (float)((double)min + unit() * (double)range);
}

using fixture::draws_since;

void set_pan(t_grain &g, float pan)
{
    g.panL = (float)std::cos((double)pan * 1.5707963268);
    g.panR = (float)std::sin((double)pan * 1.5707963268);
}

/* The expected grain table: a copy of the object's, filled by the documented steps. */
struct Model
{
    std::vector<t_grain> g;
    int window, wave;
    explicit Model(const t_motlet *x)
        : g(x->grains, x->grains + MAXGRAINS), window(x->windowbuf->frames),
          wave(x->wavebuf->frames)
    {
    }
    int free_slot() const
    {
        for (int i = 0; i < MAXGRAINS; i++)
            if (!(g[i].ephase < (float)window))
                return i;
        return -1;
    }
    /* the decision for grains with nothing to play: written, but cleared */
    void place(int slot, t_grain e)
    {
        if (e.duration <= 0 || window <= 0 || wave <= 0)
            e.ephase = INACTIVE_PHASE;
        g[slot] = e;
    }
};

/* "grain" as documented: no draws. */
t_grain single(const t_motlet *x, float dur_arg, float freq, float amp, float pan, int window,
    int wave)
{
    t_grain g{};
    const float dur = (float)(int)dur_arg;
    g.delay = 0;
    g.duration = (int)((0.001 * (double)x->sr) * (double)dur);
    g.phase = 0;
    g.ephase = 0;
    set_pan(g, pan);
    g.amplitude = amp;
    g.esi = g.duration > 0 ? (float)window / (float)g.duration : 0;
    g.si = (float)wave * freq / x->sr;
    return g;
}

/* A cloud ("spray", or "pitchspray" when scale is true) as documented, replayed from the
   seed into the model; returns the console lines it prints. The confined range comes from
   motlet_constrain, which its own table checks. */
std::vector<std::string> replay_cloud(const t_motlet *x, Model &m, unsigned seed, bool scale)
{
    srand(seed);
    std::vector<std::string> out;
    if (scale && x->scale_len < 2)
        return {"error: scale is undefined"};
    float lo = 0, hi = 0;
    if (scale && x->pitchdev != 0)
    {
        lo = 1 / (1 + x->pitchdev);
        hi = 1 + x->pitchdev;
    }
    const float W = (float)m.window, V = (float)m.wave;
    for (int i = 0; i < x->events; i++)
    {
        const int s = m.free_slot();
        if (s < 0)
        {
            out.push_back("error: could not insert grain");
            break;
        }
        t_grain g{};
        g.delay = x->steady ? (int)((long long)i * x->horizon / x->events)
                            : (int)bounded(0, (float)x->horizon);
        g.duration = (int)bounded(x->mindur, x->maxdur);
        g.phase = 0;
        g.ephase = 0;
        set_pan(g, bounded(x->minpan, x->maxpan));
        g.amplitude = bounded(x->minamp, x->maxamp);
        g.esi = g.duration > 0 ? W / (float)g.duration : 0;
        if (!scale)
        {
            const float f = bounded(x->minfreq, x->maxfreq);
            g.si = V * (f * x->transpose) / x->sr;
        }
        else
        {
            int first = 0, last = x->scale_len - 1;
            if (x->constrain_scale)
                motlet_constrain(&first, &last, x->minfreq, x->maxfreq, x->pitchscale,
                    x->scale_len);
            const int k = (int)bounded((float)first, (float)last);
            g.si = V * (x->transpose * x->pitchscale[k]) / x->sr;
            if (x->pitchdev != 0)
                g.si = bounded(lo, hi) * g.si;
            const float F = V > 0 ? (x->sr / V) * g.si : NaN;
            char line[200];
            if (x->lowblock > 0 && x->lowblock > F)
            {
                snprintf(line, sizeof line, "post: lowblock: aborted grain with %f frequency", F);
                out.push_back(line);
                g.ephase = INACTIVE_PHASE;
            }
            if (x->highblock > 0 && F > x->highblock)
            {
                snprintf(line, sizeof line,
                    "post: highblock: aborted grain with %f frequency, greater than %f", F,
                    x->highblock);
                out.push_back(line);
                g.ephase = INACTIVE_PHASE;
            }
        }
        m.place(s, g);
    }
    return out;
}

::testing::AssertionResult same_grain(const t_grain &a, const t_grain &e)
{
    std::string diff;
    char buf[160];
#define FIELD(f)                                                                                 \
    do                                                                                           \
    {                                                                                            \
        if (bits(a.f) != bits(e.f))                                                              \
        {                                                                                        \
            snprintf(buf, sizeof buf, " " #f " %.9g, expected %.9g;", (double)a.f, (double)e.f); \
            diff += buf;                                                                         \
        }                                                                                        \
    } while (0)
    FIELD(amplitude);
    FIELD(panL);
    FIELD(panR);
    FIELD(delay);
    FIELD(duration);
    FIELD(phase);
    FIELD(ephase);
    FIELD(si);
    FIELD(esi);
#undef FIELD
    if (diff.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff;
}

/* The whole table against the model; reports the first slot that differs. */
::testing::AssertionResult same_table(const t_motlet *x, const Model &m)
{
    for (int i = 0; i < MAXGRAINS; i++)
    {
        auto r = same_grain(x->grains[i], m.g[i]);
        if (!r)
            return ::testing::AssertionFailure() << "slot " << i << ":" << r.message();
    }
    return ::testing::AssertionSuccess();
}

/* Everything a refused message must leave alone. */
// clang-format off
#define SETTINGS(X)                                                                               \
    X(sr)                                                                                         \
    X(mute) X(hosed) X(events) X(horizon) X(minfreq) X(maxfreq) X(minpan) X(maxpan) X(minamp)     \
        X(maxamp) X(mindur) X(maxdur) X(scale_len) X(transpose) X(pitchdev) X(steady) X(lowblock) \
            X(highblock) X(mindur_ms) X(maxdur_ms) X(horizon_ms) X(constrain_scale)

struct State
{
    t_motlet rec;
    std::vector<t_grain> grains;
    std::vector<float> scale;
    explicit State(const t_motlet *x)
        : rec(*x), grains(x->grains, x->grains + MAXGRAINS),
          scale(x->pitchscale, x->pitchscale + MAXSCALE)
    {
    }
};

::testing::AssertionResult same_state(const State &a, const State &e)
{
    std::string diff;
#define CMP(f)                          \
    if (bits(a.rec.f) != bits(e.rec.f)) \
        diff +=                         \
            " " #f " " + std::to_string(a.rec.f) + ", expected " + std::to_string(e.rec.f) + ";";
    SETTINGS(CMP)
#undef CMP
    if (std::memcmp(a.grains.data(), e.grains.data(), GRAINS_BYTES))
        diff += " grain table differs;";
    if (std::memcmp(a.scale.data(), e.scale.data(), SCALE_BYTES))
        diff += " scale members differ;";
    if (diff.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff;
}

using fixture::hann;
using fixture::sine;

std::vector<t_atom> numbers(int n, float first)
{
    std::vector<t_atom> v((size_t)n);
    for (int i = 0; i < n; i++)
        SETFLOAT(&v[(size_t)i], first + (float)i);
    return v;
}

/* An instance with a 512-frame sine as its wave and a 1024-frame Hann window, bound by a
   first "dsp" at 44100 Hz, its generator seeded with SEED and the console empty. */
class Grains : public ::testing::Test
{
protected:
    t_motlet *x = nullptr;

    void SetUp() override
    {
        set_samplerate(44100);
        set_array("waveform", sine(WAVE));
        set_array("window", hann(WINDOW));
        x = create();
        ASSERT_NE(x, nullptr);
        dsp(x, 64, 44100);
        ASSERT_EQ(x->windowbuf->frames, WINDOW);
        srand(SEED);
        clear_console();
    }
    void TearDown() override
    {
        destroy(x);
        delete_array("waveform");
        delete_array("window");
        clear_console();
    }

    /* the console as "kind: text"; every error line must be tied to the instance */
    std::vector<std::string> log()
    {
        std::vector<std::string> v;
        for (auto &l : console())
        {
            if (l.kind == "error")
                EXPECT_EQ(l.object, (const void *)x) << l.text;
            v.push_back(l.kind + ": " + l.text);
        }
        return v;
    }
    void occupy_all_but(std::set<int> free)
    {
        for (int i = 0; i < MAXGRAINS; i++)
            x->grains[i].ephase = free.count(i) ? INACTIVE_PHASE : 0.0f;
    }
    void grist(std::initializer_list<A> a) { send(x, "grist", atoms(a)); }
    /* sends a cloud, then checks lines, table and draw count against the replay */
    void check_cloud(const char *selector, int draws_per_grain, int grains)
    {
        Model m(x);
        send(x, selector);
        const auto lines = log();
        EXPECT_EQ(draws_since(SEED), draws_per_grain * grains);
        EXPECT_EQ(lines, replay_cloud(x, m, SEED, std::string(selector) == "pitchspray"));
        EXPECT_TRUE(same_table(x, m));
    }
    /* the frequencies in Hz of the slots from..to, as the wave increments give them */
    std::set<float> member_freqs(int from, int to)
    {
        std::set<float> f;
        for (int i = from; i < to; i++)
            for (float m : {100.f, 200.f, 300.f, 400.f, 500.f})
                if (x->grains[i].si == (float)WAVE * (x->transpose * m) / x->sr)
                    f.insert(m);
        return f;
    }
};

/* ---- "grain" ---- */

struct GrainRefusal
{
    std::vector<t_atom> args;
    std::vector<std::string> lines;
};

TEST_F(Grains, GrainRefusalsPrintTheirLinesAndChangeNothing)
{
    const char *usage = "post: duration frequency amplitude pan";
    const std::vector<GrainRefusal> rows = {
        {{}, {"error: grain takes 4 arguments, not 0", usage}},
        {atoms({50, 440, 0.8}), {"error: grain takes 4 arguments, not 3", usage}},
        {atoms({0.9, 440, 0.8, 0.25}), {"error: illegal duration:0.000000"}},
        {atoms({-5, 440, 0.8, 0.25}), {"error: illegal duration:-5.000000"}},
        {atoms({"ten", 440, 0.8, 0.25}), {"error: illegal duration:0.000000"}},
        {atoms({-5, 0.0, 0.8, 7}), {"error: illegal duration:-5.000000"}},  // the first wins
        {atoms({50, "foo", 0.8, 0.25}), {"error: illegal frequency:0.000000"}},
        {atoms({50, -440, 0.8, 7}), {"error: illegal frequency:-440.000000"}},
        {atoms({50, NaN, 0.8, 0.25}), {"error: illegal frequency:nan"}},
        {atoms({50, 440, 0.8, 1.5}), {"error: illegal pan:1.500000"}},
        {atoms({50, 440, 0.8, -0.1}), {"error: illegal pan:-0.100000"}},
        {atoms({50, 440, 0.8, NaN}), {"error: illegal pan:nan"}},
        // an amplitude that is not a finite number, tested after the pan
        {atoms({50, 440, NaN, 0.25}), {"error: illegal amplitude:nan"}},
        {atoms({50, 440, INF, 0.25}), {"error: illegal amplitude:inf"}},
        {atoms({50, 440, -INF, 0.25}), {"error: illegal amplitude:-inf"}},
        {atoms({50, 440, INF, 1.5}), {"error: illegal pan:1.500000"}},
        /* where "%f" shows a value that looks allowed, or dozens of digits, a second line
           gives the digits that show it */
        {atoms({50, 440, 0.8, 1.0000001}),
            {"error: illegal pan:1.000000", "post: motlet~: the pan was 1.00000012: it must lie "
                "from 0 to 1"}},
        {atoms({50, 440, 0.8, -1e-7}),
            {"error: illegal pan:-0.000000", "post: motlet~: the pan was -1.00000001e-07: it "
                "must lie from 0 to 1"}},
        {atoms({50, 440, 0.8, 3e38}),
            {"error: illegal pan:300000000549775575777803994281145270272.000000",
                "post: motlet~: the pan was 3.00000001e+38: it must lie from 0 to 1"}},
        {atoms({50, -3e38, 0.8, 0.5}),
            {"error: illegal frequency:-300000000549775575777803994281145270272.000000",
                "post: motlet~: the frequency was -3.00000001e+38: it must be above 0"}},
        {atoms({50, -1e-7, 0.8, 0.5}), {"error: illegal frequency:-0.000000"}},  // 0 or less
        {atoms({50, -9999999, 0.8, 0.5}), {"error: illegal frequency:-9999999.000000"}},
        {atoms({50, 440, 0.8, 9999999}), {"error: illegal pan:9999999.000000"}},
    };
    send(x, "grain", atoms({50, 440, 0.8, 0.25}));  // a sounding grain in slot 0
    srand(SEED);
    for (auto &r : rows)
    {
        SCOPED_TRACE(r.lines[0]);
        clear_console();
        const State before(x);
        send(x, "grain", r.args);
        EXPECT_EQ(log(), r.lines);
        EXPECT_TRUE(same_state(State(x), before));
        EXPECT_EQ(draws_since(SEED), 0);
        srand(SEED);
    }
}

struct GrainCase
{
    float dur, freq, amp, pan;
    int duration;  // samples at 44100 Hz
};

TEST_F(Grains, GrainFillsTheFirstFreeSlotFromItsArguments)
{
    const std::vector<GrainCase> rows = {
        {50, 440, 0.8f, 0.25f, 2205}, {100.7f, 440, 0.8f, 0.25f, 4410},  // whole milliseconds
        {1, 440, 0.8f, 0.25f, 44},                                       // 44.1 truncated
        {50, 440, 0, 0, 2205},                                           // amplitude not tested
        {50, 440, -0.5f, 1, 2205}, {20, 3000.5f, 1, 0.75f, 882},
        {2050, 440, 0.8f, 0.25f, 90405},  // 44.1 x 2050, the rate's factor first
    };
    for (auto &r : rows)
    {
        SCOPED_TRACE(std::to_string(r.dur) + " ms, pan " + std::to_string(r.pan));
        Model m(x);
        const int slot = m.free_slot();
        send(x, "grain", atoms({r.dur, r.freq, r.amp, r.pan, 99}));  // a fifth atom is ignored
        EXPECT_TRUE(log().empty());
        EXPECT_EQ(draws_since(SEED), 0);
        srand(SEED);
        m.g[(size_t)slot] = single(x, r.dur, r.freq, r.amp, r.pan, WINDOW, WAVE);
        EXPECT_EQ(m.g[(size_t)slot].duration, r.duration);
        EXPECT_TRUE(same_table(x, m));
    }
    // the rows went into slots 0, 1, 2, ... in turn
    EXPECT_EQ(x->grains[5].duration, 882);
    EXPECT_EQ(x->grains[7].ephase, INACTIVE_PHASE);
}

TEST_F(Grains, GrainWorkedExample)
{
    send(x, "grain", atoms({50, 440, 0.8, 0.25}));
    const t_grain &g = x->grains[0];
    EXPECT_EQ(g.delay, 0);
    EXPECT_EQ(g.duration, 2205);
    EXPECT_EQ(g.esi, 1024.0f / 2205.0f);
    EXPECT_NEAR(g.esi, 0.4643991, 1e-7);
    EXPECT_EQ(g.si, 512.0f * 440.0f / 44100.0f);
    EXPECT_NEAR(g.si, 5.1083899, 1e-6);
    EXPECT_EQ(g.panL, (float)std::cos(0.25 * 1.5707963268));
    EXPECT_EQ(g.panR, (float)std::sin(0.25 * 1.5707963268));
    EXPECT_NEAR(g.panL, 0.9238795, 1e-7);
    EXPECT_NEAR(g.panR, 0.3826834, 1e-7);
    EXPECT_EQ(g.amplitude, 0.8f);
    EXPECT_EQ(g.phase, 0.0f);
    EXPECT_EQ(g.ephase, 0.0f);
}

TEST_F(Grains, GrainPanEndsUseTheDocumentedConstant)
{
    send(x, "grain", atoms({50, 440, 1, 0.0}));
    send(x, "grain", atoms({50, 440, 1, 1}));
    EXPECT_EQ(x->grains[0].panL, 1.0f);
    EXPECT_EQ(bits(x->grains[0].panR), bits(0.0f));
    EXPECT_EQ(x->grains[1].panR, 1.0f);
    // not the exact quarter turn: a tiny negative leak into the left outlet
    EXPECT_EQ(x->grains[1].panL, (float)std::cos(1.5707963268));
    EXPECT_LT(x->grains[1].panL, 0.0f);
    EXPECT_NEAR(x->grains[1].panL, -5.1e-12, 0.1e-12);
}

TEST_F(Grains, GrainIgnoresCloudAndScaleSettings)
{
    send(x, "transpose", atoms({3}));
    send(x, "steady", atoms({1}));
    grist({4, 200, 1000, 2000, 0.7, 0.8, 0.1, 0.2, 10, 20});
    send(x, "setscale", atoms({100, 200}));
    send(x, "pitchdev", atoms({0.5}));
    send(x, "lowblock", atoms({1000}));
    srand(SEED);
    send(x, "grain", atoms({50, 440, 0.8, 0.25}));
    EXPECT_TRUE(same_grain(x->grains[0], single(x, 50, 440, 0.8f, 0.25f, WINDOW, WAVE)));
    EXPECT_EQ(draws_since(SEED), 0);
}

TEST_F(Grains, GrainWithEveryOtherSlotActive)
{
    occupy_all_but({});
    const State before(x);
    send(x, "grain", atoms({50, 440, 0.8, 0.25}));
    EXPECT_EQ(log(), std::vector<std::string>{"error: could not insert grain"});
    EXPECT_TRUE(same_state(State(x), before));
    EXPECT_EQ(draws_since(SEED), 0);

    // free again: a position equal to the window length, past it, or not a number
    x->grains[300].ephase = (float)WINDOW;
    x->grains[200].ephase = NaN;
    x->grains[400].ephase = 5000;
    for (int slot : {200, 300, 400})
    {
        Model m(x);
        send(x, "grain", atoms({50, 440, 0.8, 0.25}));
        m.g[(size_t)slot] = single(x, 50, 440, 0.8f, 0.25f, WINDOW, WAVE);
        EXPECT_TRUE(same_table(x, m)) << "expected slot " << slot;
    }
    x->grains[7].ephase = 1023.9f;  // still playing its last frame
    clear_console();
    send(x, "grain", atoms({50, 440, 0.8, 0.25}));
    EXPECT_EQ(log(), std::vector<std::string>{"error: could not insert grain"});
}

/* ---- draws ---- */

TEST_F(Grains, BoundrandMakesOneDrawBetweenItsBounds)
{
    const float rows[][2] = {{0, 44100}, {10, -10}, {5, 5}, {0.1f, 0.9f}, {-3e5f, 7.5f}};
    for (auto &r : rows)
    {
        srand(SEED);
        float got[20];
        for (float &g : got)
            g = motlet_boundrand(r[0], r[1]);
        EXPECT_EQ(draws_since(SEED), 20);
        srand(SEED);
        for (float g : got)
            EXPECT_EQ(bits(g), bits(bounded(r[0], r[1]))) << r[0] << ".." << r[1];
    }
    // the two ends of the unit draw: rand() % 32767 giving 0 and 32766, found in the stream
    srand(1);
    int at_top = -1, at_zero = -1;
    for (int i = 0; i < 2000000 && (at_top < 0 || at_zero < 0); i++)
    {
        const int r = rand() % 32767;
        if (r == 32766 && at_top < 0)
            at_top = i;
        if (r == 0 && at_zero < 0)
            at_zero = i;
    }
    ASSERT_GE(at_top, 0);
    ASSERT_GE(at_zero, 0);
    auto draw_at = [](int pos, float lo, float hi) {
        srand(1);
        for (int i = 0; i < pos; i++)
            rand();
        return motlet_boundrand(lo, hi);
    };
    EXPECT_EQ(draw_at(at_zero, 3, 7), 3.0f);
    EXPECT_EQ(draw_at(at_top, 0, 32767), 32766.0f);  // the upper bound is never reached
    EXPECT_EQ((int)draw_at(at_top, 0, 44100), 44098);
}

/* Finite bounds whose float difference overflows still give a finite draw between them,
   the difference taken in double; bounds whose difference is finite, however large, keep
   the float difference bit for bit (the rows above and the largest such pair here). */
TEST_F(Grains, BoundrandBetweenFiniteBoundsIsFinite)
{
    const float MAX = std::numeric_limits<float>::max();
    const float rows[][2] = {{-3e38f, 3e38f}, {3e38f, -3e38f}, {-MAX, MAX}, {MAX, -MAX},
        {-2e38f, 1.5e38f}};
    for (auto &r : rows)
    {
        ASSERT_TRUE(std::isinf(r[1] - r[0]));
        srand(SEED);
        for (int i = 0; i < 2000; i++)
        {
            const float g = motlet_boundrand(r[0], r[1]);
            ASSERT_TRUE(std::isfinite(g)) << r[0] << ".." << r[1] << " draw " << i;
            ASSERT_TRUE(g >= std::min(r[0], r[1]) && g <= std::max(r[0], r[1])) << g;
        }
        EXPECT_EQ(draws_since(SEED), 2000);
        srand(SEED);
        const double u = (double)(rand() % 32767) / 32767.0;
        srand(SEED);
        EXPECT_EQ(motlet_boundrand(r[0], r[1]), (float)((double)r[0] + u * ((double)r[1] - r[0])));
    }
    // the largest finite difference: still the float formula
    srand(SEED);
    const float a = motlet_boundrand(-1.7e38f, 1.7e38f);
    srand(SEED);
    EXPECT_EQ(bits(a), bits(bounded(-1.7e38f, 1.7e38f)));
    // an infinite bound is not finite input: the float formula, unchanged
    srand(SEED);
    const float b = motlet_boundrand(0, INF);
    srand(SEED);
    EXPECT_EQ(bits(b), bits(bounded(0, INF)));

    // a cloud between such bounds: every amplitude, gain and increment finite
    grist({40, 100, 220, 880, 3e38f, -3e38f, -3e38f, 3e38f, 10, 20});
    send(x, "spray");
    for (int i = 0; i < 40; i++)
    {
        const t_grain &g = x->grains[i];
        EXPECT_TRUE(std::isfinite(g.amplitude) && std::isfinite(g.panL) && std::isfinite(g.panR))
            << "slot " << i << ": " << g.amplitude << " " << g.panL << " " << g.panR;
    }
}

/* ---- "spray" ---- */

TEST_F(Grains, SprayMakesFiveDrawsPerGrainInOrder)
{
    send(x, "grain", atoms({50, 440, 0.8, 0.25}));  // slot 0 is taken
    x->grains[3].ephase = 10;                       // and slot 3
    srand(SEED);
    check_cloud("spray", 5, 10);  // the defaults: 10 events
    for (int i = 0; i < 12; i++)
        if (i != 0 && i != 3)
        {
            EXPECT_LT(x->grains[i].delay, 44100);
            EXPECT_GE(x->grains[i].duration, 6615);
            EXPECT_LT(x->grains[i].duration, 33075);
        }
}

TEST_F(Grains, SteadySprayMakesFourDrawsAndEvenOnsets)
{
    send(x, "steady", atoms({1}));
    grist({4, 1000, 220, 880, 0.1, 0.9, 0.1, 1, 150, 750});
    srand(SEED);
    check_cloud("spray", 4, 4);
    const int want[] = {0, 11025, 22050, 33075};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(x->grains[i].delay, want[i]);
}

TEST_F(Grains, LargestRandomDelay)
{
    // a position in the stream of seed 1 where rand() % 32767 is 32766, the largest draw
    srand(1);
    int pos = 0;
    while (rand() % 32767 != 32766)
        pos++;
    srand(1);
    for (int i = 0; i < pos; i++)
        rand();
    send(x, "events", atoms({1}));
    send(x, "spray");
    EXPECT_EQ(x->grains[0].delay, 44098);  // 44100 * 32766/32767 = 44098.65...
}

TEST_F(Grains, HorizonZeroGivesDelayZero)
{
    grist({20, 0.0, 220, 880, 0.1, 0.9, 0.1, 1, 150, 750});
    srand(SEED);
    check_cloud("spray", 5, 20);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(x->grains[i].delay, 0);
}

struct OutOfSlots
{
    std::set<int> free;  // empty: the whole table is free
    int events, placed;
};

TEST_F(Grains, CloudRunsOutOfSlots)
{
    const std::vector<OutOfSlots> rows = {
        {{}, 600, 512},
        {{3, 100, 101, 200, 400, 510, 511}, 10, 7},
        {{42}, 10, 1},
    };
    for (const char *sel : {"spray", "pitchspray"})
        for (auto &r : rows)
        {
            SCOPED_TRACE(std::string(sel) + " " + std::to_string(r.events));
            if (r.free.empty())
                motlet_init(x, 1);
            else
                occupy_all_but(r.free);
            send(x, "setscale", atoms({220, 330, 440}));
            send(x, "events", atoms({(double)r.events}));
            clear_console();
            srand(SEED);
            check_cloud(sel, 5, r.placed);
            EXPECT_EQ(console().size(), 1u);
        }
}

TEST_F(Grains, NoEventsNoCloud)
{
    send(x, "setscale", atoms({220, 330, 440}));
    for (double events : {0.0, -3.0})
    {
        grist({events, 1000, 220, 880, 0.1, 0.9, 0.1, 1, 150, 750});
        EXPECT_EQ(x->events, 0);
        srand(SEED);
        clear_console();
        const State before(x);
        send(x, "spray");
        send(x, "pitchspray");
        EXPECT_TRUE(log().empty());
        EXPECT_TRUE(same_state(State(x), before));
        EXPECT_EQ(draws_since(SEED), 0);
    }
}

TEST_F(Grains, TransposeScalesTheWaveIncrementOfClouds)
{
    send(x, "spray");
    const std::vector<t_grain> plain(x->grains, x->grains + 10);
    motlet_init(x, 1);
    send(x, "transpose", atoms({2}));
    srand(SEED);
    send(x, "spray");
    for (int i = 0; i < 10; i++)
    {
        t_grain want = plain[(size_t)i];
        want.si = 2 * want.si;
        EXPECT_TRUE(same_grain(x->grains[i], want)) << "slot " << i;
    }
}

TEST_F(Grains, EqualFrequencyBoundsStillDraw)
{
    grist({10, 1000, 440, 440, 0.1, 0.9, 0.1, 1, 150, 750});
    send(x, "transpose", atoms({1.5}));
    srand(SEED);
    check_cloud("spray", 5, 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(x->grains[i].si, 512.0f * (440.0f * 1.5f) / 44100.0f);
}

/* ---- "grist" ---- */

TEST_F(Grains, GristNeedsTenAtoms)
{
    for (int n : {0, 1, 9})
    {
        clear_console();
        const State before(x);
        send(x, "grist", numbers(n, 1));
        EXPECT_EQ(log(),
            (std::vector<std::string>{"error: grist takes 10 arguments:",
                "post: events horizon minfreq maxfreq minpan maxpan minamp "
                "maxamp mindur maxdur"}));
        EXPECT_TRUE(same_state(State(x), before));
    }
}

struct GristCase
{
    std::vector<t_atom> args;
    int events, horizon;
    float minfreq, maxfreq, minpan, maxpan;
    float mindur, maxdur;
};

TEST_F(Grains, GristStoresConvertsAndCorrects)
{
    const std::vector<GristCase> rows = {
        {atoms({10, 1000, 220, 880, 0.1, 0.9, 0.1, 1, 150, 750}), 10, 44100, 220, 880, 0.1f, 0.9f,
            6615, 33075},
        {atoms({-4, 500, -200, -900, -0.5, 1.5, -1, -2, -10, 20}), 0, 22050, 200, 900, 0, 1,
            (float)(-10 * (0.001 * 44100.0)), (float)(20 * (0.001 * 44100.0))},
        {atoms({7.9, -100, 500, 100, 1.2, -0.3, 2, 1, 750, 150, 99, "x"}), 7, -4410, 500, 100, 1.2f,
            -0.3f, 33075, 6615},
        {atoms({3, 2050, 1, 2, 0.0, 1, 0.0, 1, 0.01, 0.5}), 3, 90405, 1, 2, 0, 1,
            (float)(0.01f * (0.001 * 44100.0)), (float)(0.5 * (0.001 * 44100.0))},
        {atoms({"five", 1000, "lo", 880, 0.1, 0.9, 0.1, 1, 150, 750}), 0, 44100, 0, 880, 0.1f, 0.9f,
            6615, 33075},
    };
    for (auto &r : rows)
    {
        SCOPED_TRACE(
            "events " + std::to_string(r.events) + " horizon " + std::to_string(r.horizon));
        State want(x);
        send(x, "grist", r.args);
        EXPECT_TRUE(log().empty());
        want.rec.events = r.events;
        want.rec.horizon = r.horizon;
        want.rec.minfreq = r.minfreq;
        want.rec.maxfreq = r.maxfreq;
        want.rec.minpan = r.minpan;
        want.rec.maxpan = r.maxpan;
        want.rec.minamp = atom_getfloatarg(6, 10, r.args.data());
        want.rec.maxamp = atom_getfloatarg(7, 10, r.args.data());
        want.rec.mindur = r.mindur;
        want.rec.maxdur = r.maxdur;
        // the milliseconds are kept as given
        want.rec.horizon_ms = atom_getfloatarg(1, 10, r.args.data());
        want.rec.mindur_ms = atom_getfloatarg(8, 10, r.args.data());
        want.rec.maxdur_ms = atom_getfloatarg(9, 10, r.args.data());
        EXPECT_TRUE(same_state(State(x), want));
    }
}

/* Any NaN or infinite argument among the ten refuses the whole message with one line
   naming the first such argument; nothing is stored. */
TEST_F(Grains, GristRefusesNumbersThatAreNotFinite)
{
    const char *names[10] = {"events", "horizon", "minfreq", "maxfreq", "minpan", "maxpan",
        "minamp", "maxamp", "mindur", "maxdur"};
    for (int i = 0; i < 10; i++)
        for (float bad : {NaN, INF, -INF})
        {
            std::vector<t_atom> args = atoms({10, 1000, 220, 880, 0.1, 0.9, 0.1, 1, 150, 750});
            SETFLOAT(&args[(size_t)i], bad);
            SCOPED_TRACE(std::string(names[i]) + " " + std::to_string(bad));
            clear_console();
            const State before(x);
            send(x, "grist", args);
            EXPECT_EQ(log(),
                std::vector<std::string>{
                    "error: grist: " + std::string(names[i]) + " must be a finite number"});
            EXPECT_TRUE(same_state(State(x), before));
        }
    // the first bad argument is the one named; atoms beyond the tenth are not looked at
    clear_console();
    send(x, "grist", atoms({10, 1000, 220, 880, NaN, 0.9, INF, 1, 150, 750}));
    EXPECT_EQ(log(), std::vector<std::string>{"error: grist: minpan must be a finite number"});
    clear_console();
    send(x, "grist", atoms({10, 1000, 220, 880, 0.1, 0.9, 0.1, 1, 150, 750, NaN}));
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(x->maxdur_ms, 750.0f);
}

TEST_F(Grains, GristMultipliesTheRateFirst)
{
    grist({10, 2050, 220, 880, 0.1, 0.9, 0.1, 1, 150, 750});
    EXPECT_EQ(x->horizon, 90405);  // 44.1 x 2050
    motlet_init(x, 1);
    EXPECT_EQ(x->horizon, 90404);  // 2.05 x 44100 rounds the other way
}

TEST_F(Grains, PanAboveOneGivesNegativeLeftGain)
{
    grist({5, 1000, 220, 880, 1.2, 1.3, 0.1, 1, 150, 750});
    EXPECT_EQ(x->minpan, 1.2f);
    EXPECT_EQ(x->maxpan, 1.0f);  // corrected down to 1, below minpan
    srand(SEED);
    check_cloud("spray", 5, 5);
    for (int i = 0; i < 5; i++)
        EXPECT_LT(x->grains[i].panL, 0.0f);
}

/* ---- setters ---- */

struct SetterCase
{
    const char *selector;
    double before;  // sent first, to have a value that must survive
    double arg;
    double want;  // stored value afterwards
    std::vector<std::string> lines;
};

TEST_F(Grains, SettersStoreOrRefuse)
{
    const std::string events = "post: events must be positive!";
    const std::string transpose = "error: transpose factor must be greater than zero!";
    const std::string pitchdev = "error: pitch deviation must be positive";
    const std::vector<SetterCase> rows = {
        {"events", 5, 0.5, 0, {}},
        {"events", 5, 7.9, 7, {}},
        {"events", 5, 0, 5, {events}},
        {"events", 5, -3, 5, {events}},
        {"events", 5, NaN, 5, {events}},
        {"steady", 1, 0.7, 0, {}},
        {"steady", 0, -1, -1, {}},
        {"steady", 0, 1e6, -32768, {}},
        {"transpose", 1.5, 2.5, 2.5, {}},
        {"transpose", 1.5, 0, 1.5, {transpose}},
        {"transpose", 1.5, -2, 1.5, {transpose}},
        {"transpose", 1.5, NaN, 1.5, {transpose}},
        {"constrain_scale", 1, 0.5, 0, {}},
        {"constrain_scale", 0, -1, -1, {}},
        {"constrain_scale", 0, -1e6, -32768, {}},
        {"pitchdev", 0.5, -0.1, 0.5, {pitchdev}},
        {"pitchdev", 0.5, NaN, 0.5, {pitchdev}},
        {"pitchdev", 0.5, 0, 0, {}},
        {"lowblock", 300, 0, 300, {}},
        {"lowblock", 300, -5, 300, {}},
        {"lowblock", 300, 120.5, 120.5, {}},
        {"highblock", 3000, 0, 3000, {}},
        {"highblock", 3000, -5, 3000, {}},
        {"highblock", 3000, 5000, 5000, {}},
    };
    auto field = [&](const std::string &s) -> double {
        if (s == "events")
            return x->events;
        if (s == "steady")
            return x->steady;
        if (s == "transpose")
            return x->transpose;
        if (s == "constrain_scale")
            return x->constrain_scale;
        if (s == "pitchdev")
            return x->pitchdev;
        if (s == "lowblock")
            return x->lowblock;
        return x->highblock;
    };
    for (auto &r : rows)
    {
        SCOPED_TRACE(std::string(r.selector) + " " + std::to_string(r.arg));
        send(x, r.selector, atoms({r.before}));
        ASSERT_EQ(field(r.selector), (double)(float)r.before);
        clear_console();
        State want(x);
        send(x, r.selector, atoms({r.arg}));
        EXPECT_EQ(log(), r.lines);
        EXPECT_EQ(field(r.selector), (double)(float)r.want);
        // nothing else moves: put the field back and compare the rest
        send(x, r.selector, atoms({r.before}));
        EXPECT_TRUE(same_state(State(x), want));
        clear_console();
    }
}

/* ---- scale clouds ---- */

TEST_F(Grains, SetscaleRefusalsKeepTheStoredScale)
{
    send(x, "setscale", atoms({220, 330, 440}));
    struct
    {
        std::vector<t_atom> args;
        std::string line;
    } rows[] = {
        {{}, "error: there must be at least 2 members in scale"},
        {atoms({440}), "error: there must be at least 2 members in scale"},
        {numbers(8193, 1), "error: 8192 is the maximum size scale"},
        {numbers(100000, 1), "error: 8192 is the maximum size scale"},
    };
    for (auto &r : rows)
    {
        clear_console();
        const State before(x);
        send(x, "setscale", r.args);
        EXPECT_EQ(log(), std::vector<std::string>{r.line});
        EXPECT_TRUE(same_state(State(x), before)) << r.args.size() << " members";
    }
    // and the scale still plays
    srand(SEED);
    clear_console();
    check_cloud("pitchspray", 5, 10);
}

TEST_F(Grains, SetscaleStoresMembersAsGiven)
{
    send(x, "constrain_scale", atoms({1}));
    send(x, "pitchdev", atoms({0.5}));
    State want(x);
    send(x, "setscale", numbers(8192, 0.5f));
    EXPECT_TRUE(log().empty());
    ASSERT_EQ(x->scale_len, 8192);
    // nothing but the scale changes
    want.rec.scale_len = 8192;
    std::copy(x->pitchscale, x->pitchscale + MAXSCALE, want.scale.begin());
    EXPECT_TRUE(same_state(State(x), want));
    EXPECT_EQ(x->pitchscale[0], 0.5f);
    EXPECT_EQ(x->pitchscale[8191], 8191.5f);
    send(x, "setscale", atoms({220, "foo", -330, 0.0}));
    ASSERT_EQ(x->scale_len, 4);
    const float members[] = {220, 0, -330, 0, 4.5f};  // beyond the length: the old members
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(x->pitchscale[i], members[i]) << i;
}

TEST_F(Grains, PitchsprayWithoutAScale)
{
    for (int attempt = 0; attempt < 2; attempt++)
    {
        clear_console();
        const State before(x);
        send(x, "pitchspray");
        EXPECT_EQ(log(), std::vector<std::string>{"error: scale is undefined"});
        EXPECT_TRUE(same_state(State(x), before));
        EXPECT_EQ(draws_since(SEED), 0);
        srand(SEED);
        send(x, "setscale", atoms({440}));  // refused: still no scale
        send(x, "events", atoms({0.5}));    // the scale is looked at first
    }
}

struct RangeCase
{
    std::vector<float> scale;
    float low, high;
    int first, last;
};

TEST(Constrain, RangeOfMembersBetweenTheLimits)
{
    const std::vector<RangeCase> rows = {
        {{100, 200, 300, 400, 500}, 150, 450, 1, 3},
        {{100, 200, 300, 400, 500}, 200, 400, 1, 3},  // members equal to a limit are inside
        {{100, 200, 300, 400, 500}, 150, 250, 0, 4},  // one member inside: whole scale
        {{100, 200, 300, 400, 500}, 600, 900, 0, 4},  // first walk reaches the end
        {{100, 200, 300, 400, 500}, 10, 50, 0, 4},    // last walk reaches the start
        {{100, 200, 300, 400, 500}, 0, 1e9, 0, 4},
        {{300, 100, 500, 200}, 250, 350, 0, 3},  // unordered
        {{100, NaN, 300, 400}, 250, 450, 1, 3},  // NaN stops the first walk
        {{440, 440}, 100, 1000, 0, 1},
        {{440}, 100, 1000, 0, 0},
    };
    for (auto &r : rows)
    {
        int f = -7, l = -7;
        std::vector<float> s = r.scale;
        motlet_constrain(&f, &l, r.low, r.high, s.data(), (int)s.size());
        EXPECT_EQ(f, r.first) << r.low << ".." << r.high << " over " << s.size();
        EXPECT_EQ(l, r.last) << r.low << ".." << r.high << " over " << s.size();
    }
}

struct ScaleCloudCase
{
    float steady, pitchdev, constrain;
    int draws_per_grain;
};

TEST_F(Grains, PitchsprayDrawsInOrder)
{
    const std::vector<ScaleCloudCase> rows = {
        {0, 0, 0, 5},
        {1, 0, 0, 4},
        {0, 0.5f, 0, 6},
        {1, 0.5f, 1, 5},
        {0, 1, 1, 6},
    };
    send(x, "setscale", atoms({100, 200, 300, 400, 500, 250}));
    grist({30, 500, 150, 450, 0.1, 0.9, 0.1, 1, 20, 80});
    send(x, "transpose", atoms({1.25}));
    for (auto &r : rows)
    {
        SCOPED_TRACE("steady " + std::to_string(r.steady) + " pitchdev " +
            std::to_string(r.pitchdev) + " constrain " + std::to_string(r.constrain));
        motlet_init(x, 1);
        send(x, "steady", atoms({r.steady}));
        send(x, "pitchdev", atoms({r.pitchdev}));
        send(x, "constrain_scale", atoms({r.constrain}));
        srand(SEED);
        check_cloud("pitchspray", r.draws_per_grain, 30);
    }
}

TEST_F(Grains, ConfinedScaleSoundsOnlyTheRange)
{
    send(x, "setscale", atoms({100, 200, 300, 400, 500}));
    send(x, "constrain_scale", atoms({1}));
    const struct
    {
        float low, high;
        std::set<float> sounding;
    } rows[] = {
        {150, 450, {200, 300}},
        {150, 250, {100, 200, 300, 400}},
        {600, 700, {100, 200, 300, 400}},
    };
    for (auto &r : rows)
    {
        motlet_init(x, 1);
        grist({200, 1000, r.low, r.high, 0.1, 0.9, 0.1, 1, 150, 750});
        srand(SEED);
        check_cloud("pitchspray", 5, 200);
        EXPECT_EQ(member_freqs(0, 200), r.sounding) << r.low << ".." << r.high;
    }
    motlet_init(x, 1);
    send(x, "constrain_scale", atoms({0.0}));
    send(x, "setscale", atoms({300, 500}));
    send(x, "events", atoms({10}));
    send(x, "spray");  // whatever the generator holds now
    send(x, "pitchspray");
    EXPECT_EQ(member_freqs(10, 20), std::set<float>{300});
}

TEST_F(Grains, PitchdevDetunesWithinItsFactors)
{
    send(x, "setscale", atoms({400, 400}));
    send(x, "pitchdev", atoms({1}));
    send(x, "events", atoms({500}));
    srand(SEED);
    check_cloud("pitchspray", 6, 500);
    const float base = (float)WAVE * 400.0f / 44100.0f;
    float lo = 10, hi = 0;
    int above = 0;
    for (int i = 0; i < 500; i++)
    {
        const float factor = x->grains[i].si / base;
        lo = std::min(lo, factor);
        hi = std::max(hi, factor);
        above += factor > 1;
    }
    EXPECT_GE(lo, 0.5f);
    EXPECT_LT(lo, 0.51f);
    EXPECT_LT(hi, 2.0f);
    EXPECT_GT(hi, 1.99f);
    EXPECT_NEAR(above, 333, 40);  // spread linearly: two in three above 1
}

TEST_F(Grains, BlockLimitsDropGrainsWithALine)
{
    // one member, 220 Hz, below the low limit: each grain is dropped and its slot reused
    send(x, "setscale", atoms({220, 220}));
    send(x, "lowblock", atoms({300}));
    send(x, "events", atoms({3}));
    srand(SEED);
    clear_console();
    check_cloud("pitchspray", 5, 3);
    ASSERT_EQ(console().size(), 3u);
    EXPECT_EQ(console()[0].kind, "post");
    EXPECT_EQ(console()[0].text.rfind("lowblock: aborted grain with 220.0000", 0), 0u)
        << console()[0].text;
    EXPECT_EQ(x->grains[0].ephase, INACTIVE_PHASE);
    EXPECT_EQ(x->grains[1].ephase, INACTIVE_PHASE);
    clear_console();
    send(x, "info");
    EXPECT_EQ(texts()[0], "0 active grains");

    // a dropped grain never sounds, whatever window is bound later: a longer one, a
    // "setbuf" to it and back, and the rebuild after that
    set_array("longwindow", hann(4 * WINDOW));
    send(x, "setbuf", atoms({"waveform", "longwindow"}));
    clear_console();
    send(x, "info");
    EXPECT_EQ(texts()[0], "0 active grains");
    set_array("window", hann(2 * WINDOW));
    dsp(x, 64, 44100);
    clear_console();
    send(x, "info");
    EXPECT_EQ(texts()[0], "0 active grains");
    std::vector<float> l, r;
    render(x, 4096, l, r);
    EXPECT_EQ(std::count(l.begin(), l.end(), 0.0f) + std::count(r.begin(), r.end(), 0.0f),
        (long)(l.size() + r.size()));
    delete_array("longwindow");
    set_array("window", hann(WINDOW));
    dsp(x, 64, 44100);

    // both limits, high below low: a 1500 Hz grain prints both lines
    motlet_init(x, 1);
    send(x, "setscale", atoms({1500, 1500}));
    send(x, "lowblock", atoms({2000}));
    send(x, "highblock", atoms({1000}));
    send(x, "events", atoms({1}));
    srand(SEED);
    clear_console();
    check_cloud("pitchspray", 5, 1);
    ASSERT_EQ(console().size(), 2u);
    EXPECT_EQ(console()[0].text.rfind("lowblock: aborted grain with 1500.0", 0), 0u);
    EXPECT_EQ(console()[1].text.rfind("highblock: aborted grain with 1500.0", 0), 0u);
    EXPECT_NE(console()[1].text.find(", greater than 1000.000000"), std::string::npos);

    // a frequency equal to a limit sounds
    const float f = (44100.0f / (float)WAVE) * ((float)WAVE * (1.0f * 1500.0f) / 44100.0f);
    for (const char *limit : {"lowblock", "highblock"})
    {
        motlet_init(x, 1);
        send(x, "lowblock", atoms({1}));
        send(x, "highblock", atoms({1e9}));
        send(x, limit, atoms({f}));
        srand(SEED);
        clear_console();
        check_cloud("pitchspray", 5, 1);
        EXPECT_TRUE(console().empty()) << limit;
        EXPECT_EQ(x->grains[0].ephase, 0.0f) << limit;
    }
}

/* A grain that has played to its end never sounds again, whatever window is bound later
   (a longer one by "setbuf", or at the next build of the chain): the mixing loop clears a
   slot at its grain's end. */
TEST_F(Grains, EndedGrainsStaySilentWithALongerWindow)
{
    send(x, "grain", atoms({10, 440, 1, 0.5}));
    send(x, "grain", atoms({20, 660, 1, 0.5}));
    std::vector<float> l, r;
    render(x, 4096, l, r);
    EXPECT_EQ(x->grains[0].ephase, INACTIVE_PHASE);
    EXPECT_EQ(x->grains[1].ephase, INACTIVE_PHASE);
    set_array("longwindow", hann(4 * WINDOW));
    for (int rebuild = 0; rebuild < 2; rebuild++)
    {
        if (rebuild)
            set_array("window", hann(4 * WINDOW));
        if (rebuild)
            dsp(x, 64, 44100);
        else
            send(x, "setbuf", atoms({"waveform", "longwindow"}));
        clear_console();
        send(x, "info");
        EXPECT_EQ(texts()[0], "0 active grains") << "rebuild " << rebuild;
        l.clear();
        r.clear();
        render(x, 4096, l, r);
        EXPECT_EQ(std::count(l.begin(), l.end(), 0.0f) + std::count(r.begin(), r.end(), 0.0f),
            (long)(l.size() + r.size()))
            << "rebuild " << rebuild;
    }
    delete_array("longwindow");
}

TEST_F(Grains, WithoutAWaveTableTheLimitsPassEveryGrain)
{
    send(x, "setbuf", atoms({"", "window"}));  // wave table unbound, window kept
    ASSERT_EQ(x->wavebuf->frames, 0);
    send(x, "setscale", atoms({220, 330}));
    send(x, "lowblock", atoms({300}));
    send(x, "highblock", atoms({200}));
    srand(SEED);
    clear_console();
    check_cloud("pitchspray", 5, 10);
    EXPECT_TRUE(console().empty());
    /* with no speed to read at, none is kept: each went into slot 0 in turn */
    EXPECT_EQ(x->grains[0].si, 0.0f);
    EXPECT_EQ(find_free_slot(x), 0);
    EXPECT_EQ(x->grains[1].ephase, INACTIVE_PHASE);
}

/* ---- grains with nothing to play ---- */

TEST_F(Grains, GrainsShorterThanASampleAreLeftCleared)
{
    // bounds of -1 to 1 ms: some grains come out at 0 samples or fewer, some do not
    grist({40, 20, 220, 880, 0.1, 0.9, 0.1, 1, -1, 1});
    send(x, "setscale", atoms({220, 330, 440}));
    for (const char *sel : {"spray", "pitchspray"})
    {
        motlet_init(x, 1);
        srand(SEED);
        check_cloud(sel, 5, 40);
        int cleared = 0, sounding = 0;
        for (int i = 0; i < 40; i++)
        {
            const t_grain &g = x->grains[i];
            if (g.duration <= 0)
            {
                cleared++;
                EXPECT_EQ(g.ephase, INACTIVE_PHASE);
                EXPECT_EQ(g.esi, 0.0f);
            }
            else
                sounding += g.ephase == 0;
        }
        EXPECT_GT(cleared, 0) << sel;
        EXPECT_GT(sounding, 0) << sel;
    }
    std::vector<float> l, r;
    render(x, 4096, l, r);
    for (size_t i = 0; i < l.size(); i++)
        ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << i;

    // "grain" at 500 Hz: 1 ms is half a sample
    dsp(x, 64, 500);
    ASSERT_EQ(x->sr, 500.0f);
    clear_console();
    send(x, "grain", atoms({1, 100, 0.8, 0.25}));
    EXPECT_TRUE(log().empty());
    t_grain want = single(x, 1, 100, 0.8f, 0.25f, WINDOW, WAVE);
    ASSERT_EQ(want.duration, 0);
    want.ephase = INACTIVE_PHASE;
    EXPECT_TRUE(same_grain(x->grains[0], want));
    send(x, "grain", atoms({2, 100, 0.8, 0.25}));  // one sample: it takes the same slot
    EXPECT_TRUE(same_grain(x->grains[0], single(x, 2, 100, 0.8f, 0.25f, WINDOW, WAVE)));
}

TEST(GrainsBeforeDsp, StayClearedWhenTheTablesArrive)
{
    set_samplerate(44100);
    set_array("waveform", sine(WAVE));
    set_array("window", hann(WINDOW));
    t_motlet *x = create();
    ASSERT_EQ(x->windowbuf->frames, 0);
    srand(SEED);
    send(x, "grain", atoms({50, 440, 0.8, 0.25}));
    EXPECT_EQ(x->grains[0].ephase, INACTIVE_PHASE);
    EXPECT_EQ(x->grains[0].esi, 0.0f);
    EXPECT_EQ(x->grains[0].si, 0.0f);
    Model m(x);
    send(x, "spray");
    EXPECT_EQ(draws_since(SEED), 50);  // every grain drew, each into slot 0
    EXPECT_TRUE(replay_cloud(x, m, SEED, false).empty());
    EXPECT_TRUE(same_table(x, m));
    EXPECT_EQ(x->grains[1].ephase, INACTIVE_PHASE);

    dsp(x, 64, 44100);  // same rate: nothing clears the table here
    clear_console();
    send(x, "info");
    EXPECT_EQ(texts().at(0), "0 active grains");
    std::vector<float> l, r;
    render(x, 2048, l, r);
    for (size_t i = 0; i < l.size(); i++)
        ASSERT_TRUE(l[i] == 0 && r[i] == 0) << i;
    destroy(x);
    delete_array("waveform");
    delete_array("window");
    clear_console();
}

/* A frequency is wave frames a second: a grain made while no wave array is bound has no
   speed, and once an array is bound it would sound as a pulse of the array's first frame
   (a 441 Hz grain as 100 ms of a constant level). Such grains are not kept, however the
   wave array went missing, as those made while no window is bound are not; a grain made
   once the array is there plays it. */
TEST(GrainsWithoutAWave, AreNotKeptAndNeverSoundAsPulses)
{
    const std::vector<float> flat(WAVE, 0.5f);  // a table of one level: any pulse shows
    for (const char *how : {"missing at the build", "set to a missing name",
             "setbuf to a missing name"})
    {
        SCOPED_TRACE(how);
        const std::string h = how;
        set_samplerate(44100);
        set_array("flat", flat);
        set_array("window", hann(WINDOW));
        t_motlet *x = create(atoms({h == "missing at the build" ? "later" : "flat", "window"}));
        dsp(x, 64, 44100);
        if (h == "set to a missing name")
            send(x, "set", atoms({"later", "window"}));
        else if (h == "setbuf to a missing name")
            send(x, "setbuf", atoms({"later", "window"}));
        ASSERT_EQ(x->wavebuf->frames, 0);
        ASSERT_EQ(x->windowbuf->frames, WINDOW);
        std::vector<float> l, r;
        render(x, 640, l, r);
        send(x, "grain", atoms({100, 441, 1, 0}));
        send(x, "grainpos", atoms({100, -441, 1, 1, 0.5}));
        send(x, "grist", atoms({5, 10, 441, 441, 0, 1, 1, 1, 100, 100}));
        send(x, "spray");
        render(x, 640, l, r);
        set_array("later", flat);  // making an array restarts DSP, which binds the kept names
        dsp(x, 64, 44100);
        ASSERT_EQ(x->wavebuf->frames, WAVE);
        clear_console();
        send(x, "info");
        EXPECT_EQ(texts().at(0), "0 active grains");
        render(x, 44100 / 5, l, r);
        for (size_t i = 0; i < l.size(); i++)
            ASSERT_TRUE(l[i] == 0 && r[i] == 0) << "sample " << i;
        /* the array plays a grain sent now, at its frequency: 441 Hz over 512 frames */
        send(x, "grain", atoms({100, 441, 1, 0}));
        EXPECT_EQ(x->grains[0].si, (float)WAVE * 441.0f / 44100.0f);
        l.clear();
        r.clear();
        render(x, 44100 / 5, l, r);
        EXPECT_GT(*std::max_element(l.begin(), l.end()), 0.4f);
        destroy(x);
        for (const char *a : {"flat", "later", "window"})
            delete_array(a);
        clear_console();
    }
}

/* Increments far beyond the wave table, infinite or not a number, reached through
   messages: the audio engine must stay inside the tables, end, and give finite output. */
TEST_F(Grains, ExtremeIncrementsReachTheEngineSafely)
{
    // an offset sine: large increments land on whole multiples of the table, at frame 0
    std::vector<float> wave = sine(WAVE);
    for (float &s : wave)
        s += 0.5f;
    set_array("waveform", wave);
    dsp(x, 64, 44100);
    grist({20, 5, 220, 880, 0.1, 0.9, 0.1, 1, 2, 6});
    send(x, "grain", atoms({5, 1e30, 0.5, 0.5}));
    send(x, "grain", atoms({5, 1e6, 0.5, 0.5}));
    send(x, "grain", atoms({5, INF, 0.5, 0.5}));
    send(x, "grain", atoms({5, 3e38, 0.5, 0.5}));
    EXPECT_TRUE(std::isinf(x->grains[2].si));
    send(x, "transpose", atoms({1e30}));
    send(x, "spray");
    send(x, "transpose", atoms({1e38}));  // 880 x 1e38 overflows: infinite increments
    send(x, "spray");
    EXPECT_TRUE(std::isinf(x->grains[31].si));
    send(x, "transpose", atoms({1}));
    send(x, "setscale", atoms({0.0, -440, INF, NaN, 1e35, 440}));
    send(x, "events", atoms({100}));
    send(x, "pitchspray");
    send(x, "pitchdev", atoms({0.5}));
    send(x, "pitchspray");
    std::set<int> kinds;
    for (int i = 0; i < MAXGRAINS; i++)
        if (x->grains[i].ephase == 0)
        {
            const float si = x->grains[i].si;
            kinds.insert(std::isnan(si) ? 0 : std::isinf(si) ? 1 : si < 0 ? 2 : si == 0 ? 3 : 4);
        }
    EXPECT_EQ(kinds, (std::set<int>{0, 1, 2, 3, 4}));
    std::vector<float> l, r;
    render(x, 44100 / 2, l, r);
    bool sounded = false;
    for (size_t i = 0; i < l.size(); i++)
    {
        ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << i;
        sounded |= l[i] != 0;
    }
    EXPECT_TRUE(sounded);
    clear_console();
    send(x, "info");
    EXPECT_EQ(texts().at(0), "0 active grains");  // every grain ended or was cleared
}

}  // namespace

/* A cloud whose grains leave their slots free (here: durations under one sample) could
   go on for as many events as it is given; it stops at MAXCLOUD grains, with every draw
   of those grains made. Below that it makes all its events. */
TEST_F(Grains, CloudsOfGrainsLeavingTheirSlotsFreeStopAtTheLimit)
{
    grist({10, 1000, 220, 880, 0.0, 1, 0.1, 1, 0.0, 0.0});
    send(x, "steady", atoms({1}));  // four draws per grain
    auto draws = [&] {
        const int next = rand();
        srand(SEED);
        for (long n = 0; n < 4L * MAXCLOUD + 10; n++)
            if (rand() == next)
                return n;
        return -1L;
    };
    for (auto [events, grains] :
        {std::pair<double, long>{1000, 1000}, {MAXCLOUD + 1, MAXCLOUD}, {2147483647.0, MAXCLOUD}})
    {
        SCOPED_TRACE(events);
        srand(SEED);
        send(x, "events", atoms({events}));
        send(x, "spray");
        EXPECT_EQ(draws(), 4 * grains);
        EXPECT_EQ(find_free_slot(x), 0);
        EXPECT_TRUE(log().empty());
    }
}
