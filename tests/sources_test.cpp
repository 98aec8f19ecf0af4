/* -sources S: a box that reads S wave arrays side by side, every grain at the same frame of
 * each. The flag and its names, "set" and "setbuf" with S + 1 names, the binding of arrays
 * of unequal length and of a freed one, "width", and -in recording S arrays at one head. */
#include "fixtures.h"
#include "pd_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace host;

namespace {

std::vector<float> ramp_from(int n, float first)
{
    std::vector<float> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = first + (float)i;
    return v;
}

/* The errors tied to x, in order. */
std::vector<std::string> errors_of(const t_motlet *x)
{
    std::vector<std::string> v;
    for (const Line &l : console())
        if (l.kind == "error" && l.object == x)
            v.push_back(l.text);
    return v;
}

const std::string TWICE = "motlet~: -sources given twice: the second is ignored";
const std::string MISSING =
    "motlet~: -sources needs a count of wave arrays from 1 to 16: made with one source";
std::string bad_count(const char *n)
{
    return std::string("motlet~: -sources ") + n +
        ": the count of wave arrays must be a whole number from 1 to 16: made with one source";
}

}  // namespace

/* The flag among the others, in any order before the names: the count, the names each
   source and the window take, the inlets (one record inlet per source) and outlets, and
   the one line of a bad, missing or second count, after which the box is today's. */
TEST(Sources, FlagCountsNamesAndInlets)
{
    const struct
    {
        std::vector<t_atom> args;
        int sources;
        std::vector<std::string> waves;
        std::string window;
        int inlets, outlets;
        std::vector<std::string> lines;
    } table[] = {
        {atoms({"-sources", 2, "l", "r", "w"}), 2, {"l", "r"}, "w", 0, 2, {}},
        {atoms({"-sources", 1, "l", "w"}), 1, {"l"}, "w", 0, 2, {}},
        {atoms({"-sources", 16}), 16,
            {"waveform", "waveform2", "waveform3", "waveform4", "waveform5", "waveform6",
                "waveform7", "waveform8", "waveform9", "waveform10", "waveform11", "waveform12",
                "waveform13", "waveform14", "waveform15", "waveform16"},
            "window", 0, 2, {}},
        {atoms({"-sources", 3, "a"}), 3, {"a", "waveform2", "waveform3"}, "window", 0, 2, {}},
        {atoms({"-in", "-sources", 2, "-channels", 4, "l", "r", "w"}), 2, {"l", "r"}, "w", 2, 4,
            {}},
        {atoms({"-mc", 3, "-pos", "-sources", 4, "-in", "a", "b", "c", "d", "w"}), 4,
            {"a", "b", "c", "d"}, "w", 5, 3,
            {"motlet~: -mc 3: this Pd has no multichannel signals: made with 3 outlets"}},
        {atoms({"-sources", 2, "-in", "-rate", "l", "r", "w"}), 2, {"l", "r"}, "w", 3, 2, {}},
        /* a bad count: today's box, whose window is the second name */
        {atoms({"-sources", 0, "l", "r"}), 1, {"l"}, "r", 0, 2, {bad_count("0")}},
        {atoms({"-sources", 17, "l", "r"}), 1, {"l"}, "r", 0, 2, {bad_count("17")}},
        {atoms({"-sources", 2.5, "l", "r"}), 1, {"l"}, "r", 0, 2, {bad_count("2.5")}},
        {atoms({"-sources", -2, "-in", "l", "r"}), 1, {"l"}, "r", 1, 2, {bad_count("-2")}},
        {atoms({"-sources", "l", "r"}), 1, {"l"}, "r", 0, 2, {MISSING}},
        {atoms({"-in", "-sources"}), 1, {"waveform"}, "window", 1, 2, {MISSING}},
        /* a second one: its count is passed over whatever it is */
        {atoms({"-sources", 2, "-sources", 3, "l", "r", "w"}), 2, {"l", "r"}, "w", 0, 2, {TWICE}},
        {atoms({"-sources", 2, "-sources", 99, "l", "r", "w"}), 2, {"l", "r"}, "w", 0, 2, {TWICE}},
        {atoms({"-sources", 0, "-sources", 2, "l", "r"}), 1, {"l"}, "r", 0, 2,
            {bad_count("0"), TWICE}},
        /* near misses and late flags */
        {atoms({"-source", 2, "l"}), 1, {"-source"}, "window", 0, 2,
            {"motlet~: -source is not a flag (did you mean -sources?): taken as the wave array's "
             "name"}},
        {atoms({"-sources", 3, "a", "-in", "c", "w"}), 3, {"a", "-in", "c"}, "w", 0, 2,
            {"motlet~: -in in a wave array's place is taken as its name: flags come before the "
             "names"}},
        {atoms({"-sources", 2, "a", "b", "-in", "-pos"}), 2, {"a", "b"}, "-in", 0, 2,
            {"motlet~: -in in the window array's place is taken as its name: flags come before "
             "the names",
                "motlet~: -pos after the array names is ignored: flags come before the names"}},
    };
    for (const auto &c : table)
    {
        std::string what;
        for (const t_atom &a : c.args)
            what += a.a_type == A_SYMBOL ? std::string(a.a_w.w_symbol->s_name) + " "
                                         : std::to_string(a.a_w.w_float) + " ";
        SCOPED_TRACE(what);
        clear_console();
        t_motlet *x = create(c.args);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->nsources, c.sources);
        EXPECT_EQ(x->width, 1.0f);
        std::vector<std::string> waves;
        for (int k = 0; k < x->nsources; k++)
            waves.push_back(x->srcnames[k]->s_name);
        EXPECT_EQ(waves, c.waves);
        EXPECT_EQ(x->wavename, x->srcnames[0]);
        EXPECT_EQ(x->srcbufs[0], x->wavebuf);
        EXPECT_EQ(x->windowname->s_name, c.window);
        EXPECT_EQ(signal_inlets(x), c.inlets);
        EXPECT_EQ(signal_outlets(x), c.outlets);
        EXPECT_EQ(errors_of(x), c.lines);
        for (int k = 1; k < MAXSOURCES; k++)
            EXPECT_EQ(x->srcbufs[k] != nullptr, k < x->nsources) << k;
        EXPECT_EQ(x->srcpans != nullptr, x->nsources > 1);
        EXPECT_EQ(x->fadepans != nullptr, x->nsources > 1);
        destroy(x);
    }
    EXPECT_EQ(bytes_outstanding(), 0u);
    EXPECT_TRUE(freebytes_sizes_matched());
}

/* Out of memory for the sources' pans: no object, nothing left behind. */
TEST(Sources, AllocationFailureGivesNoObject)
{
    load();
    const size_t before = bytes_outstanding();
    for (int n = 4; n <= 5; n++)  // the pans of the slots, then of the fading voices
    {
        clear_console();
        fail_getbytes(n);
        t_motlet *x = create(atoms({"-sources", 2, "l", "r", "w"}));
        fail_getbytes(0);
        EXPECT_EQ(x, nullptr) << n;
        EXPECT_EQ(texts(), std::vector<std::string>{"motlet~: out of memory"});
        EXPECT_EQ(bytes_outstanding(), before);
    }
    EXPECT_TRUE(freebytes_sizes_matched());
}

/* "-sources 1" is the default box: the same memory, the same samples, slots and lines over
   a seeded cloud, through a freed and rebuilt table too. */
TEST(Sources, OneSourceIsTheDefaultBox)
{
    load();
    set_array("one_w", fixture::sine(1000));
    set_array("one_e", fixture::hann(512));
    struct Run
    {
        std::vector<std::vector<float>> out;
        std::vector<t_grain> slots;
        std::vector<std::string> lines;
        size_t bytes;
    };
    auto run = [](std::vector<t_atom> args) {
        Run r;
        clear_console();
        const size_t before = bytes_outstanding();
        t_motlet *x = create(args);
        r.bytes = bytes_outstanding() - before;
        dsp(x, 64, 44100);
        send(x, "seed", atoms({7}));
        send(x, "grist", atoms({20, 200, 100, 400, 0.2, 0.8, 0.3, 1, 1}));
        send(x, "spray");
        r.out = render_outlets(x, 4096);
        send(x, "interp", atoms({"linear"}));
        send(x, "set", atoms({"one_w"}));  // refused by Pd, nothing changes
        send(x, "setbuf", atoms({"one_w", 1}));
        send(x, "spray");
        send(x, "info");
        for (auto &o : render_outlets(x, 2048))
            r.out.push_back(o);
        r.slots.assign(x->grains, x->grains + MAXGRAINS);
        for (const Line &l : console())
            r.lines.push_back(l.kind + ": " + l.text);
        destroy(x);
        return r;
    };
    const Run a = run(atoms({"one_w", "one_e"}));
    const Run b = run(atoms({"-sources", 1, "one_w", "one_e"}));
    EXPECT_EQ(a.bytes, b.bytes);
    ASSERT_EQ(a.out.size(), b.out.size());
    for (size_t k = 0; k < a.out.size(); k++)
        EXPECT_EQ(0, std::memcmp(a.out[k].data(), b.out[k].data(), a.out[k].size() * 4)) << k;
    EXPECT_EQ(0, std::memcmp(a.slots.data(), b.slots.data(), sizeof(t_grain) * MAXGRAINS));
    EXPECT_EQ(a.lines, b.lines);
    double energy = 0;
    for (float s : a.out[0])
        energy += (double)s * s;
    EXPECT_GT(energy, 0.0) << "the cloud sounded";
    delete_array("one_w");
    delete_array("one_e");
}

/* A box of one source: Pd's own checking of "set" and "setbuf", its lines tied to the box
   as before, and a refused message changes nothing. */
TEST(Sources, OneSourceSetAndSetbufArgumentsCheckedByPd)
{
    set_array("ck_w", ramp_from(5, 1));
    set_array("ck_e", ramp_from(6, 1));
    t_motlet *x = create(atoms({"ck_w", "ck_e"}));
    dsp(x, 64, 44100);
    const struct
    {
        const char *sel;
        std::vector<t_atom> args;
        bool taken;
    } table[] = {
        {"set", {}, false},
        {"set", atoms({"a"}), false},
        {"set", atoms({1, 2}), false},
        {"set", atoms({"a", 2}), false},
        {"setbuf", atoms({1}), false},
        {"setbuf", atoms({"a", 1}), false},
    };
    for (const auto &c : table)
    {
        SCOPED_TRACE(std::string(c.sel) + " " + std::to_string(c.args.size()));
        clear_console();
        EXPECT_EQ(send(x, c.sel, c.args), c.taken);
        ASSERT_EQ(console().size(), 1u);
        EXPECT_EQ(console()[0],
            (Line{"error",
                std::string("Bad arguments for message '") + c.sel + "' to object 'motlet~'", x}));
        EXPECT_EQ(*(t_pd *)x, motlet_class) << "the box's class is given back";
        EXPECT_EQ(x->wavename, gensym("ck_w"));
        EXPECT_EQ(x->windowname, gensym("ck_e"));
        EXPECT_EQ(x->wavebuf->samples, array_words("ck_w"));
        EXPECT_EQ(x->windowbuf->frames, 6);
    }
    /* setbuf with a name left out, set with two: as always */
    clear_console();
    EXPECT_TRUE(send(x, "setbuf", atoms({"ck_e"})));
    EXPECT_EQ(x->hosed, 1);
    EXPECT_EQ(errors_of(x).size(), 1u);
    EXPECT_EQ(*(t_pd *)x, motlet_class);
    EXPECT_TRUE(send(x, "set", atoms({"ck_e", "ck_w"})));
    EXPECT_EQ(*(t_pd *)x, motlet_class);
    EXPECT_EQ(x->wavename, gensym("ck_e"));
    EXPECT_EQ(x->srcnames[0], gensym("ck_e"));
    EXPECT_EQ(x->wavebuf->frames, 6);
    EXPECT_EQ(x->hosed, 0);
    destroy(x);
    delete_array("ck_w");
    delete_array("ck_e");
}

/* With S sources "set" takes exactly S + 1 names and keeps them across DSP restarts;
   anything else is one line and nothing changes. "setbuf" takes up to S + 1, those left
   out unbound with its line. "info" prints every name. */
TEST(Sources, SetAndSetbufTakeSPlusOneNames)
{
    for (const char *n : {"s_a", "s_b", "s_c", "s_d", "s_e", "s_f"})
        set_array(n, ramp_from(10, 1));
    t_motlet *x = create(atoms({"-sources", 3, "s_a", "s_b", "s_c", "s_e"}));
    dsp(x, 64, 44100);
    auto bound = [&](std::vector<const char *> w, const char *e) {
        for (int k = 0; k < 3; k++)
            if (x->srcbufs[k]->samples != array_words(w[(size_t)k]) || x->srcbufs[k]->frames != 10)
                return false;
        return x->windowbuf->samples == array_words(e) && !x->hosed;
    };
    ASSERT_TRUE(bound({"s_a", "s_b", "s_c"}, "s_e"));
    const std::string refused_set =
        "motlet~: set needs 4 array names, the 3 wave arrays' and then the window's: nothing "
        "changed";
    const std::string refused_setbuf =
        "motlet~: setbuf needs 4 array names, the 3 wave arrays' and then the window's: nothing "
        "changed";
    const struct
    {
        const char *sel;
        std::vector<t_atom> args;
        std::string line;
    } refusals[] = {
        {"set", {}, refused_set},
        {"set", atoms({"s_d"}), refused_set},
        {"set", atoms({"s_d", "s_c", "s_b"}), refused_set},
        {"set", atoms({"s_d", "s_c", "s_b", "s_a", "s_f"}), refused_set},
        {"set", atoms({"s_d", "s_c", 1, "s_f"}), refused_set},
        {"setbuf", atoms({"s_d", "s_c", "s_b", "s_a", "s_f"}), refused_setbuf},
        {"setbuf", atoms({"s_d", 0}), refused_setbuf},
    };
    for (const auto &r : refusals)
    {
        SCOPED_TRACE(std::string(r.sel) + " " + std::to_string(r.args.size()));
        clear_console();
        send(x, r.sel, r.args);
        EXPECT_EQ(errors_of(x), std::vector<std::string>{r.line});
        EXPECT_EQ(console().size(), 1u);
        EXPECT_TRUE(bound({"s_a", "s_b", "s_c"}, "s_e"));
        EXPECT_EQ(x->srcnames[1], gensym("s_b"));
    }
    /* four names: bound at once, kept, printed */
    clear_console();
    ASSERT_TRUE(send(x, "set", atoms({"s_d", "s_c", "s_b", "s_f"})));
    EXPECT_TRUE(console().empty());
    EXPECT_TRUE(bound({"s_d", "s_c", "s_b"}, "s_f"));
    EXPECT_EQ(x->wavename, gensym("s_d"));
    dsp(x, 64, 44100);
    EXPECT_TRUE(bound({"s_d", "s_c", "s_b"}, "s_f")) << "bound again when DSP restarts";
    send(x, "info");
    EXPECT_EQ(texts(),
        (std::vector<std::string>{"0 active grains", "wavenames s_d s_c s_b", "windowname s_f"}));
    /* setbuf: not kept; a missing name leaves its table unbound, silent, with the line */
    ASSERT_TRUE(send(x, "setbuf", atoms({"s_a", "s_b", "s_c", "s_e"})));
    EXPECT_TRUE(bound({"s_a", "s_b", "s_c"}, "s_e"));
    dsp(x, 64, 44100);
    EXPECT_TRUE(bound({"s_d", "s_c", "s_b"}, "s_f")) << "a restart brings back the names of set";
    const struct
    {
        std::vector<t_atom> args;
        int missing;
    } partial[] = {{atoms({"s_a", "s_b"}), 2}, {{}, 4}, {atoms({"s_a", "s_b", "s_c"}), 1}};
    for (const auto &p : partial)
    {
        clear_console();
        EXPECT_TRUE(send(x, "setbuf", p.args));
        EXPECT_EQ(x->hosed, 1);
        for (int k = 0; k < 3; k++)  // a missing wave array unbinds every source
            EXPECT_EQ(x->srcbufs[k]->frames, p.args.size() == 3 ? 10 : 0) << k;
        ASSERT_FALSE(errors_of(x).empty());
        EXPECT_EQ(errors_of(x).back(),
            "motlet~: setbuf needs 3 wave array names and a window array name, " +
                std::to_string(p.missing) +
                " missing: silent until every array is bound (setbuf or set with 4 names, or "
                "the next start of DSP, which binds the names info prints)");
        EXPECT_EQ(chain(x).routine, &motlet_perform);
        block(x);
        for (int j = 0; j < 64; j++)
            EXPECT_EQ(outlet_samples(x, 0)[j], 0.0f);
    }
    dsp(x, 64, 44100);
    EXPECT_TRUE(bound({"s_d", "s_c", "s_b"}, "s_f"));
    /* an array missing: the line of bind_table for it, silence, the names kept */
    clear_console();
    send(x, "set", atoms({"s_a", "nosuch", "s_c", "s_e"}));
    EXPECT_EQ(errors_of(x), std::vector<std::string>{"motlet~: nosuch: no such array"});
    EXPECT_EQ(x->hosed, 1);
    EXPECT_EQ(x->srcnames[1], gensym("nosuch"));
    EXPECT_EQ(x->wavebuf->frames, 0);
    set_array("nosuch", ramp_from(10, 1));
    dsp(x, 64, 44100);
    EXPECT_TRUE(bound({"s_a", "nosuch", "s_c"}, "s_e"));
    destroy(x);
    for (const char *n : {"s_a", "s_b", "s_c", "s_d", "s_e", "s_f", "nosuch"})
        delete_array(n);
}

/* Arrays of unequal length: every source holds the shortest count, and a line says so
   once for the same arrays and lengths, again when they change. The line comes from a
   clock, after the message that bound them: lengths that differ only in passing, while
   [soundfiler] resizes a stereo file's arrays one after the other with DSP on (the chain
   rebuilt after each), are not told. */
TEST(Sources, UnequalLengthsTakeTheShortestWithOneLine)
{
    set_array("u_l", ramp_from(441, 0));
    set_array("u_r", ramp_from(220, 1000));
    set_array("u_w", std::vector<float>(64, 1.0f));
    t_motlet *x = create(atoms({"-sources", 2, "u_l", "u_r", "u_w"}));
    const std::string line = "motlet~: the wave arrays differ in length (frames: u_l 441, u_r "
                             "220): grains read the first 220 frames of each";
    clear_console();
    dsp(x, 64, 44100);
    run_clocks();
    EXPECT_EQ(errors_of(x), std::vector<std::string>{line});
    EXPECT_EQ(x->srcbufs[0]->frames, 220);
    EXPECT_EQ(x->srcbufs[1]->frames, 220);
    EXPECT_EQ(x->srcbufs[0]->samples, array_words("u_l"));
    EXPECT_EQ(x->srcbufs[1]->samples, array_words("u_r"));
    clear_console();
    dsp(x, 64, 44100);
    send(x, "setbuf", atoms({"u_l", "u_r", "u_w"}));
    send(x, "set", atoms({"u_l", "u_r", "u_w"}));
    run_clocks();
    EXPECT_TRUE(console().empty()) << "once for the same arrays and lengths";
    /* another length: said again; equal lengths: nothing, and a difference after them is new */
    set_array("u_r", ramp_from(500, 1000));
    dsp(x, 64, 44100);
    run_clocks();
    EXPECT_EQ(errors_of(x),
        std::vector<std::string>{"motlet~: the wave arrays differ in length "
                                 "(frames: u_l 441, u_r 500): grains read "
                                 "the first 441 frames of each"});
    EXPECT_EQ(x->srcbufs[1]->frames, 441);
    clear_console();
    set_array("u_r", ramp_from(441, 1000));
    dsp(x, 64, 44100);
    run_clocks();
    EXPECT_TRUE(console().empty());
    EXPECT_EQ(x->srcbufs[1]->frames, 441);
    set_array("u_r", ramp_from(220, 1000));
    dsp(x, 64, 44100);
    run_clocks();
    EXPECT_EQ(errors_of(x), std::vector<std::string>{line});
    /* a moved array, shorter: after following it every source holds its count */
    move_array("u_l", ramp_from(100, 0));
    block(x);
    EXPECT_EQ(x->srcbufs[0]->frames, 100);
    EXPECT_EQ(x->srcbufs[1]->frames, 100);
    EXPECT_EQ(x->srcbufs[0]->samples, array_words("u_l"));
    move_array("u_l", ramp_from(300, 0));
    block(x);
    EXPECT_EQ(x->srcbufs[0]->frames, 220);
    EXPECT_EQ(x->srcbufs[1]->frames, 220);
    destroy(x);
    for (const char *n : {"u_l", "u_r", "u_w"})
        delete_array(n);
}

/* A freed second array silences the box from that block, with the lines a freed wave
   array gives, and the rebuild after its return plays again. */
TEST(Sources, FreedSecondArraySilencesAsTheWaveArrayDoes)
{
    const int stubs = array_stubs();
    auto lines_for = [](int freed) {
        const char *names[] = {"f_l", "f_r"};
        set_array("f_l", fixture::sine(512));
        set_array("f_r", fixture::sine(256));
        set_array("f_w", std::vector<float>(4096, 1.0f));
        t_motlet *x = create(atoms({"-sources", 2, "f_l", "f_r", "f_w"}));
        dsp(x, 64, 44100);
        send(x, "grain", atoms({50, 100, 1, 0.5}));
        block(x, 4);
        double before = 0;
        for (int j = 0; j < 64; j++)
            before += std::abs(outlet_samples(x, 0)[j]);
        EXPECT_GT(before, 0);
        clear_console();
        delete_array(names[freed]);
        block(x);
        for (int k = 0; k < 2; k++)
            for (int j = 0; j < 64; j++)
                EXPECT_EQ(outlet_samples(x, k)[j], 0.0f);
        for (int k = 0; k < 2; k++)
            EXPECT_EQ(x->srcbufs[k]->frames, 0);
        std::vector<std::string> lines = texts();
        set_array(names[freed], fixture::sine(freed ? 256 : 512));
        dsp(x, 64, 44100);
        EXPECT_FALSE(x->hosed);
        EXPECT_EQ(x->srcbufs[1]->frames, 256);
        destroy(x);
        for (const char *n : {"f_l", "f_r", "f_w"})
            delete_array(n);
        return lines;
    };
    EXPECT_EQ(lines_for(1),
        (std::vector<std::string>{"motlet~: f_r: no such array", "You need some valid buffers"}));
    EXPECT_EQ(lines_for(0),
        (std::vector<std::string>{"motlet~: f_l: no such array", "You need some valid buffers"}));
    EXPECT_EQ(array_stubs(), stubs) << "every stub went with its array and pointer";
}

/* "width W": 0 to 1, anything else a line and the width stays. */
TEST(Sources, Width)
{
    t_motlet *x = create(atoms({"-sources", 2, "l", "r", "w"}));
    const struct
    {
        std::vector<t_atom> args;
        float width;
        std::string line;
    } table[] = {
        {atoms({0.25}), 0.25f, ""},
        {atoms({0}), 0.0f, ""},
        {atoms({1}), 1.0f, ""},
        {atoms({0.5, 7}), 0.5f, ""},
        {atoms({1.5}), 0.5f, "motlet~: width 1.5 is outside 0 to 1: it stays 0.5"},
        {atoms({-0.01}), 0.5f, "motlet~: width -0.01 is outside 0 to 1: it stays 0.5"},
        {{}, 0.5f, "motlet~: width needs a number from 0 to 1: it stays 0.5"},
        {atoms({"wide"}), 0.5f, "motlet~: width needs a number from 0 to 1: it stays 0.5"},
    };
    for (const auto &c : table)
    {
        clear_console();
        send(x, "width", c.args);
        EXPECT_EQ(x->width, c.width);
        EXPECT_EQ(errors_of(x),
            c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
    t_atom nan;
    SETFLOAT(&nan, NAN);
    clear_console();
    send(x, "width", {nan});
    EXPECT_EQ(x->width, 0.5f);
    EXPECT_EQ(errors_of(x).size(), 1u);
    destroy(x);
}

/* -in with S sources: S record inlets after the message inlet, each recorded into its own
   array at the one head, across the buffer's end; freeze holds all of them; the redraw
   clock redraws every array. */
TEST(Sources, LiveRecordsEveryArrayAtOneHead)
{
    constexpr int FR = 100, N = 64, S = 3;
    const int freed_redraws = redraws_of_freed_arrays();
    const char *names[S] = {"lv_a", "lv_b", "lv_c"};
    for (int k = 0; k < S; k++)
        set_array(names[k], std::vector<float>((size_t)FR + 20 * k, -1.0f));  // unequal
    set_array("lv_w", std::vector<float>(64, 1.0f));
    t_motlet *x = create(atoms({"-pos", "-in", "-sources", S, "lv_a", "lv_b", "lv_c", "lv_w"}));
    dsp(x, N, 44100);
    ASSERT_EQ(signal_inlets(x), 1 + S);
    Chain &c = chain(x);
    auto input = [](int k, int t) { return (float)(1000 * (k + 1) + t); };
    int t = 0;
    auto run = [&](int blocks) {
        for (int b = 0; b < blocks; b++, t += N)
        {
            for (int k = 0; k < S; k++)  // the record inlets: after -pos's
                for (int j = 0; j < N; j++)
                    c.ins[(size_t)k + 1][(size_t)j] = input(k, t + j);
            c.ins[0].assign(c.ins[0].size(), 0.25f);
            block(x);
        }
    };
    run(3);  // 192 samples into 100 frames: round the end once, the head at 92
    EXPECT_EQ(x->head, 92);
    for (int k = 0; k < S; k++)
    {
        const t_word *w = array_words(names[k]);
        for (int f = 0; f < FR; f++)
        {
            const int at = f < 92 ? 100 + f : f;  // the last time frame f was written
            ASSERT_EQ(w[f].w_float, input(k, at)) << names[k] << " frame " << f;
        }
        for (int f = FR; f < FR + 20 * k; f++)
            EXPECT_EQ(w[f].w_float, -1.0f) << "beyond the shortest: never written";
    }
    EXPECT_EQ(x->srcbufs[2]->frames, FR);
    /* frozen: no array changes, the head stands */
    send(x, "freeze", atoms({1}));
    std::vector<std::vector<float>> held;
    for (int k = 0; k < S; k++)
    {
        const t_word *w = array_words(names[k]);
        held.push_back({});
        for (int f = 0; f < FR; f++)
            held.back().push_back(w[f].w_float);
    }
    run(2);
    EXPECT_EQ(x->head, 92);
    for (int k = 0; k < S; k++)
        for (int f = 0; f < FR; f++)
            ASSERT_EQ(array_words(names[k])[f].w_float, held[(size_t)k][(size_t)f]);
    send(x, "freeze", atoms({0}));
    const int before[S] = {redraws("lv_a"), redraws("lv_b"), redraws("lv_c")};
    run(1);
    EXPECT_EQ(x->head, (92 + N) % FR);
    for (int k = 0; k < S; k++)
        EXPECT_EQ(array_words(names[k])[91 + 1].w_float, input(k, t - N)) << k;
    hold_clocks(true);
    move_in_tick(200);
    run_clocks();
    hold_clocks(false);
    for (int k = 0; k < S; k++)
        EXPECT_GT(redraws(names[k]), before[k]) << names[k];
    /* a freed second array: nothing recorded into any array from that block */
    delete_array("lv_b");
    const float a0 = array_words("lv_a")[x->head].w_float;
    run(1);
    EXPECT_EQ(array_words("lv_a")[(92 + N) % FR].w_float, a0);
    EXPECT_EQ(x->srcbufs[0]->frames, 0);
    destroy(x);
    for (const char *n : {"lv_a", "lv_c", "lv_w"})
        delete_array(n);
    EXPECT_EQ(redraws_of_freed_arrays(), freed_redraws);
}

/* Through the perform routines: two sources on two outlets, a grain at pan 0.5 and width
   1, play each array on its own outlet as a one-source grain of it does hard left or
   right, with the trigger's path (the streams') too. */
TEST(Sources, TwoSourcesPlayEachArrayOnItsOwnOutlet)
{
    set_array("tw_l", fixture::sine(1024));
    set_array("tw_r", ramp_from(1024, -512));
    set_array("tw_w", fixture::hann(512));
    for (bool streams : {false, true})
    {
        SCOPED_TRACE(streams ? "streams" : "plain");
        auto play = [&](std::vector<t_atom> args, double pan) {
            t_motlet *x = create(args);
            dsp(x, 64, 44100);
            if (streams)
                send(x, "precise", atoms({1}));
            send(x, "grain", atoms({20, 100, 0.7, pan}));
            auto out = render_outlets(x, 2048);
            destroy(x);
            return out;
        };
        const auto both = play(atoms({"-sources", 2, "tw_l", "tw_r", "tw_w"}), 0.5);
        const auto left = play(atoms({"tw_l", "tw_w"}), 0);
        const auto right = play(atoms({"tw_r", "tw_w"}), 1);
        double energy = 0;
        for (size_t j = 0; j < both[0].size(); j++)
        {
            ASSERT_NEAR(both[0][j], left[0][j], 1e-5) << j;
            ASSERT_NEAR(both[1][j], right[1][j], 1e-3) << j;
            energy += (double)both[1][j] * both[1][j];
        }
        EXPECT_GT(energy, 1.0);
    }
    for (const char *n : {"tw_l", "tw_r", "tw_w"})
        delete_array(n);
}

/* Where each source of a grain sounds: its channels' gains as one vector per source, N
   channels long (two outlets: left and right; one channel: just it), from the slot's
   source pans. */
namespace {
std::vector<std::vector<double>> source_gains(const t_motlet *x, int slot)
{
    const int n = x->channels;
    std::vector<std::vector<double>> v;
    for (int k = 0; k < x->nsources; k++)
    {
        std::vector<double> g((size_t)n, 0.0);
        const t_srcpan &p = x->srcpans[slot];
        const int c = n == 2 ? 0 : p.pair[k], d = n == 1 ? 0 : (c + 1) % n;
        g[(size_t)c] += p.gain[k][0];
        g[(size_t)d] += p.gain[k][1];
        v.push_back(g);
    }
    return v;
}

/* The grain's source gains made by "grain" at pan p with width w. */
std::vector<std::vector<double>> placed(t_motlet *x, double pan, double width)
{
    send(x, "width", atoms({width}));
    for (int i = 0; i < MAXGRAINS; i++)
        x->grains[i].ephase = INACTIVE_PHASE;
    send(x, "grain", atoms({50, 200, 0.5, pan}));
    return source_gains(x, 0);
}
}  // namespace

/* The pan and width law as a table: two outlets, rings of 4 and 8, one channel, widths 0
   and 1 and between; then, over a sweep of pans and widths, each source's squared gains
   sum to 1 and its gains move continuously (round the ring too). */
TEST(Sources, PanAndWidthLaw)
{
    set_array("pw_a", fixture::sine(256));
    set_array("pw_w", fixture::hann(256));
    const double h = 0.70710678118654752, q1 = 0.38268343236508977, q3 = 0.92387953251128674;
    struct Case
    {
        int sources, channels;
        double pan, width;
        std::vector<std::vector<double>> gains;  // per source, per channel
    };
    const Case cases[] = {
        {2, 2, 0.5, 1, {{1, 0}, {0, 1}}},  // the recording as it is
        {2, 2, 0.5, 0, {{h, h}, {h, h}}},  // folded onto the grain's pan at equal power
        {2, 2, 0.25, 1, {{1, 0}, {q1, q3}}},  // the left one held at the edge
        {2, 2, 0.75, 0.5, {{h, h}, {0, 1}}},
        {4, 2, 0.5, 1, {{1, 0}, {0.86602540378443865, 0.5}, {0.5, 0.86602540378443865}, {0, 1}}},
        {4, 4, 0, 1, {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},  // as recorded
        {4, 4, 0.25, 1, {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}}},  // turned
        {4, 8, 0, 1, {{1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0},
                         {0, 0, 0, 0, 0, 0, 1, 0}}},
        {2, 8, 0.0625, 0, {{h, h, 0, 0, 0, 0, 0, 0}, {h, h, 0, 0, 0, 0, 0, 0}}},
        {2, 4, 0.875, 1, {{h, 0, 0, h}, {0, h, h, 0}}},  // round the ring past channel 0
        {3, 1, 0.3, 1, {{1}, {1}, {1}}},                 // one channel: each at its amplitude
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.sources << " sources, " << c.channels
                                          << " channels, pan " << c.pan << ", width " << c.width);
        std::vector<t_atom> box = atoms({"-sources", c.sources, "-channels", c.channels});
        for (int k = 0; k < c.sources; k++)
            box.push_back(atoms({"pw_a"})[0]);
        box.push_back(atoms({"pw_w"})[0]);
        t_motlet *x = create(box);
        dsp(x, 64, 44100);
        const auto got = placed(x, c.pan, c.width);
        ASSERT_EQ(got.size(), c.gains.size());
        for (size_t k = 0; k < got.size(); k++)
            for (size_t ch = 0; ch < got[k].size(); ch++)
                EXPECT_NEAR(got[k][ch], c.gains[k][ch], 1e-6) << "source " << k << " channel " << ch;
        destroy(x);
    }
    /* exact ends: no leak of one side into the other, as the classic law has */
    t_motlet *x = create(atoms({"-sources", 2, "pw_a", "pw_a", "pw_w"}));
    dsp(x, 64, 44100);
    placed(x, 0.5, 1);
    EXPECT_EQ(x->srcpans[0].gain[0][1], 0.0f);
    EXPECT_EQ(x->srcpans[0].gain[1][0], 0.0f);
    EXPECT_EQ(x->srcpans[0].gain[0][0], 1.0f);
    destroy(x);
    for (int channels : {2, 1, 3, 8})
        for (int sources : {2, 3, 5})
        {
            SCOPED_TRACE(::testing::Message() << sources << " sources, " << channels << " channels");
            std::vector<t_atom> box = atoms({"-sources", sources, "-channels", channels});
            for (int k = 0; k < sources; k++)
                box.push_back(atoms({"pw_a"})[0]);
            box.push_back(atoms({"pw_w"})[0]);
            x = create(box);
            dsp(x, 64, 44100);
            for (double width = 0; width <= 1.0001; width += 0.125)
            {
                std::vector<std::vector<double>> last;
                for (double pan = 0; pan <= 1.0001; pan += 1.0 / 512)
                {
                    const auto got = placed(x, pan, width);
                    for (size_t k = 0; k < got.size(); k++)
                    {
                        double power = 0;
                        for (double g : got[k])
                            power += g * g;
                        ASSERT_NEAR(power, 1.0, 1e-6) << "pan " << pan << " width " << width;
                        for (size_t ch = 0; !last.empty() && ch < got[k].size(); ch++)
                            ASSERT_NEAR(got[k][ch], last[k][ch], 0.05)
                                << "pan " << pan << " width " << width << " source " << k;
                    }
                    last = got;
                }
            }
            destroy(x);
        }
    delete_array("pw_a");
    delete_array("pw_w");
}
