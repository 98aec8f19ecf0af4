#!/usr/bin/python3
"""Real Pd, off line: the same steady load of 512 grains rendered by motlet~ and by a
vanilla-Pd granular patch (a clone of voices made of vline~, phasor~ and two tabread~),
each net of an empty patch, in alternating runs. Each patch times its own audio with
[realtime], from the moment DSP starts to the end of the render, so loading the patch
does not count.

Usage: pd_compare.py MODULE_DIR [--seconds S] [--rounds R] [--workdir DIR]
MODULE_DIR holds motlet~.pd_linux. Prints one line per run and the figures."""
import argparse
import os
import re
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pdrun  # noqa: E402  (tests/pdrun.py: the launcher and patch writer of the tests)
from pdrun import Patch  # noqa: E402

WAVE, WINDOW, LANES = 2048, 1024, 512


def tables(p):
    """The wave and window saved in the patch, each in a graph."""
    p.graph("(subpatch)", "benchwave", WAVE, values=pdrun.sine(WAVE), x=400, y=20)
    p.graph("(subpatch)", "benchwindow", WINDOW, values=pdrun.hann(WINDOW), x=400, y=20)


def lane_control(p):
    """The part of a lane both patches share: on "start-lanes", wait 0..750 ms, then
    draw a grain (50..750 ms, 220..880 Hz, amplitude 0.1..1, pan 0..1) and draw the next
    one 2 ms after it ends, so that a lane never holds two grains. Returns the objects
    whose outlets give duration, frequency, amplitude, pan (fired pan first, duration
    last)."""
    r = p.obj("r start-lanes")
    first = p.obj("random 750")
    d = p.obj("delay")
    t = p.obj("t b b b b")
    rd, dur = p.obj("random 701"), p.obj("+ 50")
    rf, freq = p.obj("random 661"), p.obj("+ 220")
    ra, ad, amp = p.obj("random 901"), p.obj("/ 1000"), p.obj("+ 0.1")
    rp, pan = p.obj("random 1001"), p.obj("/ 1000")
    td = p.obj("t f f")
    again = p.obj("+ 2")
    p.connect(r, 0, first, 0)
    p.connect(first, 0, d, 0)
    p.connect(d, 0, t, 0)
    p.connect(t, 0, rd, 0)
    p.connect(rd, 0, dur, 0)
    p.connect(dur, 0, td, 0)
    p.connect(td, 1, again, 0)
    p.connect(again, 0, d, 0)
    p.connect(t, 1, rf, 0)
    p.connect(rf, 0, freq, 0)
    p.connect(t, 2, ra, 0)
    p.connect(ra, 0, ad, 0)
    p.connect(ad, 0, amp, 0)
    p.connect(t, 3, rp, 0)
    p.connect(rp, 0, pan, 0)
    return td, freq, amp, pan


def motlet_lane():
    p = Patch()
    dur, freq, amp, pan = lane_control(p)
    pk = p.obj("pack f f f f")
    m = p.msg("grain \\$1 \\$2 \\$3 \\$4")
    s = p.obj("s motlet-in")
    p.connect(pan, 0, pk, 3)
    p.connect(amp, 0, pk, 2)
    p.connect(freq, 0, pk, 1)
    p.connect(dur, 0, pk, 0)
    p.connect(pk, 0, m, 0)
    p.connect(m, 0, s, 0)
    return p.text()


def vanilla_lane():
    """The voice a Pd user would build: the window read by a vline~ ramp, the wave by a
    phasor~ restarted at each grain, both through non-interpolating tabread~."""
    p = Patch()
    dur, freq, amp, pan = lane_control(p)
    ramp = p.msg("0 \\, 1024 \\$1")
    line = p.obj("vline~")
    win = p.obj("tabread~ benchwindow")
    tf = p.obj("t f b")
    zero = p.msg("0")
    ph = p.obj("phasor~")
    scale = p.obj("*~ 2048")
    wave = p.obj("tabread~ benchwave")
    prod = p.obj("*~")
    gain = p.obj("*~ 0")
    tp = p.obj("t f f")
    cl = p.obj("expr cos($f1*1.5707963268)")
    sr = p.obj("expr sin($f1*1.5707963268)")
    gl, gr = p.obj("*~ 0"), p.obj("*~ 0")
    thl, thr = p.obj("throw~ benchL"), p.obj("throw~ benchR")
    p.connect(dur, 0, ramp, 0)
    p.connect(ramp, 0, line, 0)
    p.connect(line, 0, win, 0)
    p.connect(freq, 0, tf, 0)
    p.connect(tf, 1, zero, 0)
    p.connect(zero, 0, ph, 1)
    p.connect(tf, 0, ph, 0)
    p.connect(ph, 0, scale, 0)
    p.connect(scale, 0, wave, 0)
    p.connect(win, 0, prod, 0)
    p.connect(wave, 0, prod, 1)
    p.connect(prod, 0, gain, 0)
    p.connect(amp, 0, gain, 1)
    p.connect(pan, 0, tp, 0)
    p.connect(tp, 1, sr, 0)
    p.connect(tp, 0, cl, 0)
    p.connect(cl, 0, gl, 1)
    p.connect(sr, 0, gr, 1)
    p.connect(gain, 0, gl, 0)
    p.connect(gain, 0, gr, 0)
    p.connect(gl, 0, thl, 0)
    p.connect(gr, 0, thr, 0)
    return p.text()


def main_patch(kind, seconds, lanes=LANES):
    """kind: "empty", "motlet" or "vanilla". DSP on, the lanes started, the render
    timed by [realtime] and printed as "elapsed: MS", then Pd quits."""
    p = Patch(800, 600)
    tables(p)
    lb = p.obj("loadbang")
    t = p.obj("t b b b")
    dsp = p.msg("\\; pd dsp 1")
    start = p.msg("\\; start-lanes bang")
    rt = p.obj("realtime")
    dl = p.obj("delay %d" % int(seconds * 1000))
    tq = p.obj("t b b b")
    pr = p.obj("print elapsed")
    quit_ = p.msg("\\; pd quit")
    dac = p.obj("dac~")
    p.connect(lb, 0, t, 0)
    p.connect(t, 2, dsp, 0)
    p.connect(t, 1, start, 0)
    p.connect(t, 0, rt, 0)
    p.connect(t, 0, dl, 0)
    p.connect(dl, 0, tq, 0)
    p.connect(tq, 2, rt, 1)
    p.connect(rt, 0, pr, 0)
    p.connect(tq, 0, quit_, 0)
    if kind == "motlet":
        r = p.obj("r motlet-in")
        m = p.obj("motlet~ benchwave benchwindow")
        p.obj("clone motlet_lane %d" % lanes)
        p.connect(r, 0, m, 0)
        info = p.msg("info")  # after the timing: how many grains were sounding at the end
        p.connect(tq, 1, info, 0)
        p.connect(info, 0, m, 0)
        p.connect(m, 0, dac, 0)
        p.connect(m, 1, dac, 1)
    elif kind == "vanilla":
        cl, cr = p.obj("catch~ benchL"), p.obj("catch~ benchR")
        p.obj("clone vanilla_lane %d" % lanes)
        p.connect(cl, 0, dac, 0)
        p.connect(cr, 0, dac, 1)
    else:
        p.obj("r start-lanes")  # nobody plays
    return p.text()


def run(workdir, module_dir, kind):
    res = pdrun.Pd(timeout=600).run([os.path.join(workdir, kind + ".pd")], [workdir, module_dir])
    err = res.text()
    bad = pdrun.bad_lines(res.lines, also=("could not insert grain", "You need some valid buffers"))
    if bad:
        sys.exit("pd: %s: %s" % (kind, "; ".join(bad[:5])))
    m = re.search(r"elapsed: ([0-9.eE+-]+)", err)
    if not m:
        sys.exit("pd: %s printed no time:\n%s" % (kind, err[-2000:]))
    g = re.search(r"(\d+) active grains", err)
    return float(m.group(1)), int(g.group(1)) if g else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--workdir")
    ap.add_argument("--lanes", type=int, default=LANES, help="grain lanes (512 by default)")
    a = ap.parse_args()
    workdir = a.workdir or tempfile.mkdtemp(prefix="motlet-pd-")
    os.makedirs(workdir, exist_ok=True)
    files = {"motlet_lane.pd": motlet_lane(), "vanilla_lane.pd": vanilla_lane()}
    for kind in ("empty", "motlet", "vanilla"):
        files[kind + ".pd"] = main_patch(kind, a.seconds, a.lanes)
    for name, text in files.items():
        with open(os.path.join(workdir, name), "w") as f:
            f.write(text)
    times = {"empty": [], "motlet": [], "vanilla": []}
    for r in range(a.rounds):
        for kind in ("empty", "motlet", "vanilla"):
            ms, grains = run(workdir, os.path.abspath(a.module_dir), kind)
            times[kind].append(ms)
            note = "" if grains is None else "  (%d grains sounding at the end)" % grains
            print("round %d %-8s %9.1f ms%s" % (r + 1, kind, ms, note), flush=True)
    med = {k: statistics.median(v) for k, v in times.items()}
    net_m, net_v = med["motlet"] - med["empty"], med["vanilla"] - med["empty"]
    grain_samples = a.lanes * a.seconds * 44100
    print("render: %g s of audio, %d lanes, medians of %d alternating runs" %
          (a.seconds, a.lanes, a.rounds))
    print("empty patch   %9.1f ms" % med["empty"])
    print("motlet~ net   %9.1f ms  (%.2f ns per lane-sample)" % (net_m, net_m * 1e6 / grain_samples))
    print("vanilla net   %9.1f ms  (%.2f ns per lane-sample)" % (net_v, net_v * 1e6 / grain_samples))
    print("ratio vanilla/motlet~: %.1f (motlet~ takes %.2f of the vanilla time)" % (net_v / net_m, net_m / net_v))


if __name__ == "__main__":
    main()
