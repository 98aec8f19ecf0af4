/* A patch that sends none of the newer messages hears what it always heard. Each scenario
 * below plays a fixed message sequence from a fixed seed of the C library's generator and
 * reduces everything a patch can observe to one checksum: every output sample, every
 * console line with its routine, the fields of every slot still sounding or waiting at the end, and the next values of the
 * generator (how many draws the object made). The checksums were recorded from the object
 * before the sampler, stream and platform work began; a change that moves one of them
 * changes what an existing patch plays. */
#include "fixtures.h"
#include "pd_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using namespace host;

namespace {

struct Digest
{
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    void bytes(const void *p, size_t n)
    {
        const unsigned char *c = (const unsigned char *)p;
        for (size_t i = 0; i < n; i++)
        {
            h ^= c[i];
            h *= 1099511628211ull;
        }
    }
    void f(float v) { bytes(&v, 4); }
    void i(int32_t v) { bytes(&v, 4); }
    void s(const std::string &t) { bytes(t.data(), t.size() + 1); }
};

/* What a scenario does to its instance between runs of blocks. */
using Script = std::function<void(t_motlet *, Digest &, int n)>;

/* Plays blocks and folds the outputs, as 32-bit floats, into the digest. */
void play(t_motlet *x, Digest &d, int samples)
{
    Chain &c = chain(x);
    for (int done = 0; done<samples; done += c.n> 0 ? c.n : samples)
    {
        block(x);
        for (int j = 0; j < c.n; j++)
        {
            d.f((float)c.left[(size_t)j]);
            d.f((float)c.right[(size_t)j]);
        }
    }
}

uint64_t run(const Script &script, int n)
{
    load();
    set_samplerate(44100);
    set_array("wave", fixture::sine(2048));
    set_array("win", fixture::hann_closed(1024));
    clear_console();
    t_motlet *x = create(atoms({"wave", "win"}));
    dsp(x, n, 44100);
    srand(20261222);
    Digest d;
    script(x, d, n);
    for (const Line &l : console())
    {
        d.s(l.kind);
        d.s(l.text);
    }
    /* the slots that still sound or wait; a free slot counts only as free */
    for (int i = 0; i < MAXGRAINS; i++)
    {
        const t_grain &g = x->grains[i];
        if (!(g.ephase < frame_limit(x->windowbuf->frames)))
        {
            d.i(-1);
            continue;
        }
        d.f(g.amplitude), d.f(g.panL), d.f(g.panR), d.i(g.delay), d.i(g.duration);
        d.f(g.phase), d.f(g.ephase), d.f(g.si), d.f(g.esi);
    }
    for (int i = 0; i < 3; i++)
        d.i(rand());
    destroy(x);
    return d.h;
}

struct Case
{
    const char *name;
    Script script;
};

const Case CASES[] = {
    {"single grains",
        [](t_motlet *x, Digest &d, int) {
            send(x, "grain", atoms({100, 440, 0.5, 0.3}));
            send(x, "grain", atoms({37, 1234.5, 1, 1}));
            send(x, "grain", atoms({20, 97, -0.7, 0.0}));
            play(x, d, 4096);
            send(x, "grain", atoms({0.5, 440, 1, 0.5}));  // whole milliseconds: refused
            send(x, "grain", atoms({10, -3, 1, 0.5}));
            send(x, "grain", atoms({10, 300, 1, 1.5}));
            send(x, "grain", atoms({10, 300}));
            send(x, "info");
            play(x, d, 8192);
        }},
    {"default cloud",
        [](t_motlet *x, Digest &d, int) {
            send(x, "spray");
            play(x, d, 20000);
            send(x, "transpose", atoms({2}));
            send(x, "spray");
            play(x, d, 30000);
        }},
    {"steady pulse",
        [](t_motlet *x, Digest &d, int) {
            send(x, "grist", atoms({32, 1000, 220, 880, 0.0, 1, 0.1, 0.5, 20, 60}));
            send(x, "steady", atoms({1}));
            send(x, "spray");
            play(x, d, 44100);
            send(x, "mute", atoms({1}));
            play(x, d, 1000);
            send(x, "mute", atoms({0.0}));
            play(x, d, 4000);
        }},
    {"sparse cloud",
        [](t_motlet *x, Digest &d, int) {
            send(x, "grist", atoms({6, 3000, 110, 1760, 0.0, 1, 0.05, 0.3, 400, 1200}));
            send(x, "spray");
            play(x, d, 50000);
        }},
    {"pentatonic cloud",
        [](t_motlet *x, Digest &d, int) {
            send(x, "setscale", atoms({220, 261.63, 293.66, 329.63, 392, 440, 523.25, 587.33}));
            send(x, "grist", atoms({24, 2000, 250, 500, 0.2, 0.8, 0.1, 0.6, 40, 200}));
            send(x, "constrain_scale", atoms({1}));
            send(x, "pitchdev", atoms({0.01}));
            send(x, "pitchspray");
            play(x, d, 40000);
            send(x, "lowblock", atoms({300}));
            send(x, "highblock", atoms({500}));
            send(x, "constrain_scale", atoms({0.0}));
            send(x, "pitchspray");
            play(x, d, 40000);
        }},
    {"full table",
        [](t_motlet *x, Digest &d, int) {
            send(x, "grist", atoms({600, 100, 220, 880, 0.0, 1, 0.1, 1, 5, 30}));
            send(x, "spray");
            send(x, "events", atoms({-3}));
            send(x, "pitchspray");
            send(x, "grist", atoms({1, 2}));
            play(x, d, 3000);
            send(x, "info");
            play(x, d, 3000);
        }},
    {"odd input",
        [](t_motlet *x, Digest &d, int) {
            send(x, "grist", atoms({10, 500, -200, 5000, -0.5, 1.5, -1, 2, 0.01, 5}));
            send(x, "spray");
            send(x, "grist", atoms({10, 500, 220, 30000, 1.2, 0.3, 0.1, 1, 1, 5}));
            send(x, "spray");
            send(x, "setscale", atoms({440}));
            send(x, "setscale", atoms({300, "foo", 500}));
            send(x, "pitchdev", atoms({-0.1}));
            send(x, "pitchspray");
            play(x, d, 20000);
        }},
    {"rebinding",
        [](t_motlet *x, Digest &d, int n) {
            send(x, "spray");
            play(x, d, 5000);
            send(x, "setbuf", atoms({"nothing", "win"}));
            play(x, d, 2000);
            dsp(x, n, 44100);
            play(x, d, 5000);
            dsp(x, n, 48000);
            send(x, "spray");
            play(x, d, 5000);
        }},
};

/* The recorded checksums, one row per scenario, for blocks of 1, 64 and 1024 samples.
   Outputs are summed at the host's sample width, so double-precision builds have their
   own rows. */
#if PD_FLOATSIZE == 32
const uint64_t RECORDED[][3] = {
#include "defaults_golden_32.inc"
};
#else
const uint64_t RECORDED[][3] = {
#include "defaults_golden_64.inc"
};
#endif
constexpr int BLOCKS[3] = {1, 64, 1024};
constexpr size_t CASE_COUNT = sizeof(CASES) / sizeof(CASES[0]);
static_assert(sizeof(RECORDED) / sizeof(RECORDED[0]) == CASE_COUNT, "one recorded row per case");

}  // namespace

TEST(DefaultsGolden, EveryScenarioPlaysAsRecorded)
{
    const bool print = getenv("MOTLET_PRINT_GOLDEN") != nullptr;
    for (size_t c = 0; c < CASE_COUNT; c++)
        for (int b = 0; b < 3; b++)
        {
            const uint64_t h = run(CASES[c].script, BLOCKS[b]);
            if (print)
                printf("%s0x%016llxull%s", b == 0 ? "    {" : "", (unsigned long long)h,
                    b == 2 ? "},\n" : ", ");
            else
                EXPECT_EQ(h, RECORDED[c][b]) << CASES[c].name << ", blocks of " << BLOCKS[b];
        }
    /* printing the rows to record checks nothing: such a run must not pass for a test run */
    if (print)
        ADD_FAILURE() << "MOTLET_PRINT_GOLDEN is set: the checksums were printed, not compared";
}

/* The checksum sees a single changed bit: the same run twice agrees, one extra draw does not. */
TEST(DefaultsGolden, ChecksumSeesOneDraw)
{
    const Script base = [](t_motlet *x, Digest &d, int) {
        send(x, "spray");
        play(x, d, 2000);
    };
    const Script more = [](t_motlet *x, Digest &d, int) {
        send(x, "spray");
        play(x, d, 2000);
        rand();
    };
    EXPECT_EQ(run(base, 64), run(base, 64));
    EXPECT_NE(run(base, 64), run(more, 64));
}
