#!/usr/bin/python3
"""Instructions per grain-sample through real Pd 0.53, counted by callgrind: the lanes of
pd_compare.py (each draws a grain, and the next one 2 ms after it ends) sending "grain"
messages to one motlet~, rendered off line. Everything Pd does in its scheduler's ticks
counts: the lanes' clocks and messages, the DSP chain, motlet~'s routine. Each patch
renders twice, for a short and a long time, and only the difference counts, so that
loading the patch (which Pd does inside its first tick) does not. Printed per
grain-sample (lanes x seconds x 44100), with motlet~'s routine alone and Pd's share (the
lanes' messages and grain makers, the DSP chain's own work).

valgrind hides AVX-512 from the programs it runs, so the module plays its AVX2 build here;
--routine N adds a line with Pd's share beside N instructions per grain-sample counted for
the routine some other way (bench/step_driver.cpp for the AVX-512 build).

Usage: pd_callgrind.py MODULE_DIR [--lanes 1,8,512] [--seconds S] [--routine LANES:N ...]
(S: the difference of the two renders, 1 s and 1 + S s)"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pd_compare  # noqa: E402
import pdrun  # noqa: E402


def count(workdir, module_dir, patch):
    """Instructions inside sched_tick, and inside motlet_perform, for one render."""
    out = os.path.join(workdir, patch + ".callgrind")
    cmd = ["valgrind", "--tool=callgrind", "--toggle-collect=sched_tick",
           "--callgrind-out-file=" + out] + pdrun.Pd().command_line(
               [os.path.join(workdir, patch + ".pd")], [workdir, module_dir])
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=3600)
    text = res.stdout.decode("utf-8", "replace")
    if "couldn't create" in text or res.returncode != 0:
        sys.exit("pd under callgrind failed:\n" + text[-3000:])
    total = None
    for line in open(out):
        if line.startswith("summary:"):
            total = int(line.split()[1])
    ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout.decode()
    routine = 0
    for line in ann.splitlines():
        m = re.match(r"\s*([\d,]+)\s.*:motlet_perform(_streams)? ", line)
        if m:
            routine = max(routine, int(m.group(1).replace(",", "")))
    return total, routine


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("--lanes", default="1,8,512")
    ap.add_argument("--seconds", type=float, default=4)
    ap.add_argument("--routine", action="append", default=[],
                    help="LANES:N, the routine's own instructions per grain-sample counted elsewhere")
    ap.add_argument("--workdir")
    a = ap.parse_args()
    workdir = a.workdir or tempfile.mkdtemp(prefix="motlet-pdcg-")
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(workdir, "motlet_lane.pd"), "w") as f:
        f.write(pd_compare.motlet_lane())
    other = dict(r.split(":") for r in a.routine)
    module_dir = os.path.abspath(a.module_dir)
    def marginal(kind, lanes):
        """Instructions of S seconds of rendering, and of motlet~'s routine in them."""
        got = []
        for secs in (1, 1 + a.seconds):
            name = "%s%d_%g" % (kind, lanes, secs)
            with open(os.path.join(workdir, name + ".pd"), "w") as f:
                f.write(pd_compare.main_patch(kind, secs, lanes))
            got.append(count(workdir, module_dir, name))
        return got[1][0] - got[0][0], got[1][1] - got[0][1]

    empty, _ = marginal("empty", 1)
    print("a patch that only runs DSP: %.2f instructions per sample" % (empty / (a.seconds * 44100)))
    for lanes in [int(x) for x in a.lanes.split(",")]:
        total, routine = marginal("motlet", lanes)
        gs = lanes * a.seconds * 44100
        share = (total - routine) / gs
        print("%d lanes: %.2f instructions per grain-sample through Pd (motlet~'s routine %.2f, "
              "Pd's share %.2f)" % (lanes, total / gs, routine / gs, share), flush=True)
        if str(lanes) in other:
            n = float(other[str(lanes)])
            print("%d lanes: %.2f with the routine at %.2f" % (lanes, n + share, n), flush=True)

if __name__ == "__main__":
    main()
