#!/usr/bin/python3
"""The builds of the mixing loop side by side: whole renders of the steady load
(bench/callgrind_driver.cpp run natively: GRAINS grains, BLOCKS blocks of N), one per
build in turn, ROUNDS times, the order of the builds turned round every round. A render's
time is the processor time the process took (user and system), which a busy machine
stretches less than the time on the clock. Prints the
median time of each build and, for each build against the one before it in the list, the
median of the ratios of the rounds' pairs with their lowest and highest.

Usage: paired.py BUILD_DIR [--paths 1,2,3] [--grains 512] [--n 64] [--blocks 20000]
       [--rounds 11] [--interp MODE] [--cpu CORE]
Builds the processor lacks are left out (the driver says so)."""
import argparse
import os
import resource
import statistics
import subprocess
import sys


def render(driver, path, args):
    cmd = [driver, str(path), str(args.grains), str(args.n), str(args.blocks)]
    if args.interp is not None:
        cmd.append(str(args.interp))
    if args.cpu is not None:
        cmd = ["taskset", "-c", str(args.cpu)] + cmd
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return used if done.returncode == 0 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--paths", default="1,2,3")
    ap.add_argument("--grains", type=int, default=512)
    ap.add_argument("--n", type=int, default=64)
    ap.add_argument("--blocks", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--interp", type=int)
    ap.add_argument("--cpu", type=int)
    args = ap.parse_args()
    driver = os.path.join(args.build, "bench", "motlet_callgrind")
    names = {1: "baseline", 2: "avx2", 3: "avx512"}
    paths = [p for p in (int(s) for s in args.paths.split(",")) if render(driver, p, args)]
    if not paths:
        sys.exit("no build of the loop runs here")
    times = {p: [] for p in paths}
    for r in range(args.rounds):
        order = paths if r % 2 == 0 else paths[::-1]
        for p in order:
            times[p].append(render(driver, p, args))
    print("%d grains, %d blocks of %d%s, %d rounds" % (args.grains, args.blocks, args.n,
          "" if args.interp is None else ", interp %d" % args.interp, args.rounds))
    for p in paths:
        print("%-8s median %.3f s" % (names.get(p, p), statistics.median(times[p])))
    for before, p in zip(paths, paths[1:]):
        ratios = [a / b for a, b in zip(times[p], times[before])]
        print("%s / %s: %.3f (%.3f to %.3f)" % (names.get(p, p), names.get(before, before),
              statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
