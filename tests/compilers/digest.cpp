/* The same bits from every build: plays a fixed set of scenes through the stand-in host and
 * prints one checksum per scene, of every sample of every outlet and of every slot and
 * companion the scene leaves. scripts/test-compilers.sh compares the lines of every
 * compiler's build, of the standard-C++ build and of the builds with a host's own flags
 * (on x86-64 and, under qemu, on arm64) with those of the release build: any difference
 * is a sample or a slot that another build computes otherwise. Within one build, every
 * build of the mixing loop the processor runs plays each scene, and they must agree.
 *
 * The scenes reach the loop's paths that the golden checksums do not: the read modes, with
 * backward grains and steps of a table or more a sample, points beyond READ_LIMIT and
 * infinite ones, rings of 1, 3 and 8 channels (where a channel sums the left and right
 * terms of several grains), blocks that leave partial rows, a full pool that steals (the
 * fading voices), the live input with what it holds back, and two or more sources (one
 * window read for all, each source into its own gains and channels, stealing too). A NaN counts as one value
 * whatever its bits: processors make different ones (x86-64's default NaN is negative,
 * arm64's is not), and the object promises the number, not the NaN's payload.
 * Usage: motlet_digest (exits 1 when two builds of the loop disagree). */
#include "fixtures.h"
#include "pd_host.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace host;

extern "C" int motlet_perform_select(int path);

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
    template <typename T>
    void number(T v)
    {
        if (v != v)
            v = (T)NAN;  // one NaN
        bytes(&v, sizeof v);
    }
};

struct Scene
{
    const char *name;
    std::vector<std::string> box;       // creation arguments before the array names
    int n;                              // block length
    std::vector<std::string> messages;  // "selector arg ...", sent before the first block
    int blocks;
    int respray;  // another "spray" every so many blocks, 0 for none
    int tables;   // 0: a sine and a Hann window; 1: five frames of wave, three of window;
                  // 2: a wave with points beyond READ_LIMIT and infinite ones
};

/* The record inlet's signal for -in: a sine with, now and then, a point beyond READ_LIMIT
   and an infinite one, which the recording holds back. */
double record_signal(long t)
{
    if (t % 997 == 0)
        return t % 2 ? 3e38 : -INFINITY;
    return std::sin(0.01 * (double)t) * 0.8;
}

std::vector<float> huge_wave()
{
    std::vector<float> v = fixture::sine(512);
    for (size_t i = 0; i < v.size(); i += 7)
        v[i] *= 3.4e38f;
    v[100] = INFINITY;
    v[301] = -INFINITY;
    return v;
}

const std::string CLOUD = "grist 200 300 100 900 0 1 0.1 1 5 200";
const std::string SPARSE = "grist 12 300 100 900 0 1 0.1 1 5 60";    // groups of few slots
const std::string FAST = "grist 200 200 3000 60000 0 1 0.1 1 2 30";  // steps of a table or more

const Scene SCENES[] = {
    {"classic", {}, 64, {"seed 7", CLOUD, "spray"}, 150, 50, 0},
    {"classic-37", {}, 37, {"seed 8", CLOUD, "spray"}, 150, 50, 0},
    {"sparse", {}, 64, {"seed 23", SPARSE, "spray"}, 150, 10, 0},
    {"sparse-four-backward", {}, 37, {"seed 24", "interp 2", "reverse 0.5", SPARSE, "spray"}, 150,
        10, 0},
    {"linear-backward", {}, 64,
        {"seed 9", "interp 1", "reverse 0.5", "position 0 1", CLOUD, "spray"}, 150, 50, 0},
    {"four-point", {}, 64,
        {"seed 10", "interp 2", "reverse 0.3", "position 0.2 0.9", CLOUD, "spray"}, 150, 50, 0},
    {"four-point-wave", {}, 37, {"seed 11", "interp 2 0", "reverse 1", CLOUD, "spray"}, 120, 40, 0},
    {"linear-window", {}, 64, {"seed 12", "interp 0 1", CLOUD, "spray"}, 120, 40, 0},
    {"big-steps", {}, 64, {"seed 13", "reverse 0.5", FAST, "spray"}, 100, 30, 1},
    {"big-steps-sparse", {}, 64,
        {"seed 26", "reverse 0.5", "grist 10 200 3000 60000 0 1 0.1 1 2 30", "spray"}, 100, 10, 1},
    {"big-steps-four", {}, 37, {"seed 14", "interp 2", "reverse 0.5", FAST, "spray"}, 100, 30, 1},
    {"huge-points", {}, 64, {"seed 15", "interp 2", "reverse 0.5", "position 0 1", CLOUD, "spray"},
        120, 40, 2},
    {"huge-linear", {}, 64, {"seed 16", "interp 1 2", CLOUD, "spray"}, 120, 40, 2},
    {"ring-1", {"-channels", "1"}, 64, {"seed 17", "interp 1", CLOUD, "spray"}, 120, 40, 0},
    {"ring-3", {"-channels", "3"}, 37, {"seed 18", "reverse 0.5", CLOUD, "spray"}, 120, 40, 0},
    {"ring-3-sparse", {"-channels", "3"}, 64, {"seed 25", "interp 1", SPARSE, "spray"}, 120, 10, 0},
    {"ring-8", {"-channels", "8"}, 64, {"seed 19", "interp 2", CLOUD, "spray"}, 120, 40, 0},
    {"steal", {}, 64,
        {"seed 20", "steal 1", "interp 2", "grist 700 100 100 900 0 1 0.1 1 50 400", "spray"}, 150,
        20, 0},
    {"precise", {}, 64, {"seed 21", "precise 1", "interp 1", CLOUD, "spray"}, 100, 25, 0},
    {"live", {"-in"}, 64, {"seed 22", "interp 2", "grist 100 300 100 900 0 1 0.1 1 5 100", "spray"},
        200, 30, 0},
    {"sources-2", {"-sources", "2"}, 37, {"seed 27", "reverse 0.5", "width 0.7", CLOUD, "spray"},
        120, 40, 0},
    {"sources-2-four", {"-sources", "2"}, 64,
        {"seed 28", "interp 2", "reverse 0.5", "position 0 1", CLOUD, "spray"}, 120, 40, 2},
    {"sources-3-linear-ring", {"-sources", "3", "-channels", "5"}, 64,
        {"seed 29", "interp 1", "width 0.6", CLOUD, "spray"}, 120, 40, 0},
    {"sources-4-steal", {"-sources", "4", "-channels", "4"}, 37,
        {"seed 30", "steal 1", "interp 0 2", "grist 700 100 100 900 0 1 0.1 1 50 400", "spray"}, 150,
        20, 0},
    {"sources-2-live", {"-in", "-sources", "2"}, 64,
        {"seed 31", "interp 1", "grist 100 300 100 900 0 1 0.1 1 5 100", "spray"}, 200, 30, 0},
};

/* The count of wave arrays a scene's box reads: 1, or the count after -sources. */
int sources_of(const Scene &s)
{
    for (size_t i = 0; i + 1 < s.box.size(); i++)
        if (s.box[i] == "-sources")
            return std::atoi(s.box[i + 1].c_str());
    return 1;
}

std::vector<t_atom> words(const std::string &line)
{
    std::vector<t_atom> a;
    size_t at = 0;
    while (at < line.size())
    {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        const std::string w = line.substr(at, end - at);
        char *stop = nullptr;
        const double f = std::strtod(w.c_str(), &stop);
        a.push_back(stop && *stop == 0 ? atoms({f})[0] : atoms({w.c_str()})[0]);
        at = end + 1;
    }
    return a;
}

uint64_t play(const Scene &s)
{
    load();
    set_samplerate(44100);
    set_array("dwave",
        s.tables == 1       ? std::vector<float>{0.1f, -0.7f, 0.9f, 0.4f, -0.2f}
            : s.tables == 2 ? huge_wave()
                            : fixture::sine(2048));
    set_array("dwin", s.tables == 1 ? std::vector<float>{0.2f, 1.0f, 0.6f} : fixture::hann(1024));
    std::vector<t_atom> box = words("");
    for (const std::string &w : s.box)
        box.push_back(words(w)[0]);
    box.push_back(atoms({"dwave"})[0]);
    /* the other sources: the first wave, each a little shorter, turned and scaled */
    const std::vector<float> first = s.tables == 2 ? huge_wave() : fixture::sine(2048);
    for (int k = 2; k <= sources_of(s); k++)
    {
        const std::string name = "dwave" + std::to_string(k);
        std::vector<float> v(first.begin(), first.end() - 3 * (k - 1));
        for (size_t i = 0; i < v.size(); i++)
            v[i] = first[(i * (size_t)k) % first.size()] * (1.0f - 0.1f * (float)k);
        set_array(name.c_str(), v);
        box.push_back(atoms({name.c_str()})[0]);
    }
    box.push_back(atoms({"dwin"})[0]);
    t_motlet *x = create(box);
    Chain &c = dsp(x, s.n, 44100);
    srand(20261222);
    for (const std::string &m : s.messages)
    {
        std::vector<t_atom> a = words(m);
        const std::string selector = a[0].a_w.w_symbol->s_name;
        send(x, selector, std::vector<t_atom>(a.begin() + 1, a.end()));
    }
    Digest d;
    const int outlets = signal_outlets(x);
    long now = 0;
    for (int b = 0; b < s.blocks; b++)
    {
        if (s.respray && b > 0 && b % s.respray == 0)
            send(x, "spray");
        for (auto &in : c.ins)
            for (int j = 0; j < s.n; j++)
                in[(size_t)j] = (t_sample)record_signal(now + j);
        block(x);
        for (int k = 0; k < outlets; k++)
        {
            const t_sample *o = outlet_samples(x, k);
            for (int j = 0; j < s.n; j++)
                d.number(o[j]);
        }
        now += s.n;
    }
    for (int i = 0; i < MAXGRAINS; i++)
    {
        const t_grain &g = x->grains[i];
        d.number(g.amplitude), d.number(g.panL), d.number(g.panR), d.number(g.phase);
        d.number(g.ephase), d.number(g.si), d.number(g.esi);
        d.bytes(&g.delay, sizeof g.delay);
        d.bytes(&g.duration, sizeof g.duration);
        d.number(x->voices[i].phase);
    }
    destroy(x);
    return d.h;
}

}  // namespace

int main()
{
    int failed = 0;
    for (const Scene &s : SCENES)
    {
        uint64_t first = 0;
        int builds = 0;
        for (int path : {1, 2, 3})
        {
            if (motlet_perform_select(path) != path)
                continue;
            const uint64_t h = play(s);
            if (builds++ == 0)
                first = h;
            else if (h != first)
            {
                fprintf(stderr, "digest: %s: build %d of the loop plays %016llx, build 1 %016llx\n",
                    s.name, path, (unsigned long long)h, (unsigned long long)first);
                failed = 1;
            }
        }
        motlet_perform_select(0);
        printf("%s %016llx\n", s.name, (unsigned long long)first);
    }
    return failed;
}
