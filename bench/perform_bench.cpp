/* Wall time of the per-block routine at a steady load, on each mixing loop the
 * processor runs, and of a "spray" of 512 grains into an empty grain table. */
#include "load.h"

#include <benchmark/benchmark.h>

namespace {

const char *path_name(int path)
{
    return path == 3 ? "avx512" : path == 2 ? "avx2" : "baseline";
}

/* Warms the load up, then times its blocks, each followed by the refill of ended grains. */
void play(benchmark::State &state, bench::Load &load)
{
    for (int i = 0; i < 200; i++)
    {
        load.block();
        load.refill();
    }
    for (auto _ : state)
    {
        load.block();
        load.refill();
        benchmark::ClobberMemory();
    }
}

/* Arguments: build of the loop (1 baseline, 2 AVX2, 3 AVX-512), sounding grains, block
   length. */
void BM_Block(benchmark::State &state)
{
    const int path = (int)state.range(0), grains = (int)state.range(1), n = (int)state.range(2);
    if (motlet_perform_select(path) != path)
    {
        state.SkipWithError("this processor has no such loop");
        return;
    }
    bench::Load load(grains, n);
    play(state, load);
    state.SetLabel(path_name(path));
    const double blocks = (double)state.iterations();
    if (grains > 0)
        state.counters["per_grain_sample"] = benchmark::Counter(blocks * grains * n,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    else
        state.counters["per_block"] =
            benchmark::Counter(blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    motlet_perform_select(0);
}

void block_args(benchmark::internal::Benchmark *b)
{
    for (int path : {1, 2, 3})
        for (int n : {64, 1024})
            for (int grains : {0, 1, 8, 64, 256, 512})
                b->Args({path, grains, n});
}
BENCHMARK(BM_Block)->Apply(block_args)->ArgNames({"path", "grains", "n"});

/* The read modes at 512 grains, blocks of 64: "interp" mode for both tables (0, 1, 2),
   and forward (0) or backward (1) grains. */
void BM_Modes(benchmark::State &state)
{
    const int path = (int)state.range(0), mode = (int)state.range(1);
    if (motlet_perform_select(path) != path)
    {
        state.SkipWithError("this processor has no such loop");
        return;
    }
    bench::Load load(512, 64);
    host::send(load.x, "interp", host::atoms({(double)mode}));
    if (state.range(2))
    {
        for (int i = 0; i < MAXGRAINS; i++)
            load.x->voices[i].flags = VOICE_BACKWARD;
        load.x->backward_made = 1;  // as a grain maker leaves it: the loop reads the companions
    }
    play(state, load);
    state.SetLabel(path_name(path));
    state.counters["per_grain_sample"] = benchmark::Counter((double)state.iterations() * 512 * 64,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    motlet_perform_select(0);
}
BENCHMARK(BM_Modes)->ArgsProduct({{1, 2, 3}, {0, 1, 2}, {0, 1}})->ArgNames({"path", "interp", "back"});

/* 512 grains of a random cloud into a grain table with no grain in it. */
void BM_Spray512(benchmark::State &state)
{
    bench::Load load(0, 64);
    host::send(load.x, "grist", host::atoms({512, 1000, 220, 880, 0.1, 0.9, 0.1, 1, 50, 750}));
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int i = 0; i < MAXGRAINS; i++)
            load.x->grains[i].ephase = INACTIVE_PHASE;
        state.ResumeTiming();
        motlet_spray(load.x);
        benchmark::ClobberMemory();
    }
    int active = 0;
    for (int i = 0; i < MAXGRAINS; i++)
        active += load.x->grains[i].ephase < (float)bench::WINDOW_FRAMES;
    if (active != MAXGRAINS)
        state.SkipWithError("the spray did not fill the table");
    state.counters["per_spray"] = benchmark::Counter((double)state.iterations(),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Spray512);

/* "steal 1" and a cloud of 4096 grains into a full pool: every grain takes the slot of the
   grain with the earliest onset, most of them the cloud's own. */
void BM_StealSpray4096(benchmark::State &state)
{
    bench::Load load(MAXGRAINS, 64);
    host::send(load.x, "steal", host::atoms({1}));
    host::send(load.x, "grist", host::atoms({4096, 1000, 220, 880, 0.1, 0.9, 0.1, 1, 50, 750}));
    for (auto _ : state)
    {
        motlet_spray(load.x);
        benchmark::ClobberMemory();
    }
    state.counters["per_grain"] = benchmark::Counter((double)state.iterations() * 4096,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StealSpray4096);

}  // namespace

BENCHMARK_MAIN();
