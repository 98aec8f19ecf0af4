/* Counts the instructions of the per-block routine by stepping through it one instruction
 * at a time (ptrace), for the builds of the mixing loop that valgrind can't run: valgrind
 * knows no AVX-512 and hides it from the program, which then takes its AVX2 build. The
 * load is the callgrind driver's; a block is counted from a signal the program sends itself
 * before it to one it sends after it, less what such a pair costs with no block between
 * (measured first), so on the builds valgrind runs the count is callgrind's.
 * Usage: motlet_stepcount PATH GRAINS N BLOCKS [INTERP [CHANNELS]] (as for motlet_callgrind,
 * PATH 3 the AVX-512 build). Prints the build in force, the grain-samples mixed and the
 * instructions. Linux on x86-64 only. */
#include "load.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* The traced side: the load, each block between SIGUSR1 and SIGUSR2. */
int play(int path, int grains, int n, int blocks, const char *interp, int channels)
{
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    const int chosen = motlet_perform_select(path);
    bench::Load load(grains, n, 1, channels);
    if (interp)
        host::send(load.x, "interp", host::atoms({atof(interp)}));
    raise(SIGUSR1);  // the cost of the pair alone
    raise(SIGUSR2);
    long long grain_samples = 0;
    for (int b = 0; b < blocks; b++)
    {
        for (int i = 0; i < MAXGRAINS; i++)
            grain_samples += load.x->grains[i].ephase < (float)bench::WINDOW_FRAMES ? n : 0;
        raise(SIGUSR1);
        load.block();
        raise(SIGUSR2);
        load.refill();
    }
    printf("path %d grains %d n %d blocks %d grain_samples %lld\n", chosen, grains, n, blocks,
        grain_samples);
    fflush(stdout);
    return chosen == path ? 0 : 1;
}

/* The tracing side: runs the child freely, and step by step from each SIGUSR1 to the next
   SIGUSR2. Returns the instructions of the blocks, or -1. */
long long count(pid_t child, int blocks)
{
    int status = 0;
    waitpid(child, &status, 0);  // the SIGSTOP
    long long total = 0, pair = -1;
    for (int b = -1; b < blocks; b++)
    {
        ptrace(PTRACE_CONT, child, nullptr, nullptr);
        waitpid(child, &status, 0);
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGUSR1)
            return -1;
        long long steps = 0;
        for (;;)
        {
            ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr);
            waitpid(child, &status, 0);
            if (!WIFSTOPPED(status))
                return -1;
            if (WSTOPSIG(status) == SIGUSR2)
                break;
            steps++;
        }
        if (b < 0)
            pair = steps;
        else
            total += steps - pair;
    }
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5)
    {
        fprintf(stderr, "usage: %s PATH GRAINS N BLOCKS [INTERP [CHANNELS]]\n", argv[0]);
        return 2;
    }
    const int path = atoi(argv[1]), grains = atoi(argv[2]), n = atoi(argv[3]);
    const int blocks = atoi(argv[4]);
    const pid_t child = fork();
    if (child == 0)
        return play(path, grains, n, blocks, argc > 5 ? argv[5] : nullptr,
            argc > 6 ? atoi(argv[6]) : 2);
    const long long total = count(child, blocks);
    if (total < 0)
    {
        fprintf(stderr, "%s: the traced run failed (is PATH a build this processor runs?)\n",
            argv[0]);
        return 1;
    }
    printf("instructions %lld\n", total);
    return 0;
}
