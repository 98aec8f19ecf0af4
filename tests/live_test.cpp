/* The live input: [motlet~ -in BUF WIN] records its second inlet into BUF and reads its
 * grains counted back from the record head, never across it.
 *
 * Most tests record a ramp, the input at output time t being t itself, through a flat
 * window at pan 0 and amplitude 1, so that every output sample of a lone grain is the
 * time of the input it read: its age (output time minus value) tells whether it read
 * sound already recorded (age >= 0) and still there (age at most the buffer's length less
 * a block), and a read that crossed the head shows as a jump of a whole buffer. */
#include "fixtures.h"
#include "pd_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace host;

namespace {

/* At 40960 Hz a buffer of 4096 frames holds a tenth of a second, and a grain of f Hz
   reads f / 10 frames a sample: 10 Hz is the recording's own speed, exactly. */
constexpr float SR = 40960;
constexpr int FRAMES = 4096;
constexpr int N = 64;

struct Live
{
    t_motlet *x;
    double now = 0;  // output time of the next block's first sample, samples
    std::vector<float> left, right;

    explicit Live(std::initializer_list<A> flags_and_names = {"-in", "lbuf", "lwin"},
        int frames = FRAMES)
    {
        set_array("lbuf", std::vector<float>((size_t)frames, -1.0f));
        set_array("lwin", std::vector<float>(256, 1.0f));
        x = create(atoms(flags_and_names));
        dsp(x, N, SR);
    }
    ~Live() { destroy(x); }

    /* Runs blocks with the ramp at the record inlet (or what `in` gives), keeping the
       output of both outlets. */
    template <typename F>
    void run(int blocks, F in)
    {
        Chain &c = chain(x);
        for (int b = 0; b < blocks; b++)
        {
            for (int j = 0; j < N; j++)
                c.ins[0][(size_t)j] = (t_sample)in(now + j);
            block(x);
            const t_sample *l = (const t_sample *)c.args[3], *r = (const t_sample *)c.args[4];
            left.insert(left.end(), l, l + N);
            right.insert(right.end(), r, r + N);
            now += N;
        }
    }
    void run(int blocks)
    {
        run(blocks, [](double t) { return t; });
    }
};

/* The ages of what a lone grain read, from the first output sample it sounded on. */
std::vector<double> ages(const Live &l, size_t from)
{
    std::vector<double> a;
    for (size_t i = from; i < l.left.size(); i++)
        if (l.left[i] != 0)
            a.push_back((double)i - (double)l.left[i]);
    return a;
}

/* Every read of a lone grain came from recorded sound still in the buffer, and moved on
   from the one before by the grain's speed (within a frame where the reads are truncated),
   with no jump where new sound meets old. */
void expect_clear_and_smooth(const std::vector<double> &a, double speed, const std::string &what,
    double within = 0.02)
{
    ASSERT_GT(a.size(), 100u) << what;
    const double oldest = FRAMES - N;
    for (size_t i = 0; i < a.size(); i++)
    {
        ASSERT_GE(a[i], -1e-3) << what << ": sample " << i << " read sound not yet recorded";
        ASSERT_LE(a[i], oldest + 1e-3) << what << ": sample " << i << " read overwritten sound";
        if (i > 0)  // the age grows by 1 - speed a sample
            ASSERT_NEAR(a[i] - a[i - 1], 1 - speed, within) << what << ": a step at sample " << i;
    }
}

TEST(Live, AGrainAtHalfReadsTheInputHalfABufferBackToTheSample)
{
    Live l;
    l.run(FRAMES / N);  // a buffer's worth recorded
    const size_t from = l.left.size();
    ASSERT_TRUE(send(l.x, "grainpos", atoms({25, 10, 1, 0, 0.5})));  // 1024 samples at speed 1
    l.run(20);
    const std::vector<double> a = ages(l, from);
    ASSERT_EQ(a.size(), 1024u);
    for (size_t i = 0; i < a.size(); i++)
        ASSERT_EQ(a[i], FRAMES / 2) << "sample " << i;
    EXPECT_EQ(l.left[from], (float)(from - FRAMES / 2));  // from the block's first sample
}

/* The three ways a grain asked for at an end of the buffer would cross the head, in each
   read mode: it is moved just far enough, and reads the ramp without a step. */
TEST(Live, GrainsThatWouldCrossTheHeadAreMovedJustClearOfIt)
{
    const struct
    {
        const char *what;
        float freq;  // Hz; 10 reads at the recording's speed, negative backwards
        float pos;
        double speed;
        double first_age;  // the age of the first read once moved, about
    } cases[] = {
        {"newest sound, twice the speed", 20, 0, 2, 1024},                   // a grain further back
        {"oldest sound, half the speed", 5, 1, 0.5, FRAMES - N - 512},      // half a grain nearer
        {"oldest sound, backwards", -10, 1, -1, FRAMES - N - 2 * 1024},     // two grains nearer
    };
    for (int mode = 0; mode <= 2; mode++)
        for (const auto &c : cases)
        {
            const std::string what = std::string(c.what) + ", interp " + std::to_string(mode);
            Live l;
            send(l.x, "interp", atoms({(double)mode}));
            l.run(FRAMES / N + 3);
            const size_t from = l.left.size();
            ASSERT_TRUE(send(l.x, "grainpos", atoms({25, c.freq, 1, 0, c.pos})));
            l.run(40);
            const std::vector<double> a = ages(l, from);
            expect_clear_and_smooth(a, c.speed, what, mode == 0 ? 1.0 : 0.02);
            EXPECT_NEAR(a.front(), c.first_age, 3) << what;
            EXPECT_GE(a.size(), 1024u) << what;
        }
}

/* The truncated mode keeps a grain's position as a float between blocks: deep in a long
   buffer each block's end rounds it, and in blocks of one sample a grain read at an odd
   speed strays by frames from its exact course. It still stays clear of the head. */
TEST(Live, ALongGrainDeepInALongBufferStaysClearInBlocksOfOne)
{
    const int frames = 1 << 22;
    set_array("lbig", std::vector<float>((size_t)frames, -1.0f));
    set_array("lwin", std::vector<float>(256, 1.0f));
    t_motlet *x = create(atoms({"-in", "lbig", "lwin"}));
    Chain &c = dsp(x, 1, SR);
    x->head = 3000000;  // where a float's step is a quarter of a frame
    std::vector<double> a;
    double now = 0;
    auto run = [&](int blocks) {
        for (int b = 0; b < blocks; b++, now++)
        {
            c.ins[0][0] = (t_sample)now;
            block(x);
            const float v = ((const t_sample *)c.args[3])[0];
            if (v != 0)
                a.push_back(now - v);
        }
    };
    run(3000);
    const double speed = 1.12501;  // each block rounds it an eighth of a frame on
    ASSERT_TRUE(send(x, "grainpos", atoms({100, speed * SR / frames, 1, 0, 0})));
    run(4200);
    expect_clear_and_smooth(a, speed, "an odd speed from the newest sound", 1.0);
    destroy(x);
}

TEST(Live, AGrainThatCannotFitIsRefusedLikeOneWithoutASlot)
{
    Live l;
    l.run(FRAMES / N);
    send(l.x, "report", atoms({"lrep"}));
    listen("lrep");
    clear_console();
    /* three times the speed for 60 ms: it gains 2 x 2457 frames on the head, more than
       the buffer holds */
    ASSERT_TRUE(send(l.x, "grainpos", atoms({60, 30, 1, 0, 0.5})));
    EXPECT_EQ(texts(), std::vector<std::string>{"could not insert grain"});
    l.run(1);
    EXPECT_EQ(lists_heard("lrep").back(), (std::vector<float>{0, 1}));
    /* a cloud goes on with the grains that fit and says once how many it refused */
    send(l.x, "grist", atoms({4, 0, 30, 30, 0, 0, 1, 1, 60, 60}));
    clear_console();
    send(l.x, "spray");
    EXPECT_EQ(texts(), std::vector<std::string>{"could not insert 4 grains"});
    send(l.x, "grist", atoms({4, 0, 10, 10, 0, 0, 1, 1, 60, 60}));
    clear_console();
    send(l.x, "spray");
    send(l.x, "info");
    EXPECT_EQ(texts().front(), "4 active grains");
}

TEST(Live, FrozenTheBufferHoldsAndTwoGrainsASecondApartAreIdentical)
{
    Live l;
    l.run(FRAMES / N + 5, [](double t) { return std::sin(t * 0.01) + 0.001 * t; });
    ASSERT_TRUE(send(l.x, "freeze", atoms({1})));
    std::vector<t_float> before;  // as Pd's array holds them, whatever its float size
    for (int i = 0; i < FRAMES; i++)
        before.push_back(array_words("lbuf")[i].w_float);
    auto grain = [&]() {
        const size_t from = l.left.size();
        send(l.x, "grainpos", atoms({20, 7, 1, 0, 0.3}));
        l.run(20, [](double t) { return 1000 + t; });  // the input goes on, unheard
        return std::vector<float>(l.left.begin() + (long)from, l.left.end());
    };
    const std::vector<float> a = grain();
    l.run((int)(SR / N));  // a second later
    const std::vector<float> b = grain();
    EXPECT_EQ(a, b);
    EXPECT_GT(std::fabs(a[100]), 0.0f);
    for (int i = 0; i < FRAMES; i++)
        ASSERT_EQ(array_words("lbuf")[i].w_float, before[(size_t)i]) << "frame " << i;
    /* at 1 a frozen buffer reads back to its oldest sample, and 0 records again */
    send(l.x, "freeze", atoms({0}));
    l.run(1);
    EXPECT_EQ(array_words("lbuf")[l.x->blockhead].w_float, (float)(l.now - N));
}

/* A grain already sounding when the switch changes was placed for the other state. Here
   the sound it may read is +1 and the sound past the head -1: a read across the head
   shows as a negative sample. Each plays on at its level, then fades before it would
   cross. */
TEST(Live, GrainsSoundingWhenTheFreezeSwitchesFadeBeforeTheHead)
{
    const struct
    {
        const char *what;
        int to;       // the switch's new state
        float freq;   // 10 Hz is the recording's own speed
        float pos;
        int cross;    // samples until its read would cross, about
    } cases[] = {
        {"freeze 1 under a grain 100 samples behind the newest sound", 1, 10, 100.0f / FRAMES, 100},
        {"freeze 0 under a slow grain at the oldest sound", 0, 5, 1, 64},
    };
    for (const auto &c : cases)
    {
        Live l;
        if (c.to == 1)  // the oldest sound -1, the newest +1
            l.run(FRAMES / N + 16, [](double t) { return t < 3000 ? -1.0 : 1.0; });
        else
        {
            l.run(FRAMES / N + 16, [](double) { return 1.0; });
            send(l.x, "freeze", atoms({1}));
        }
        ASSERT_TRUE(send(l.x, "grainpos", atoms({25, c.freq, 1, 0, c.pos}))) << c.what;
        l.run(2, [&](double) { return c.to == 1 ? 1.0 : -1.0; });
        const size_t from = l.left.size();
        ASSERT_TRUE(send(l.x, "freeze", atoms({c.to}))) << c.what;
        l.run(20, [](double) { return -1.0; });  // what the head writes from here on
        size_t last = from;
        for (size_t i = from; i < l.left.size(); i++)
        {
            ASSERT_GE(l.left[i], 0.0f) << c.what << ": sample " << i - from << " read across the head";
            if (l.left[i] > 0)
                last = i;
        }
        EXPECT_NEAR((double)(last - from), c.cross, 70) << c.what << ": how long it played on";
        EXPECT_GT(l.left[from], 0.99f) << c.what << ": no step where it was handed over";
    }
}

/* Muted, a grain waits where it is while the head records on: at "mute 0" it plays on
   only if what it reads is still there. Here the mute lasts until the head is 24 frames
   short of the grain's place, which the next block overwrites with -1. */
TEST(Live, AGrainWaitingThroughAMuteIsKeptClearOfTheHead)
{
    Live l;
    l.run(FRAMES / N + 4, [](double) { return 1.0; });
    ASSERT_TRUE(send(l.x, "grainpos", atoms({60, 10, 1, 0, 1000.0 / FRAMES})));
    l.run(2, [](double) { return 1.0; });
    send(l.x, "mute", atoms({1}));
    l.run(48, [](double) { return 1.0; });
    const size_t from = l.left.size();
    send(l.x, "mute", atoms({0}));
    l.run(50, [](double) { return -1.0; });
    for (size_t i = from; i < l.left.size(); i++)
        ASSERT_GE(l.left[i], 0.0f) << "sample " << i - from << " read across the head";
}

TEST(Live, InputThatIsNotFiniteIsRecordedAsZero)
{
    Live l;
    const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f};
    l.run(FRAMES / N + 1, [&](double t) { return bad[(int)t % 4]; });
    for (int i = 0; i < FRAMES; i++)
    {
        const float v = array_words("lbuf")[i].w_float;
        ASSERT_TRUE(v == 0 || v == 1e30f) << "frame " << i << ": " << v;
    }
    send(l.x, "grist", atoms({20, 100, 10, 10, 0, 1, 1, 1, 10, 20}));
    send(l.x, "spray");
    l.run(100, [&](double t) { return bad[(int)t % 4]; });
    for (float v : l.left)
        ASSERT_TRUE(std::isfinite(v));
}

/* The recording is written a few vectors at a time, then the rest of the block: every
   block length puts each sample in its frame, across the buffer's end too. */
TEST(Live, EveryBlockLengthRecordsEachSampleIntoItsFrame)
{
    for (int n : {1, 7, 16, 48, 64, 100, 1024})
    {
        SCOPED_TRACE(::testing::Message() << "blocks of " << n);
        set_array("rbuf", std::vector<float>(1000, -1.0f));
        set_array("rwin", std::vector<float>(256, 1.0f));
        t_motlet *x = create(atoms({"-in", "rbuf", "rwin"}));
        Chain &c = dsp(x, n, SR);
        auto input = [](int t) { return t % 97 == 5 ? NAN : (float)t; };
        const int total = 2300;  // round the buffer twice and more
        for (int t0 = 0; t0 < total; t0 += n)
        {
            for (int j = 0; j < n; j++)
                c.ins[0][(size_t)j] = (t_sample)input(t0 + j);
            block(x);
        }
        const int written = (total + n - 1) / n * n;
        for (int i = 0; i < 1000; i++)
        {
            int t = i;  // the last input written to frame i
            while (t + 1000 < written)
                t += 1000;
            const float want = std::isnan(input(t)) ? 0.0f : input(t);
            ASSERT_EQ(array_words("rbuf")[i].w_float, want) << "frame " << i;
        }
        destroy(x);
    }
}

TEST(Live, FlagsComeBeforeTheNamesAndOnlyKnownFlagsAreFlags)
{
    const struct
    {
        std::vector<std::string> args;
        short live;
        const char *wave, *window;
        std::vector<std::string> lines;
        int inlets = -1;  // the signal inlets the flags add, -1: one with -in, else none
    } cases[] = {
        {{}, 0, "waveform", "window", {}},
        {{"b", "w"}, 0, "b", "w", {}},
        {{"-in", "b", "w"}, 1, "b", "w", {}},
        {{"-in"}, 1, "waveform", "window", {}},
        {{"-in", "-in", "b", "w"}, 1, "b", "w", {"motlet~: -in given twice: the second is ignored"}},
        {{"-inn", "b", "w"}, 0, "-inn", "b",
            {"motlet~: -inn is not a flag (did you mean -in?): taken as the wave array's name"}},
        {{"-i", "b"}, 0, "-i", "b",
            {"motlet~: -i is not a flag (did you mean -in?): taken as the wave array's name"}},
        {{"-loop", "w"}, 0, "-loop", "w", {}},  // an array name with a dash, as always
        {{"b", "-in"}, 0, "b", "-in", {}},      // after the names a flag is a name
        /* the steering inlets' flags, by the same rules */
        {{"-pos", "-pos", "b", "w"}, 0, "b", "w",
            {"motlet~: -pos given twice: the second is ignored"}, 1},
        {{"-rate", "-in", "-rate", "b"}, 1, "b", "window",
            {"motlet~: -rate given twice: the second is ignored"}, 2},
        {{"-ros", "b"}, 0, "-ros", "b",
            {"motlet~: -ros is not a flag (did you mean -pos?): taken as the wave array's name"}},
        {{"-rat", "b"}, 0, "-rat", "b",
            {"motlet~: -rat is not a flag (did you mean -rate?): taken as the wave array's name"}},
        {{"-position"}, 0, "-position", "window",
            {"motlet~: -position is not a flag (did you mean -pos?): taken as the wave array's "
             "name"}},
    };
    load();  // the banner before the first case
    for (const auto &c : cases)
    {
        std::vector<t_atom> a;
        for (const auto &s : c.args)
            a.push_back(atoms({s.c_str()})[0]);
        clear_console();
        t_motlet *x = create(a);
        SCOPED_TRACE(c.wave);
        EXPECT_EQ(x->live, c.live);
        EXPECT_EQ(signal_inlets(x), c.inlets < 0 ? c.live : c.inlets);
        EXPECT_STREQ(x->wavename->s_name, c.wave);
        EXPECT_STREQ(x->windowname->s_name, c.window);
        EXPECT_EQ(texts(), c.lines);
        destroy(x);
    }
}

TEST(Live, FreezeTakesASwitchAndNeedsAnInput)
{
    load();
    t_motlet *plain = create(atoms({"b", "w"}));
    clear_console();
    send(plain, "freeze", atoms({1}));
    EXPECT_EQ(texts(),
        std::vector<std::string>{"freeze: nothing to freeze: this motlet~ was made without -in"});
    destroy(plain);
    Live l;
    const struct
    {
        std::vector<t_atom> args;
        std::string line;
    } bad[] = {
        {{}, "freeze: argument 1 must be a number"},
        {atoms({"yes"}), "freeze: argument 1 must be a number"},
        {atoms({2}), "freeze: must be 0 or 1, not 2.000000"},
        {atoms({NAN}), "freeze: argument 1 must be finite, not nan"},
    };
    for (const auto &b : bad)
    {
        clear_console();
        send(l.x, "freeze", b.args);
        EXPECT_EQ(texts(), std::vector<std::string>{b.line});
        EXPECT_EQ(l.x->frozen, 0);
    }
}

TEST(Live, TheHeadWrapsAndARebindingKeepsItInRange)
{
    Live l;
    l.run(FRAMES / N + 3);
    EXPECT_EQ(l.x->head, 3 * N);
    EXPECT_EQ(array_words("lbuf")[3 * N - 1].w_float, (float)(l.now - 1));
    EXPECT_GT(redraws("lbuf"), 0);  // from the clock, which the stand-in runs after a block
    set_array("short", std::vector<float>(100, 0.0f));
    send(l.x, "setbuf", atoms({"short", "lwin"}));
    EXPECT_EQ(l.x->head, 0);
    l.run(1);
    EXPECT_EQ(array_words("short")[N - 1].w_float, (float)(l.now - 1));
    EXPECT_EQ(l.x->head, N);
    /* a DSP restart binds the creation names again; the head stays inside */
    dsp(l.x, N, SR);
    EXPECT_EQ(l.x->head, N);
}

/* A cloud of every kind of grain the live buffer can get, one at a time from the trigger,
   seeded, in both directions, four-point reads: each reads clear of the head. */
TEST(Live, TriggeredSeededReversedFourPointGrainsReadClearOfTheHead)
{
    Live l;
    send(l.x, "interp", atoms({2}));
    send(l.x, "seed", atoms({5}));
    send(l.x, "reverse", atoms({0.5}));
    send(l.x, "position", atoms({0, 1}));
    send(l.x, "grist", atoms({1, 0, 5, 20, 0, 0, 1, 1, 5, 20}));
    send(l.x, "trigger", atoms({1}));
    l.run(FRAMES / N);
    Chain &c = chain(l.x);
    int grains = 0;
    for (int k = 0; k < 40; k++)  // a pulse every 25 ms, the grains at most 20 ms
    {
        c.in[0] = 1;
        const size_t from = l.left.size();
        l.run(1);
        c.in[0] = 0;
        l.run(15);
        const std::vector<double> a = ages(l, from);
        if (a.empty())
            continue;
        grains++;
        const double step = a.size() > 1 ? 1 - (a[1] - a[0]) : 1;
        expect_clear_and_smooth(a, step, "grain " + std::to_string(k));
        ASSERT_GT(std::fabs(step), 0.4);
    }
    EXPECT_GE(grains, 35);
}

TEST(Live, StealingInALiveBufferFadesAndCounts)
{
    Live l;
    l.run(FRAMES / N);
    send(l.x, "steal", atoms({1}));
    send(l.x, "report", atoms({"lsteal"}));
    listen("lsteal");
    send(l.x, "grist", atoms({MAXGRAINS + 10, 0, 10, 10, 0, 1, 1, 1, 40, 40}));
    send(l.x, "spray");
    l.run(10);
    EXPECT_EQ(lists_heard("lsteal").front(), (std::vector<float>{MAXGRAINS, 10}));
    for (float v : l.left)
        ASSERT_TRUE(std::isfinite(v));
}

/* ---- what a grain's first read and its reach ahead may take ---- */

double ms_at_sr(int samples)
{
    return samples * 1000.0 / SR;
}

/* "0.5 the sound half a buffer ago, to the sample", counted from the grain's first sample
   wherever in a block that lies: at a message's logical time ("precise 1"), on the
   trigger's crossing, at a steady cloud's later onset. */
TEST(Live, AGrainStartingInsideABlockReadsHalfABufferBackFromItsFirstSample)
{
    enum Kind
    {
        PRECISE,
        TRIGGER,
        CLOUD
    };
    const struct
    {
        const char *what;
        Kind kind;
        std::vector<long> onsets;  // samples after the block that follows the message
    } cases[] = {
        {"grainpos at its logical time, 37 samples into the block", PRECISE, {37}},
        {"the trigger's crossing on the block's sample 37", TRIGGER, {37}},
        /* 10 ms are 409 samples here: the second grain waits 204, its first sample 203 */
        {"a steady cloud of two grains, the second 203 samples on", CLOUD, {0, 203}},
    };
    for (const auto &c : cases)
    {
        Live l;
        send(l.x, "position", atoms({0.5, 0.5}));
        send(l.x, "grist", atoms({c.kind == CLOUD ? 2 : 1, 10, 10, 10, 0, 0, 1, 1, 2, 2}));
        l.run(FRAMES / N);
        const size_t from = l.left.size();
        if (c.kind == PRECISE)
        {
            send(l.x, "precise", atoms({1}));
            move_in_tick(ms_at_sr(37));
            ASSERT_TRUE(send(l.x, "grainpos", atoms({25, 10, 1, 0, 0.5})));
            l.run(20);
        }
        else if (c.kind == TRIGGER)
        {
            send(l.x, "trigger", atoms({1}));
            chain(l.x).in[37] = 1;
            l.run(1);
            chain(l.x).in[37] = 0;
            l.run(10);
        }
        else
        {
            send(l.x, "steady", atoms({1}));
            send(l.x, "spray");
            l.run(10);
        }
        std::vector<long> onsets;
        for (size_t i = from; i < l.left.size(); i++)
            if (l.left[i] != 0 && l.left[i - 1] == 0)
                onsets.push_back((long)(i - from));
        EXPECT_EQ(onsets, c.onsets) << c.what;
        const std::vector<double> a = ages(l, from);
        ASSERT_FALSE(a.empty()) << c.what;
        size_t off = 0;  // the first read of another age
        while (off < a.size() && a[off] == FRAMES / 2)
            off++;
        EXPECT_EQ(off, a.size()) << c.what << ": read " << off << " is "
                                 << (off < a.size() ? a[off] : 0) << " samples old";
    }
}

/* A grain right behind the head reads at most the sample of its own output time, in each
   read mode (the four-point one reaches two frames past its position, the linear one one),
   at the recording's speed, slower, faster and backwards: a change to the input after any
   sample changes nothing the grain has played up to that sample. A grain that starts at
   the newest sound (all but the fast one, which gains on the head and so starts further
   back) shows that it reads right up to it: the change reaches its next sample. */
TEST(Live, AGrainAtTheNewestSoundNeverHearsTheInputAfterItsOwnSample)
{
    const struct
    {
        const char *what;
        float freq;   // 10 Hz is the recording's own speed
        bool newest;  // it starts at the newest sound
    } cases[] = {
        {"the recording's speed", 10, true},
        {"half the speed", 5, true},
        {"twice the speed", 20, false},
        {"backwards", -10, true},
    };
    const long onset = (FRAMES / N + 3) * N;  // the block after the message
    for (int mode = 0; mode <= 2; mode++)
        for (const auto &c : cases)
        {
            const std::string what = std::string(c.what) + ", interp " + std::to_string(mode);
            /* every sample the grain plays, with the input raised by 1000 after sample `after` */
            auto play = [&](long after) {
                auto in = [after](double t) {
                    return 2 + std::sin(0.37 * t) + (t > (double)after ? 1000.0 : 0.0);
                };
                Live l;
                send(l.x, "interp", atoms({(double)mode}));
                l.run(FRAMES / N + 3, in);
                send(l.x, "grainpos", atoms({25, c.freq, 1, 0, 0}));
                l.run(20, in);
                return l.left;
            };
            const std::vector<float> a = play(1L << 30);
            ASSERT_EQ(a[(size_t)onset - 1], 0.0f) << what;
            ASSERT_NE(a[(size_t)onset], 0.0f) << what;
            long last = onset;
            while ((size_t)last + 1 < a.size() && a[(size_t)last + 1] != 0)
                last++;
            ASSERT_GE(last - onset, 1000) << what;
            bool reaches = false;
            for (long after :
                {onset - 1, onset, onset + 1, onset + 37, onset + 500, last - 2, last - 1})
            {
                const std::vector<float> b = play(after);
                long t = onset;  // the first sample the change reached
                while (t <= after && a[(size_t)t] == b[(size_t)t])
                    t++;
                EXPECT_GT(t, after)
                    << what << ": sample " << t - onset << " heard the input of sample "
                    << after - onset + 1 << " or later";
                if (t <= after)
                    break;
                reaches = reaches || a[(size_t)after + 1] != b[(size_t)after + 1];
            }
            EXPECT_TRUE(reaches || !c.newest) << what << ": never read the newest sound";
        }
}

}  // namespace
