#!/usr/bin/python3
"""The help's seeded cloud in the hosts that link Pd in, against desktop Pd playing the module.

  play_hosts.py --pd PD --module DIR --work DIR [--single HOST] [--multi HOST]
                [--wasm 'node HOST.js'] [--wasm 'node HOST-SIMD.js'] ...

Every render opens the help patch (its arrays are the tables the cloud plays) and a patch
of this script's, in which [r motlet-cloud] takes a seed: it sends [motlet~] "seed N" and
the help's sine cloud ("grist 8 1500 200 900 0.1 0.9 0.05 0.3 100 500", "spray") and starts
two [tabwrite~] recorders of its outlets. The reference is desktop Pd (PD, Pd 0.56 built
from source) with the module of DIR; then, each compared with it (aligned on the first
sounding sample, as the platform renders are) and wanting the same bits:
  --single  the one-instance libpd host (tests/hosts/libpd_host.cpp), seed 7
  --multi   the multi-instance host: one instance with seed 7, then four on four threads
            with seeds 7 7 7 11: the three 7s the same bits as the reference, 11 another cloud
  --wasm    the WebAssembly host under node (a command; given once per build), seed 7
  --pd-name the Pd the --single and --multi hosts link, as the report names it (libpd
            0.16.1; plugdata's Pd for the hosts of tests/kit/CMakeLists.txt)
A host's console must show the banner once (its setup is called once per instance) and no
line with "error" or "couldn't create".
"""
import argparse
import os
import shlex
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "platforms"))
import pdrun  # noqa: E402
import play_package  # noqa: E402  (the platform renders' alignment and verdict)

HELP = os.path.join(ROOT, "motlet~-help.pd")
FRAMES = 2 * pdrun.RATE + pdrun.RATE // 5   # 2.2 s: the longest grain ends by 2 s
WARMUP_MS = 50
CLOUD = "seed \\$1 \\, grist 8 1500 200 900 0.1 0.9 0.05 0.3 100 500 \\, spray"


def fail(msg, console=None):
    play_package.fail(msg, console)


def help_tables(pd, module, work):
    """The help's two arrays as desktop Pd makes them, written as 32-bit float WAVE files.
    Pd makes them with its own cos and sin, whose last bits differ where Pd itself is built
    otherwise (libpd for WebAssembly fills six points of the window one bit apart): every
    render plays these, so that a difference is the object's."""
    files = [os.path.join(work, f"help-{t}.wav") for t in ("wave", "window")]
    p = pdrun.Patch(400, 300)
    w = p.msg(" \\, ".join(f"write -wave -bytes 4 {f} motlet-help-{t}"
                            for f, t in zip(files, ("wave", "window"))))
    p.connect(p.obj("loadbang"), 0, w)
    p.connect(w, 0, p.obj("soundfiler"))
    p.connect(p.obj("loadbang"), 0, p.msg(["pd quit"]))
    run = pdrun.Pd(pd, rate=pdrun.RATE).run([HELP, p.write(work, "help-tables.pd")], [module])
    if pdrun.bad_lines(run.lines) or not all(os.path.exists(f) for f in files):
        fail("desktop Pd: the help's arrays were not written", run.lines)
    return files


def cloud_patch(folder, tables):
    """The help's arrays read from `tables` at load; [r motlet-cloud] -> the seed and the
    help's cloud to [motlet~], recorders started."""
    p = pdrun.Patch(600, 400)
    load = p.msg(" \\, ".join(f"read {f} motlet-help-{t}"
                               for f, t in zip(tables, ("wave", "window"))))
    p.connect(p.obj("loadbang"), 0, load)
    p.connect(load, 0, p.obj("soundfiler"))
    r = p.obj("r motlet-cloud")
    t = p.obj("t b f")
    p.connect(r, 0, t)
    m = p.msg(CLOUD)
    p.connect(t, 1, m)
    synth = p.obj("motlet~ motlet-help-wave motlet-help-window")
    p.connect(m, 0, synth)
    p.record(synth, "rec-left", "rec-right", FRAMES, t, outlet=0)
    dac = p.obj("dac~")
    p.connect(synth, 0, dac, 0)
    p.connect(synth, 1, dac, 1)
    return p.write(folder, "host-cloud.pd")


def desktop_render(pd, module, work, tables, seed):
    """Desktop Pd: the two patches, the seed after WARMUP_MS, the arrays as a WAVE file."""
    wav = os.path.join(work, "desktop.wav")
    p = pdrun.Patch(400, 300)
    start = p.obj("t b b")
    p.connect(p.obj("loadbang"), 0, start)
    p.connect(start, 1, p.msg(["pd dsp 1"]))
    go = p.obj(f"delay {WARMUP_MS}")
    p.connect(start, 0, go)
    p.connect(go, 0, p.msg([f"motlet-cloud {seed}"]))
    end = p.obj(f"delay {WARMUP_MS + FRAMES * 1000 // pdrun.RATE + 100}")
    p.connect(start, 0, end)
    order = p.obj("t b b")
    p.connect(end, 0, order)
    p.save_wav(wav, ["rec-left", "rec-right"], order, outlet=1)
    p.connect(order, 0, p.msg(["pd quit"]))
    driver = p.write(work, "desktop-driver.pd")
    run = pdrun.Pd(pd, rate=pdrun.RATE, timeout=120).run([HELP, cloud_patch(work, tables), driver],
                                                       [module])
    bad = pdrun.bad_lines(run.lines, also=("error",), ignore_case=True)
    if bad or pdrun.banner_count(run.lines) != 1 or not os.path.exists(wav):
        fail("desktop Pd: no clean render", run.lines)
    return pdrun.read_wav(wav, dtype="float32", subtype="FLOAT")


def host_render(command, work, tables, name, seeds):
    """A host's renders, one (frames, 2) array per seed, and its console lines."""
    out = os.path.join(work, name + ".f32")
    cmd = shlex.split(command) + ["--frames", str(FRAMES),
                                  "--warmup", str(WARMUP_MS * pdrun.RATE // 1000 // 64),
                                  "--open", HELP, "--open", cloud_patch(work, tables), out] + \
        [str(s) for s in seeds]
    # a host built with ThreadSanitizer reports and goes on; its reports are judged below
    env = dict(os.environ, TSAN_OPTIONS="exitcode=0 " + os.environ.get("TSAN_OPTIONS", ""))
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300,
                           env=env)
    except subprocess.TimeoutExpired:
        fail(f"{name}: the host did not finish within 300 s: {' '.join(cmd)}")
    lines = p.stdout.decode("utf-8", "replace").splitlines()
    races, lines = race_reports(lines)
    ours = [r for r in races if any(m in ln for ln in r for m in OBJECT_CODE)]
    if ours:
        fail(f"{name}: ThreadSanitizer reports {len(ours)} race(s) in the object's code",
             ours[0])
    if races:
        places = sorted({ln.split(" in ")[-1] for r in races for ln in r
                         if ln.startswith("SUMMARY:")})
        print(f"{name}: ThreadSanitizer: {len(races)} report(s), none in the object's code; "
              f"in Pd's own: {', '.join(places)}")
    texts = [ln.split(": ", 1)[-1] for ln in lines if ln.startswith("instance ")]
    bad = pdrun.bad_lines(lines, also=("error",), ignore_case=True)
    if p.returncode or bad:
        fail(f"{name}: exit {p.returncode}, {len(bad)} bad console line(s)", lines)
    banners = pdrun.banner_count(texts)
    if banners != 1:
        fail(f"{name}: the banner printed {banners} times, want once "
             f"(setup called {1 + len(seeds)} times)", lines)
    x = np.fromfile(out, dtype="<f4")
    if x.size != len(seeds) * 2 * FRAMES:
        fail(f"{name}: {x.size} samples written, want {len(seeds) * 2 * FRAMES}", lines)
    return [r.T.copy() for r in x.reshape(len(seeds), 2, FRAMES)], lines


OBJECT_CODE = ("/source/motlet", " motlet_")  # a frame of the object in a report


def race_reports(lines):
    """ThreadSanitizer's reports (each a list of lines, from its WARNING to its closing
    rule) and the other lines."""
    reports, rest, report = [], [], None
    for ln in lines:
        if report is None and ln.startswith("WARNING: ThreadSanitizer"):
            report = [ln]
        elif report is not None:
            report.append(ln)
            if ln.startswith("=================="):
                reports.append(report)
                report = None
        elif not ln.startswith(("==================", "ThreadSanitizer: reported")):
            rest.append(ln)
    if report is not None:
        reports.append(report)
    return reports, rest


def as_recorded_on_intel_or_arm(x):
    """What [tabwrite~] of a Pd built for Intel or ARM keeps of x: a number whose exponent
    is outside (-64, 64) is written as 0 (m_pd.h's PD_BIGORSMALL); Pd built for any other
    processor, WebAssembly's included, writes it as it is. Returns the copy and the count."""
    u = x.view("<u4")
    small_or_big = (u & 0x20000000) == ((u >> 1) & 0x20000000)
    y = x.copy()
    y[small_or_big] = 0
    return y, int(np.count_nonzero(x[small_or_big]))


def same_bits(ref, other, what):
    ok, summary = play_package.verdict(ref, other, True)
    if not ok:
        fail(f"{what}: {summary}")
    print(f"{what}: {summary}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pd", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--single")
    ap.add_argument("--multi")
    ap.add_argument("--wasm", action="append", default=[])
    ap.add_argument("--pd-name", default="libpd 0.16.1",
                    help="the Pd the --single and --multi hosts are built with, for the report")
    a = ap.parse_args()
    name = a.pd_name
    os.makedirs(a.work, exist_ok=True)
    tables = help_tables(a.pd, a.module, a.work)
    ref = desktop_render(a.pd, a.module, a.work, tables, 7)
    if not np.abs(ref).max() > 0.05:
        fail("desktop Pd: the seeded cloud is silent")
    print(f"desktop Pd 0.56 with the module: the help's cloud, seed 7, peak {np.abs(ref).max():.4f}")
    if a.single:
        (x,), _ = host_render(a.single, a.work, tables, "single", [7])
        same_bits(ref, x, f"{name}, one instance, seed 7")
    if a.multi:
        (one,), _ = host_render(a.multi, a.work, tables, "multi-one", [7])
        same_bits(ref, one, f"{name} multi-instance, one instance, seed 7")
        four, _ = host_render(a.multi, a.work, tables, "multi-four", [7, 7, 7, 11])
        for k in range(3):
            if not np.array_equal(four[k].view("<u4"), one.view("<u4")):
                fail(f"multi-instance: instance {k} (seed 7, its own thread) is not the one "
                     f"instance's render")
        print(f"{name} multi-instance, four instances on four threads: the three seed-7 "
              "renders have the one instance's bits")
        d = play_package.difference(ref, four[3])
        if not isinstance(d, str) and d[0] == 0:
            fail("multi-instance: seed 11 played the seed-7 cloud")
        if not np.abs(four[3]).max() > 0.05:
            fail("multi-instance: the seed-11 cloud is silent")
        print(f"{name} multi-instance: seed 11 plays another cloud")
    for k, command in enumerate(a.wasm):
        (x,), _ = host_render(command, a.work, tables, f"wasm-{k}", [7])
        x, tiny = as_recorded_on_intel_or_arm(x)
        same_bits(ref, x, f"WebAssembly under node ({shlex.split(command)[-1]}), "
                          f"seed 7, {tiny} sample(s) below 2^-63 taken as 0 as desktop Pd's "
                          f"recorder takes them")


if __name__ == "__main__":
    main()
