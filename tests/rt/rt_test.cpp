/* The audio path allocates nothing, locks nothing and prints nothing: every per-block
 * routine run here is watched (rt_watch.h) while it runs, across the fuzz corpus and a
 * table of everyday scenarios. */
#include "fixtures.h"
#include "ops.h"
#include "rt_watch.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <fstream>
#include <iterator>

using namespace host;

namespace {

struct Watch : ::testing::Test
{
    void SetUp() override
    {
        rt::reset();
        rt::install();
    }
    void TearDown() override { rt::uninstall(); }
};

std::vector<std::string> corpus_files()
{
    std::vector<std::string> files;
    if (DIR *d = opendir(MOTLET_CORPUS_DIR))
    {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(std::string(MOTLET_CORPUS_DIR) + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

/* The count of one kind of call in a watch report ("malloc 2, rand 5"). A report that does
   not name it fails the test: the watch lists only what it counted, so a missing entry
   means the calls went uncounted (or never happened), not that there were 0 of them. */
long count_in(const std::string &report, const std::string &call)
{
    const size_t at = (", " + report).find(", " + call + " ");
    if (at == std::string::npos)
    {
        ADD_FAILURE() << "no \"" << call << "\" entry in the watch report: " << report;
        return -1;
    }
    return std::atol(report.c_str() + at + call.size() + 1);
}

}  // namespace

/* The reader of the report: a count it names, one named in a longer name or in none. */
TEST(WatchReport, ACountIsReadOnlyFromItsOwnEntry)
{
    EXPECT_EQ(count_in("malloc 2, rand 5", "rand"), 5);
    EXPECT_EQ(count_in("rand 7", "rand"), 7);
    EXPECT_NONFATAL_FAILURE(count_in("malloc 2, srand 5", "rand"), "no \"rand\" entry");
    EXPECT_NONFATAL_FAILURE(count_in("nothing", "rand"), "no \"rand\" entry");
}

/* The watch itself: each kind of call made inside a block is counted. */
TEST_F(Watch, CountsEveryForbiddenCallInsideABlock)
{
    rt::watch_begin();
    void *volatile p = malloc(16);
    free(p);
    post("from the audio path");
    void *b = getbytes(8);
    freebytes(b, 8);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    (void)rand();
    rt::watch_end();
    void *volatile q = malloc(16);  // outside a block: not counted
    free(q);
    const std::string r = rt::report();
#ifndef MOTLET_RT_SANITIZER
    EXPECT_NE(r.find("malloc "), std::string::npos) << r;
#endif
    for (const char *call :
        {"free", "console line 1", "getbytes 1", "freebytes 1", "pthread_mutex_lock 1", "rand 1"})
        EXPECT_NE(r.find(call), std::string::npos) << call << " not seen in: " << r;
}

/* Every corpus input replays without a finding and without a forbidden call; the seeds,
   and the examples' sequences make sound (so the decoder and the encoder agree). */
TEST_F(Watch, CorpusReplaysWithoutFindingsOrForbiddenCalls)
{
    const auto files = corpus_files();
    ASSERT_GE(files.size(), 10u) << "corpus missing from " MOTLET_CORPUS_DIR;
    long blocks = 0;
    for (const auto &f : files)
    {
        std::ifstream in(f, std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
            std::istreambuf_iterator<char>());
        rt::reset();
        const fuzzops::Result r = fuzzops::run(data.data(), data.size());
        EXPECT_TRUE(r.ok) << f << ": " << r.failure;
        EXPECT_EQ(rt::forbidden(), 0) << f << ": the audio path called " << rt::report();
        if (f.find("/seed-") != std::string::npos || f.find("/example-") != std::string::npos)
            EXPECT_GT(r.sounding_blocks, 0) << f << " made no sound";
        blocks += r.blocks;
    }
    EXPECT_GT(blocks, 1000);
}

/* Everyday use at several rates and block lengths: clouds filling every slot, scale
   clouds with every setting, single grains, mute, the silent routine while a table is
   missing, a failed setbuf while audio runs, wave increments of many tables. */
TEST_F(Watch, EverydayScenariosCallNothingFromTheAudioPath)
{
    struct Scenario
    {
        const char *name;
        std::vector<std::pair<std::string, std::vector<t_atom>>> messages;
        bool sounds;
        std::vector<t_atom> args = {};  // creation arguments
        bool ramps = false;             // the inlet carries a ramp that wraps every 37 samples
    };
    const std::vector<std::pair<std::string, std::vector<t_atom>>> full =
        {{"grist", atoms({600, 300, 100, 4000, 0.0, 1, 0.1, 0.3, 200, 400})}, {"spray", {}},
            {"trigger", atoms({1})}, {"precise", atoms({1})}, {"report", atoms({"pool"})}};
    auto with = [&](std::vector<std::pair<std::string, std::vector<t_atom>>> v,
                    const std::pair<std::string, std::vector<t_atom>> &m) {
        v.push_back(m);
        return v;
    };
    const std::vector<Scenario> scenarios = {
        {"cloud",
            {{"grist", atoms({600, 300, 100, 4000, 0.0, 1, 0.1, 0.3, 20, 200})}, {"spray", {}}},
            true},
        {"steady cloud",
            {{"steady", atoms({1})}, {"transpose", atoms({2})}, {"events", atoms({64})},
                {"spray", {}}},
            true},
        {"scale cloud",
            {{"setscale", atoms({220, 247, 277, 330, 370, 440, 494, 554, 660, 880})},
                {"constrain_scale", atoms({1})}, {"pitchdev", atoms({0.1})},
                {"lowblock", atoms({240})}, {"highblock", atoms({700})}, {"events", atoms({200})},
                {"pitchspray", {}}},
            true},
        {"grains",
            {{"grain", atoms({50, 440, 0.8, 0.25})}, {"grain", atoms({500, 1e6, 1, 1})},
                {"grain", atoms({200, 0.01, -1, 0.0})}},
            true},
        {"muted", {{"spray", {}}, {"mute", atoms({1})}}, false},
        {"table missing", {{"spray", {}}, {"setbuf", atoms({"waveform", "nothing"})}}, false},
        {"wave table gone", {{"spray", {}}, {"setbuf", atoms({"nothing", "window"})}}, false},
        {"silent routine", {{"spray", {}}}, false, atoms({"nothing", "window"})},
        {"every event at once",
            {{"events", atoms({1e9})}, {"spray", {}}, {"grain", atoms({9, 9, 9, 0.0})}}, true},
        /* the trigger's grains into a full pool: refused (printed from a clock), or stealing
           the oldest grains, which fade out */
        {"trigger, full pool", full, true, {}, true},
        {"trigger, full pool, stealing", with(full, {"steal", atoms({1})}), true, {}, true},
    };
    for (float sr : {44100.0f, 48000.0f, 96000.0f, 8000.0f, 1.2e6f})
        for (int n : {1, 64, 1000, 8192})
            for (const auto &s : scenarios)
            {
                SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(sr) + " Hz, blocks of " +
                    std::to_string(n));
                set_array("waveform", fixture::sine(512));
                set_array("window", fixture::hann_closed(1024));
                set_samplerate(sr);
                t_motlet *x = create(s.args);
                ASSERT_NE(x, nullptr);
                srand(7);
                dsp(x, n, sr, n == 1000);
                if (s.ramps && n != 1000)  // in place, the inlet is the left outlet's sound
                    for (int j = 0; j < n; j++)
                        chain(x).in[(size_t)j] = 0.01f + (float)(j % 37) / 37.0f;
                for (const auto &m : s.messages)
                    send(x, m.first, m.second);
                rt::reset();
                std::vector<float> l, r;
                render(x, 16384, l, r);
                EXPECT_EQ(rt::forbidden(), 0) << "the audio path called " << rt::report();
                bool sound = false;
                for (size_t j = 0; j < l.size(); j++)
                    sound = sound || l[j] != 0 || r[j] != 0;
                EXPECT_EQ(sound, s.sounds);
                destroy(x);
                clear_console();
            }
    set_samplerate(44100);
}

/* A cloud whose grains cannot take a slot (here: no window table yet, as before the
   first "dsp") would go through all of its events, drawing for each: "events 2147483647"
   then "spray" would keep Pd's only thread busy for minutes. The cloud stops at
   MAXCLOUD grains. */
TEST_F(Watch, CloudOfGrainsThatCannotSoundEndsSoon)
{
    t_motlet *x = create();
    send(x, "events", atoms({1e6}));
    rt::watch_begin();  // counts the draws of the message
    send(x, "spray");
    rt::watch_end();
    const std::string r = rt::report();
    const long draws = count_in(r, "rand");
    EXPECT_GT(draws, 0) << r;
    EXPECT_LE(draws, 5L * MAXCLOUD) << r;
    destroy(x);
}
