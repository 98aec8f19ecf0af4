/* A host that links Pd in, as libpd apps, plugdata and the browser do: libpd and the
 * object's static library, the setup called by the host. It opens the patches named,
 * and in each of its Pd instances (one per seed; several only in a multi-instance build,
 * each on a thread of its own) switches DSP on, sends the seed to [r motlet-cloud] after
 * WARMUP blocks, plays on, and writes the arrays rec-left and rec-right, FRAMES points
 * each, to OUT: 32-bit floats, instance by instance, left then right. The console of
 * every instance goes to stderr, a line "instance K: TEXT" each. Built against libpd
 * 0.16.1, or against plugdata's Pd (PLUGDATA defined; tests/kit/CMakeLists.txt).
 *
 *   libpd_host [--frames N] [--warmup BLOCKS] [--open DIR/FILE]... OUT SEED [SEED...]
 */
#include "motlet_tilde.h"
#include "z_libpd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr int BLOCK = 64;
constexpr int RATE = 44100;

struct Instance
{
    t_pdinstance *pd;
    float seed;
    std::string console;
    std::vector<float> left, right;
    bool ok;
};

thread_local Instance *current = nullptr;  // whose console the print hook writes

#ifdef PLUGDATA
/* plugdata's Pd hands its print hook the object that prints, or null, before the text */
void print_hook(void *, const char *s)
#else
void print_hook(const char *s)
#endif
{
    if (current)
        current->console += s;
}

struct Options
{
    int frames = RATE;
    int warmup = 40;
    std::vector<std::string> patches;
};

void select(Instance &in)
{
    current = &in;
#ifdef PDINSTANCE
    libpd_set_instance(in.pd);
#endif
}

/* Everything an instance does once it exists, in the thread that runs it. */
void play(Instance &in, const Options &o)
{
    select(in);
    in.ok = false;
    if (libpd_init_audio(0, 2, RATE))
        return;
    for (const std::string &p : o.patches)
    {
        const size_t slash = p.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
        if (!libpd_openfile(p.substr(slash + 1).c_str(), dir.c_str()))
        {
            in.console += "host: could not open " + p + "\n";
            return;
        }
    }
    libpd_start_message(1);
    libpd_add_float(1);
    libpd_finish_message("pd", "dsp");
    std::vector<float> in_buf(BLOCK), out_buf(2 * BLOCK);
    for (int t = 0; t < o.warmup; t++)
        libpd_process_float(1, in_buf.data(), out_buf.data());
    libpd_float("motlet-cloud", in.seed);
    for (int t = 0; t < o.frames / BLOCK + 2; t++)
        libpd_process_float(1, in_buf.data(), out_buf.data());
    in.left.resize((size_t)o.frames);
    in.right.resize((size_t)o.frames);
    if (libpd_arraysize("rec-left") < o.frames ||
        libpd_read_array(in.left.data(), "rec-left", 0, o.frames) ||
        libpd_read_array(in.right.data(), "rec-right", 0, o.frames))
    {
        in.console += "host: no arrays rec-left and rec-right of the frames asked\n";
        return;
    }
    in.ok = true;
}

int usage()
{
    std::fprintf(stderr,
        "usage: libpd_host [--frames N] [--warmup BLOCKS] [--open PATCH]... "
        "OUT SEED [SEED...]\n");
    return 2;
}
}  // namespace

int main(int argc, char **argv)
{
    Options o;
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-' && argv[a][1] == '-'; a += 2)
    {
        if (!std::strcmp(argv[a], "--frames"))
            o.frames = std::atoi(argv[a + 1]);
        else if (!std::strcmp(argv[a], "--warmup"))
            o.warmup = std::atoi(argv[a + 1]);
        else if (!std::strcmp(argv[a], "--open"))
            o.patches.push_back(argv[a + 1]);
        else
            return usage();
    }
    if (argc - a < 2 || o.frames <= 0)
        return usage();
    const char *out = argv[a++];
    std::vector<Instance> inst((size_t)(argc - a));
#ifndef PDINSTANCE
    if (inst.size() > 1)
    {
        std::fprintf(stderr, "libpd_host: one instance, one seed: libpd is built for one Pd\n");
        return 2;
    }
#endif
    for (size_t k = 0; k < inst.size(); k++)
        inst[k].seed = (float)std::atof(argv[a + (int)k]);

    /* Pd first, then the library's setup, then the instances. A host that calls every
       library's setup again for each instance, as some do, is safe: the calls after the
       first do nothing. */
    current = &inst[0];
    libpd_set_printhook(print_hook);
    libpd_init();
    libpd_set_printhook(print_hook);
    motlet_tilde_setup();
    for (size_t k = 0; k < inst.size(); k++)
    {
#ifdef PDINSTANCE
        inst[k].pd = k ? libpd_new_instance() : libpd_main_instance();
        select(inst[k]);
        libpd_set_printhook(print_hook);
#else
        inst[k].pd = nullptr;
#endif
        motlet_tilde_setup();
    }
    current = nullptr;

#ifdef PDINSTANCE
    std::vector<std::thread> threads;
    for (Instance &in : inst)
        threads.emplace_back(play, std::ref(in), std::cref(o));
    for (std::thread &t : threads)
        t.join();
#else
    play(inst[0], o);
#endif

    bool ok = true;
    FILE *f = std::fopen(out, "wb");
    for (size_t k = 0; k < inst.size(); k++)
    {
        Instance &in = inst[k];
        size_t start = 0;
        for (size_t e; (e = in.console.find('\n', start)) != std::string::npos; start = e + 1)
            std::fprintf(stderr, "instance %zu: %s\n", k,
                in.console.substr(start, e - start).c_str());
        ok = ok && in.ok;
        if (f && in.ok)
            ok = std::fwrite(in.left.data(), sizeof(float), in.left.size(), f) == in.left.size() &&
                std::fwrite(in.right.data(), sizeof(float), in.right.size(), f) ==
                    in.right.size() &&
                ok;
    }
    if (!f || std::fclose(f) || !ok)
    {
        std::fprintf(stderr, "libpd_host: %s\n", f ? "an instance failed" : "cannot write");
        return 1;
    }
    return 0;
}
