/* The object frame in the stand-in host: registration, creation and release, the grain
 * table, binding the two arrays, building the audio chain, and the mixing loop, whose
 * output is checked sample for sample against a plain reference loop written here. */
#include "pd_host.h"
#include "reference_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <vector>

using namespace host;

/* Present when the object has more than one mixing loop: 1 the plain loop, 2 the AVX2
   loop, 0 the best one; returns the loop now in force. */
extern "C" int motlet_perform_select(int) __attribute__((weak));

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

t_grain grain(float amp, float pl, float pr, int32_t delay, float phase, float ephase, float si,
    float esi)
{
    return t_grain{amp, pl, pr, delay, 0, phase, ephase, si, esi};
}

bool same(const t_grain &a, const t_grain &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string show(const t_grain &g)
{
    char buf[256];
    snprintf(buf, sizeof buf,
        "{amp %g panL %g panR %g delay %d phase %.9g ephase %.9g si %g esi %g}", g.amplitude,
        g.panL, g.panR, g.delay, g.phase, g.ephase, g.si, g.esi);
    return buf;
}

/* The plain mixing loop (reference_mix.h) with the slots, tables and mute flag it runs on. */
struct Reference
{
    std::vector<float> wave, window;
    std::vector<t_grain> slots = std::vector<t_grain>(MAXGRAINS, grain(0, 0, 0, 0, 0, 1e10f, 0, 0));
    bool mute = false;

    void block(int n, std::vector<t_sample> &left, std::vector<t_sample> &right)
    {
        if (mute)
        {
            left.assign((size_t)n, 0.0f);
            right.assign((size_t)n, 0.0f);
            return;
        }
        reference_block(slots, wave, window, left, right, n);
    }
};

/* Runs an instance and the reference side by side, on each of the object's mixing
   loops. The instance is created with the array names "pw" and "pe". */
class Perform : public ::testing::TestWithParam<int>
{
protected:
    t_motlet *x = nullptr;
    Reference ref;
    std::vector<t_sample> L, R;  // the object's last block
    std::vector<std::string> made;

    void SetUp() override
    {
        if (motlet_perform_select)
            ASSERT_EQ(motlet_perform_select(GetParam()), GetParam());
        set_samplerate(44100);
        fresh();
    }
    void TearDown() override
    {
        if (x)
            destroy(x);
        for (auto &n : made)
            delete_array(n);
        if (motlet_perform_select)
            motlet_perform_select(0);
    }
    void fresh()
    {
        if (x)
            destroy(x);
        x = create(atoms({"pw", "pe"}));
        ref = Reference();
        clear_console();
    }
    /* A new array, sized exactly, so that AddressSanitizer sees any read past its end. */
    void array(const std::string &name, const std::vector<float> &v)
    {
        delete_array(name);
        set_array(name, v);
        made.push_back(name);
    }
    void tables(const std::vector<float> &wave, const std::vector<float> &window)
    {
        array("pw", wave);
        array("pe", window);
        ref.wave = wave;
        ref.window = window;
    }
    void start(int n, bool inplace = false)
    {
        dsp(x, n, 44100, inplace);
        ASSERT_EQ(chain(x).routine, &motlet_perform);
    }
    void put(int i, const t_grain &g)
    {
        x->grains[i] = g;
        ref.slots[(size_t)i] = g;
    }
    t_sample *out(int k) { return (t_sample *)chain(x).args[(size_t)(3 + k)]; }
    /* One block on both; outputs and every slot must agree to the bit. Outputs are
       filled with garbage first to show that the routine writes every sample. */
    ::testing::AssertionResult step(float inlet = 0)
    {
        Chain &c = chain(x);
        const int n = c.n;
        std::fill(out(0), out(0) + n, 777.0f);
        std::fill(out(1), out(1) + n, -777.0f);
        if (!c.in.empty() && inlet != 0)  // in place, this is the left outlet itself
            for (int j = 0; j < n; j++)
                c.in[(size_t)j] = inlet * (float)(j % 5 - 2);
        ref.mute = x->mute != 0;
        block(x);
        L.assign(out(0), out(0) + n);
        R.assign(out(1), out(1) + n);
        std::vector<t_sample> rl, rr;
        ref.block(n, rl, rr);
        for (int j = 0; j < n; j++)
        {
            if (!std::isfinite(L[(size_t)j]) || !std::isfinite(R[(size_t)j]))
                return ::testing::AssertionFailure() << "non-finite output at " << j;
            if (std::memcmp(&L[(size_t)j], &rl[(size_t)j], sizeof(t_sample)) ||
                std::memcmp(&R[(size_t)j], &rr[(size_t)j], sizeof(t_sample)))
                return ::testing::AssertionFailure()
                    << "sample " << j << ": object " << L[(size_t)j] << " " << R[(size_t)j]
                    << ", reference " << rl[(size_t)j] << " " << rr[(size_t)j];
        }
        for (int i = 0; i < MAXGRAINS; i++)
            if (!same(x->grains[i], ref.slots[(size_t)i]))
                return ::testing::AssertionFailure()
                    << "slot " << i << ": object " << show(x->grains[i]) << ", reference "
                    << show(ref.slots[(size_t)i]);
        return ::testing::AssertionSuccess();
    }
    bool silent() const
    {
        for (size_t j = 0; j < L.size(); j++)
            if (L[j] != 0 || R[j] != 0)
                return false;
        return true;
    }
    int active_grains()
    {
        clear_console();
        motlet_info(x);
        int n = -1;
        sscanf(console().at(0).text.c_str(), "%d", &n);
        clear_console();
        return n;
    }
};

std::string path_name(const ::testing::TestParamInfo<int> &p)
{
    return p.param == 1 ? "plain" : p.param == 2 ? "avx2" : "avx512";
}

/* The mixing loops this processor runs: cases are made only for those, so a machine
   without AVX2 or AVX-512 (or an ARM build, which has one loop) lists no case it cannot
   run. */
std::vector<int> loops()
{
    std::vector<int> v{1};
    for (int path : {2, 3})
        if (motlet_perform_select && motlet_perform_select(path) == path)
            v.push_back(path);
    if (motlet_perform_select)
        motlet_perform_select(0);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Loops, Perform, ::testing::ValuesIn(loops()), path_name);

std::vector<float> ramp(int n, float first, float step)
{
    std::vector<float> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = first + step * (float)i;
    return v;
}

}  // namespace

/* ---- registration ---- */

TEST(Registration, ClassAndMethodTable)
{
    const ClassRecord c = class_record();
    EXPECT_EQ(c.name, "motlet~");
    EXPECT_EQ((void *)c.maker, (void *)&motlet_new);
    EXPECT_EQ((void *)c.freer, (void *)&motlet_dsp_free);
    EXPECT_EQ(c.size, sizeof(t_motlet));
    EXPECT_EQ(c.flags, 0);
    EXPECT_EQ(c.creator_types, std::vector<t_atomtype>{A_GIMME});
    EXPECT_EQ(c.signal_onset, (int)offsetof(t_motlet, x_f));

    using T = std::vector<t_atomtype>;
    const T none, f{A_FLOAT}, gimme{A_GIMME};
    const struct
    {
        const char *sel;
        T types;
        void *fn;
    } table[] = {
        {"dsp", {A_CANT}, (void *)&motlet_dsp},
        {"mute", f, (void *)&motlet_mute},
        {"setbuf", gimme, (void *)&motlet_setbuf_message},
        {"spray", none, (void *)&motlet_spray},
        {"info", none, (void *)&motlet_info},
        {"pitchspray", none, (void *)&motlet_pitchspray},
        {"transpose", f, (void *)&motlet_transpose},
        {"events", f, (void *)&motlet_events},
        {"pitchdev", f, (void *)&motlet_pitchdev},
        {"lowblock", f, (void *)&motlet_lowblock},
        {"highblock", f, (void *)&motlet_highblock},
        {"steady", f, (void *)&motlet_steady},
        {"constrain_scale", f, (void *)&motlet_constrain_scale},
        {"grist", gimme, (void *)&motlet_grist},
        {"grain", gimme, (void *)&motlet_grain},
        {"setscale", gimme, (void *)&motlet_setscale},
        {"seed", gimme, (void *)&motlet_seed},
        {"position", gimme, (void *)&motlet_position},
        {"grainpos", gimme, (void *)&motlet_grainpos},
        {"reverse", gimme, (void *)&motlet_reverse},
        {"interp", gimme, (void *)&motlet_interp},
        {"precise", gimme, (void *)&motlet_precise},
        {"trigger", gimme, (void *)&motlet_trigger},
        {"steal", gimme, (void *)&motlet_steal},
        {"report", gimme, (void *)&motlet_report},
        {"freeze", gimme, (void *)&motlet_freeze},
        {"set", gimme, (void *)&motlet_set_message},
        {"width", gimme, (void *)&motlet_width},
        {"route", gimme, (void *)&motlet_route},
    };
    const std::vector<std::string> sels = method_selectors();
    ASSERT_EQ(sels.size(), std::size(table));
    for (size_t i = 0; i < sels.size(); i++)
    {
        SCOPED_TRACE(table[i].sel);
        EXPECT_EQ(sels[i], table[i].sel);
        EXPECT_EQ(method_types(table[i].sel), table[i].types);
        EXPECT_EQ((void *)method_routine(table[i].sel), table[i].fn);
    }
}

TEST(Registration, BannerOnceAtLoad)
{
    const std::vector<Line> &b = setup_console();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].kind, "post");
    EXPECT_EQ(b[0].format, "%s %s");
    // the class name, then "by", the author, the collection and its version
    EXPECT_TRUE(std::regex_match(b[0].text, std::regex("motlet~ by \\S.* \\S+ 2\\.0")))
        << b[0].text;
    clear_console();
    t_motlet *x = create();
    destroy(x);
    EXPECT_TRUE(console().empty()) << "creation prints nothing";
}

/* A host that calls every library's setup again, once per Pd instance, as some hosts that
   link Pd in do: the calls after the first register nothing and print nothing. */
TEST(Registration, SetupOnce)
{
    load();
    t_class *const c = motlet_class;
    const std::vector<std::string> sels = method_selectors();
    clear_console();
    motlet_tilde_setup();
    motlet_tilde_setup();
    EXPECT_EQ(motlet_class, c);
    EXPECT_EQ(method_selectors(), sels) << "no method added twice, no second class";
    EXPECT_TRUE(console().empty()) << "no second banner";
    t_motlet *x = create();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(*(t_class **)x, c);
    destroy(x);
}

TEST(Registration, MessagesWithoutMethod)
{
    t_motlet *x = create();
    const t_motlet before = *x;
    clear_console();
    EXPECT_FALSE(send(x, "dsp"));  // only the host reaches it, when it builds the chain
    for (const char *sel : {"float", "list", "bang", "symbol", "reload", "assist"})
        EXPECT_FALSE(send(x, sel, atoms({1}))) << sel;
    EXPECT_EQ(std::memcmp(&before, x, sizeof before), 0);
    for (auto &l : console())
        EXPECT_EQ(l.kind, "error");
    EXPECT_EQ(console().size(), 7u);
    destroy(x);
}

/* ---- creation and release ---- */

TEST(Creation, NamesFromArguments)
{
    const struct
    {
        std::vector<t_atom> args;
        const char *wave, *window;
    } table[] = {
        {{}, "waveform", "window"},
        {atoms({"foo"}), "foo", "window"},
        {atoms({1, 2}), "waveform", "window"},
        {atoms({1, "bar"}), "waveform", "bar"},
        {atoms({"foo", 2}), "foo", "window"},
        {atoms({"foo", "bar", "baz"}), "foo", "bar"},
    };
    load();  // the banner is the module's, not the instance's
    for (auto &row : table)
    {
        SCOPED_TRACE(std::string(row.wave) + " " + row.window);
        clear_console();
        t_motlet *x = create(row.args);
        ASSERT_NE(x, nullptr);
        EXPECT_STREQ(x->wavename->s_name, row.wave);
        EXPECT_STREQ(x->windowname->s_name, row.window);
        EXPECT_TRUE(console().empty());
        // and those are the arrays the first build of the chain binds
        set_array(row.wave, {1, 2, 3});
        set_array(row.window, {1, 2, 3, 4, 5});
        dsp(x, 8, 44100);
        EXPECT_EQ(x->wavebuf->frames, 3);
        EXPECT_EQ(x->windowbuf->frames, 5);
        EXPECT_EQ(x->hosed, 0);
        destroy(x);
        delete_array(row.wave);
        delete_array(row.window);
    }
}

TEST(Creation, DefaultsAndDerivedValues)
{
    const struct
    {
        float host, sr;
        int32_t horizon;
        float mindur, maxdur;
    } table[] = {
        {44100, 44100, 44100, 6615.0f, 33075.0f},
        {48000, 48000, 48000, 7200.0f, 36000.0f},
        {0, 44100, 44100, 6615.0f, 33075.0f},
    };
    load();
    for (auto &row : table)
    {
        SCOPED_TRACE(row.host);
        set_samplerate(row.host);
        clear_console();
        t_motlet *x = create();
        EXPECT_TRUE(console().empty());
        EXPECT_EQ(x->sr, row.sr);
        EXPECT_EQ(x->horizon, row.horizon);
        EXPECT_EQ(x->mindur, row.mindur);
        EXPECT_EQ(x->maxdur, row.maxdur);
        EXPECT_EQ(x->events, 10);
        EXPECT_EQ(x->horizon_ms, 1000.0f);
        EXPECT_EQ(x->minfreq, 220.0f);
        EXPECT_EQ(x->maxfreq, 880.0f);
        EXPECT_EQ(x->minpan, 0.1f);
        EXPECT_EQ(x->maxpan, 0.9f);
        EXPECT_EQ(x->minamp, 0.1f);
        EXPECT_EQ(x->maxamp, 1.0f);
        EXPECT_EQ(x->mindur_ms, 150.0f);
        EXPECT_EQ(x->maxdur_ms, 750.0f);
        EXPECT_EQ(x->transpose, 1.0f);
        EXPECT_EQ(x->pitchdev, 0.0f);
        EXPECT_EQ(x->lowblock, 0.0f);
        EXPECT_EQ(x->highblock, 0.0f);
        EXPECT_EQ(x->scale_len, 0);
        EXPECT_EQ(x->mute, 0);
        EXPECT_EQ(x->steady, 0);
        EXPECT_EQ(x->constrain_scale, 0);
        EXPECT_EQ(x->hosed, 0);
        EXPECT_EQ(x->x_f, 0);
        for (t_tableref *t : {x->wavebuf, x->windowbuf})
        {
            EXPECT_EQ(t->frames, 0);
            EXPECT_EQ(t->channels, 1);
            EXPECT_EQ(t->samples, nullptr);
        }
        int cleared = 0;
        for (int i = 0; i < MAXGRAINS; i++)
            cleared += x->grains[i].ephase == 1e10f;
        EXPECT_EQ(cleared, MAXGRAINS);
        destroy(x);
    }
    set_samplerate(44100);
}

TEST(Creation, AllocationFailureGivesNoObject)
{
    destroy(create());  // the module is loaded and its symbols made before counting
    for (int n : {1, 2, 3})
    {
        SCOPED_TRACE(n);
        const size_t before = bytes_outstanding();
        clear_console();
        fail_getbytes(n);
        t_motlet *x = create();
        EXPECT_EQ(x, nullptr);
        ASSERT_EQ(console().size(), 1u);
        EXPECT_EQ(console()[0].kind, "error");
        EXPECT_EQ(console()[0].text, "motlet~: out of memory");
        EXPECT_EQ(bytes_outstanding(), before);
        EXPECT_TRUE(freebytes_sizes_matched());
    }
    fail_getbytes(0);
    t_motlet *x = create();
    ASSERT_NE(x, nullptr);
    destroy(x);
}

TEST(Creation, DestroyReleasesEverything)
{
    const size_t before = bytes_outstanding();
    t_motlet *x = create();
    EXPECT_EQ(bytes_outstanding(), before + 512 * 36 + 8192 * 4 + 512 * 16);
    const void *g = x->grains, *s = x->pitchscale, *v = x->voices;
    const size_t k = freed().size();
    destroy(x);
    ASSERT_EQ(freed().size(), k + 3);
    EXPECT_EQ(freed()[k].block, g);
    EXPECT_EQ(freed()[k].size, 512u * 36);
    EXPECT_EQ(freed()[k + 1].block, s);
    EXPECT_EQ(freed()[k + 1].size, 8192u * 4);
    EXPECT_EQ(freed()[k + 2].block, v);  // the slots' companions
    EXPECT_EQ(freed()[k + 2].size, 512u * 16);
    EXPECT_EQ(bytes_outstanding(), before);
    EXPECT_TRUE(freebytes_sizes_matched());
    // the two table references are the C heap's: LeakSanitizer reports them if kept
}

TEST(Creation, InitWithFlagKeepsSettings)
{
    set_samplerate(48000);
    t_motlet *x = create(atoms({"a", "b"}));
    set_samplerate(44100);
    x->events = 3;
    x->horizon_ms = 145;  // 145 * 0.001 * 48000 lies just below 6960
    x->mindur_ms = 10;
    x->maxdur_ms = 20.5f;
    x->minfreq = 100;
    x->maxamp = 0.5f;
    x->transpose = 2;
    x->mute = 1;
    x->steady = 1;
    x->scale_len = 4;
    x->hosed = 1;
    for (int i = 0; i < MAXGRAINS; i++)
        x->grains[i] = grain(0.5f, 0.25f, 0.75f, i, 1.5f, (float)(i % 3), 0.1f, 0.2f);
    t_motlet before = *x;
    motlet_init(x, 1);
    EXPECT_EQ(x->horizon, 6959);
    EXPECT_NE((int)(145.0 * (0.001 * 48000.0)), 6959) << "the case tells the orders apart";
    EXPECT_EQ(x->mindur, (float)(10.0 * 0.001 * 48000.0));
    EXPECT_EQ(x->maxdur, (float)(20.5 * 0.001 * 48000.0));
    before.horizon = x->horizon;
    before.mindur = x->mindur;
    before.maxdur = x->maxdur;
    EXPECT_EQ(std::memcmp(&before, x, sizeof before), 0) << "settings, names, rate, flags kept";
    for (int i = 0; i < MAXGRAINS; i++)
    {
        t_grain g = grain(0.5f, 0.25f, 0.75f, i, 1.5f, 1e10f, 0.1f, 0.2f);
        ASSERT_TRUE(same(x->grains[i], g)) << i << " " << show(x->grains[i]);
    }
    destroy(x);
}

TEST(Creation, EachCreationReseedsTheSharedGenerator)
{
    // two instances made within one second of the clock restart the same sequence
    for (int attempt = 0; attempt < 3; attempt++)
    {
        const time_t t0 = time(nullptr);
        t_motlet *a = create();
        const int r1 = rand(), r2 = rand();
        t_motlet *b = create();
        const int s1 = rand(), s2 = rand();
        const bool same_second = time(nullptr) == t0;
        destroy(a);
        destroy(b);
        if (!same_second)
            continue;
        EXPECT_EQ(r1, s1);
        EXPECT_EQ(r2, s2);
        return;
    }
    FAIL() << "the clock moved at every attempt";
}

TEST(Creation, Assist)
{
    t_motlet *x = create();
    const struct
    {
        int kind, index;
        const char *text;
    } table[] = {
        {1, 0, "(mesages) No Signal Input"},
        {2, 0, "(signal) Output 1"},
        {2, 1, "(signal) Output 2"},
        {1, 1, nullptr},
        {2, 2, nullptr},
        {3, 0, nullptr},
        {0, 0, nullptr},
        {2, -1, nullptr},
    };
    for (auto &row : table)
    {
        char buf[64];
        std::memset(buf, 'u', sizeof buf);
        buf[63] = 0;
        motlet_assist(x, nullptr, row.kind, row.index, buf);
        if (row.text)
        {
            EXPECT_STREQ(buf, row.text);
            EXPECT_EQ(buf[strlen(row.text) + 1], 'u') << "one text and its zero";
        }
        else
            EXPECT_EQ(std::string(buf), std::string(63, 'u')) << row.kind << " " << row.index;
    }
    destroy(x);
}

/* ---- grain table ---- */

TEST(GrainTable, InfoLinesAndActivity)
{
    t_motlet *x = create(atoms({"iw", "ie"}));
    clear_console();
    send(x, "info");
    EXPECT_EQ(console(),
        (std::vector<Line>{{"post", "0 active grains", nullptr}, {"post", "wavename iw", nullptr},
            {"post", "windowname ie", nullptr}}));
    // no window bound yet: a slot at position 0 or more is free
    x->grains[0].ephase = 0;
    x->grains[1].ephase = -0.5f;
    EXPECT_EQ(find_free_slot(x), 0);
    clear_console();
    send(x, "info");
    EXPECT_EQ(console().at(0).text, "1 active grains");
    // 8 window frames bound by another name: a position equal to the count is free
    set_array("other", {1});
    set_array("ie8", ramp(8, 0.1f, 0.1f));
    send(x, "setbuf", atoms({"other", "ie8"}));
    x->grains[0].ephase = 8.0f;
    x->grains[1].ephase = 7.99f;
    x->grains[2].ephase = 0;
    x->grains[3].ephase = NaN;  // free
    x->grains[4].ephase = -1;   // below the count: counted, though it never sounds
    EXPECT_EQ(find_free_slot(x), 0);
    clear_console();
    send(x, "info");
    EXPECT_EQ(console(),
        (std::vector<Line>{{"post", "3 active grains", nullptr}, {"post", "wavename iw", nullptr},
            {"post", "windowname ie", nullptr}}));
    for (int i = 0; i < 5; i++)
        x->grains[i].ephase = 0;
    EXPECT_EQ(find_free_slot(x), 5);
    for (int i = 0; i < MAXGRAINS; i++)
        x->grains[i].ephase = 1;
    EXPECT_EQ(find_free_slot(x), -1);
    destroy(x);
    delete_array("other");
    delete_array("ie8");
}

/* ---- sample tables ---- */

TEST(Setbuf, FailureTableAndEdgeCases)
{
    t_motlet *x = create(atoms({"cw", "ce"}));
    set_array("w", ramp(5, 1, 1));
    set_array("e", ramp(7, 1, 1));
    set_bad_template("bad");
    const struct
    {
        std::vector<t_atom> args;
        std::vector<std::string> errors;
        int wave, window;  // frame counts afterwards
        short hosed;
    } table[] = {
        {atoms({"w", "e"}), {}, 5, 7, 0},
        /* a name left out: the silence it brings says so, after the binding's lines */
        {{},
            {"motlet~: setbuf needs a wave and a window array name, both are missing: silent "
             "until both arrays are bound (setbuf or set with two names, or the next start of "
             "DSP, which binds the names info prints)"},
            0, 0, 1},
        {atoms({"w", "e"}), {}, 5, 7, 0},  // success after failure
        {atoms({"w"}),
            {"motlet~: setbuf needs a wave and a window array name, the window's is missing: "
             "silent until both arrays are bound (setbuf or set with two names, or the next "
             "start of DSP, which binds the names info prints)"},
            5, 0, 1},
        {atoms({"nowave", "nowin"}),
            {"motlet~: nowave: no such array", "motlet~: nowin: no such array"}, 0, 0, 1},
        {atoms({"", "nowin"}),
            {"motlet~: nowin: no such array",
                "motlet~: setbuf needs a wave and a window array name, the wave's is missing: "
                "silent until both arrays are bound (setbuf or set with two names, or the next "
                "start of DSP, which binds the names info prints)"},
            0, 0, 1},
        {atoms({"nowave", "e"}), {"motlet~: nowave: no such array"}, 0, 7, 1},
        {atoms({"w", "nowin"}), {"motlet~: nowin: no such array"}, 5, 0, 1},
        {atoms({"bad", "e"}), {"bad: bad template for motlet~"}, 0, 7, 1},
        {atoms({"w", "bad"}), {"bad: bad template for motlet~"}, 5, 0, 1},
        {atoms({"bad", "bad"}), {"bad: bad template for motlet~", "bad: bad template for motlet~"},
            0, 0, 1},
        {atoms({"e", "w"}), {}, 7, 5, 0},
    };
    int row = 0;
    for (auto &r : table)
    {
        SCOPED_TRACE(row++);
        for (int i = 0; i < MAXGRAINS; i++)
            x->grains[i] = grain(1, 1, 1, i, 0, (float)i, 1, 1);
        t_motlet before = *x;
        const t_word *ws = x->wavebuf->samples, *es = x->windowbuf->samples;
        const int uw = used_in_dsp("w"), ue = used_in_dsp("e");
        clear_console();
        ASSERT_TRUE(send(x, "setbuf", r.args));
        std::vector<Line> want;
        for (auto &t : r.errors)
            want.push_back({"error", t, x});
        EXPECT_EQ(console(), want);
        for (auto &l : console())
            EXPECT_EQ(l.object, x);
        EXPECT_EQ(x->hosed, r.hosed);
        EXPECT_EQ(x->wavebuf->frames, r.wave);
        EXPECT_EQ(x->windowbuf->frames, r.window);
        EXPECT_EQ(x->wavebuf->channels, 1);
        EXPECT_EQ(x->windowbuf->channels, 1);
        // a table that failed keeps its old address, one bound has the array's
        auto expect_samples = [&](const t_tableref *t, const t_word *old, int frames) {
            if (frames == 5)
                EXPECT_EQ(t->samples, array_words("w"));
            else if (frames == 7)
                EXPECT_EQ(t->samples, array_words("e"));
            else
                EXPECT_EQ(t->samples, old);
        };
        expect_samples(x->wavebuf, ws, r.wave);
        expect_samples(x->windowbuf, es, r.window);
        EXPECT_EQ(used_in_dsp("w") - uw, (r.wave == 5) + (r.window == 5));
        EXPECT_EQ(used_in_dsp("e") - ue, (r.wave == 7) + (r.window == 7));
        EXPECT_EQ(used_in_dsp("bad"), 0);
        // nothing else moved: not the names, not a slot
        before.hosed = x->hosed;
        EXPECT_EQ(std::memcmp(&before, x, sizeof before), 0);
        for (int i = 0; i < MAXGRAINS; i++)
            ASSERT_TRUE(same(x->grains[i], grain(1, 1, 1, i, 0, (float)i, 1, 1)));
    }
    clear_console();
    send(x, "info");
    EXPECT_EQ(console().at(1).text, "wavename cw");
    EXPECT_EQ(console().at(2).text, "windowname ce");
    destroy(x);
    for (auto n : {"w", "e", "bad"})
        delete_array(n);
}

TEST(Setbuf, ReloadBindsLikeTheChain)
{
    set_array("rw", ramp(3, 1, 1));
    set_array("re", ramp(4, 1, 1));
    set_bad_template("rbad");
    const std::vector<std::vector<t_atom>> names = {atoms({"rw", "re"}), atoms({"rw", "nore"}),
        atoms({"rbad", "re"}), atoms({"norw", "rbad"}), atoms({"rw"})};
    for (auto &args : names)
    {
        t_motlet *a = create(args), *b = create(args);
        set_array("xw", {5});
        set_array("xe", {5});
        send(a, "setbuf", atoms({"xw", "xe"}));  // reload goes back to the creation names
        clear_console();
        motlet_reload(a);
        const std::vector<std::string> by_reload = texts();
        clear_console();
        dsp(b, 4, 44100);
        std::vector<std::string> by_dsp = texts();
        if (b->hosed)
        {
            ASSERT_EQ(by_dsp.back(), "You need some valid buffers");
            by_dsp.pop_back();
        }
        EXPECT_EQ(by_reload, by_dsp);
        EXPECT_EQ(a->hosed, b->hosed);
        EXPECT_EQ(a->wavebuf->frames, b->wavebuf->frames);
        EXPECT_EQ(a->windowbuf->frames, b->windowbuf->frames);
        if (a->wavebuf->frames)
            EXPECT_EQ(a->wavebuf->samples, b->wavebuf->samples);
        if (a->windowbuf->frames)
            EXPECT_EQ(a->windowbuf->samples, b->windowbuf->samples);
        destroy(a);
        destroy(b);
    }
    for (auto n : {"rw", "re", "rbad", "xw", "xe"})
        delete_array(n);
}

/* "set" binds as "setbuf" does, with the same lines, and keeps the names: a restart of
   DSP binds them again, where after "setbuf" it binds the names kept before. */
TEST(Set, KeepsItsArraysAcrossDspRestartsWhereSetbufDoesNot)
{
    set_array("kw", ramp(3, 1, 1));
    set_array("ke", ramp(4, 1, 1));
    set_array("sw", ramp(5, 1, 1));
    set_array("se", ramp(6, 1, 1));
    t_motlet *x = create(atoms({"kw", "ke"}));
    dsp(x, 64, 44100);
    const std::map<std::string, int> frames = {{"kw", 3}, {"ke", 4}, {"sw", 5}, {"se", 6},
        {"later", 7}};
    auto bound = [&](const char *w, const char *e) {
        return x->wavebuf->samples == array_words(w) && x->wavebuf->frames == frames.at(w) &&
            x->windowbuf->samples == array_words(e) && x->windowbuf->frames == frames.at(e) &&
            !x->hosed;
    };
    ASSERT_TRUE(send(x, "set", atoms({"sw", "se"})));
    EXPECT_TRUE(bound("sw", "se")) << "bound at once";
    dsp(x, 64, 44100);
    EXPECT_TRUE(bound("sw", "se")) << "bound again when DSP restarts";
    clear_console();
    send(x, "info");
    EXPECT_EQ(texts(),
        (std::vector<std::string>{"0 active grains", "wavename sw", "windowname se"}));
    send(x, "setbuf", atoms({"kw", "ke"}));
    EXPECT_TRUE(bound("kw", "ke"));
    dsp(x, 64, 44100);
    EXPECT_TRUE(bound("sw", "se")) << "after setbuf, a restart brings back the names of set";

    /* a missing array: the lines of "setbuf", the name kept for an array made later */
    clear_console();
    send(x, "setbuf", atoms({"sw", "later"}));
    const std::vector<std::string> by_setbuf = texts();
    clear_console();
    send(x, "set", atoms({"sw", "later"}));
    EXPECT_EQ(texts(), by_setbuf);
    EXPECT_FALSE(by_setbuf.empty());
    EXPECT_EQ(x->hosed, 1);
    set_array("later", ramp(7, 1, 1));
    dsp(x, 64, 44100);
    EXPECT_TRUE(bound("sw", "later"));

    /* Pd refuses a "set" without two names; the names stay */
    clear_console();
    EXPECT_FALSE(send(x, "set", atoms({"kw"})));
    EXPECT_FALSE(send(x, "set", atoms({"kw", 1})));
    EXPECT_EQ(texts().size(), 2u);
    EXPECT_EQ(x->wavename, gensym("sw"));
    EXPECT_EQ(x->windowname, gensym("later"));
    destroy(x);
    for (auto n : {"kw", "ke", "sw", "se", "later"})
        delete_array(n);
}

/* ---- building the audio chain ---- */

TEST(Dsp, RebindsTheCreationNamesAtEveryBuild)
{
    t_motlet *x = create(atoms({"dw", "de"}));
    set_array("dw", ramp(5, 1, 1));
    set_array("de", ramp(8, 1, 1));
    set_array("ow", ramp(3, 1, 1));
    set_array("oe", ramp(2, 1, 1));
    clear_console();
    dsp(x, 16, 44100);
    EXPECT_TRUE(console().empty());
    EXPECT_EQ(chain(x).routine, &motlet_perform);
    const Chain &c = chain(x);  // instance, inlet, left, right, block length
    EXPECT_EQ(c.args,
        (std::vector<t_int>{(t_int)&motlet_perform, (t_int)x, (t_int)c.in.data(),
            (t_int)c.left.data(), (t_int)c.right.data(), 16}));
    EXPECT_EQ(x->wavebuf->samples, array_words("dw"));
    EXPECT_EQ(x->windowbuf->frames, 8);
    EXPECT_EQ(used_in_dsp("dw"), 1);
    send(x, "setbuf", atoms({"ow", "oe"}));
    EXPECT_EQ(x->wavebuf->frames, 3);
    dsp(x, 16, 44100);
    EXPECT_EQ(x->wavebuf->frames, 5);
    EXPECT_EQ(x->windowbuf->frames, 8);
    EXPECT_EQ(used_in_dsp("dw"), 2);
    delete_array("dw");
    set_array("dw", ramp(11, 1, 1));  // resized: the next build sees the new length
    dsp(x, 16, 44100);
    EXPECT_EQ(x->wavebuf->frames, 11);
    EXPECT_EQ(x->wavebuf->samples, array_words("dw"));
    destroy(x);
    for (auto n : {"dw", "de", "ow", "oe"})
        delete_array(n);
}

TEST(Dsp, MissingTablesGiveSilenceAndFreezeGrains)
{
    t_motlet *x = create(atoms({"mw", "me"}));
    set_array("mw", ramp(5, 0.1f, 0.1f));
    for (int i = 0; i < 6; i++)
        x->grains[i] = grain(1, 1, 1, 3 - i, 0.5f, 0.25f * (float)i, 0.5f, 0.25f);
    std::vector<t_grain> kept(x->grains, x->grains + MAXGRAINS);
    const t_motlet before = *x;
    for (float sr : {44100.0f, 48000.0f, 0.0f})  // a hosed build looks at no rate
    {
        SCOPED_TRACE(sr);
        clear_console();
        Chain &c = dsp(x, 8, sr);
        EXPECT_EQ(console(),
            (std::vector<Line>{{"error", "motlet~: me: no such array", x},
                {"post", "You need some valid buffers", nullptr}}));
        EXPECT_EQ(c.routine, &motlet_performhose);
        std::fill(c.left.begin(), c.left.end(), 9.0f);
        std::fill(c.right.begin(), c.right.end(), 9.0f);
        block(x, 3);
        for (int j = 0; j < 8; j++)
            EXPECT_TRUE(c.left[(size_t)j] == 0 && c.right[(size_t)j] == 0) << j;
        EXPECT_EQ(c.left[8], 9.0f) << "only n samples";
        EXPECT_EQ(x->sr, before.sr);
        EXPECT_EQ(x->horizon, before.horizon);
        for (int i = 0; i < MAXGRAINS; i++)
            ASSERT_TRUE(same(x->grains[i], kept[(size_t)i])) << i;
    }
    set_array("me", ramp(4, 0.5f, 0.125f));
    clear_console();
    dsp(x, 8, 44100);
    EXPECT_TRUE(console().empty());
    EXPECT_EQ(chain(x).routine, &motlet_perform);
    block(x);
    EXPECT_NE(x->grains[0].ephase, kept[0].ephase) << "the grains play on";
    destroy(x);
    delete_array("mw");
    delete_array("me");
}

TEST(Dsp, RateChangeClearsGrainsAndRecomputes)
{
    t_motlet *x = create(atoms({"sw", "se"}));
    set_array("sw", {1});
    set_array("se", {1, 1});
    x->mindur_ms = 10;
    x->events = 4;
    auto fill = [&] {
        for (int i = 0; i < MAXGRAINS; i++)
            x->grains[i] = grain(1, 1, 1, 50, 0, 0, 0, 0);
    };
    const struct
    {
        float rate;
        bool warns, clears;
        float sr;
        int32_t horizon;
        float mindur, maxdur;
    } table[] = {
        {44100, false, false, 44100, 44100, 6615.0f, 33075.0f},  // nothing recomputed
        {48000, false, true, 48000, 48000, 480.0f, 36000.0f},
        {48000, false, false, 48000, 48000, 480.0f, 36000.0f},
        {0, true, true, 44100, 44100, 441.0f, 33075.0f},
        {0, true, true, 44100, 44100, 441.0f, 33075.0f},  // and again at each build at 0
        {44100, false, false, 44100, 44100, 441.0f, 33075.0f},
        {22050.5f, false, true, 22050.5f, 22050, (float)(10 * 0.001 * 22050.5),
            (float)(750 * 0.001 * 22050.5)},
    };
    int row = 0;
    for (auto &r : table)
    {
        SCOPED_TRACE(row++);
        fill();
        clear_console();
        dsp(x, 4, r.rate);
        if (r.warns)
            EXPECT_EQ(console(),
                (std::vector<Line>{{"post", "warning: zero sampling rate!", nullptr}}));
        else
            EXPECT_TRUE(console().empty());
        EXPECT_EQ(chain(x).routine, &motlet_perform);
        EXPECT_EQ(x->sr, r.sr);
        EXPECT_EQ(x->horizon, r.horizon);
        EXPECT_EQ(x->mindur, r.mindur);
        EXPECT_EQ(x->maxdur, r.maxdur);
        EXPECT_EQ(x->events, 4);
        const t_grain want = grain(1, 1, 1, 50, 0, r.clears ? 1e10f : 0.0f, 0, 0);
        for (int i = 0; i < MAXGRAINS; i++)
            ASSERT_TRUE(same(x->grains[i], want)) << i << show(x->grains[i]);
    }
    destroy(x);
    delete_array("sw");
    delete_array("se");
}

/* ---- the mixing loop ---- */

TEST_P(Perform, DelayCounting)
{
    const struct
    {
        int32_t delay;
        int n, first;  // block length, first sounding sample counted from the first block
    } table[] = {
        {100, 64, 99},
        {0, 64, 0},
        {1, 64, 0},
        {-5, 64, 0},
        {2, 1, 1},
        {64, 64, 63},
        {65, 64, 64},
        {100, 7, 99},
    };
    for (auto &r : table)
    {
        SCOPED_TRACE(::testing::Message() << "delay " << r.delay << " n " << r.n);
        fresh();
        tables(std::vector<float>(4, 1.0f), std::vector<float>(1000, 0.5f));
        start(r.n);
        put(0, grain(1, 1, 0.5f, r.delay, 0, 0, 0.25f, 1));
        int first = -1;
        for (int done = 0; done < 200; done += r.n)
        {
            ASSERT_TRUE(step());
            for (int j = 0; j < r.n && first < 0; j++)
                if (L[(size_t)j] != 0)
                    first = done + j;
            if (done == 0 && r.delay == 100 && r.n == 64)
                EXPECT_EQ(x->grains[0].delay, 36);
        }
        EXPECT_EQ(first, r.first);
        EXPECT_EQ(x->grains[0].delay, r.delay > 0 ? 0 : r.delay);
    }
}

TEST_P(Perform, WindowOf512FramesEndsAfterFrame511)
{
    for (int n : {100, 64})
    {
        SCOPED_TRACE(n);
        fresh();
        tables(std::vector<float>(3, 1.0f), ramp(512, 1.0f / 512, 1.0f / 512));
        start(n);
        put(7, grain(1, 1, 1, 0, 0, 0, 1, 1));
        int done = 0;
        for (; done + n <= 512; done += n)
            ASSERT_TRUE(step());
        EXPECT_EQ(L[(size_t)n - 1], (float)(done) / 512) << "frame " << done - 1;
        if (done < 512)
        {
            const t_grain at_start = x->grains[7];
            ASSERT_TRUE(step());
            const int last = 511 - done;  // the sample that reads frame 511
            EXPECT_EQ(L[(size_t)last], 1.0f);
            for (int j = last + 1; j < n; j++)
                EXPECT_EQ(L[(size_t)j], 0.0f) << j;
            EXPECT_EQ(x->grains[7].phase, at_start.phase);
            EXPECT_EQ(x->grains[7].delay, at_start.delay);
        }
        EXPECT_EQ(x->grains[7].ephase, INACTIVE_PHASE) << "played to its end: cleared";
        EXPECT_EQ(active_grains(), 0);
        ASSERT_TRUE(step());
        EXPECT_TRUE(silent());
    }
}

TEST_P(Perform, WrapReadsFramesInOrder)
{
    const std::vector<float> wave = {1, 2, 4, 8};
    const float frames[] = {0, 1, 3, 0, 2, 3, 1, 2, 0, 1, 3, 0};
    for (int n : {1, 4, 9, 12})
    {
        SCOPED_TRACE(n);
        fresh();
        tables(wave, std::vector<float>(64, 1.0f));
        start(n);
        put(0, grain(1, 1, 0, 0, 0, 0, 1.5f, 1));
        std::vector<float> got;
        while (got.size() < 12)
        {
            ASSERT_TRUE(step());
            got.insert(got.end(), L.begin(), L.end());
            EXPECT_EQ(x->grains[0].phase, std::fmod(1.5f * (float)got.size(), 4.0f));
        }
        for (size_t k = 0; k < 12; k++)
            EXPECT_EQ(got[k], wave[(size_t)frames[k]]) << k;
    }
}

TEST_P(Perform, SlotsMixInIndexOrder)
{
    tables(std::vector<float>(2, 1.0f), std::vector<float>(100, 1.0f));
    start(16);
    // summed 5, 10, 20: (1e8 - 1e8) + 1 = 1; any other order loses the 1 or keeps 1e8
    put(5, grain(1e8f, 1, 1, 0, 0, 0, 0, 1));
    put(10, grain(-1e8f, 1, 1, 0, 0, 0, 0, 1));
    put(20, grain(1, 1, 1, 0, 0, 0, 0, 1));
    ASSERT_TRUE(step());
    for (int j = 0; j < 16; j++)
        EXPECT_EQ(L[(size_t)j], 1.0f) << j;
    EXPECT_NE((1.0f + -1e8f) + 1e8f, 1.0f) << "the order matters for these values";
}

TEST_P(Perform, ManySlotsMatchTheReference)
{
    // every kind of ordinary slot at once: waits across blocks, ends inside them, steps of
    // more than a table, zero steps, order-sensitive gains, free slots in between
    for (int n : {1, 7, 64, 100, 256})
    {
        SCOPED_TRACE(n);
        fresh();
        std::mt19937 gen(12345);
        auto u = [&](double a, double b) {
            return (float)std::uniform_real_distribution<>(a, b)(gen);
        };
        std::vector<float> wave(37), window(61);
        for (auto &v : wave)
            v = u(-1, 1);
        for (auto &v : window)
            v = u(0, 1);
        tables(wave, window);
        start(n);
        const float amps[] = {1e4f, -1e4f, 1e-3f, 0.3f, -7.5f, 3e6f};
        for (int i = 0; i < MAXGRAINS; i++)
        {
            const int kind = (int)(gen() % 10);
            float si = u(0, 2), esi = u(0.02, 1.5);
            if (kind == 0)
                si = u(37, 150);
            else if (kind == 1)
                si = 37;
            else if (kind == 2)
                si = 0;
            if (kind == 3 && i % 7 == 0)
                esi = 0;
            t_grain g = grain(amps[gen() % 6] * u(0.5, 1), u(0, 1), u(0, 1),
                (int32_t)(gen() % 300) - 3, u(0, 37), u(0, 61), si, esi);
            if (kind >= 8)
            {
                const float free_at[] = {61.0f, 61.5f, 1e10f, NaN};
                g.ephase = free_at[gen() % 4];
            }
            put(i, g);
        }
        for (int done = 0; done < 1200; done += n)
            ASSERT_TRUE(step()) << "at sample " << done;
    }
}

TEST_P(Perform, PositionsHeldInDoublePrecision)
{
    const int n = 4096;
    std::vector<float> wave = ramp(4096, 0, 1), window = ramp(2048, 1, 1);
    tables(wave, window);
    start(n);
    const float si = 0.1f, esi = 1.0f / 3;
    put(0, grain(1, 1, 0, 0, 0, 0, si, esi));
    ASSERT_TRUE(step());
    // the same grain with positions kept in 32-bit floats sounds different
    float p = 0, e = 0;
    int differ = 0;
    for (int j = 0; j < n; j++)
    {
        const float s = 1.0f * window[(size_t)e] * wave[(size_t)p];
        differ += s != L[(size_t)j];
        p += si;
        e += esi;
    }
    EXPECT_GT(differ, 0) << "the case tells double from float positions";
    ASSERT_TRUE(step()) << "and the positions stored as floats carry on";
}

TEST_P(Perform, MuteFreezesGrains)
{
    tables(ramp(5, 0.25f, 0.25f), std::vector<float>(1000, 1.0f));
    start(64);
    put(0, grain(1, 1, 0, 0, 0, 0, 0.5f, 1));        // 1000 samples to play, left only
    put(1, grain(1, 0, 0.5f, 150, 0, 0, 0.25f, 1));  // waiting, right only
    int left_samples = 0;
    auto run = [&] {
        const bool ok = step();
        for (float v : L)
            left_samples += v != 0;
        return ok;
    };
    ASSERT_TRUE(run());
    const struct
    {
        float arg;
        short stored;
    } table[] = {{0.5f, 0}, {1, 1}, {-1, -1}, {0, 0}, {1e6f, -32768}, {-0.99f, 0}, {-1e6f, -32768},
        {32767.9f, 32767}, {0, 0}};
    for (auto &r : table)
    {
        SCOPED_TRACE(r.arg);
        const std::vector<t_grain> before(x->grains, x->grains + MAXGRAINS);
        clear_console();
        ASSERT_TRUE(send(x, "mute", atoms({r.arg})));
        EXPECT_TRUE(console().empty());
        EXPECT_EQ(x->mute, r.stored);
        for (int k = 0; k < 3; k++)
            ASSERT_TRUE(run());
        if (r.stored)
        {
            EXPECT_TRUE(silent());
            for (int i = 0; i < MAXGRAINS; i++)
                ASSERT_TRUE(same(x->grains[i], before[(size_t)i])) << i;
        }
        else
            EXPECT_FALSE(silent());
    }
    for (int b = 0; b < 20; b++)
        ASSERT_TRUE(run());
    EXPECT_EQ(x->grains[0].ephase, INACTIVE_PHASE) << "played to its end: cleared";
    EXPECT_EQ(left_samples, 1000) << "muted blocks took nothing from the grain";
}

TEST_P(Perform, BlockLengthZero)
{
    tables(ramp(5, 1, 1), ramp(8, 1, 1));
    dsp(x, 0, 44100);
    ASSERT_EQ(chain(x).routine, &motlet_perform);
    put(0, grain(1, 1, 1, 0, 0, 0, 1, 1));
    put(1, grain(1, 1, 1, 5, 0, 0, 1, 1));
    Chain &c = chain(x);
    c.left[0] = c.right[0] = 5.0f;  // the stand-in keeps one sample beyond n
    block(x, 4);
    EXPECT_EQ(c.left[0], 5.0f);
    EXPECT_EQ(c.right[0], 5.0f);
    for (int i = 0; i < MAXGRAINS; i++)
        ASSERT_TRUE(same(x->grains[i], ref.slots[(size_t)i])) << i;
    send(x, "mute", atoms({1}));
    block(x);
    EXPECT_EQ(c.left[0], 5.0f);
}

TEST_P(Perform, EphaseAtTheWindowCountIsFree)
{
    tables(ramp(5, 1, 1), ramp(8, 1, 1));
    start(16);
    put(0, grain(1, 1, 1, 0, 0, 8.0f, 1, 1));
    put(1, grain(1, 1, 1, 0, 0, 7.5f, 1, 0.25f));
    EXPECT_EQ(active_grains(), 1);
    EXPECT_EQ(find_free_slot(x), 0);
    const t_grain kept = x->grains[0];
    ASSERT_TRUE(step());
    EXPECT_TRUE(same(x->grains[0], kept));
    EXPECT_EQ(L[0], 8.0f * 1 * 1) << "slot 1 reads window frame 7, wave frame 0";
    EXPECT_EQ(L[2], 0.0f) << "slot 1 ended after two samples";
}

/* Frame counts a float cannot hold: the limit the slots are compared with lies below the
   count, and no more than 192 frames below it. */
TEST(FrameLimit, BelowTheCountOfEveryLongTable)
{
    const int32_t counts[] = {(1 << 24) - 1, 1 << 24, (1 << 24) + 1, (1 << 24) + 3, (1 << 25) - 1,
        (1 << 30) + 1, (1 << 30) + 65, 2147483647};
    for (int32_t frames : counts)
    {
        const float limit = frame_limit(frames);
        EXPECT_LE((double)limit, (double)frames) << frames;
        EXPECT_LE((double)frames - (double)limit, 192.0) << frames;
        if ((double)(float)frames <= (double)frames)
            EXPECT_EQ(limit, (float)frames) << frames << ": held or rounded down, kept";
        else
            EXPECT_LT((double)limit, (double)frames) << frames << ": rounded up, taken lower";
    }
    EXPECT_EQ(frame_limit((1 << 24) + 3), 16777091.0f)
        << "2^24 + 3 rounds up to 2^24 + 4: the limit is 128 frames below the count";
}

/* A table of 2^24 + 3 frames as both wave and window, whose count rounds up as a float:
   slots just below the limit read the table's last readable frames, inside the array
   (AddressSanitizer would see a read past its end), and a slot at the limit is free. */
TEST_P(Perform, SlotsNearTheEndOfATableAbove2To24Frames)
{
    const int frames = (1 << 24) + 3;
    std::vector<float> v((size_t)frames);
    for (int i = 0; i < frames; i++)
        v[(size_t)i] = (float)(i % 4096 + 1);  // which frame was read shows in the sample
    tables(v, v);
    v = {};
    start(4);
    const float limit = frame_limit(frames), below = std::nextafter(limit, 0.0f);
    ASSERT_LT((double)limit, (double)frames);
    ASSERT_LT((int64_t)below, (int64_t)frames);
    put(0, grain(1, 1, 0, 0, below, below, 1, 1));  // both positions at the last frames
    put(1, grain(1, 1, 0, 0, 0, limit, 1, 1));      // at the limit: free
    EXPECT_EQ(active_grains(), 1);
    EXPECT_EQ(find_free_slot(x), 1);
    ASSERT_TRUE(step());
    const float last = (float)((int64_t)below % 4096 + 1);
    EXPECT_EQ(L[0], last * last) << "window and wave frame " << (int64_t)below;
    EXPECT_EQ(L[1], 0.0f) << "the grain ends once its window position reaches the limit";
    EXPECT_EQ(x->grains[1].ephase, limit) << "a free slot is left alone";
}

TEST_P(Perform, WindowReboundWhileGrainsSound)
{
    const std::vector<float> wave = ramp(6, 0.5f, 0.125f);
    tables(wave, std::vector<float>(512, 0.5f));
    start(64);
    put(0, grain(1, 1, 1, 0, 0, 0, 0.5f, 1));
    put(1, grain(0.5f, 1, 1, 0, 0, 40.0f, 0.75f, 1));
    ASSERT_TRUE(step());  // slot 0 at 64, slot 1 at 104
    // 100 frames: slot 1 is free at once, slot 0 ends when it reaches 100
    array("win100", ramp(100, 0.01f, 0.01f));
    ref.window = ramp(100, 0.01f, 0.01f);
    send(x, "setbuf", atoms({"pw", "win100"}));
    EXPECT_EQ(active_grains(), 1);
    EXPECT_EQ(find_free_slot(x), 1);
    ASSERT_TRUE(step());
    EXPECT_EQ(x->grains[0].ephase, INACTIVE_PHASE) << "played to its end: cleared";
    EXPECT_EQ(L[35], 1.0f * ref.window[99] * wave[1]) << "window frame 99, wave position 1.5";
    EXPECT_EQ(L[36], 0.0f);
    EXPECT_EQ(x->grains[1].ephase, 104.0f) << "a slot frozen behind the shorter window waits";
    // a longer window brings back the frozen grain, never the one that ended
    array("win300", std::vector<float>(300, 0.25f));
    ref.window = std::vector<float>(300, 0.25f);
    send(x, "setbuf", atoms({"pw", "win300"}));
    EXPECT_EQ(active_grains(), 1);
    ASSERT_TRUE(step());
    EXPECT_EQ(x->grains[0].ephase, INACTIVE_PHASE);
    EXPECT_NE(L[0], 0.0f) << "the frozen grain sounds again";
    for (int b = 0; b < 5; b++)
        ASSERT_TRUE(step());
    EXPECT_EQ(x->grains[1].ephase, INACTIVE_PHASE);
}

TEST_P(Perform, InletNeverRead)
{
    for (bool inplace : {false, true})
    {
        SCOPED_TRACE(inplace);
        fresh();
        tables(ramp(7, -0.5f, 0.25f), ramp(16, 0.0625f, 0.0625f));
        start(32, inplace);
        if (inplace)
            EXPECT_EQ(out(0), chain(x).in.data()) << "the inlet is the left outlet";
        put(0, grain(0.5f, 0.75f, 0.25f, 0, 0, 0, 0.6f, 0.125f));
        put(3, grain(-0.25f, 0.5f, 0.5f, 40, 0, 0, 2.5f, 0.5f));
        x->x_f = 3;  // a float at the inlet
        bool sounded = false;
        for (int b = 0; b < 6; b++)
        {
            ASSERT_TRUE(step(100.0f + (float)b));
            sounded = sounded || !silent();
        }
        EXPECT_TRUE(sounded);
    }
}

/* Slots that no grain maker writes, and tables that change under sounding grains: the
   loop reads nothing outside a table (the sanitizer build checks every read), ends, and
   does what the object documents; an ordinary grain on either side plays on exactly. */
TEST_P(Perform, HostileSlots)
{
    enum Setup
    {
        PLAIN,
        WAVE_REBOUND_SHORTER,  // bound to 40 frames at the build, then to 5
        WAVE_FAILS_AFTER_DSP,  // "setbuf" with a missing wave array while grains sound
        WINDOW_FAILS_AFTER_DSP,
        WAVE_OF_0_FRAMES,  // an empty array, bound at the build
        WINDOW_OF_0_FRAMES,
    };
    enum Outcome
    {
        CLEARED,     // ephase 1e10 at the first block, nothing else written
        PLAYS,       // sounds, with the wave position brought into the table
        ONE_SAMPLE,  // plays one sample, then its slot is free
        NEVER_ENDS,  // still at window frame 0 after every block
        FROZEN,      // silence; this slot and every other one unchanged
        FREE,        // not active: never sounds, never written
    };
    const struct
    {
        const char *name;
        float si, esi, phase, ephase;
        int32_t delay;
        Setup setup;
        Outcome outcome;
    } table[] = {
        {"si 1e30", 1e30f, 0.25f, 0, 0, 0, PLAIN, PLAYS},
        {"si FLT_MAX", FLT_MAX, 0.25f, 0, 0, 0, PLAIN, PLAYS},
        {"si 7.5 tables", 37.5f, 0.25f, 0, 0, 0, PLAIN, PLAYS},
        {"si +inf", INF, 0.25f, 0, 0, 0, PLAIN, CLEARED},
        {"si -inf", -INF, 0.25f, 0, 0, 0, PLAIN, CLEARED},
        {"si NaN", NaN, 0.25f, 0, 0, 0, PLAIN, CLEARED},
        {"si 0", 0, 0.25f, 0, 0, 0, PLAIN, PLAYS},
        {"si -0.5", -0.5f, 0.25f, 0, 0, 0, PLAIN, CLEARED},
        {"esi 1e30", 0.75f, 1e30f, 0, 0, 0, PLAIN, ONE_SAMPLE},
        {"esi +inf", 0.75f, INF, 0, 0, 0, PLAIN, ONE_SAMPLE},
        {"esi -inf", 0.75f, -INF, 0, 0, 0, PLAIN, CLEARED},
        {"esi NaN", 0.75f, NaN, 0, 0, 0, PLAIN, CLEARED},
        {"esi 0", 0.75f, 0, 0, 0, 0, PLAIN, NEVER_ENDS},
        {"esi -0.5", 0.75f, -0.5f, 0, 0, 0, PLAIN, CLEARED},
        {"phase past a shorter wave", 0.75f, 0.25f, 30.25f, 0, 0, WAVE_REBOUND_SHORTER, PLAYS},
        {"phase 1e20", 0.75f, 0.25f, 1e20f, 0, 0, PLAIN, PLAYS},
        {"phase -1", 0.75f, 0.25f, -1, 0, 0, PLAIN, CLEARED},
        {"phase NaN", 0.75f, 0.25f, NaN, 0, 0, PLAIN, CLEARED},
        {"phase +inf", 0.75f, 0.25f, INF, 0, 0, PLAIN, CLEARED},
        {"ephase -1", 0.75f, 0.25f, 0, -1, 0, PLAIN, CLEARED},
        {"ephase NaN", 0.75f, 0.25f, 0, NaN, 0, PLAIN, FREE},
        {"ephase -inf", 0.75f, 0.25f, 0, -INF, 0, PLAIN, CLEARED},
        {"delay INT32_MIN", 0.75f, 0.25f, 0, 0, INT32_MIN, PLAIN, PLAYS},
        {"delay INT32_MAX", 0.75f, 0.25f, 0, 0, INT32_MAX, PLAIN, PLAYS},
        {"wave fails after dsp", 0.75f, 0.25f, 1.5f, 2, 0, WAVE_FAILS_AFTER_DSP, FROZEN},
        {"window fails after dsp", 0.75f, 0.25f, 1.5f, 2, 0, WINDOW_FAILS_AFTER_DSP, FROZEN},
        {"wave of 0 frames", 0.75f, 0.25f, 1.5f, 2, 0, WAVE_OF_0_FRAMES, FROZEN},
        {"window of 0 frames", 0.75f, 0.25f, 1.5f, 2, 0, WINDOW_OF_0_FRAMES, FROZEN},
    };
    const std::vector<float> wave = {0.5f, -0.25f, 0.75f, 1.0f, -1.0f};
    const std::vector<float> window = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f, 0.6f, 0.4f, 0.2f};
    const int H = 3;  // the hostile slot, between two ordinary ones
    for (int n : {1, 7, 64})
        for (auto &c : table)
        {
            SCOPED_TRACE(::testing::Message() << c.name << ", blocks of " << n);
            fresh();
            switch (c.setup)
            {
            case WAVE_REBOUND_SHORTER:
                tables(ramp(40, 0.01f, 0.01f), window);
                break;
            case WAVE_OF_0_FRAMES:
                tables({}, window);
                break;
            case WINDOW_OF_0_FRAMES:
                tables(wave, {});
                break;
            default:
                tables(wave, window);
            }
            start(n);
            const t_grain hostile =
                grain(0.25f, 0.3f, 0.9f, c.delay, c.phase, c.ephase, c.si, c.esi);
            put(0, grain(0.5f, 0.8f, 0.6f, 3, 0, 0, 0.75f, 0.25f));
            put(H, hostile);
            put(9, grain(-0.75f, 0.6f, 0.8f, 0, 0.5f, 1.25f, 1.25f, 0.125f));
            if (c.setup == WAVE_REBOUND_SHORTER)
            {
                array("short", wave);
                send(x, "setbuf", atoms({"short", "pe"}));
                ref.wave = wave;
            }
            else if (c.setup == WAVE_FAILS_AFTER_DSP)
            {
                send(x, "setbuf", atoms({"nosuch", "pe"}));
                ref.wave.clear();
            }
            else if (c.setup == WINDOW_FAILS_AFTER_DSP)
            {
                send(x, "setbuf", atoms({"pw", "nosuch"}));
                ref.window.clear();
            }
            const std::vector<t_grain> before(x->grains, x->grains + MAXGRAINS);
            int done = 0;
            for (; done < 120; done += n)
            {
                ASSERT_TRUE(step()) << "at sample " << done;
                if (done > 0)
                    continue;
                const t_grain &g = x->grains[H];
                switch (c.outcome)
                {
                case CLEARED:
                {
                    t_grain want = hostile;
                    want.ephase = 1e10f;
                    EXPECT_TRUE(same(g, want)) << show(g);
                    break;
                }
                case PLAYS:
                    if (c.delay <= 0)
                        EXPECT_GT(g.ephase, hostile.ephase) << "sounds from the first sample";
                    else
                        EXPECT_EQ(g.delay, hostile.delay - n);
                    break;
                case ONE_SAMPLE:
                    EXPECT_GE(g.ephase, 8.0f);
                    EXPECT_EQ(g.phase, hostile.phase);
                    break;
                case FROZEN:
                case FREE:
                    EXPECT_TRUE(same(g, hostile)) << show(g);
                    break;
                case NEVER_ENDS:
                    break;
                }
            }
            if (c.outcome == NEVER_ENDS)
                EXPECT_EQ(x->grains[H].ephase, 0.0f);
            if (c.outcome == FREE)
                EXPECT_TRUE(same(x->grains[H], hostile));
            if (c.outcome == PLAYS && c.delay != INT32_MAX)
                EXPECT_TRUE(x->grains[H].ephase >= 8.0f) << "ended in its time";
            if (c.outcome != FROZEN)
                continue;
            EXPECT_TRUE(silent());
            for (int i = 0; i < MAXGRAINS; i++)
                ASSERT_TRUE(same(x->grains[i], before[(size_t)i])) << i;
            // bound again, every grain plays on from where it stood
            array("good_wave", wave);
            array("good_window", window);
            send(x, "setbuf", atoms({"good_wave", "good_window"}));
            ref.wave = wave;
            ref.window = window;
            for (done = 0; done < 120; done += n)
                ASSERT_TRUE(step()) << "after rebinding, at sample " << done;
            EXPECT_GE(x->grains[H].ephase, 8.0f);
        }
}

/* A lone grain whose steps a double cannot add exactly at its positions: each addition
   rounds (here a quarter of a unit in the last place, down, every sample), and the grain
   reads the frames those additions reach, in every build of the loop, the one that plays
   a lone grain many samples at a time included; in the wave, and in the window. From one
   float step below frame 1000, the exact sums would reach frame 1000 on sample 996, the
   rounded ones reach it on 997. */
TEST_P(Perform, ALoneGrainWhoseAdditionsRoundReadsTheFramesTheyReach)
{
    const int n = 1024;
    const float from = 1000.0f - 0x1p-14f;     // a float step below 1000, where doubles step 2^-43
    const float step_by = 2156109 * 0x1p-45f;  // 539027.25 steps of 2^-43
    /* the case: where repeated addition and the exact sums (in units of 2^-45) reach 1000 */
    int rounded = -1, exact = -1;
    double at = from;
    for (int k = 0; k < n && rounded < 0; k++, at += (double)step_by)
        if (at >= 1000)
            rounded = k;
    const int64_t units = ((int64_t)1000 << 45) - ((int64_t)1 << 31);
    for (int k = 0; k < n && exact < 0; k++)
        if (units + k * (int64_t)2156109 >= (int64_t)1000 << 45)
            exact = k;
    ASSERT_EQ((double)from * 0x1p45, (double)units);
    ASSERT_EQ(rounded, 997);
    ASSERT_EQ(exact, 996);
    for (bool window : {false, true})
    {
        SCOPED_TRACE(window ? "the window's position" : "the wave's position");
        fresh();
        const std::vector<float> frames = ramp(1024, 0, 1), ones(1024, 1.0f);
        tables(window ? ones : frames, window ? frames : ones);
        start(n);
        const t_grain g = window ? grain(1, 1, 0, 0, 0, from, 0, step_by)
                                 : grain(1, 1, 0, 0, from, 0, step_by, 0.5f);
        put(0, g);
        ASSERT_TRUE(step());
        EXPECT_EQ(L[996], 999.0f);
        EXPECT_EQ(L[997], 1000.0f);
        ASSERT_TRUE(step()) << "and on from the positions stored as floats";
    }
}

/* ---- arrays Pd frees without rebuilding the chain ---- */

/* Clearing the graph that holds an array (or the one inside an [array define]) frees it
   and unbinds its name, and Pd builds no new chain. From the next block on the object
   reads nothing: silence, no line inside the routine, then, from the clock, the lines a
   build of the chain prints for a missing array; every grain waits where it stood and
   plays on, bit for bit, once the arrays are back and the chain is built again. Other
   objects bound to the array's name ([receive]) are no loss, before or after. */
TEST_P(Perform, FreedArrayGoesSilentAndPlaysOnAfterTheRebuild)
{
    struct Case
    {
        const char *what;
        bool by_setbuf;        // the tables were bound by "setbuf sw se", not at the build
        bool wave, window;     // which arrays are freed
        int receivers;         // [receive]s sharing the freed array's name (or the wave's)
        bool receivers_after;  // bound after the build, not before
    };
    const Case cases[] = {
        {"wave freed", false, true, false, 0, false},
        {"window freed", false, false, true, 0, false},
        {"both freed", false, true, true, 0, false},
        {"setbuf-bound wave freed", true, true, false, 0, false},
        {"setbuf-bound window freed", true, false, true, 0, false},
        {"a receive shares the name, bound before", false, true, false, 1, false},
        {"a receive shares the name, bound after", false, false, true, 1, true},
        {"two receives share the name", true, true, false, 2, true},
    };
    const std::vector<float> wave = ramp(64, -0.5f, 1.0f / 64),
                             window = ramp(32, 0.03125f, 0.03125f);
    for (const Case &c : cases)
        for (int n : {1, 64})
        {
            SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(n));
            fresh();
            tables(wave, window);
            const char *wname = c.by_setbuf ? "sw" : "pw", *ename = c.by_setbuf ? "se" : "pe";
            const char *shared = c.window && !c.wave ? ename : wname;
            if (c.by_setbuf)
            {
                array("sw", wave);
                array("se", window);
            }
            for (int k = 0; k < c.receivers && !c.receivers_after; k++)
                bind_receiver(shared);
            start(n);
            if (c.by_setbuf)
                send(x, "setbuf", atoms({"sw", "se"}));
            for (int k = 0; k < c.receivers && c.receivers_after; k++)
                bind_receiver(shared);
            put(0, grain(0.5f, 0.75f, 0.25f, 0, 0, 0, 1.5f, 0.125f));
            put(5, grain(-0.25f, 0.5f, 0.5f, 100, 0, 0, 2.25f, 0.0625f));
            for (int done = 0; done < 96; done += n)
                ASSERT_TRUE(step()) << "a shared name is no loss, at sample " << done;
            ASSERT_EQ(active_grains(), 2);

            const std::vector<t_grain> before(x->grains, x->grains + MAXGRAINS);
            if (c.wave)
                delete_array(wname);
            if (c.window)
                delete_array(ename);
            hold_clocks(true);
            std::fill(out(0), out(0) + n, 5.0f);
            std::fill(out(1), out(1) + n, 5.0f);
            block(x);
            L.assign(out(0), out(0) + n);
            R.assign(out(1), out(1) + n);
            EXPECT_TRUE(silent());
            EXPECT_TRUE(console().empty()) << "nothing printed inside the audio routine";
            EXPECT_EQ(run_clocks(), 1);
            hold_clocks(false);
            std::vector<Line> want;
            if (c.wave)
                want.push_back({"error", std::string("motlet~: ") + wname + ": no such array", x});
            if (c.window)
                want.push_back({"error", std::string("motlet~: ") + ename + ": no such array", x});
            want.push_back({"post", "You need some valid buffers", nullptr});
            EXPECT_EQ(console(), want);
            for (const Line &l : console())
                if (l.kind == "error")
                    EXPECT_EQ(l.object, (const void *)x);
            clear_console();
            for (int b = 0; b < 4; b++)
            {
                block(x);
                L.assign(out(0), out(0) + n);
                R.assign(out(1), out(1) + n);
                EXPECT_TRUE(silent()) << "block " << b;
            }
            EXPECT_TRUE(console().empty()) << "the loss is reported once";
            for (int i = 0; i < MAXGRAINS; i++)
                ASSERT_TRUE(same(x->grains[i], before[(size_t)i])) << "slot " << i;

            // the arrays come back, Pd builds the chain: every grain plays on where it stood
            if (c.wave)
                array(wname, wave);
            if (c.window)
                array(ename, window);
            start(n);
            EXPECT_TRUE(console().empty());
            if (c.by_setbuf)
                send(x, "setbuf", atoms({"sw", "se"}));
            bool sounded = false;
            for (int done = 0; done < 600; done += n)
            {
                ASSERT_TRUE(step()) << "after the rebuild, at sample " << done;
                sounded = sounded || !silent();
            }
            EXPECT_TRUE(sounded);
            EXPECT_TRUE(console().empty());
            for (int k = 0; k < c.receivers; k++)
                unbind_receiver(shared);
            if (c.by_setbuf)
            {
                delete_array("sw");
                delete_array("se");
            }
        }
}

/* Pd moves an array's points without a new chain (an Alt-click adding or deleting a point
   on a graph of two arrays): from the next block on the grains read the points where they
   are now, of their new count, as if the tables had been bound again, with no line. */
TEST_P(Perform, AMovedArrayIsReadWhereItIsNow)
{
    for (int n : {1, 64})
    {
        SCOPED_TRACE(::testing::Message() << "blocks of " << n);
        fresh();
        tables(ramp(64, -0.5f, 1.0f / 64), ramp(32, 0.03125f, 0.03125f));
        start(n);
        put(0, grain(0.5f, 0.75f, 0.25f, 0, 0, 0, 1.5f, 0.0625f));
        put(3, grain(-0.25f, 0.5f, 0.5f, 40, 7, 0, 0.75f, 0.125f));
        for (int done = 0; done < 64; done += n)
            ASSERT_TRUE(step());
        const struct
        {
            bool wave;
            std::vector<float> v;
        } moves[] = {{true, ramp(64, 0.25f, -1.0f / 128)}, {false, ramp(40, 0.02f, 0.02f)},
            {true, ramp(37, 0.75f, -1.0f / 64)}, {false, ramp(24, 0.5f, 0.01f)}};
        for (const auto &m : moves)
        {
            move_array(m.wave ? "pw" : "pe", m.v);
            (m.wave ? ref.wave : ref.window) = m.v;
            for (int done = 0; done < 48; done += n)
                ASSERT_TRUE(step()) << "after a move of the " << (m.wave ? "wave" : "window");
            EXPECT_EQ(x->wavebuf->samples, array_words("pw"));
            EXPECT_EQ(x->windowbuf->frames, (int)ref.window.size());
        }
        EXPECT_TRUE(console().empty());
    }
}

/* The limits of the watch: a build of the chain before the clock has run makes the report
   moot (the build reports for itself); an instance deleted with its report pending takes
   its clock along; a muted instance notices too, and a table a failed "setbuf" left
   unbound is no loss. */
TEST_P(Perform, FreedArrayReportAndTheChain)
{
    tables(ramp(16, 0.25f, 0.0f), ramp(8, 0.5f, 0.0f));
    start(8);
    put(0, grain(1, 1, 1, 0, 0, 0, 1, 0.01f));
    ASSERT_TRUE(step());
    hold_clocks(true);
    delete_array("pw");
    block(x);
    set_array("pw", ref.wave);
    clear_console();
    start(8);  // Pd rebuilds the chain when an array is made
    EXPECT_EQ(run_clocks(), 0);
    EXPECT_TRUE(console().empty());
    hold_clocks(false);
    ref.slots[0] = x->grains[0];
    ASSERT_TRUE(step());
    EXPECT_FALSE(silent());

    // deleted with the report pending: no line, nothing left behind (the sanitizer build
    // checks the clock was freed)
    hold_clocks(true);
    delete_array("pe");
    block(x);
    destroy(x);
    x = nullptr;
    EXPECT_EQ(run_clocks(), 0);
    hold_clocks(false);
    EXPECT_TRUE(console().empty());

    // muted: the loss is noticed and reported all the same
    fresh();
    tables(ramp(16, 0.25f, 0.0f), ramp(8, 0.5f, 0.0f));
    start(8);
    put(0, grain(1, 1, 1, 0, 0, 0, 1, 0.01f));
    send(x, "mute", atoms({1}));
    block(x);
    delete_array("pe");
    block(x);
    EXPECT_EQ(texts(),
        (std::vector<std::string>{"motlet~: pe: no such array", "You need some valid buffers"}));

    // a "setbuf" naming a missing window leaves it unbound: the wave alone is watched
    set_array("pe", ref.window);
    start(8);
    send(x, "mute", atoms({0.0}));
    send(x, "setbuf", atoms({"pw", "nothing"}));
    clear_console();
    block(x, 3);
    EXPECT_TRUE(console().empty());
    delete_array("pw");
    block(x);
    EXPECT_EQ(texts(),
        (std::vector<std::string>{"motlet~: pw: no such array", "motlet~: nothing: no such array",
            "You need some valid buffers"}));
}
