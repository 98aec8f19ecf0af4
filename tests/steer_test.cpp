/* The steering inlets: [motlet~ -pos -rate WAVE WIN] takes each grain's start from its
 * position inlet and multiplies its speed by its rate inlet, both read at the grain's
 * first sample.
 *
 * The wave is a ramp, frame i holding i + 1, read through a flat window at pan 0 and
 * amplitude 1, so that each output sample of a lone grain is the frame it read plus one:
 * its first sample tells where it started, the step between two samples its speed. */
#include "pd_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace host;

namespace {

/* At 40960 Hz a wave of 4096 frames is read at a tenth of a frame a sample per Hz:
   10 Hz is one frame a sample. */
constexpr float SR = 40960;
constexpr int FRAMES = 4096;
constexpr int N = 64;

/* What each signal inlet beside the main one carries at output time t (samples). */
using Inlet = std::function<double(double t)>;

struct Steer
{
    t_motlet *x;
    double now = 0;  // output time of the next block's first sample
    std::vector<float> left;

    explicit Steer(std::initializer_list<A> args = {"-pos", "-rate", "sw", "sn"})
    {
        std::vector<float> ramp((size_t)FRAMES);
        for (int i = 0; i < FRAMES; i++)
            ramp[(size_t)i] = (float)(i + 1);
        set_array("sw", ramp);
        set_array("sn", std::vector<float>(256, 1.0f));
        x = create(atoms(args));
        dsp(x, N, SR);
    }
    ~Steer() { destroy(x); }

    /* Runs blocks with the inlets as given (an empty function leaves an inlet as it is). */
    void run(int blocks, const std::vector<Inlet> &ins = {}, const Inlet &trig = nullptr)
    {
        Chain &c = chain(x);
        for (int b = 0; b < blocks; b++)
        {
            for (size_t k = 0; k < ins.size() && k < c.ins.size(); k++)
                if (ins[k])
                    for (int j = 0; j < N; j++)
                        c.ins[k][(size_t)j] = (t_sample)ins[k](now + j);
            if (trig)
                for (int j = 0; j < N; j++)
                    c.in[(size_t)j] = (t_sample)trig(now + j);
            block(x);
            const t_sample *l = (const t_sample *)c.args[3];
            left.insert(left.end(), l, l + N);
            now += N;
        }
    }
};

Inlet constant(double v)
{
    return [v](double) { return v; };
}

/* The frames a grain read, from the first sample it sounded on (nonzero). */
struct Reads
{
    long first = -1;          // output sample of its onset
    std::vector<double> frames;
};

Reads reads(const std::vector<float> &out, size_t from = 0)
{
    Reads r;
    for (size_t i = from; i < out.size(); i++)
        if (out[i] != 0)
        {
            if (r.first < 0)
                r.first = (long)i;
            r.frames.push_back((double)out[i] - 1);
        }
    return r;
}

/* The steps between successive reads, all equal to speed (within a frame when the wave
   wraps, not at all there). */
void expect_speed(const Reads &r, double speed, const std::string &what)
{
    ASSERT_GT(r.frames.size(), 10u) << what;
    for (size_t i = 1; i < r.frames.size(); i++)
    {
        double step = r.frames[i] - r.frames[i - 1];
        if (std::fabs(step) > FRAMES / 2)
            step += step < 0 ? FRAMES : -FRAMES;  // across the wave's end
        ASSERT_NEAR(step, speed, 1.0) << what << ": step " << i;
    }
}

double ms_of(int samples)
{
    return samples * 1000.0 / SR;
}

}  // namespace

/* A grain from "grain" starts where the position inlet stands at its first sample: the
   block's first for a message between blocks, the message's sample with "precise 1"; a
   value changing later moves no grain that sounds. */
TEST(Steer, TheStartIsThePositionInletAtTheGrainsFirstSample)
{
    const Inlet moving = [](double t) { return (1000 + t) / FRAMES; };  // frame 1000 + t
    for (int precise = 0; precise <= 1; precise++)
    {
        SCOPED_TRACE(precise ? "precise" : "block start");
        Steer s({"-pos", "sw", "sn"});
        send(s.x, "precise", atoms({(double)precise}));
        s.run(2, {moving});
        if (precise)
            move_in_tick(ms_of(37));
        const size_t from = s.left.size();
        ASSERT_TRUE(send(s.x, "grain", atoms({20, 10, 1, 0})));
        s.run(20, {moving});
        const Reads r = reads(s.left, from);
        const long onset = (long)from + (precise ? 37 : 0);
        EXPECT_EQ(r.first, onset);
        EXPECT_EQ(r.frames.front(), 1000.0 + (double)onset);
        expect_speed(r, 1, "the start's speed, kept");
    }
}

/* With -pos, "position LO HI" spreads cloud grains around the inlet's value, from -1 to 1,
   and every start wraps into the wave; 0 0 gives exactly the value. The starts are read
   from the slots after a block: every grain sounded from its first sample. */
TEST(Steer, PositionSpreadsCloudGrainsAroundTheInletsValue)
{
    const struct
    {
        double value, lo, hi;
        double min, max;  // the range of the starts, fractions of the wave
        bool wraps;       // some starts wrapped past the wave's end
    } cases[] = {
        {0.5, -0.05, 0.05, 0.45, 0.55, false},
        {0.5, 0, 0, 0.5, 0.5, false},
        {0.98, 0, 0.05, 0, 1, true},
        {0.1, -0.2, -0.15, 0.9, 0.95, false},
        {0.5, -3, 3, 0, 1, true},  // clipped to -1..1
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.lo) + " " +
            std::to_string(c.hi));
        Steer s({"-pos", "sw", "sn"});
        send(s.x, "seed", atoms({7}));
        send(s.x, "grist", atoms({100, 0, 10, 10, 0, 0, 1, 1, 50, 50}));
        send(s.x, "position", atoms({c.lo, c.hi}));
        send(s.x, "spray");
        s.run(1, {constant(c.value)});
        double lo = 2, hi = -1;
        int low_half = 0, high_half = 0;
        for (int i = 0; i < 100; i++)
        {
            const double start = ((double)s.x->grains[i].phase - N) / FRAMES;
            const double p = start < 0 ? start + 1 : start;  // a wrap within the block
            lo = std::min(lo, p);
            hi = std::max(hi, p);
            low_half += p < c.value;
            high_half += p > c.value;
        }
        if (c.wraps)
        {
            EXPECT_LT(lo, 0.03);
            EXPECT_GT(hi, 0.98);
        }
        else
        {
            EXPECT_GE(lo, c.min - 1e-6);
            EXPECT_LE(hi, c.max + 1e-6);
            if (c.min < c.max)  // drawn over the whole spread
                EXPECT_GT(hi - lo, 0.8 * (c.max - c.min));
        }
        if (c.lo < 0 && c.hi > 0 && !c.wraps)
            EXPECT_TRUE(low_half > 20 && high_half > 20);
    }
}

/* Values outside [0, 1) wrap into it; -1e-20 is a rounding below 1, frame 0. */
TEST(Steer, PositionValuesWrapIntoTheWave)
{
    const struct
    {
        double value;
        double frame;
    } cases[] = {{1.25, 1024}, {-0.25, 3072}, {3, 0}, {-1e-20, 0}, {-7.75, 1024}, {0.5, 2048}};
    for (const auto &c : cases)
    {
        Steer s({"-pos", "sw", "sn"});
        s.run(1);
        send(s.x, "grain", atoms({5, 10, 1, 0}));
        s.run(2, {constant(c.value)});
        EXPECT_EQ(reads(s.left).frames.front(), c.frame) << c.value;
    }
}

/* The rate multiplies the speed, its sign turns the grain round, "reverse" on top; an
   unconnected rate inlet is 1. */
TEST(Steer, TheRateMultipliesTheSpeedAndItsSignTurnsTheGrain)
{
    const struct
    {
        double rate;
        double reverse;
        double speed;
    } cases[] = {{1, 0, 1}, {2, 0, 2}, {0.5, 0, 0.5}, {-1, 0, -1}, {-3, 0, -3}, {-1, 1, 1},
        {2, 1, -2}, {0, 0, 0}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + ", reverse " + std::to_string(c.reverse));
        Steer s({"-rate", "sw", "sn"});
        send(s.x, "grist", atoms({1, 0, 10, 10, 0, 0, 1, 1, 20, 20}));
        send(s.x, "position", atoms({0.5, 0.5}));
        send(s.x, "reverse", atoms({c.reverse}));
        send(s.x, "spray");
        s.run(20, {constant(c.rate)});
        const Reads r = reads(s.left);
        expect_speed(r, c.speed, "");
        EXPECT_NEAR(r.frames.front(), FRAMES / 2, 1);
    }
}

/* A box with -rate and nothing connected sounds as one without it: every grain maker,
   seeded clouds and the trigger included, gives the same samples. */
TEST(Steer, AnUnconnectedRateIsOneAndSoundsAsWithoutIt)
{
    Steer plain({"sw", "sn"}), rate({"-rate", "sw", "sn"});
    EXPECT_EQ(chain(rate.x).ins.at(0)[0], 1);
    for (Steer *s : {&plain, &rate})
    {
        send(s->x, "seed", atoms({3}));
        send(s->x, "grist", atoms({30, 200, 100, 900, 0, 1, 0.1, 1, 5, 40}));
        send(s->x, "position", atoms({0.1, 0.9}));
        send(s->x, "reverse", atoms({0.5}));
        send(s->x, "interp", atoms({2}));
        send(s->x, "spray");
        send(s->x, "grain", atoms({30, 220, 0.5, 0.3}));
        send(s->x, "grainpos", atoms({30, -330, 0.5, 0.7, 0.25}));
        send(s->x, "trigger", atoms({1}));
        s->run(30, {}, [](double t) { return std::fmod(t / 500, 1.0); });
    }
    EXPECT_EQ(plain.left, rate.left);
}

/* A value that is not finite at either inlet makes no grain: refused and counted, from a
   message and from the trigger, and nothing that is not finite comes out. */
TEST(Steer, NonFiniteValuesAreRefusedGrains)
{
    for (int inlet = 0; inlet < 2; inlet++)
        for (double bad : {(double)NAN, (double)INFINITY, -(double)INFINITY})
        {
            SCOPED_TRACE((inlet ? "rate " : "position ") + std::to_string(bad));
            Steer s;
            const std::string rep = "srep" + std::to_string(inlet) + std::to_string(bad);
            send(s.x, "report", atoms({rep.c_str()}));
            listen(rep);
            std::vector<Inlet> ins = {constant(0.25), constant(1)};
            ins[(size_t)inlet] = constant(bad);
            send(s.x, "grist", atoms({10, 0, 10, 10, 0, 0, 1, 1, 10, 10}));
            clear_console();
            send(s.x, "grain", atoms({10, 10, 1, 0}));
            send(s.x, "spray");
            s.run(1, ins);
            send(s.x, "trigger", atoms({1}));  // four crossings
            s.run(1, ins, [](double t) { return std::fmod(t / 16, 1.0) + 0.01; });
            EXPECT_EQ(lists_heard(rep), (std::vector<std::vector<float>>{{0, 11}, {0, 4}}));
            /* the refusals' clock prints at once, then at most once a second, naming the
               inlet */
            EXPECT_EQ(texts(),
                (std::vector<std::string>{inlet
                        ? "motlet~: 11 grains refused: the rate inlet was not a finite number, or "
                          "too large"
                        : "motlet~: 11 grains refused: the position inlet was not a finite "
                          "number"}));
            for (float v : s.left)
                ASSERT_EQ(v, 0);
            clear_console();
            send(s.x, "info");
            EXPECT_EQ(texts().front(), "0 active grains");
        }
}

/* The trigger's grains start where the position inlet stands at their crossing. */
TEST(Steer, TriggeredGrainsStartWhereThePositionStands)
{
    Steer s({"-pos", "sw", "sn"});
    send(s.x, "grist", atoms({1, 0, 10, 10, 0, 0, 1, 1, 1, 1}));  // 40 samples
    send(s.x, "trigger", atoms({1}));
    const Inlet pos = [](double t) { return std::fmod(t / 3000, 1.0); };
    s.run(20, {pos}, [](double t) { return std::fmod(t / 100 + 0.5, 1.0); });
    int grains = 0;
    for (size_t i = 1; i < s.left.size(); i++)
        if (s.left[i] != 0 && s.left[i - 1] == 0)
        {
            /* the start as the slot holds it: a float frame, read truncated */
            const double expect =
                std::floor((double)(float)((double)(t_sample)pos((double)i) * FRAMES));
            EXPECT_EQ((double)s.left[i] - 1, expect) << "sample " << i;
            grains++;
        }
    EXPECT_GE(grains, 12);
}

/* With -in the position counts back from the head and the grain is kept clear of it, as
   "grainpos" places it: a grain at 0.5 reads the input half a buffer back. */
TEST(Steer, WithALiveInputThePositionCountsBackFromTheHead)
{
    for (const char *order : {"in-pos", "pos-in"})
    {
        const bool in_first = order[0] == 'i';
        Steer s = in_first ? Steer({"-in", "-pos", "sw", "sn"}) : Steer({"-pos", "-in", "sw", "sn"});
        const Inlet ramp = [](double t) { return t; }, half = constant(0.5);
        const std::vector<Inlet> ins = in_first ? std::vector<Inlet>{ramp, half}
                                                : std::vector<Inlet>{half, ramp};
        s.run(FRAMES / N, ins);
        const size_t from = s.left.size();
        send(s.x, "grain", atoms({20, 10, 1, 0}));
        s.run(20, ins);
        const Reads r = reads(s.left, from);
        ASSERT_EQ(r.first, (long)from) << order;
        for (size_t i = 0; i < r.frames.size(); i++)  // the ramp's value is its time
            ASSERT_EQ((double)(r.first + (long)i) - (r.frames[i] + 1), FRAMES / 2) << order;
    }
}

/* The inlets come in the order the flags are written, for every pair and the three: the
   rate's takes 1 while unconnected, the others 0. */
TEST(Steer, InletsComeInTheFlagsOrder)
{
    const std::vector<std::vector<std::string>> orders = {{"-in", "-pos"}, {"-pos", "-in"},
        {"-in", "-rate"}, {"-rate", "-in"}, {"-pos", "-rate"}, {"-rate", "-pos"},
        {"-rate", "-in", "-pos"}, {"-pos", "-rate", "-in"}};
    for (const auto &o : orders)
    {
        std::vector<t_atom> a;
        std::string what;
        for (const auto &f : o)
        {
            a.push_back(atoms({f.c_str()})[0]);
            what += f + " ";
        }
        a.push_back(atoms({"sw"})[0]);
        a.push_back(atoms({"sn"})[0]);
        t_motlet *x = create(a);
        Chain &c = dsp(x, N, SR);
        ASSERT_EQ(signal_inlets(x), (int)o.size()) << what;
        for (size_t k = 0; k < o.size(); k++)
        {
            const t_sample *v = c.ins[k].data();
            t_sample *const *mine =
                o[k] == "-in" ? &x->recin : o[k] == "-pos" ? &x->posin : &x->ratein;
            EXPECT_EQ(*mine, v) << what << o[k];
            EXPECT_EQ(v[0], o[k] == "-rate" ? 1 : 0) << what << o[k];
        }
        destroy(x);
    }
    /* a flag of outlets between them adds no inlet and moves none */
    {
        t_motlet *x = create(atoms({"-rate", "-channels", 4, "-pos", "sw", "sn"}));
        Chain &c = dsp(x, N, SR);
        ASSERT_EQ(signal_inlets(x), 2);
        EXPECT_EQ(x->channels, 4);
        EXPECT_EQ(x->ratein, c.ins[0].data());
        EXPECT_EQ(x->posin, c.ins[1].data());
        EXPECT_EQ(c.ins[0][0], 1);
        destroy(x);
    }
    /* and heard: position 0.25 and rate 2 in either order */
    for (bool pos_first : {true, false})
    {
        Steer s = pos_first ? Steer({"-pos", "-rate", "sw", "sn"})
                            : Steer({"-rate", "-pos", "sw", "sn"});
        send(s.x, "grain", atoms({20, 10, 1, 0}));
        s.run(10, pos_first ? std::vector<Inlet>{constant(0.25), constant(2)}
                            : std::vector<Inlet>{constant(2), constant(0.25)});
        const Reads r = reads(s.left);
        EXPECT_EQ(r.frames.front(), FRAMES / 4);
        expect_speed(r, 2, pos_first ? "-pos -rate" : "-rate -pos");
    }
}

/* A grain waiting for its first sample whose slot is taken over, or silenced by a new
   rate, is not settled again: the pool's grains are the ones heard. */
TEST(Steer, AWaitingGrainStolenOrSilencedIsNotSettled)
{
    Steer s;
    send(s.x, "grist", atoms({512, 500, 10, 10, 0, 0, 1, 1, 10, 10}));
    send(s.x, "spray");  // onsets over half a second: most wait
    EXPECT_EQ(s.x->npending, 512);
    send(s.x, "steal", atoms({1}));
    send(s.x, "grain", atoms({10, 10, 1, 0}));  // steals a waiting grain's slot, and waits
    EXPECT_EQ(s.x->npending, 512);
    dsp(s.x, N, SR * 2);  // a new rate silences every grain
    EXPECT_EQ(s.x->npending, 0);
    EXPECT_FALSE(s.x->streams);
}

/* A grain waiting for its first sample is placed then, in the live buffer as it is then:
   a "freeze" in between neither moves nor refuses it by the speed it has before the rate
   inlet is read. Three times the buffer's speed for 60 ms can't fit; a third of that can. */
TEST(Steer, FreezeLeavesAWaitingGrainToItsFirstSample)
{
    Steer s({"-in", "-rate", "sw", "sn"});
    const std::vector<Inlet> ins = {[](double t) { return t; }, constant(1.0 / 3)};
    s.run(FRAMES / N + 2, ins);
    send(s.x, "grist", atoms({1, 0, 30, 30, 0, 0, 1, 1, 60, 60}));
    send(s.x, "position", atoms({0.9, 0.9}));
    clear_console();
    send(s.x, "spray");
    send(s.x, "freeze", atoms({1}));
    EXPECT_EQ(texts(), std::vector<std::string>{});
    const size_t from = s.left.size();
    s.run(50, ins);
    const Reads r = reads(s.left, from);
    EXPECT_GE(r.frames.size(), 2457u);  // 60 ms, all of it (and one where the window rounds)
    expect_speed(r, 1, "a third of three times the buffer's speed");
}

/* A grain made by a message whose first sample is a later block's first sample reads the
   inlets there, not at the end of the block before: a "grain" at a time in a block's last
   half sample, which sounds on the next block's first ("precise 1"), and the second grain
   of a steady cloud, 6.33 ms (259 samples) over two grains, whose first sample is the
   first of the block after next. The position moves a frame a sample, the rate steps at
   each block. */
TEST(Steer, AGrainFirstSoundingOnABlocksFirstSampleReadsTheInletsThere)
{
    const Inlet moving = [](double t) { return (1000 + t) / FRAMES; };  // frame 1000 + t
    const Inlet stepping = [](double t) { return 1.25 + 0.25 * (double)((long)(t / N) % 4); };
    const struct
    {
        const char *what;
        bool cloud;
        std::vector<long> onsets;  // samples after the message's block
    } cases[] = {
        {"a grain in the block's last half sample", false, {64}},
        {"a steady cloud's second grain", true, {0, 128}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        Steer s;
        send(s.x, "interp", atoms({1}));
        s.run(2, {moving, stepping});
        const size_t from = s.left.size();
        if (c.cloud)
        {
            send(s.x, "steady", atoms({1}));
            send(s.x, "grist", atoms({2, 6.33, 10, 10, 0, 0, 1, 1, 1, 1}));
            send(s.x, "spray");
        }
        else
        {
            send(s.x, "precise", atoms({1}));
            move_in_tick(63.7 * 1000 / SR);
            ASSERT_TRUE(send(s.x, "grain", atoms({1, 10, 1, 0})));
        }
        s.run(6, {moving, stepping});
        std::vector<long> onsets;
        for (size_t i = from; i < s.left.size();)
        {
            if (s.left[i] == 0)
            {
                i++;
                continue;
            }
            size_t end = i;  // one grain: a run of samples that sound
            while (end + 1 < s.left.size() && s.left[end + 1] != 0)
                end++;
            const double t = (double)i;  // its first sample, in output time
            onsets.push_back((long)(i - from));
            EXPECT_EQ((double)s.left[i] - 1, 1000 + t) << "the start of the grain at " << i - from;
            const double speed = ((double)s.left[end] - (double)s.left[i]) / (double)(end - i);
            EXPECT_NEAR(speed, stepping(t), 1e-3) << "the speed of the grain at " << i - from;
            i = end + 1;
        }
        EXPECT_EQ(onsets, c.onsets);
    }
}
