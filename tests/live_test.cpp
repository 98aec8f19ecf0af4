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

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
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
        : Live(atoms(flags_and_names), frames)
    {
    }
    Live(const std::vector<t_atom> &flags_and_names, int frames)
    {
        set_array("lbuf", std::vector<float>((size_t)frames, -1.0f));
        set_array("lwin", std::vector<float>(256, 1.0f));
        x = create(flags_and_names);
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
            for (int j = 0; j < N && !c.ins.empty(); j++)  // a box without -in has no inlet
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

/* A grain that can't fit in the buffer at its speed is refused, counted by "report", and
   named for what it is, with the rule to keep: a grain D Hz from the buffer's own speed
   (10 Hz here) lasts under 1/D s, one of F Hz in a frozen buffer under 1/F s. The rule is
   the one the object keeps: just under it a grain fits, just over it it is refused. */
TEST(Live, AGrainThatCannotFitIsRefusedInTheBuffersWords)
{
    const std::string recording =
        "motlet~: grain too long or too fast for the buffer (4096 frames): frequencies count "
        "buffer lengths a second, 10 Hz plays it as recorded, and a grain D Hz from that must "
        "last under 1/D s";
    const std::string frozen =
        "motlet~: grain too long or too fast for the frozen buffer (4096 frames): frequencies "
        "count buffer lengths a second, and a grain of F Hz must last under 1/F s";
    const struct
    {
        bool freeze;
        double ms, hz;  // under 1/D s: 50 ms at 20 Hz from the buffer's speed, 1 s at 1 Hz
        bool fits;
    } cases[] = {
        {false, 45, 30, true},
        {false, 55, 30, false},  // 20 Hz faster than the head
        {false, 45, -10, true},
        {false, 55, -10, false},  // backwards: 20 Hz from it too
        {false, 900, 11, true},
        {false, 1100, 11, false},
        {true, 45, 20, true},
        {true, 55, 20, false},
        {true, 900, 1, true},
        {true, 1100, 1, false},
    };
    listen("lrep");
    for (const auto &c : cases)
    {
        SCOPED_TRACE(::testing::Message()
            << c.ms << " ms at " << c.hz << " Hz" << (c.freeze ? ", frozen" : ""));
        Live l;
        l.run(FRAMES / N);
        if (c.freeze)
            send(l.x, "freeze", atoms({1}));
        send(l.x, "report", atoms({"lrep"}));
        lists_heard("lrep");
        clear_console();
        ASSERT_TRUE(send(l.x, "grainpos", atoms({c.ms, c.hz, 1, 0, 0.5})));
        EXPECT_EQ(texts(),
            c.fits ? std::vector<std::string>{}
                   : std::vector<std::string>{c.freeze ? frozen : recording});
        l.run(1);
        EXPECT_EQ(lists_heard("lrep").back(),
            (std::vector<float>{c.fits ? 1.0f : 0, c.fits ? 0.0f : 1}));
    }
    /* a buffer no longer than a block holds no sound long enough to be read */
    Live tiny({"-in", "lbuf", "lwin"}, N);
    tiny.run(2);
    clear_console();
    send(tiny.x, "grainpos", atoms({10, 10, 1, 0, 0.5}));
    EXPECT_EQ(texts(),
        std::vector<std::string>{"motlet~: grain refused: the buffer (64 frames) "
                                 "must be longer than a block (64 samples)"});
}

/* With -in, the refusals of messages merge as the audio routine's do: the first line at
   once, those of the next second in one line with their count, one line for each cause.
   A cloud places the grains that fit. */
TEST(Live, RefusalsOfMessagesWaitASecondForOneLine)
{
    Live l;
    l.run(FRAMES / N);
    listen("lmerge");
    send(l.x, "report", atoms({"lmerge"}));
    clear_console();
    send(l.x, "grainpos", atoms({60, 30, 1, 0, 0.5}));
    ASSERT_EQ(texts().size(), 1u);
    send(l.x, "grist", atoms({4, 0, 30, 30, 0, 0, 1, 1, 60, 60}));
    send(l.x, "spray");  // four that can't fit
    send(l.x, "grist", atoms({2, 0, 10, 10, 0, 0, 1, 1, 60, 60}));
    send(l.x, "spray");  // two that fit
    EXPECT_EQ(texts().size(), 1u) << "the next second's refusals wait";
    l.run(1);
    EXPECT_EQ(lists_heard("lmerge"), (std::vector<std::vector<float>>{{2, 5}}));
    clear_console();
    l.run((int)(SR / N));  // a second
    EXPECT_EQ(texts(),
        std::vector<std::string>{
            "motlet~: 4 grains too long or too fast for the buffer (4096 frames): "
            "frequencies count buffer lengths a second, 10 Hz plays it as "
            "recorded, and a grain D Hz from that must last under 1/D s"});
    clear_console();
    l.run((int)(SR / N) + 1);  // a quiet second lets the clock go
    for (int i = 0; i < MAXGRAINS + 3; i++)
        send(l.x, "grainpos", atoms({60000, 10, 0, 0, 0.5}));
    EXPECT_EQ(texts(), std::vector<std::string>{"could not insert grain"})
        << "at once again, in the pool's own words";
    l.run((int)(SR / N));
    EXPECT_EQ(texts(),
        (std::vector<std::string>{"could not insert grain", "could not insert 2 grains"}));
}

/* A [metro] of grains that can't be placed, for ten seconds of logical time: a box with
   -in (or -pos) prints at most a line a second with the count, every refusal counted
   once, in the words of its cause; a box without flags prints each refusal at once, as
   it always did. The cloud settings a -in box starts with fit its buffer. */
TEST(Live, TenSecondsOfRefusalsPrintTenLines)
{
    const int second = (int)(SR / N);  // 640 blocks
    const struct
    {
        const char *what;
        std::vector<t_atom> box;
        const char *setup;  // "grist", "fill", "nan" or ""
        const char *sel;
        std::vector<t_atom> args;
        int period_ms, per_message;  // refusals per message
        const char *words;           // every line begins so
    } cases[] = {
        {"grain at 440 Hz into a buffer of 0.1 s", atoms({"-in", "lbuf", "lwin"}), "", "grain",
            atoms({100, 440, 1, 0.5}), 10, 1, "motlet~: "},
        {"the classic cloud, as grist", atoms({"-in", "lbuf", "lwin"}), "grist", "spray", {}, 10,
            10, "motlet~: "},
        {"a full pool", atoms({"-in", "lbuf", "lwin"}), "fill", "grain", atoms({10, 10, 1, 0.5}),
            10, 1, "could not insert "},
        {"positions that are not numbers", atoms({"-pos", "lbuf", "lwin"}), "nan", "grain",
            atoms({10, 10, 1, 0.5}), 10, 1, "motlet~: "},
        {"the cloud a -in box starts with", atoms({"-in", "lbuf", "lwin"}), "", "spray", {}, 50, 0,
            ""},
        {"a full pool, no flags", atoms({"lbuf", "lwin"}), "fill", "grain", atoms({10, 10, 1, 0.5}),
            10, 1, "could not insert grain"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        Live l(c.box, FRAMES);
        l.run(FRAMES / N);
        if (!strcmp(c.setup, "grist"))
            send(l.x, "grist", atoms({10, 1000, 220, 880, 0.1, 0.9, 0.1, 1, 150, 750}));
        else if (!strcmp(c.setup, "fill"))
            for (int i = 0; i < MAXGRAINS; i++)
                send(l.x, "grain", atoms({60000, 10, 0, 0.5}));
        const bool nan = !strcmp(c.setup, "nan");
        clear_console();
        std::vector<std::pair<double, std::string>> lines;  // each with its logical time
        auto keep = [&] {
            for (const std::string &t : texts())
                lines.push_back({logical_ms(), t});
            clear_console();
        };
        const double start = logical_ms();
        int sent = 0;
        for (int b = 0; b < 12 * second; b++)  // ten seconds of the metro, two quiet ones
        {
            if (b < 10 * second && logical_ms() - start >= (double)sent * c.period_ms)
            {
                send(l.x, c.sel, c.args);
                sent++;
                keep();
            }
            l.run(1, [nan](double t) { return nan ? NAN : t; });
            keep();
        }
        ASSERT_EQ(sent, 10000 / c.period_ms);
        long refused = 0;
        for (const auto &[b, t] : lines)
        {
            EXPECT_EQ(t.rfind(c.words, 0), 0u) << t;
            int k = 1;
            if (sscanf(t.c_str(), "motlet~: %d grains", &k) != 1)
                sscanf(t.c_str(), "could not insert %d grains", &k);
            refused += k;
        }
        EXPECT_EQ(refused, (long)sent * c.per_message) << "every refusal printed once";
        if (c.per_message == 0)
        {
            EXPECT_TRUE(lines.empty());
            EXPECT_GT(*std::max_element(l.left.begin(), l.left.end()), 0.0f) << "it plays";
        }
        else if (std::string(c.what).find("no flags") != std::string::npos)
        {
            EXPECT_EQ(lines.size(), (size_t)sent);  // a line for each message, at once
            EXPECT_EQ(lines.back().second, "could not insert grain");
        }
        else
        {
            ASSERT_GE(lines.size(), 10u);
            EXPECT_LE(lines.size(), 11u);
            EXPECT_LE(lines[0].first - start, 1000.0 * N / SR) << "the first at once";
            /* the times are sums of blocks' lengths in doubles: a second between two of
               them can come out a rounding below 1000 ms, depending on where the clock
               stood when the test began */
            for (size_t i = 1; i < lines.size(); i++)
                EXPECT_GE(lines[i].first - lines[i - 1].first, 1000.0 - 1e-6) << "line " << i;
        }
    }
}

/* A -in box's clouds read at the buffer's own speed until "grist" gives frequencies:
   "spray" with the settings it starts with plays the sound as recorded (times
   "transpose"), and after "grist" every grain reads at the frequency drawn. */
TEST(Live, CloudsReadAtTheBuffersOwnSpeedUntilGrist)
{
    {
        Live l({"-in", "lbuf", "lwin"}, 200 * FRAMES);  // 20 s: room for transposed grains
        l.run(FRAMES / N);
        clear_console();
        send(l.x, "spray");
        EXPECT_TRUE(texts().empty());
        send(l.x, "info");
        EXPECT_EQ(texts().front(), "10 active grains");
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(l.x->grains[i].si, 1.0f) << i;  // a frame a sample
        send(l.x, "transpose", atoms({0.5}));
        send(l.x, "spray");
        EXPECT_EQ(l.x->grains[10].si, 0.5f);
        /* the frequencies of a "grist" are what a grain reads at from then on */
        send(l.x, "transpose", atoms({1}));
        send(l.x, "grist", atoms({1, 0, 0.0625, 0.0625, 0, 0, 1, 1, 10, 10}));
        clear_console();
        send(l.x, "spray");
        EXPECT_TRUE(texts().empty());
        EXPECT_EQ(l.x->grains[20].si, 1.25f);  // 1.25 times the buffer's 0.05 Hz
    }
    {
        /* a lone grain of those settings reads the input at its own speed, clear of the
           head, at its gains */
        Live one;
        one.run(FRAMES / N);
        send(one.x, "events", atoms({1}));
        send(one.x, "position", atoms({0.5, 0.5}));
        const size_t from = one.left.size();
        send(one.x, "spray");
        const double gain = (double)one.x->grains[0].amplitude * one.x->grains[0].panL;
        ASSERT_GT(gain, 0.01);
        one.run(1 + (int)(1.75 * SR / N));  // its onset and its length, each under a second
        for (size_t i = from; i < one.left.size(); i++)
            one.left[i] = (float)(one.left[i] / gain);
        const std::vector<double> a = ages(one, from);
        expect_clear_and_smooth(a, 1.0, "a grain of the defaults", 0.05);
        EXPECT_NEAR(a.front(), FRAMES / 2, 1);
    }
    {
        /* a box without -in keeps the classic frequencies */
        Live plain({"lbuf", "lwin"});
        send(plain.x, "events", atoms({1}));
        send(plain.x, "spray");
        EXPECT_GT(plain.x->grains[0].si, FRAMES * 220 / SR);
    }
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

/* Input that is not finite is recorded as 0; input beyond 1e37 (a filter on its way to
   infinity passes through such values) is held to +-1e37, with its sign, so that no read
   of the buffer overflows: not one sample at the outlets that is not finite, in any read
   mode, for grains of small amplitude. Every length of run (the vectors and the samples
   after them) records the same. */
TEST(Live, InputThatIsNotFiniteIsRecordedAsZeroAndHugeInputIsHeld)
{
    const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f, 3e38f, -3e38f, FLT_MAX, -1e37f,
        std::nextafter(1e37f, INFINITY), -2e37f, 1e37f, 0.5f, -FLT_MAX};
    constexpr int K = sizeof bad / sizeof bad[0];
    auto recorded = [](float v) {
        return !std::isfinite(v) ? 0.0f : v > 1e37f ? 1e37f : v < -1e37f ? -1e37f : v;
    };
    for (int n : {1, 3, 13, 16, 31, 64, 67})
    {
        std::vector<t_word> w((size_t)n, t_word{});
        std::vector<t_sample> in((size_t)n);
        for (int j = 0; j < n; j++)
            in[(size_t)j] = bad[(j * 7 + n) % K];
        record_run(w.data(), in.data(), n);
        for (int j = 0; j < n; j++)
            ASSERT_EQ(w[(size_t)j].w_float, recorded(in[(size_t)j])) << n << " samples, " << j;
    }
    for (int mode = 0; mode < 3; mode++)
    {
        SCOPED_TRACE(::testing::Message() << "interp " << mode);
        Live l;
        send(l.x, "interp", atoms({(double)mode}));
        auto square = [&](double t) { return (int)t % 50 < 25 ? 3e38f : -3e38f; };
        auto hostile = [&](double t) { return bad[(int)t % K]; };
        l.run(FRAMES / N + 1, hostile);
        for (int i = 0; i < FRAMES; i++)
        {
            const float v = array_words("lbuf")[i].w_float;
            ASSERT_TRUE(v == 0 || std::fabs(v) <= 1e37f) << "frame " << i << ": " << v;
        }
        send(l.x, "grist", atoms({20, 100, 10, 10, 0, 1, 0.001, 0.001, 10, 20}));
        send(l.x, "spray");
        l.run(50, hostile);
        send(l.x, "spray");
        l.run(50, square);
        for (float v : l.left)
            ASSERT_TRUE(std::isfinite(v)) << v;
        for (float v : l.right)
            ASSERT_TRUE(std::isfinite(v)) << v;
        EXPECT_TRUE(std::any_of(l.left.begin(), l.left.end(), [](float v) { return v != 0; }));
    }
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
        {{"-in", "-in", "b", "w"}, 1, "b", "w",
            {"motlet~: -in given twice: the second is ignored"}},
        {{"-inn", "b", "w"}, 0, "-inn", "b",
            {"motlet~: -inn is not a flag (did you mean -in?): taken as the wave array's name"}},
        {{"-i", "b"}, 0, "-i", "b",
            {"motlet~: -i is not a flag (did you mean -in?): taken as the wave array's name"}},
        {{"-loop", "w"}, 0, "-loop", "w", {}},  // an array name with a dash, as always
        /* after the names a flag is a name or ignored, as any word there, with a line */
        {{"b", "-in"}, 0, "b", "-in",
            {"motlet~: -in in the window array's place is taken as its name: flags come before "
             "the names"}},
        {{"b", "w", "-in"}, 0, "b", "w",
            {"motlet~: -in after the array names is ignored: flags come before the names"}},
        {{"-in", "b", "w", "-pos", "-IN", "more"}, 1, "b", "w",
            {"motlet~: -pos after the array names is ignored: flags come before the names",
                "motlet~: -IN after the array names is ignored: flags come before the names"}},
        {{"b", "w", "-loop", "extra"}, 0, "b", "w", {}},  // only flags, and words like them
        /* a flag in another case is a mistyped one */
        {{"-IN", "b", "w"}, 0, "-IN", "b",
            {"motlet~: -IN is not a flag (did you mean -in?): taken as the wave array's name"}},
        {{"-Pos", "b"}, 0, "-Pos", "b",
            {"motlet~: -Pos is not a flag (did you mean -pos?): taken as the wave array's name"}},
        {{"-RATES", "b"}, 0, "-RATES", "b",
            {"motlet~: -RATES is not a flag (did you mean -rate?): taken as the wave array's "
             "name"}},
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

/* The recording's redraw clock, due while no block runs (DSP off, the box's subpatch
   switched off, or the clear landing in the very tick the redraw is due), finds the
   array freed: it redraws nothing, and a later block reports the loss as usual. */
TEST(Live, TheRedrawClockLeavesAFreedArrayAlone)
{
    const int before = redraws_of_freed_arrays();
    for (bool later_block : {false, true})
    {
        SCOPED_TRACE(later_block ? "a block after the clock" : "no block after the clock");
        int held = 0;
        {
            Live l;
            hold_clocks(true);
            l.run(2);  // records, and sets the redraw clock
            ASSERT_TRUE(l.x->redraw_armed);
            delete_array("lbuf");  // "; pd dsp 0; pd-bgraph clear"
            held = array_stubs();  // the array's stub stays while the binding holds it
            move_in_tick(500);
            EXPECT_EQ(run_clocks(), 1);
            EXPECT_EQ(redraws_of_freed_arrays(), before);
            EXPECT_FALSE(l.x->redraw_armed);
            if (later_block)
            {
                clear_console();
                block(l.x);
                EXPECT_EQ(run_clocks(), 1);
                EXPECT_EQ(texts(),
                    (std::vector<std::string>{"motlet~: lbuf: no such array",
                        "You need some valid buffers"}));
            }
            hold_clocks(false);
        }
        EXPECT_EQ(array_stubs(), held - 1) << "the stub goes with the last binding that held it";
    }
}

/* Pd moves an array's points to new memory without a new chain when a point is added or
   deleted with an Alt-click on a graph of two arrays. The next block records into the
   points where they are now, at the head's place, or from the start of a buffer that has
   become shorter than the head; nothing is written into the old ones. */
TEST(Live, ARecordingFollowsTheArrayPdMovedWithoutANewChain)
{
    Live l;
    l.run(10);
    ASSERT_EQ(l.x->head, 10 * N);
    move_array("lbuf", std::vector<float>(FRAMES + 1, -1.0f));  // a point added
    l.run(1);
    EXPECT_EQ(l.x->wavebuf->samples, array_words("lbuf"));
    EXPECT_EQ(l.x->wavebuf->frames, FRAMES + 1);
    EXPECT_EQ(array_words("lbuf")[10 * N].w_float, (float)(10 * N));
    EXPECT_EQ(array_words("lbuf")[11 * N - 1].w_float, (float)(11 * N - 1));
    EXPECT_EQ(l.x->head, 11 * N);
    move_array("lbuf", std::vector<float>(5 * N, -1.0f));  // shorter than the head's place
    l.run(1);
    EXPECT_EQ(l.x->wavebuf->frames, 5 * N);
    EXPECT_EQ(array_words("lbuf")[0].w_float, (float)(11 * N));
    EXPECT_EQ(l.x->head, N);
    /* grains keep playing from it, clear of the head, and the console stays quiet */
    clear_console();
    send(l.x, "grainpos", atoms({2, 10, 0.5, 0.5, 0.5}));
    l.run(10);
    EXPECT_TRUE(console().empty());
    EXPECT_TRUE(std::any_of(l.left.end() - 10 * N, l.left.end(), [](float v) { return v != 0; }));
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
