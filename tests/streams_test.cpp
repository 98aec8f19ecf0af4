/* The streams' messages: "precise" (grains from messages at their logical time within the
 * block), "trigger" (grains from the inlet's crossings), "steal" (a full pool gives its
 * oldest grain, which fades out) and "report" (the pool's counts to a [receive]). */
#include "fixtures.h"
#include "pd_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace host;

namespace {

constexpr double SR = 44100;

double ms_of(double samples)
{
    return samples * 1000.0 / SR;
}

/* The tables: a wave and a window of constant 1 (every grain a flat step of its
   amplitude), or a sine wave when asked. */
void tables(bool sine)
{
    if (sine)
        set_array("twave", fixture::sine(2048));
    else
        set_array("twave", std::vector<float>(2048, 1.0f));
    set_array("twin", std::vector<float>(1024, 1.0f));
}

/* An instance over the tables, with blocks of n samples; with make_tables false it
   shares the ones the last instance made. */
t_motlet *make(int n, bool sine = false, bool make_tables = true)
{
    if (make_tables)
        tables(sine);
    t_motlet *x = create(atoms({"twave", "twin"}));
    dsp(x, n, (float)SR);
    return x;
}

/* Samples where the signal turns from 0 to anything else. */
std::vector<int> onsets(const std::vector<float> &s)
{
    std::vector<int> v;
    for (size_t i = 0; i < s.size(); i++)
        if (s[i] != 0 && (i == 0 || s[i - 1] == 0))
            v.push_back((int)i);
    return v;
}

/* The sample each sounding grain started on, counting `done` samples played so far, from
   how far its window has gone; in order. */
std::vector<int> grain_starts(const t_motlet *x, int done)
{
    std::vector<int> v;
    for (int i = 0; i < MAXGRAINS; i++)
        if (x->grains[i].ephase < 1024)
            v.push_back(done - (int)std::lround(x->grains[i].ephase / x->grains[i].esi));
    std::sort(v.begin(), v.end());
    return v;
}

int sounding(const t_motlet *x)
{
    int n = 0;
    for (int i = 0; i < MAXGRAINS; i++)
        n += x->grains[i].ephase < 1024;
    return n;
}

/* Messages "grain 2 440 1 0.5" at the given logical times (samples after the first
   block's start), sent between blocks as Pd's scheduler would: before the block that
   covers them, and only at the tick boundaries when blocks are shorter than a tick. */
std::vector<float> play_at(t_motlet *x, const std::vector<double> &times, int samples,
    const char *sel = "grain")
{
    const int n = chain(x).n;
    const int tick = n > 64 ? n : 64;
    std::vector<float> l, r;
    double start = -1;
    size_t next = 0;
    for (int done = 0; done < samples; done += n)
    {
        if (done % tick == 0)
        {
            const double now = logical_ms();
            if (start < 0)
                start = now;
            while (next < times.size() && start + ms_of(times[next]) < now + ms_of(tick))
            {
                const double t = start + ms_of(times[next]) - now;
                move_in_tick(t > 0 ? t : 0);
                if (!std::string(sel).compare("grain"))
                    send(x, "grain", atoms({2, 440, 1, 0.5}));
                else
                    send(x, sel);
                next++;
            }
        }
        render(x, n, l, r);
    }
    return l;
}

/* ---- precise ---- */

TEST(Precise, MetroStreamLandsEvery441SamplesAtAnyBlockLength)
{
    for (int n : {64, 32, 2048})
    {
        t_motlet *x = make(n);
        send(x, "precise", atoms({1}));
        block(x, n < 64 ? 64 / n : 1);  // the first block notes the time; a whole tick
        std::vector<double> times;
        for (int k = 0; k < 20; k++)
            times.push_back(100 + 441.0 * k);  // [metro 10] from 100 samples in
        const std::vector<int> on = onsets(play_at(x, times, 441 * 22));
        ASSERT_EQ(on.size(), times.size()) << "n " << n;
        /* the samples are counted from the logical time of the stream's first block: a
           tick (or a block) after the messages, as vline~ plays them */
        for (size_t k = 0; k < on.size(); k++)
            EXPECT_EQ(on[k], (int)times[k]) << "n " << n << ", grain " << k;
        destroy(x);
    }
}

/* [delay D] then [metro 10]: a stream whose logical times lie between samples, so that
   they step through every offset of the block, its last half sample included (where a
   time rounds to the block's length). "precise 1" comes in the tick of the first message,
   while the audio has long been running: no block has seen it on before the stream. */
TEST(Precise, MetroStartedBetweenSamplesLandsWithinASampleFromItsFirstGrain)
{
    for (int n : {64, 1024})
        for (double first : {30.6, 13.3 * SR / 1000, 63.8, 1023.7})
        {
            t_motlet *x = make(n);
            block(x, 2048 / n);
            send(x, "precise", atoms({1}));
            std::vector<double> times;
            for (int k = 0; k < 70; k++)
                times.push_back(first + 441.0 * k);
            const std::vector<int> on = onsets(play_at(x, times, 441 * 72));
            ASSERT_EQ(on.size(), times.size()) << "n " << n << ", first " << first;
            double worst = 0;
            for (size_t k = 0; k < on.size(); k++)
                worst = std::max(worst, std::fabs(on[k] - times[k]));
            EXPECT_LE(worst, 1.0) << "n " << n << ", first " << first;
            destroy(x);
        }
}

TEST(Precise, OffWhenOffAndEveryMessageThatMakesAGrainMovesWhenOn)
{
    /* off: every message lands on the block's first sample, as before */
    t_motlet *x = make(64);
    block(x);
    const std::vector<int> off = onsets(play_at(x, {10, 140}, 64 * 6));
    EXPECT_EQ(off, (std::vector<int>{0, 128}));
    destroy(x);
    for (const char *sel : {"grain", "grainpos", "spray", "pitchspray"})
    {
        x = make(64);
        send(x, "grist", atoms({1, 0.0, 200, 1000, 0.5, 0.5, 1, 1, 2, 2}));
        send(x, "setscale", atoms({220, 440, 880}));
        send(x, "precise", atoms({1}));
        block(x);
        std::vector<float> l, r;
        move_in_tick(ms_of(37));
        if (!std::string(sel).compare("grain"))
            send(x, sel, atoms({2, 440, 1, 0.5}));
        else if (!std::string(sel).compare("grainpos"))
            send(x, sel, atoms({2, 440, 1, 0.5, 0.0}));
        else
            send(x, sel);
        render(x, 128, l, r);
        EXPECT_EQ(onsets(l), (std::vector<int>{37})) << sel;
        destroy(x);
    }
}

TEST(Precise, CloudOnsetsCountFromTheMessagesTime)
{
    t_motlet *x = make(64);
    send(x, "grist", atoms({4, 10, 440, 440, 0.5, 0.5, 1, 1, 1, 1}));  // 44 samples each
    send(x, "steady", atoms({1}));
    send(x, "precise", atoms({1}));
    block(x);
    move_in_tick(ms_of(21));
    send(x, "spray");
    std::vector<float> l, r;
    render(x, 64 * 8, l, r);
    /* the steady onsets 0, 110, 220, 330 (sounding on samples 0, 109, 219, 329) after it */
    EXPECT_EQ(onsets(l), (std::vector<int>{21, 130, 240, 350}));
    destroy(x);
}

/* ---- trigger ---- */

/* The inlet's samples for each block, and the samples where grains should start. */
struct TriggerCase
{
    const char *what;
    std::vector<std::vector<float>> blocks;
    std::vector<int> starts;  // sample numbers across the blocks
};

TEST(Trigger, CrossingsStartGrainsOnTheirSample)
{
    const int n = 8;
    const TriggerCase cases[] = {
        {"already above 0 when turned on: the first sample",
            {{0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 0.95f}}, {0}},
        {"rise from 0 at a block edge", {{0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}}, {8}},
        {"rise from below 0", {{-1, -1, 1, -1, -1, -1, -1, -1}}, {2}},
        {"0 is not above 0", {{-1, 0, -1, 0, 0, -1, 0, 0}}, {}},
        {"phasor wrap across a block edge",
            {{0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 0.95f},
                {0.05f, 0.15f, 0.25f, 0.35f, 0.45f, 0.55f, 0.65f, 0.75f}},
            {0, 8}},
        {"a fall of exactly 0.5 is no wrap",
            {{0.5f, 0.75f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.125f}}, {0, 7}},
        {"impulses: only the rise counts", {{1, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}},
            {0, 3, 5, 15}},
        {"a square wave rises once a period", {{1, 1, -1, -1, 1, 1, -1, -1}}, {0, 4}},
    };
    for (const auto &c : cases)
    {
        t_motlet *x = make(n);
        send(x, "grist", atoms({1, 0.0, 440, 440, 0.5, 0.5, 1, 1, 100, 100}));
        send(x, "trigger", atoms({1}));
        Chain &ch = chain(x);
        for (const auto &b : c.blocks)
        {
            std::copy(b.begin(), b.end(), ch.in.begin());
            block(x);
        }
        EXPECT_EQ(grain_starts(x, n * (int)c.blocks.size()), c.starts) << c.what;
        destroy(x);
    }
}

TEST(Trigger, OffTheInletIsNotRead)
{
    t_motlet *x = make(16);
    std::fill(chain(x).in.begin(), chain(x).in.end(), 1.0f);
    block(x, 4);
    EXPECT_EQ(sounding(x), 0);
    destroy(x);
}

TEST(Trigger, GrainsAreSprayGrainsFromTheInstancesGeneratorInPlaceToo)
{
    /* seeded: the same fields as the one-grain cloud of "spray", but on the crossing's
       sample; the C library's generator is never drawn from */
    t_motlet *a = make(64), *b = make(64, false, false);
    for (t_motlet *x : {a, b})
    {
        send(x, "grist", atoms({1, 100, 200, 800, 0.0, 1, 0.1, 1, 50, 500}));
        send(x, "position", atoms({0.2, 0.8}));
        send(x, "reverse", atoms({0.5}));
        send(x, "seed", atoms({11}));
    }
    dsp(a, 64, (float)SR, true);  // the inlet shares the left outlet's memory
    srand(5);
    const int before = rand();
    srand(5);
    send(a, "trigger", atoms({1}));
    chain(a).in.assign(65, 0);
    chain(a).in[9] = 1;
    block(a);
    EXPECT_EQ(rand(), before) << "the shared generator was drawn from";
    send(b, "spray");
    const t_grain &ga = a->grains[0], &gb = b->grains[0];
    EXPECT_EQ(ga.duration, gb.duration);
    EXPECT_EQ(ga.amplitude, gb.amplitude);
    EXPECT_EQ(ga.panL, gb.panL);
    EXPECT_EQ(ga.si, gb.si);
    EXPECT_EQ(a->voices[0].flags, b->voices[0].flags);
    EXPECT_EQ(ga.esi, gb.esi);
    EXPECT_EQ(grain_starts(a, 64), (std::vector<int>{9}));
    destroy(a);
    destroy(b);
}

TEST(Trigger, UnseededGrainsLeaveTheSharedGeneratorAlone)
{
    t_motlet *x = make(64);
    send(x, "trigger", atoms({1}));
    for (int j = 0; j < 64; j += 8)
        chain(x).in[(size_t)j] = 1;
    srand(3);
    const int first = rand();
    srand(3);
    block(x);
    EXPECT_EQ(rand(), first) << "the audio routine drew from rand()";
    EXPECT_EQ(sounding(x), 8);
    destroy(x);
}

/* Two boxes made in the same second and never seeded, fed the same crossings, play two
   clouds: each starts its generator apart from the other. (Made again should a second
   begin between the two.) */
TEST(Trigger, UnseededInstancesMadeInTheSameSecondDrawDifferentClouds)
{
    tables(true);
    t_motlet *x[2] = {nullptr, nullptr};
    for (int tries = 0; tries < 5; tries++)
    {
        const time_t before = time(nullptr);
        for (t_motlet *&m : x)
            m = create(atoms({"twave", "twin"}));
        if (time(nullptr) == before)
            break;
        for (t_motlet *&m : x)
            destroy(m);
        x[0] = x[1] = nullptr;
    }
    ASSERT_NE(x[1], nullptr) << "no two boxes made within one second";
    std::vector<float> out[2];
    for (int k = 0; k < 2; k++)
    {
        dsp(x[k], 64, (float)SR);
        send(x[k], "grist", atoms({1, 0, 200, 800, 0, 1, 0.1, 1, 20, 60}));
        send(x[k], "trigger", atoms({1}));
        Chain &c = chain(x[k]);
        std::vector<float> r;
        for (int b = 0; b < 100; b++)
        {
            std::fill(c.in.begin(), c.in.end(), 0.0f);
            if (b % 5 == 0)
                c.in[(size_t)(b % 64)] = 1;  // a crossing every five blocks
            render(x[k], 64, out[k], r);
        }
    }
    int sound = 0;
    for (float v : out[0])
        sound += v != 0;
    EXPECT_GT(sound, 1000);
    EXPECT_FALSE(out[0] == out[1]) << "the same cloud from both";
    for (t_motlet *m : x)
        destroy(m);
}

/* ---- steal ---- */

/* Fills the pool: "first" grains of long duration, then silent ones up to 512. */
void fill(t_motlet *x, int silent)
{
    for (int i = 0; i < silent; i++)
        send(x, "grain", atoms({1000, 440, 0.0, 0.5}));
}

TEST(Steal, OffRefusesOnTakesTheGrainThatStartedLongestAgo)
{
    t_motlet *x = make(64);
    for (int i = 0; i < 10; i++)
        send(x, "grain", atoms({1, 440, 0.0, 0.5}));  // slots 0..9, gone after a block
    fill(x, MAXGRAINS - 10);                          // slots 10..511 from the first block
    block(x, 2);
    fill(x, 10);  // slots 0..9 again, started later
    ASSERT_EQ(sounding(x), MAXGRAINS);
    clear_console();
    send(x, "grain", atoms({10, 440, 0.25, 0.5}));
    EXPECT_EQ(texts(), (std::vector<std::string>{"could not insert grain"}));
    send(x, "steal", atoms({1}));
    clear_console();
    for (int k = 0; k < 3; k++)
        send(x, "grain", atoms({10, 440, 0.5 + k, 0.5}));
    EXPECT_TRUE(texts().empty());
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(x->grains[10 + k].amplitude, 0.5f + (float)k) << "steal " << k;
    EXPECT_EQ(x->grains[13].amplitude, 0.0f);
    EXPECT_EQ(sounding(x), MAXGRAINS);
    destroy(x);
}

TEST(Steal, TheStolenGrainFadesSmoothlyToSilenceAndTheNewOneStartsOnTime)
{
    /* a sine grain alone on the left (the others are silent or on the right), stolen in
       the middle of its life; its twin plays on untouched */
    t_motlet *x = make(64, true), *twin = make(64, true, false);
    for (t_motlet *y : {x, twin})
    {
        send(y, "grain", atoms({100, 440, 1, 0.0}));
        block(y);
        fill(y, MAXGRAINS - 1);
        block(y, 10);
    }
    send(x, "steal", atoms({1}));
    send(x, "precise", atoms({1}));
    block(twin);
    block(x);  // last: the message's time is counted from x's block
    move_in_tick(ms_of(30));
    send(x, "grain", atoms({100, 440, 1, 1}));  // panned right
    std::vector<float> l, r, tl, tr;
    render(x, 640, l, r);
    render(twin, 640, tl, tr);
    const int fade = 221;  // 5 ms at 44.1 kHz
    float twin_step = 0, step = 0;
    for (int j = 0; j < 640; j++)
    {
        if (j > 0)
        {
            twin_step = std::max(twin_step, std::fabs(tl[j] - tl[j - 1]));
            step = std::max(step, std::fabs(l[j] - l[j - 1]));
        }
        const double gain = j < fade ? 0.5 + 0.5 * std::cos(M_PI * (j + 1) / (fade + 1)) : 0;
        EXPECT_NEAR(l[j], tl[j] * gain, 1e-6) << "sample " << j;
    }
    EXPECT_GT(std::fabs(tl[0]), 0.0f);
    EXPECT_LE(step, twin_step);
    EXPECT_GT(std::fabs(l[fade - 2]), 0.0f);
    for (int j = fade; j < 640; j++)
        ASSERT_NEAR(l[j], 0.0f, 1e-10) << "the new grain leaks only cos(PAN_QUARTER_TURN)";
    EXPECT_EQ(std::lround(x->grains[0].ephase / x->grains[0].esi), 640 - 30)
        << "the new grain, in the stolen slot, starts on its own sample";
    EXPECT_EQ(x->nfades, 0);
    destroy(x);
    destroy(twin);
}

TEST(Steal, EverySoundingGrainStolenInOneTickFadesOut)
{
    /* the whole pool sounding (flat grains on the left), then taken over at once by
       silent grains: every stolen grain fades, none stops dead */
    for (int stolen : {33, MAXGRAINS})
    {
        t_motlet *x = make(64), *twin = make(64, false, false);
        for (t_motlet *y : {x, twin})
        {
            for (int i = 0; i < MAXGRAINS; i++)
                send(y, "grain", atoms({1000, 440, 0.001, 0.0}));
            block(y, 2);
        }
        send(x, "steal", atoms({1}));
        for (int i = 0; i < stolen; i++)
            send(x, "grain", atoms({1000, 440, 0.0, 0.0}));
        std::vector<float> l, r, tl, tr;
        render(x, 320, l, r);
        render(twin, 320, tl, tr);
        const int fade = 221;  // 5 ms at 44.1 kHz
        for (int j = 0; j < 320; j++)
        {
            const double gain = j < fade ? 0.5 + 0.5 * std::cos(M_PI * (j + 1) / (fade + 1)) : 0;
            const double kept = (double)(MAXGRAINS - stolen) / MAXGRAINS;
            ASSERT_NEAR(l[j], tl[j] * (kept + (1 - kept) * gain), 1e-5)
                << stolen << " stolen, sample " << j;
        }
        destroy(x);
        destroy(twin);
    }
}

TEST(Steal, NoGrainOfACloudIsLost)
{
    for (short on : {0, 1})
    {
        t_motlet *x = make(64);
        fill(x, MAXGRAINS);
        block(x);
        send(x, "steal", atoms({(double)on}));
        send(x, "grist", atoms({100, 50, 440, 440, 0.5, 0.5, 0.5, 0.5, 20, 20}));
        clear_console();
        send(x, "spray");
        int cloud = 0;
        for (int i = 0; i < MAXGRAINS; i++)
            cloud += x->grains[i].amplitude == 0.5f;
        EXPECT_EQ(cloud, on ? 100 : 0);
        EXPECT_EQ(texts().size(), on ? 0u : 1u);
        destroy(x);
    }
}

/* Only a grain that has sounded fades: one made since the last block has made no sound,
   and goes at once. */
TEST(Steal, AGrainThatHasNotSoundedJustGoes)
{
    t_motlet *x = make(64);
    send(x, "steal", atoms({1}));
    fill(x, MAXGRAINS);
    send(x, "grain", atoms({10, 440, 1, 0.5}));  // steals slot 0, made in this tick
    EXPECT_EQ(x->nfades, 0);
    block(x);
    for (int k = 1; k <= 2; k++)  // slots 1 and 2 have sounded for a block
    {
        send(x, "grain", atoms({10, 440, 1, 0.5}));
        EXPECT_EQ(x->nfades, k);
    }
    destroy(x);
}

/* A cloud many times the pool: each of its grains takes the slot of the grain that started
   longest ago, as the same grains sent one "spray" at a time do, where the test finds that
   slot itself (the first free one, else the lowest start, the lowest index of equals) and
   checks that no other slot changed. A fifth of the grains are too short to place and
   leave their slot to the next. */
TEST(Steal, ACloudManyTimesThePoolStealsInOnsetOrder)
{
    const int count = 3000;
    using Table = std::pair<std::vector<t_grain>, std::vector<double>>;
    auto played = [&](bool one_by_one, Table &out) {
        t_motlet *x = make(64);
        send(x, "seed", atoms({7}));
        send(x, "grist", atoms({170, 300, 220, 880, 0.0, 1, 0.1, 1, 20, 200}));
        for (int b = 0; b < 3; b++)  // 510 grains with their onsets spread over 3 blocks
        {
            send(x, "spray");
            block(x);
        }
        fill(x, 2);
        EXPECT_EQ(find_free_slot(x), -1);
        send(x, "steal", atoms({1}));
        send(x, "grist",
            atoms({one_by_one ? 1.0 : (double)count, 300, 220, 880, 0.0, 1, 0.1, 1, -5, 20}));
        clear_console();
        for (int k = 0; k < (one_by_one ? count : 1); k++)
        {
            if (!one_by_one)
            {
                send(x, "spray");
                continue;
            }
            int want = find_free_slot(x);
            if (want < 0)
            {
                want = 0;
                for (int i = 1; i < MAXGRAINS; i++)
                    if (x->starts[i] < x->starts[want])
                        want = i;
            }
            std::vector<t_grain> before(x->grains, x->grains + MAXGRAINS);
            send(x, "spray");
            for (int i = 0; i < MAXGRAINS; i++)
                if (i != want)
                    ASSERT_EQ(std::memcmp(&before[(size_t)i], &x->grains[i], sizeof(t_grain)), 0)
                        << "grain " << k << " changed slot " << i << ", not " << want;
        }
        EXPECT_TRUE(texts().empty());
        out.first.assign(x->grains, x->grains + MAXGRAINS);
        out.second.assign(x->starts, x->starts + MAXGRAINS);
        destroy(x);
    };
    Table cloud, single;
    played(false, cloud);
    played(true, single);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(std::memcmp(cloud.first.data(), single.first.data(), sizeof(t_grain) * MAXGRAINS), 0);
    EXPECT_EQ(cloud.second, single.second);
    int unplaced = 0;
    for (const t_grain &g : cloud.first)
        unplaced += !(g.ephase < 1024);
    EXPECT_GT(unplaced, 0) << "the last grains include some too short to place";
}

TEST(Steal, InTheAudioRoutineAndRefusalsPrintedFromAClock)
{
    for (short on : {0, 1})
    {
        t_motlet *x = make(16);
        fill(x, MAXGRAINS);
        send(x, "grist", atoms({1, 0.0, 440, 440, 0.5, 0.5, 0.5, 0.5, 20, 20}));
        send(x, "steal", atoms({(double)on}));
        send(x, "trigger", atoms({1}));
        hold_clocks(true);
        clear_console();
        chain(x).in[3] = 1;  // its drop to 0 starts nothing
        chain(x).in[12] = 1;
        block(x);
        EXPECT_TRUE(texts().empty()) << "printed from the audio routine";
        run_clocks();
        hold_clocks(false);
        if (on)
        {
            EXPECT_TRUE(texts().empty());
            EXPECT_EQ(x->grains[0].amplitude, 0.5f);
            EXPECT_EQ(x->grains[1].amplitude, 0.5f);
        }
        else
            EXPECT_EQ(texts(), (std::vector<std::string>{"could not insert 2 grains"}));
        destroy(x);
    }
}

/* A stream into a full pool, refused a grain in every block for six seconds: the console
   gets a line at once, then one a second with the count since the last, and the line
   after a quiet second comes at once again; "report" counts every refusal. */
TEST(Steal, RefusalsInTheAudioRoutineReachTheConsoleOnceASecond)
{
    const int n = 64, second = (int)SR / n;  // 689 blocks: 999.8 ms
    t_motlet *x = make(n);
    for (int i = 0; i < MAXGRAINS; i++)
        send(x, "grain", atoms({60000, 440, 0.0, 0.5}));
    send(x, "trigger", atoms({1}));
    listen("refusals");
    send(x, "report", atoms({"refusals"}));
    chain(x).in[3] = 1;  // a rise in every block
    clear_console();
    std::vector<int> when, counts;  // the block after which each line came, and its count
    auto play = [&](int blocks, int from) {
        for (int b = from; b < from + blocks; b++)
        {
            block(x);
            for (const std::string &t : texts())
            {
                int k = 1;
                if (t != "could not insert grain")
                    ASSERT_EQ(sscanf(t.c_str(), "could not insert %d grains", &k), 1) << t;
                when.push_back(b);
                counts.push_back(k);
            }
            clear_console();
        }
    };
    play(6 * second, 0);
    send(x, "trigger", atoms({0.0}));
    play(2 * second, 6 * second);  // the last line, then a quiet second
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(when.size(), 7u);
    EXPECT_EQ(when[0], 0);
    EXPECT_EQ(counts[0], 1);
    for (size_t i = 1; i < when.size(); i++)
        EXPECT_EQ(when[i] - when[i - 1], second + 1) << "line " << i;  // the first block past 1 s
    long printed = 0, reported = 0;
    for (int k : counts)
        printed += k;
    for (const std::vector<float> &l : lists_heard("refusals"))
        reported += (long)l[1];
    EXPECT_EQ(printed, 6 * second);
    EXPECT_EQ(reported, 6 * second);
    send(x, "trigger", atoms({1}));  // after a quiet second: at once again
    play(1, 8 * second);
    EXPECT_EQ(when.back(), 8 * second);
    EXPECT_EQ(counts.back(), 1);
    destroy(x);
    lists_heard("refusals");
}

/* ---- report ---- */

/* A block that refuses as many grains as the last list said is reported too: the count
   must not wait for a change that may never come. */
TEST(Report, EveryBlockOfRefusalsIsListed)
{
    t_motlet *x = make(64);
    for (int i = 0; i < MAXGRAINS; i++)
        send(x, "grain", atoms({60000, 440, 0.0, 0.5}));
    listen("full");
    send(x, "report", atoms({"full"}));
    block(x);
    lists_heard("full");
    send(x, "trigger", atoms({1}));
    chain(x).in[3] = 1;  // one refusal a block
    block(x, 3);
    chain(x).in[3] = 0;
    block(x, 2);
    EXPECT_EQ(lists_heard("full"),
        (std::vector<std::vector<float>>{{512, 1}, {512, 1}, {512, 1}, {512, 0}}));
    destroy(x);
}

TEST(Report, ListsWhenTheCountsChangeAtMostOncePerBlock)
{
    t_motlet *x = make(64);
    listen("pool");
    send(x, "report", atoms({"pool"}));
    block(x);
    EXPECT_EQ(lists_heard("pool"), (std::vector<std::vector<float>>{{0, 0}}));
    block(x, 3);
    EXPECT_TRUE(lists_heard("pool").empty()) << "nothing changed";
    send(x, "grain", atoms({1, 440, 1, 0.5}));  // 44 samples
    send(x, "grain", atoms({100, 440, 1, 0.5}));
    block(x);
    EXPECT_EQ(lists_heard("pool"), (std::vector<std::vector<float>>{{1, 0}}));
    fill(x, MAXGRAINS - 1);
    clear_console();
    send(x, "grain", atoms({100, 440, 1, 0.5}));
    send(x, "grain", atoms({100, 440, 1, 0.5}));
    block(x);
    block(x);
    EXPECT_EQ(lists_heard("pool"), (std::vector<std::vector<float>>{{512, 2}, {512, 0}}));
    send(x, "steal", atoms({1}));
    send(x, "grain", atoms({100, 440, 1, 0.5}));
    hold_clocks(true);
    block(x, 3);
    run_clocks();
    hold_clocks(false);
    EXPECT_EQ(lists_heard("pool"), (std::vector<std::vector<float>>{{512, 1}}))
        << "one list for the blocks before the clock ran";
    send(x, "report");
    send(x, "grain", atoms({100, 440, 1, 0.5}));
    block(x, 2);
    EXPECT_TRUE(lists_heard("pool").empty()) << "stopped";
    destroy(x);
}

/* ---- the messages ---- */

TEST(Streams, OffByDefaultAndBadArgumentsLeaveTheInstanceAlone)
{
    t_motlet *x = make(64);
    EXPECT_EQ(x->precise, 0);
    EXPECT_EQ(x->trigger, 0);
    EXPECT_EQ(x->steal, 0);
    EXPECT_EQ(x->reportname, nullptr);
    const struct
    {
        std::vector<t_atom> args;
        std::string line;  // after "SEL: "
    } cases[] = {
        {{}, "argument 1 must be a number"},
        {atoms({"on"}), "argument 1 must be a number"},
        {atoms({NAN}), "argument 1 must be finite, not nan"},
        {atoms({INFINITY}), "argument 1 must be finite, not inf"},
        {atoms({2}), "must be 0 or 1, not 2.000000"},
        {atoms({0.5}), "must be 0 or 1, not 0.500000"},
        {atoms({-1}), "must be 0 or 1, not -1.000000"},
    };
    for (const char *sel : {"precise", "trigger", "steal"})
    {
        send(x, sel, atoms({1}));
        for (const auto &c : cases)
        {
            clear_console();
            send(x, sel, c.args);
            EXPECT_EQ(texts(), (std::vector<std::string>{std::string(sel) + ": " + c.line}));
            EXPECT_EQ(console().at(0).kind, "error");
        }
        send(x, sel, atoms({0.0}));
    }
    EXPECT_EQ(x->precise + x->trigger + x->steal, 0);
    send(x, "report", atoms({"somewhere"}));
    clear_console();
    send(x, "report", atoms({3}));
    EXPECT_EQ(texts(), (std::vector<std::string>{"report: argument must be a name"}));
    EXPECT_EQ(x->reportname, gensym("somewhere"));
    destroy(x);
}

}  // namespace
