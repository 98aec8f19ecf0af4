#!/usr/bin/python3
"""motlet~ in the real Pd: runs Pd off-line on a test patch and checks what it printed and
the audio it rendered.

    run_pd.py --pd PD --module-dir DIR --helper-dir DIR --patches DIR
              [--valgrind | --asan LIBASAN] RUN...

RUN is one of frame, sound, loadbang, console, finite, freed, freed_large, sampler,
streams, live, refusals, binding, channels, channels_mc (for a Pd with multichannel
signals, 0.54 on), sources, sources_mc and streams_mc (for such a Pd too), steer,
tabread4, huge, and
the memory runs cleared (under --valgrind) and resized (under --valgrind or --asan). The
helper folder holds the test-only [nancount~], which counts non-finite and non-zero
samples inside the patch. With --valgrind each Pd runs under valgrind's memcheck, and a run
fails on any memcheck error. With --asan the module is one built with AddressSanitizer:
each Pd runs with that runtime preloaded, and a run fails on any of its reports. Each run
copies its patch into a fresh temporary folder (the patches write their recordings next to
themselves), starts Pd there with the built module on its search path, and checks the
result. The patches mark
the phases of their console output by sending a name to [print MARK]; the console is
checked phase by phase. Exits non-zero when any check fails.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pdrun  # noqa: E402  (tests/pdrun.py: the launcher, patch writer and WAV reader)

SR = pdrun.RATE
PAN_ANGLE = 1.5707963268  # the object's quarter turn for pan positions 0..1


class Checks:
    """Collects failed checks, so that one run reports all of them."""

    def __init__(self, run):
        self.run = run
        self.failures = []
        self.console = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def equal(self, got, want, what):
        return self.check(got == want, f"{what}:\n      got  {got!r}\n      want {want!r}")


# ---- running Pd ----

def run_pd(args, c, patch_src, workdir, what=None):
    """Opens the patch (copied into workdir) in batch mode; returns Pd's console lines. A
    run of several Pds names each by `what` in its failures."""
    patch = os.path.join(workdir, os.path.basename(patch_src))
    if patch != patch_src:
        shutil.copy(patch_src, patch)
    log = os.path.join(workdir, "memcheck.log")
    command = shlex.split(args.pd)
    if args.asan:
        # a module built with AddressSanitizer loads only into a Pd that has its runtime
        command = ["env", f"LD_PRELOAD={args.asan}", "ASAN_OPTIONS=detect_leaks=0"] + command
    pd = pdrun.Pd(command, rate=SR, timeout=900 if args.valgrind else 60,
                  valgrind=log if args.valgrind else None)
    paths = [args.module_dir] + ([args.helper_dir] if args.helper_dir else [])
    head = f"{what}: " if what else ""
    try:
        run = pd.run([patch], paths, cwd=workdir)
    except pdrun.PdTimeout as e:
        c.console = e.lines
        raise
    c.console = run.lines
    if args.valgrind:
        summary, report = pdrun.memcheck_errors(log)
        c.check(run.returncode == 0 and summary == [0], f"{head}memcheck: exit code "
                f"{run.returncode}, {summary} errors:\n{report[-6000:]}")
        for kind in ("read", "write"):
            invalid = len(re.findall(f"Invalid {kind}", report))
            c.equal(invalid, 0, f"{head}reports of invalid {kind}s under memcheck")
    else:
        c.check(run.returncode == 0, f"{head}Pd exit code {run.returncode}")
    if args.asan:
        found = [ln for ln in run.lines if "ERROR: AddressSanitizer" in ln]
        c.equal(found, [], f"{head}AddressSanitizer's reports")
    return c.console


def phases(lines):
    """Splits the console at the lines "MARK: name": {name: lines}, and the lines before
    the first mark under ""."""
    out, name = {"": []}, ""
    for line in lines:
        if line.startswith("MARK: "):
            name = line[len("MARK: "):]
            out[name] = []
        else:
            out[name].append(line)
    return out


def check_console_common(c, lines, expected_errors):
    """What holds for every run: the banner once, every object created, and no error line
    but the expected ones."""
    c.equal(pdrun.banner_count(lines), 1, "banner lines")
    c.check(not any("couldn't create" in line for line in lines),
            "an object could not be created")
    errors = [line for line in lines if line.startswith("error:")]
    c.equal(sorted(errors), sorted(expected_errors), "error lines in the whole console")


def read_wav(path):
    """Samples of a 32-bit float WAVE file as written by [soundfiler]: (frames, channels)."""
    return pdrun.read_wav(path, subtype="FLOAT")


# ---- measuring grains ----

def bursts(x, gap=32):
    """(start, end) of each run of non-zero samples, end exclusive. A grain holds a few
    exact zeros of its own (the sine's zero points, the window's second point), so runs
    closer than `gap` samples belong to one burst."""
    nz = np.flatnonzero(x)
    if nz.size == 0:
        return []
    cuts = np.flatnonzero(np.diff(nz) > gap)
    starts = np.concatenate(([nz[0]], nz[cuts + 1]))
    ends = np.concatenate((nz[cuts], [nz[-1]])) + 1
    return list(zip(starts.tolist(), ends.tolist()))


def pitch(x):
    """Frequency in Hz from the rising zero crossings of one burst, each crossing placed by
    linear interpolation between the non-zero samples around it."""
    nz = np.flatnonzero(x)
    v = x[nz]
    up = np.flatnonzero((v[:-1] < 0) & (v[1:] > 0))
    if up.size < 2:
        return 0.0
    a, b = nz[up], nz[up + 1]
    t = a + (-v[up]) / (v[up + 1] - v[up]) * (b - a)
    return (up.size - 1) * SR / (t[-1] - t[0])


def check_burst(c, left, right, start, end, what, length, freq, amplitude, pan):
    """One grain: its length in samples (within one, as the float additions of the
    envelope position allow), its pitch (within 0.1 %; the read positions are truncated to
    a point of the 2048-point table, which moves a crossing by far less), the left/right
    gains (their ratio is cos/sin of the pan angle up to float rounding), and its peak:
    the amplitude times the left gain times a window-and-sine peak a little below 1."""
    c.check(abs((end - start) - length) <= 1, f"{what}: {end - start} samples, want {length} +-1")
    f = pitch(left[start:end])
    c.check(abs(f / freq - 1) <= 2e-4, f"{what}: pitch {f:.3f} Hz, want {freq} Hz +-0.02%")
    gl, gr = np.cos(pan * PAN_ANGLE), np.sin(pan * PAN_ANGLE)
    seg_l, seg_r = left[start:end], right[start:end]
    if not c.check(np.any(seg_r), f"{what}: silent on the right outlet"):
        return
    loud = np.abs(seg_r) > 1e-3 * np.abs(seg_r).max()
    ratio = seg_l[loud] / seg_r[loud]
    worst = np.abs(ratio / (gl / gr) - 1).max()
    c.check(worst <= 2e-6, f"{what}: left/right ratio off by {worst:.2e}, want {gl / gr:.7f}")
    peak = np.abs(seg_l).max() / gl
    c.check(0.97 * amplitude < peak <= amplitude * (1 + 1e-6),
            f"{what}: peak / left gain {peak:.6f}, want just below {amplitude}")


# ---- the runs ----

def run_frame(args, workdir, c):
    """The frame: load, creation arguments, "info", binding at DSP start, "setbuf", and the
    silence of an instance with good arrays and no grain."""
    lines = run_pd(args, c, os.path.join(args.patches, "frame.pd"), workdir)
    ph = phases(lines)

    def info(wave, window):
        return ["0 active grains", f"wavename {wave}", f"windowname {window}"]

    c.equal(ph.get("info"), info("waveform", "window") + info("foo", "window")
            + info("waveform", "window") + info("mywave", "mywindow"),
            "info of [motlet~], [motlet~ foo], [motlet~ 1 2], [motlet~ mywave mywindow]")

    # At every DSP start each instance without its arrays prints its wave line, its window
    # line, then the notice; the order among instances is Pd's own.
    def missing(name):
        return f"error: motlet~: {name}: no such array"

    notice = "You need some valid buffers"
    want = sorted([[missing("waveform"), missing("window"), notice],
                   [missing("foo"), missing("window"), notice],
                   [missing("waveform"), missing("window"), notice]])
    for phase in ("dsp", "dsp_again"):
        got, group = [], []
        for line in ph.get(phase, []):
            group.append(line)
            if line == notice:
                got.append(group)
                group = []
        if group:
            got.append(group)
        c.equal(sorted(got), want, f"console at DSP start ({phase})")

    c.equal(ph.get("setbuf_missing"), [missing("nowave"), missing("nowindow")],
            "setbuf nowave nowindow")

    # a name left out says that the object is silent now, and until when
    def silent(which):
        return (f"error: motlet~: setbuf needs a wave and a window array name, {which}: "
                "silent until both arrays are bound (setbuf or set with two names, or the "
                "next start of DSP, which binds the names info prints)")

    setbuf_lines = [silent("the window's is missing"), silent("both are missing")]
    c.equal(ph.get("setbuf_wave_only"), setbuf_lines[:1], "setbuf mywave")
    c.equal(ph.get("setbuf_empty"), setbuf_lines[1:], "setbuf")
    c.equal(ph.get("setbuf_valid"), [], "setbuf mywave mywindow")
    c.equal(ph.get("info_named"), info("mywave", "mywindow"), "info after setbuf")
    dsp_errors = [line for group in want for line in group if line.startswith("error:")]
    check_console_common(c, lines, 2 * dsp_errors + [missing("nowave"), missing("nowindow")]
                         + setbuf_lines)

    out = read_wav(os.path.join(workdir, "named.wav"))
    c.equal(out.shape, (4410, 2), "recording of [motlet~ mywave mywindow]")
    c.equal(int(np.count_nonzero(out)), 0, "non-zero samples with no grain sounding")


def run_sound(args, workdir, c):
    """A single grain, a steady cloud and a scale cloud, rendered by Pd: their lengths,
    onsets, pitches, pans and peaks."""
    lines = run_pd(args, c, os.path.join(args.patches, "sound.pd"), workdir)
    check_console_common(c, lines, [])

    # The fixture the measures rest on: one sine period and a Hann curve, 2048 points each.
    tables = read_wav(os.path.join(workdir, "tables.wav"))
    c.equal(tables.shape, (2048, 2), "wave and window tables")
    if tables.shape == (2048, 2):  # sound.pd sends the lines of pdrun.pd_tables()
        c.check(np.abs(tables[:, 0] - pdrun.sine(2048, -1)).max() < 1e-5,
                "the wave table is not one sine period")
        c.check(np.abs(tables[:, 1] - pdrun.hann(2048, -1)).max()
                < 1e-5, "the window table is not a Hann curve")
        c.check(np.all(tables[[0, -1], 1] > 0), "the window's end points must not be zero")

    # "grain 50 440 0.8 0.25": 50 ms is 2205 samples, from the first block on.
    g = read_wav(os.path.join(workdir, "grain.wav"))
    for ch, name in ((0, "left"), (1, "right")):
        b = bursts(g[:, ch])
        c.check(len(b) == 1 and b[0][0] == 0 and abs(b[0][1] - 2205) <= 1,
                f"grain: {name} outlet sounds {b}, want one burst (0, 2205 +-1)")
    b = bursts(g[:, 0])
    if b:
        check_burst(c, g[:, 0], g[:, 1], *b[0], "grain", 2205, 440, 0.8, 0.25)

    # A steady cloud of n grains over the horizon h: delays k * h / n. A delay d sounds on
    # the d-th sample after the message (0 and 1 both on the first), so each onset lies
    # within one sample of k * h / n. All grains of these clouds last 50 ms, at
    # amplitude 0.5 and pan 0.5.
    def check_cloud(wav, count, spacing, freq, what):
        s = read_wav(os.path.join(workdir, wav))
        b = bursts(s[:, 0])
        if not c.equal(len(b), count, f"{what}: number of grains"):
            return
        starts = [start for start, _ in b]
        c.equal(starts[0], 0, f"{what}: first onset")
        c.check(all(abs(st - k * spacing) <= 1 for k, st in enumerate(starts)),
                f"{what}: onsets {starts}, want k * {spacing} +-1")
        c.equal(bursts(s[:, 1]), b, f"{what}: grains on the right outlet")
        for k, (start, end) in enumerate(b):
            check_burst(c, s[:, 0], s[:, 1], start, end, f"{what} {k}", 2205, freq, 0.5, 0.5)

    # "grist 4 1000 440 440 ...", "steady 1", "spray": onsets 0, 11025, 22050, 33075.
    check_cloud("spray.wav", 4, 11025, 440, "steady spray")
    # "setscale 300 500" and an 8-grain steady "pitchspray" over 800 ms (its frequency
    # bounds are 440, which a cloud taking no member would sound): only 300 Hz.
    check_cloud("scale.wav", 8, 4410, 300, "pitchspray")


def run_loadbang(args, workdir, c):
    """Grains asked for at load, while DSP is off: a cloud and a grain stay silent
    once DSP starts, and hold no slot."""
    lines = run_pd(args, c, os.path.join(args.patches, "loadbang.pd"), workdir)
    ph = phases(lines)
    check_console_common(c, lines, [])
    want = ["0 active grains", "wavename wave", "windowname window"]
    c.equal(ph.get("dsp_on"), want, "info right after DSP starts")
    c.equal(ph.get("later"), want, "info 150 ms later")
    out = read_wav(os.path.join(workdir, "out.wav"))
    c.equal(out.shape, (8820, 2), "recording")
    c.equal(int(np.count_nonzero(out)), 0, "non-zero samples from grains made before DSP")


# Bad input and its console lines, one case per phase: (phase, messages to the object,
# expected lines). An expected line is a text, or (pattern, value) for a line that prints
# a computed frequency: {} stands for the "%f" number, which must be within 0.001 of value.
# The cases run in this order on one instance, with DSP on from the start.
CONSOLE_CASES = [
    ("new_pitchspray", ["pitchspray"], ["error: scale is undefined"]),
    ("grain_count", ["grain 1 2"],
     ["error: grain takes 4 arguments, not 2", "duration frequency amplitude pan"]),
    ("grain_duration", ["grain 0.9 440 1 0.5"], ["error: illegal duration:0.000000"]),
    ("grain_frequency", ["grain 50 foo 1 0.5"], ["error: illegal frequency:0.000000"]),
    ("grain_pan", ["grain 50 440 1 1.5"], ["error: illegal pan:1.500000"]),
    ("grist_count", ["grist 1 2 3"],
     ["error: grist takes 10 arguments:",
      "events horizon minfreq maxfreq minpan maxpan minamp maxamp mindur maxdur"]),
    ("events_zero", ["events 0"], ["events must be positive!"]),
    ("transpose_zero", ["transpose 0"], ["error: transpose factor must be greater than zero!"]),
    ("setscale_one", ["setscale 440"], ["error: there must be at least 2 members in scale"]),
    ("pitchdev_negative", ["pitchdev -0.1"], ["error: pitch deviation must be positive"]),
    # a two-member scale always sounds its first member
    ("lowblock", ["lowblock 300", "setscale 220 440", "events 1", "pitchspray", "info"],
     [("lowblock: aborted grain with {} frequency", 220),
      "0 active grains", "wavename wave", "windowname window"]),
    ("both_blocks", ["highblock 1000", "lowblock 2000", "setscale 1500 1600", "pitchspray"],
     [("lowblock: aborted grain with {} frequency", 1500),
      ("highblock: aborted grain with {} frequency, greater than 1000.000000", 1500)]),
    ("no_free_slot", ["grist 600 1000 440 440 0.5 0.5 0.5 0.5 900 900", "spray",
                      "grain 50 440 1 0.5", "info"],
     ["error: could not insert grain", "error: could not insert grain",
      "512 active grains", "wavename wave", "windowname window"]),
]


def console_patch():
    """The patch for CONSOLE_CASES: one instance, and one message box that sends each
    case's messages after its mark, then quits."""
    messages = ["pd dsp 1"]
    for phase, case, _ in CONSOLE_CASES:
        messages += [f"mark {phase}"] + [f"m1 {m}" for m in case]
    messages += ["mark end", "pd quit"]
    p = pdrun.Patch(700, 400)
    p.obj("array define wave 2048")
    p.obj("array define window 2048")
    p.connect(p.obj("r mark"), 0, p.obj("print MARK"))
    p.connect(p.obj("r m1"), 0, p.obj("motlet~ wave window"))
    p.connect(p.obj("loadbang"), 0, p.msg(messages))
    return p


def line_matches(line, want):
    if isinstance(want, str):
        return line == want
    pattern, value = want
    head, tail = pattern.split("{}")
    m = re.fullmatch(re.escape(head) + r"(-?\d+\.\d{6})" + re.escape(tail), line)
    return bool(m) and abs(float(m.group(1)) - value) <= 1e-3


def run_console(args, workdir, c):
    """The console lines of bad input and of dropped grains reach Pd's console,
    exactly, once each, and nothing else is printed."""
    lines = run_pd(args, c, console_patch().write(workdir, "console.pd"), workdir)
    ph = phases(lines)
    expected_errors = []
    for phase, messages, want in CONSOLE_CASES:
        got = ph.get(phase)
        ok = got is not None and len(got) == len(want) and all(
            line_matches(g, w) for g, w in zip(got, want))
        c.check(ok, f"{' , '.join(messages)}:\n      got  {got!r}\n      want {want!r}")
        expected_errors += [w for w in want if isinstance(w, str) and w.startswith("error:")]
    c.equal(ph.get("end"), [], "lines after the last case")
    check_console_common(c, lines, expected_errors)


def run_sampler(args, workdir, c):
    """The sampler: start positions, a backward grain through frame 0, a seeded cloud twice,
    clouds placed by "position" and turned round by "reverse"."""
    lines = run_pd(args, c, os.path.join(args.patches, "sampler.pd"), workdir)
    check_console_common(c, lines, [])
    wave = read_wav(os.path.join(workdir, "tables.wav"))[:, 0]
    g = read_wav(os.path.join(workdir, "pos.wav"))
    n = 441  # 10 ms, at one frame per sample from the first block on
    j = np.arange(n)
    c.check(np.array_equal(g[:n, 0], wave[512 + j]),
            "grainpos at 0.25 must read frames 512, 513, ... exactly")
    c.check(np.array_equal(g[:n, 1], wave[(256 - j) % 2048]),
            "a negative frequency from 0.125 must read frames 256, 255, ... 0, 2047, ...")
    c.check(not g[n + 1:, :].any(), "both grains end after 441 samples")
    cl = read_wav(os.path.join(workdir, "cloud.wav"))
    c.check(np.abs(cl[:, 0]).max() > 0.05, "the seeded cloud must sound")
    c.check(np.array_equal(cl[:, 0], cl[:, 1]), "two instances seeded alike must play the same cloud")
    s = read_wav(os.path.join(workdir, "spray.wav"))
    c.check(np.array_equal(s[:n, 0], wave[1536 + j]),
            "a cloud grain at position 0.75 0.75 must read frames 1536, 1537, ... exactly")
    c.check(np.array_equal(s[:n, 1], wave[512 - j]),
            "a cloud grain at position 0.25 0.25 under reverse 1 must read frames 512, 511, ...")
    c.check(not s[n + 1:, :].any(), "both one-grain clouds end after 441 samples")


# ---- generated patches on a timeline, and the sample counts of [nancount~] ----

def counted(p, label):
    """[nancount~ LABEL], which prints its counts on "; count bang"; its inlet is the
    caller's to connect."""
    n = p.obj(f"nancount~ {label}")
    p.connect(p.obj("r count"), 0, n)
    return n


def instance(p, receiver, args, label):
    """[r RECEIVER] -> [motlet~ ARGS], its left outlet counted as LABEL."""
    r = p.obj(f"r {receiver}")
    m = p.obj(f"motlet~ {args}")
    p.connect(r, 0, m)
    p.connect(m, 0, counted(p, label))


COUNT = re.compile(r"nancount (\S+): (\d+) non-finite, (\d+) non-zero, (\d+) samples")


def counts(lines):
    """The [nancount~] lines of a phase, {label: (non-finite, non-zero, samples)}, and the
    other lines."""
    got, rest = {}, []
    for line in lines:
        m = COUNT.fullmatch(line)
        if m:
            got[m.group(1)] = tuple(int(v) for v in m.group(2, 3, 4))
        else:
            rest.append(line)
    return got, rest


def run_generated(args, c, workdir, name, patch):
    return run_pd(args, c, patch.write(workdir, name + ".pd"), workdir)


def check_sound(c, got, label, sounds, what):
    """One counted outlet over one phase: no non-finite sample, and sound or silence."""
    if not c.check(label in got, f"{what}: no count for {label}"):
        return
    nonfinite, nonzero, samples = got[label]
    c.equal(nonfinite, 0, f"{what}: non-finite samples of {label}")
    c.check(samples > 0, f"{what}: {label} ran no block")
    if sounds:
        c.check(nonzero > 0, f"{what}: {label} is silent, want sound")
    else:
        c.equal(nonzero, 0, f"{what}: non-zero samples of {label}, want silence")


def run_finite(args, workdir, c):
    """Finite input gives finite output: draws between bounds whose float difference
    overflows, and "grain" with an infinite amplitude, counted by [nancount~] before any
    recording; the counter itself counts the NaN and infinite samples of a sound file."""
    poison = np.zeros(1000, dtype="<f4")
    bad = {10: np.nan, 20: np.inf, 30: -np.inf, 400: np.nan, 999: np.nan}
    for i, v in bad.items():
        poison[i] = v
    pdrun.write_wav(os.path.join(workdir, "poison.wav"), poison, SR)
    p = pdrun.Patch()
    p.obj("array define wave 2048")
    p.obj("array define window 1024")
    p.obj("array define poison 1000")
    instance(p, "m1", "wave window", "m1")
    play = p.obj("tabplay~ poison")
    p.connect(p.obj("r play"), 0, play)
    p.connect(play, 0, counted(p, "poison"))
    sf = p.obj("soundfiler")
    p.connect(p.obj("r load"), 0, sf)
    p.connect(p.obj("r mark"), 0, p.obj("print MARK"))
    p.timeline([
        ["load read poison.wav poison", "wave const 0.5", "window const 1", "pd dsp 1",
         "m1 grist 1 50 440 440 0.5 0.5 -3e+38 3e+38 40 40", "m1 spray", "play bang",
         "mark amplitude"],
        ["count bang", "mark pan", "m1 grist 1 50 440 440 3e+38 -3e+38 0.5 0.5 40 40",
         "m1 spray"],
        ["count bang", "mark grain", "m1 grain 40 440 1e+39 0.5", "m1 grain 40 440 -1e+39 0.5"],
        ["count bang", "mark end", "pd quit"]])
    lines = run_generated(args, c, workdir, "finite", p)
    ph = phases(lines)
    errors = ["error: illegal amplitude:inf", "error: illegal amplitude:-inf"]
    check_console_common(c, lines, errors)
    # a phase's counts close it, printed just before the next mark
    got, rest = counts(ph.get("amplitude", []))
    c.equal(rest, [], "lines of the amplitude phase")
    check_sound(c, got, "m1", True, "amplitude bounds -3e38..3e38")
    c.check("poison" in got and got["poison"][0] == len(bad),
            f"[nancount~] counts {got.get('poison')} in a file with {len(bad)} NaN or infinite samples")
    got, rest = counts(ph.get("pan", []))
    c.equal(rest, [], "lines of the pan phase")
    check_sound(c, got, "m1", True, "pan bounds 3e38..-3e38")
    got, rest = counts(ph.get("grain", []))
    c.equal(rest, errors, "grain with an infinite amplitude")
    check_sound(c, got, "m1", False, "after the refused grains")


def freed_patch(size):
    """Three instances, each losing an array while a long grain sounds, one after the
    other: m1 the wave in a graph ("; pd-wgraph clear"), m2 the wave of an [array define]
    (its graph is graph2, the window's define being graph1), m3 a wave bound by "setbuf".
    Each array then comes back, which rebuilds the chain; at the end "wave" is silenced,
    so that m3 can only sound from the swave it binds again."""
    p = pdrun.Patch()
    p.obj("array define window 1024")
    p.obj(f"array define dwave {size}")
    p.graph("wgraph", "wave", size)
    p.graph("sgraph", "swave", size)
    p.obj("r wave")  # a [receive] sharing the array's name is no loss
    instance(p, "m1", "wave window", "m1")
    instance(p, "m2", "dwave window", "m2")
    instance(p, "m3", "wave window", "m3")
    p.connect(p.obj("r mark"), 0, p.obj("print MARK"))
    grain = "grain 5000 100 0.8 0.5"
    p.timeline([
        ["window const 1", "wave const 0.5", "dwave const 0.5", "swave const 0.5", "pd dsp 1",
         f"m1 {grain}", f"m2 {grain}", "m3 setbuf swave window", f"m3 {grain}",
         "mark playing"],
        ["count bang", "mark graph_cleared", "pd-wgraph clear"],
        ["count bang", "mark graph_back", f"pd-wgraph array wave {size} float 0",
         "wave const 0.5", "m3 setbuf swave window"],
        ["count bang", "mark define_cleared", "pd-graph2 clear"],
        ["count bang", "mark define_back", f"pd-graph2 array dwave {size} float 0",
         "dwave const 0.5", "m3 setbuf swave window"],
        ["count bang", "mark setbuf_cleared", "pd-sgraph clear"],
        ["count bang", "mark setbuf_back", f"pd-sgraph array swave {size} float 0",
         "swave const 0.5", "wave const 0", "m3 setbuf swave window"],
        ["count bang", "mark end", "pd quit"]])
    return p


def run_freed_size(args, workdir, c, size):
    """Arrays freed under sounding grains, without a rebuild of the chain: the instance
    that read one goes silent at once, prints the two lines, keeps its grain and sounds
    again once the array is back; the others play on. No crash, no non-finite sample."""
    lines = run_generated(args, c, workdir, "freed", freed_patch(size))
    ph = phases(lines)
    notice = "You need some valid buffers"
    phases_want = [  # phase, the lines of the phase (clock and chain), which instance is silent
        ("playing", [], None),
        ("graph_cleared", ["error: motlet~: wave: no such array", notice], "m1"),
        ("graph_back", [], None),
        ("define_cleared", ["error: motlet~: dwave: no such array", notice], "m2"),
        ("define_back", [], None),
        ("setbuf_cleared", ["error: motlet~: swave: no such array", notice], "m3"),
        # the rebuild binds m3 to its creation names again; with "wave" silenced, m3
        # sounds only if its "setbuf swave" reads the new swave (m1 reads the silent wave)
        ("setbuf_back", [], "m1"),
    ]
    expected_errors = []
    for phase, want, silent in phases_want:
        # a phase's counts close it, printed just before the next mark
        got, rest = counts(ph.get(phase, []))
        c.equal(rest, want, f"{size} points, {phase}: console")
        expected_errors += [w for w in want if w.startswith("error:")]
        for label in ("m1", "m2", "m3"):
            check_sound(c, got, label, label != silent, f"{size} points, {phase}")
    check_console_common(c, lines, expected_errors)


def run_freed(args, workdir, c):
    run_freed_size(args, workdir, c, 1024)


def run_freed_large(args, workdir, c):
    run_freed_size(args, workdir, c, 4410000)


# ---- arrays Pd frees or moves while the object holds them ----

def needs_memory_check(args, c, asan_sees_it=True):
    """The runs below make the object touch memory Pd has freed; only a memory checker
    tells whether it does (a read of freed memory rarely crashes a headless Pd). Inside
    Pd's own code only memcheck sees it."""
    if args.valgrind or (args.asan and asan_sees_it):
        return True
    c.failures.append("this run checks memory: run it with --valgrind"
                      + (" or --asan LIBASAN" if asan_sees_it else ""))
    return False


# "; pd-bgraph clear" frees a recorded array without rebuilding the chain, while the
# recording's redraw clock still holds it: (case, what the patch sends when, in ms after
# load). DSP starts at load; its first block (ending at 1.45 ms) sets the redraw clock for
# 100 ms later, which fires in the tick of block 70 (100.14 to 101.59 ms); that block sets it
# again, for 201.59 ms, inside the tick from 200.27 ms (block 138) to 201.72 ms. In that
# tick Pd runs the clocks before the block: a clear at 200.5, 201 or 201.5 ms frees the array
# before the redraw and no block runs in between.
CLEARED_CASES = [
    # one message: DSP off and the graph cleared, the redraw 50 ms later
    ("dsp_off", [(0, ["win const 1", "pd dsp 1"]), (150, ["pd dsp 0", "pd-bgraph0 clear"])]),
    # the object's subpatch switched off by [switch~] and the graph cleared; then on again
    ("switch", [(0, ["win const 1", "pd dsp 1", "live 1"]),
                (150, ["live 0", "pd-bgraph0 clear"]), (300, ["live 1"])]),
    # DSP on, each of three graphs cleared in the tick where the redraw is due
    ("in_tick", [(0, ["win const 1", "pd dsp 1"]), (200.5, ["pd-bgraph0 clear"]),
                 (201, ["pd-bgraph1 clear"]), (201.5, ["pd-bgraph2 clear"])]),
]


def cleared_patch(case, steps):
    """[osc~ 330] into [motlet~ -in bufK win] for each graph bgraphK the case clears, each
    array alone in its graph; with "switch" the object sits in [pd live] with a [switch~]
    (off at load, "; live 1" switches it on)."""
    p = pdrun.Patch()
    p.obj("array define win 1024")
    graphs = 3 if case == "in_tick" else 1
    for k in range(graphs):
        p.graph(f"bgraph{k}", f"buf{k}", 4410, y=10 + 160 * k)
        if case == "switch":
            p.statements(["#N canvas 0 0 300 200 live 0;", "#X obj 10 10 osc~ 330;",
                          f"#X obj 10 40 motlet~ -in buf{k} win;", "#X obj 10 70 switch~;",
                          "#X obj 10 100 r live;", "#X connect 0 0 1 1;",
                          "#X connect 3 0 2 0;", "#X restore 10 300 pd live;"])
        else:
            osc = p.obj("osc~ 330")
            p.connect(osc, 0, p.obj(f"motlet~ -in buf{k} win"), 1)
    p.schedule(steps + [(400, ["pd quit"])], p.obj("loadbang"))
    return p


def run_cleared(args, workdir, c):
    """A recorded array's graph cleared while the recording's redraw is pending: with DSP
    off, with the object's subpatch switched off, and in the tick where the redraw is due.
    Pd frees the array at once and rebuilds no chain; no block of the object runs before
    the redraw clock fires. Nothing may read the freed array (memcheck: no error)."""
    if not needs_memory_check(args, c, asan_sees_it=False):
        return
    for case, steps in CLEARED_CASES:
        folder = os.path.join(workdir, case)
        os.mkdir(folder)
        lines = run_pd(args, c, cleared_patch(case, steps).write(folder, "cleared.pd"), folder,
                       what=case)
        # the object may say that it lost its array ("no such array"): run_freed holds it
        # to its lines
        c.equal(pdrun.banner_count(lines), 1, f"{case}: banner lines")
        c.equal([ln for ln in lines if "couldn't create" in ln or ln.startswith("bug:")], [],
                f"{case}: lines of failure")


# An Alt-click in run mode on a point of a graph holding two arrays deletes the point (a
# click left of it) or adds one after it (on it or right of it): Pd reallocates the array
# and rebuilds no chain (Pd's array_doclick; a graph of one array takes no such click).
# The graph: 400 x 140 pixels at (400, 10), x from 0 to RESIZE_POINTS, y from 1 to -1, so
# point i of value v is drawn at (400 + 4 i, 10 + 70 (1 - v)).
RESIZE_POINTS = 100


def two_array_graph(p, name, first, second):
    return p.statements([f"#N canvas 0 0 450 300 {name} 0;",
                         f"#X array {first} {RESIZE_POINTS} float 0;",
                         f"#X array {second} {RESIZE_POINTS} float 0;",
                         f"#X coords 0 1 {RESIZE_POINTS} -1 400 140 1 0 0;",
                         "#X restore 400 10 graph;"])


def alt_click(canvas, point, value, add):
    """The messages of Pd's GUI for an Alt-click (modifier 4) on a point of the graph."""
    x = 400 + 4 * point - (0 if add else 1)
    y = round(10 + 70 * (1 - value))
    return [f"pd-{canvas} mouse {x} {y} 1 4", f"pd-{canvas} mouseup {x} {y} 1 0"]


# (case, box, what starts it): [motlet~ -in] recording a [sig~ 0.5] into the array the
# clicks resize, and a plain box reading it with one long grain.
RESIZED_CASES = [
    ("live", "motlet~ -in a1 win", ["pd dsp 1"]),
    ("plain", "motlet~ a1 win", ["a1 const 0.5", "pd dsp 1", "m grain 5000 100 1 0.5"]),
]


def resized_patch(case, box, start):
    """a1 and a2 in one graph, a1 of 0.5 (the recording's value, or filled), a2 of 0; six
    Alt-clicks on point 50 of a1, 50 ms apart, alternately deleting and adding it, each
    followed by a1's size. [tabreceive~ nosuch] prints a line at every build of the chain.
    The object's left outlet is counted over the clicks and over the 100 ms after."""
    p = pdrun.Patch()
    two_array_graph(p, "agraph", "a1", "a2")
    p.obj("array define win 1024")
    p.obj("tabreceive~ nosuch")
    size = p.obj("array size a1")
    p.connect(p.obj("r size"), 0, size)
    p.connect(size, 0, p.obj("print size"))
    m = p.obj(box)
    if case == "live":
        p.connect(p.obj("sig~ 0.5"), 0, m, 1)
    p.connect(p.obj("r m"), 0, m)
    p.connect(m, 0, counted(p, "out"))
    p.connect(p.obj("r mark"), 0, p.obj("print MARK"))
    clicks = [alt_click("resized.pd", 50, 0.5, k % 2 == 1) + ["size bang"] for k in range(6)]
    p.timeline([["win const 1"] + start + ["size bang", "mark clicks"]] + clicks
               + [["count bang", "mark after"], [], ["count bang", "mark end", "pd quit"]],
               step=50)
    return p


def run_resized(args, workdir, c):
    """Arrays Pd reallocates without a new chain: Alt-clicks on a point of a graph of two
    arrays delete and add the point while [motlet~ -in] records into the array, and while
    a plain box plays a grain from it. The clicks must resize the array (its size printed
    after each) without a build of the chain (one [tabreceive~] line, at DSP start); then
    nothing may write or read the array's freed vector (memcheck: no error; AddressSanitizer:
    no report), and the plain box's grain plays on, finite."""
    if not needs_memory_check(args, c):
        return
    want_sizes = [RESIZE_POINTS, RESIZE_POINTS - 1] * 3 + [RESIZE_POINTS]
    rebuilt = "error: tabreceive~: nosuch: no such array"
    for case, box, start in RESIZED_CASES:
        folder = os.path.join(workdir, case)
        os.mkdir(folder)
        lines = run_pd(args, c, resized_patch(case, box, start).write(folder, "resized.pd"),
                       folder, what=case)
        ph = phases(lines)
        sizes = [int(ln.split()[1]) for ln in lines if ln.startswith("size: ")]
        c.equal(sizes, want_sizes, f"{case}: sizes of a1 before and after each click")
        c.equal([ln for ln in lines if ln == rebuilt], [rebuilt],
                f"{case}: builds of the chain (the clicks must not rebuild it)")
        check_console_common(c, lines, [rebuilt])
        for phase in ("clicks", "after"):
            got, _ = counts(ph.get(phase, []))
            check_sound(c, got, "out", case == "plain", f"{case}, {phase}")


# ---- huge finite samples ----

def run_huge(args, workdir, c):
    """Finite samples near the float's limit give finite grains in every read mode: a
    +-3e38 square recorded by [motlet~ -in] (at the Nyquist frequency, every sample's sign
    the other's, and at 100 Hz), and a prepared array of +-3e38 alternating, each read
    truncated, linear and four-point by grains of amplitude 0.001, two at most sounding at
    once: their sum stays far below the float's limit. [nancount~] counts each outlet
    before anything records it: no NaN, no infinity, and sound."""
    p = pdrun.Patch()
    p.obj("array define hwin 1024")
    p.graph("hgraph", "harray", 2048, values=3e38 * (1 - 2 * (np.arange(2048) % 2)))
    sources = {}
    for name, hz in (("nyquist", 22050), ("square", 100)):
        # the phasor less a quarter, -0.25 to 0.75, pushed to +-1 by clip~, then to +-3e38
        chain = [p.obj(f"phasor~ {hz}"), p.obj("-~ 0.25"), p.obj("*~ 1e+30"),
                 p.obj("clip~ -1 1"), p.obj("*~ 3e+38")]
        for a, b in zip(chain, chain[1:]):
            p.connect(a, 0, b)
        p.obj(f"array define hbuf_{name} 4410")
        p.connect(chain[-1], 0, counted(p, f"input_{name}"))
        sources[name] = chain[-1]
    metro = p.obj("metro 20")
    p.connect(p.obj("r go"), 0, metro)
    setup = []
    labels = []
    for mode in (0, 1, 2):
        for name in ("nyquist", "square", "array"):
            label = f"{name}_interp{mode}"
            if name == "array":
                m = p.obj("motlet~ harray hwin")
                grain = "grain 30 441.3 0.001 0.5"  # 20.49 frames a sample
            else:
                m = p.obj(f"motlet~ -in hbuf_{name} hwin")
                p.connect(sources[name], 0, m, 1)
                grain = "grain 30 7.3 0.001 0.5"  # 0.73 frames a sample
            p.connect(p.obj(f"r {label}"), 0, m)
            g = p.msg(grain)
            p.connect(metro, 0, g)
            p.connect(g, 0, m)
            for outlet in (0, 1):
                p.connect(m, outlet, counted(p, f"{label}_{outlet}"))
                labels.append(f"{label}_{outlet}")
            setup.append(f"{label} interp {mode}")
    p.timeline([["hwin const 1", "pd dsp 1"] + setup, ["go 1"]] + [[]] * 8
               + [["count bang", "pd quit"]])
    lines = run_generated(args, c, workdir, "huge", p)
    check_console_common(c, lines, [])
    got, _ = counts(lines)
    for name in sources:
        check_sound(c, got, f"input_{name}", True, "the +-3e38 input")
    for label in labels:
        nonfinite, nonzero, samples = got.get(label, (None, 0, 0))
        c.check(nonfinite == 0 and nonzero > 0 and samples > 0,
                f"{label}: {nonfinite} non-finite and {nonzero} other non-zero samples of "
                f"{samples}, want none non-finite and sound")


# ---- streams: grains at their logical time, and from a phasor's wraps ----

def lane_lines(n, x0, base, tag=None, delay=None):
    """The objects of one [metro 10] stream at block size n, as patch lines: each tick
    sends "grain 2 440 1 0" to a [motlet~] with "precise 1" and starts a 0.5 ms pulse of
    [vline~], which Pd starts at the tick's logical time; both are recorded side by side.
    With a delay the [metro] starts that many ms after "go", between two samples. The
    names of the lane's receivers and tables end in the tag (n by default)."""
    tag = tag or n
    objs = [f"r go{tag}", "metro 10", "t b b", "msg grain 2 440 1 0", "motlet~ swave swin",
            f"tabwrite~ g{tag}", "msg 1 \\, 0 0 0.5", "vline~", f"tabwrite~ v{tag}", "r rec",
            f"r m{tag}"]
    links = [(0, 0, 1, 0), (1, 0, 2, 0), (2, 1, 3, 0), (2, 0, 6, 0), (3, 0, 4, 0),
             (4, 0, 5, 0), (6, 0, 7, 0), (7, 0, 8, 0), (9, 0, 5, 0), (9, 0, 8, 0),
             (10, 0, 4, 0)]
    if delay is not None:
        objs.append(f"delay {delay}")
        links[0:1] = [(0, 0, len(objs) - 1, 0), (len(objs) - 1, 0, 1, 0)]
    if n != 64:
        objs.append(f"block~ {n}")
    lines = []
    for i, o in enumerate(objs):
        kind, _, text = o.partition(" ") if o.startswith("msg ") else ("obj", "", o)
        lines.append(f"#X {kind} {x0} {10 + 25 * i} {text};")
    lines += [f"#X connect {base + a} {b} {base + c} {d};" for a, b, c, d in links]
    return lines


def run_streams(args, workdir, c):
    """"precise 1" starts a [metro] stream's grains within a sample of the logical times
    [vline~] plays them at, in blocks of 64 and of 1024, also for a [metro] started
    between two samples ([delay 13.3]) by the message that turns "precise" on, while the
    audio runs (lanes d64 and d1024); "trigger 1" starts a grain on
    each sample where a [phasor~ 25] wraps; "report" lists a full pool's counts and the
    grains that "steal 1" let in."""
    size = 22050
    lines = ["#N canvas 0 0 900 700 12;", "#X obj 10 10 table swave 2048;",
             "#X obj 10 35 table swin 1024;"]
    lanes = {"64": 64, "1024": 1024, "d64": 64, "d1024": 1024}
    recorded = [f"{k}{t}" for t in lanes for k in "gv"] + ["tg", "tp"]
    for name in recorded:
        lines.append(f"#X obj 10 {60 + 25 * len(lines)} table {name} {size};")
    top = len(lines) - 1  # objects so far
    lines += lane_lines(64, 200, top)
    sub = top + 11
    lines += ["#N canvas 0 0 450 400 b1024 0;"] + lane_lines(1024, 10, 0) + \
        ["#X restore 400 10 pd b1024;"]
    trig = sub + 1  # phasor~, motlet~, two tabwrite~, r rec, r mt
    for i, o in enumerate(["phasor~ 25", "motlet~ swave swin", "tabwrite~ tg", "tabwrite~ tp",
                           "r rec", "r mt"]):
        lines.append(f"#X obj 600 {10 + 25 * i} {o};")
    lines += [f"#X connect {trig} 0 {trig + 1} 0;", f"#X connect {trig + 1} 0 {trig + 2} 0;",
              f"#X connect {trig} 0 {trig + 3} 0;", f"#X connect {trig + 4} 0 {trig + 2} 0;",
              f"#X connect {trig + 4} 0 {trig + 3} 0;", f"#X connect {trig + 5} 0 {trig + 1} 0;"]
    steal = trig + 6  # r mr, motlet~, r pool, print pool
    for i, o in enumerate(["r mr", "motlet~ swave swin", "r pool", "print pool"]):
        lines.append(f"#X obj 800 {10 + 25 * i} {o};")
    lines += [f"#X connect {steal} 0 {steal + 1} 0;", f"#X connect {steal + 2} 0 {steal + 3} 0;"]
    late = steal + 4  # the lanes whose "precise 1" comes with "go"
    lines += lane_lines(64, 1000, late, "d64", 13.3)
    lines += ["#N canvas 0 0 450 400 d1024 0;"] + lane_lines(1024, 10, 0, "d1024", 13.3) + \
        ["#X restore 1000 400 pd d1024;"]
    p = pdrun.Patch()
    p.lines, p.count = lines, late + 12 + 1
    p.timeline([
        ["swave const 1", "swin const 1", "m64 precise 1", "m1024 precise 1",
         "mt grist 1 0 440 440 0 0 1 1 2 2", "mt trigger 1", "pd dsp 1", "rec bang",
         "mr report pool", "mr grist 512 1000 440 440 0.5 0.5 0.1 0.1 800 800", "mr spray"],
        ["go64 bang", "go1024 bang", "mr steal 1", "mr grain 1000 440 0.1 0.5",
         "mr grain 1000 440 0.1 0.5", "mr grain 1000 440 0.1 0.5", "md64 precise 1",
         "md1024 precise 1", "god64 bang", "god1024 bang"],
        ["pd dsp 1"], ["pd dsp 1"], ["pd dsp 1"], ["pd dsp 1"],
        [f"{t} write {t}.txt" for t in recorded],
        ["pd quit"]])
    out = run_generated(args, c, workdir, "streams", p)
    check_console_common(c, out, [])
    c.equal([ln for ln in out if ln.startswith("pool:")],
            ["pool: 512 0", "pool: 512 3", "pool: 512 0"],
            "reports of a full pool, then of three grains stealing slots")

    def table(name):
        return np.loadtxt(os.path.join(workdir, name + ".txt")).ravel()

    for tag, n in lanes.items():
        grains = [a for a, _ in bursts(table(f"g{tag}"), gap=1)]
        pulses = [a for a, _ in bursts(table(f"v{tag}"), gap=1)]
        what = f"block {n}" + (", [delay 13.3]" if tag.startswith("d") else "")
        c.check(len(pulses) >= 30, f"{what}: {len(pulses)} [vline~] pulses, want 30 or more")
        if c.equal(len(grains), len(pulses), f"{what}: grains and [metro] ticks"):
            worst = max(abs(a - b) for a, b in zip(grains, pulses))
            c.check(worst <= 1, f"{what}: a grain {worst} samples from its logical time")
        steps = set(np.diff(grains).tolist())
        c.check(steps <= {440, 441, 442}, f"{what}: grains {sorted(steps)} samples apart")
    ph = table("tp")
    prev = np.concatenate(([0.0], ph[:-1]))
    want = np.flatnonzero((ph > 0) & ((prev <= 0) | (prev - ph > 0.5))).tolist()
    got = [a for a, _ in bursts(table("tg"), gap=1)]
    c.check(len(want) >= 12, f"{len(want)} wraps of [phasor~ 25] recorded, want 12 or more")
    c.equal(got, want, "grains started by [phasor~ 25], on its wrap samples")


def run_tabread4(args, workdir, c):
    """"interp 2" reads the wave as Pd's own [tabread4~] does: one grain through a table of
    random values, and [tabread4~] fed the very positions the grain reads, from [tabplay~],
    give the same samples. The grain's increment, 633/1024 of a frame, is exact in a float
    and steps through 1024 different fractions; it starts a quarter into the table and
    stays clear of its ends, where [tabread4~] clamps and the grain would wrap. Amplitude 1,
    a hard-left pan and a window of ones leave the read alone in the left outlet.
    Pd 0.56's [tabread4~] works its formula in floats, as the object does: the same bits
    (--float-tabread4). Debian's Pd 0.53 works the product of 1/6 and 1 - frac in double,
    which moves about 4 samples in 10 by a unit in the last place of the values it works
    with (at most 1.2e-7 here, the table's values lying between -1 and 1): there each
    sample must lie within 2^-22 (2.4e-7) of [tabread4~]'s."""
    frames, n, si = 2048, 441, 633 / 1024
    rng = np.random.RandomState(4)
    wave = rng.randint(-4096, 4097, frames) / 4096  # exact in decimal text and in floats
    # the frequency whose increment, frames * f / sr in floats as the object works it out,
    # is si exactly
    freq = np.float32(si * SR / frames)
    c.equal(float(np.float32(frames) * freq / np.float32(SR)), si, "the grain's increment")
    start = frames // 4
    positions = start + si * np.arange(n)
    p = pdrun.Patch()
    p.obj(f"array define wave {frames}")
    p.obj("array define window 1024")
    p.obj(f"array define positions {n}")
    p.obj("array define grain 1024")
    p.obj("array define tabread4 1024")
    m = p.obj("motlet~ wave window")
    p.connect(p.obj("r m"), 0, m)
    rec = p.obj("r rec")
    w = p.obj("tabwrite~ grain")
    p.connect(m, 0, w)
    p.connect(rec, 0, w)
    play = p.obj("tabplay~ positions")
    p.connect(rec, 0, play)
    read = p.obj("tabread4~ wave")
    p.connect(play, 0, read)
    w = p.obj("tabwrite~ tabread4")
    p.connect(read, 0, w)
    p.connect(rec, 0, w)
    tables = [f"wave 0 {' '.join('%.12g' % v for v in wave)}", "window const 1",
              f"positions 0 {' '.join('%.12g' % v for v in positions)}"]
    p.timeline([tables + ["pd dsp 1"],
                ["m interp 2", "m grainpos 10 %.9g 1 0 0.25" % freq, "rec bang"],
                ["save bang"], ["pd quit"]])
    sf = p.obj("soundfiler")
    p.connect(p.obj("r save"), 0, p.msg(f"write -wave -bytes 4 {workdir}/read.wav grain tabread4"))
    p.connect(p.count - 1, 0, sf)
    lines = run_generated(args, c, workdir, "tabread4", p)
    check_console_common(c, lines, [])
    x = read_wav(os.path.join(workdir, "read.wav"))
    grain, pd = x[:n, 0], x[:n, 1]
    c.check(not x[n:, 0].any(), f"the grain ends after {n} samples")
    c.check(np.abs(pd).max() > 0.5, "[tabread4~] reads the table")
    bad = np.flatnonzero(grain != pd if args.float_tabread4 else np.abs(grain - pd) > 2.0**-22)
    c.check(bad.size == 0, f"{bad.size} of {n} samples differ from [tabread4~]'s"
            f"{'' if args.float_tabread4 else ' by more than 2^-22'}, "
            f"first at {bad[:1].tolist()}: largest difference {np.abs(grain - pd).max():.3g}")
    print(f"tabread4: {int((grain == pd).sum())} of {n} samples the same bits as [tabread4~]'s, "
          f"largest difference {np.abs(grain - pd).max():.3g}")


# ---- many channels ----

def channels_patch(mc):
    """Two seeded clouds, alike but for the outlets: [motlet~ -channels 4] and
    [motlet~ -mc 4], each channel recorded. With `mc` (a Pd with multichannel signals) the
    -mc object's one cord goes through [snake~ out 4]; in a Pd without them it has four
    outlets of its own. A third instance plays a lone grain halfway between channels 1
    and 2. The tables are written as numbers: Pds fill them alike only so."""
    frames = SR // 2
    p = pdrun.Patch()
    p.graph("cwgraph", "cw", 2048, values=pdrun.sine(2048), x=600, y=10)
    p.graph("cwingraph", "cwin", 1024, values=pdrun.hann(1024), x=600, y=200)
    arrays = []
    for name, box in (("a", "-channels 4"), ("b", "-mc 4"), ("h", "-channels 4")):
        r = p.obj(f"r {name}")
        m = p.obj(f"motlet~ {box} cw cwin")
        p.connect(r, 0, m)
        src, first = m, 0
        if mc and box.startswith("-mc"):
            src = p.obj("snake~ out 4")
            p.connect(m, 0, src)
        for k in range(4):
            arrays.append(f"{name}{k}")
            p.obj(f"array define {name}{k} {frames}")
            w = p.obj(f"tabwrite~ {name}{k}")
            p.connect(src, first + k, w)
            p.connect(p.obj("r rec"), 0, w)
    start = p.obj("loadbang")
    cloud = ["seed 3", "grist 80 400 200 800 0 1 0.2 1 30 200"]
    p.schedule([(10, [f"{r} {m}" for r in "ab" for m in cloud] + ["h grain 300 440 1 0.375"]),
                (20, ["rec bang", "a spray", "b spray"])], start)
    d = p.obj("delay 600")
    p.connect(start, 0, d)
    p.save_wav("channels.wav", arrays, d)
    p.quit_after(700)
    return p


def check_channels(args, workdir, c, mc):
    lines = run_generated(args, c, workdir, "channels", channels_patch(mc))
    expected = [] if mc else [
        "error: motlet~: -mc 4: this Pd has no multichannel signals: made with 4 outlets"]
    check_console_common(c, lines, expected)
    out = read_wav(os.path.join(workdir, "channels.wav")).astype(np.float32)
    a, b, h = out[:, 0:4], out[:, 4:8], out[:, 8:12]
    for k in range(4):
        c.check(np.count_nonzero(a[:, k]) > 1000, f"-channels 4: channel {k} silent")
    c.check(np.array_equal(a, b), "-mc 4 differs from -channels 4: "
            f"{int(np.count_nonzero(a != b))} samples")
    # the lone grain at pan 0.375 = 1.5 / 4: channels 1 and 2 at equal power, 0 and 3 silent
    c.check(np.count_nonzero(h[:, 1]) > 1000 and np.array_equal(h[:, 1], h[:, 2]),
            "a grain halfway between channels 1 and 2 is not the same in both")
    c.equal(int(np.count_nonzero(h[:, [0, 3]])), 0, "samples of the lone grain in channels 0 and 3")


def run_channels(args, workdir, c):
    """-channels 4 in a Pd without multichannel signals, and -mc 4 refused politely there:
    four outlets with the samples of -channels 4."""
    check_channels(args, workdir, c, False)


def run_channels_mc(args, workdir, c):
    """-mc 4 in a Pd with multichannel signals (0.54 and later), through [snake~ out 4]:
    the samples of -channels 4."""
    check_channels(args, workdir, c, True)


# ---- many sources ----

RECORDED = SR  # the live inputs' own recordings: a second, longer than any run here records

def stereo_grain_patch(workdir, frames):
    """A stereo WAV of `frames` frames loaded with [soundfiler] into the arrays sl and sr of
    [motlet~ -sources 2 sl sr swin], a window of ones, and one grain at pan 0.5 and width 1
    that reads every frame once, both outlets recorded from its first sample ("grec")."""
    p = pdrun.Patch()
    for t in ("sl", "sr"):
        p.obj(f"array define {t}")
    p.obj("array define swin 1024")
    for t in ("ol", "or"):
        p.obj(f"array define {t} {2 * frames}")
    m = p.obj("motlet~ -sources 2 sl sr swin")
    p.connect(p.obj("r m"), 0, m)
    rec = p.obj("r grec")
    for outlet, t in enumerate(("ol", "or")):
        w = p.obj(f"tabwrite~ {t}")
        p.connect(m, outlet, w)
        p.connect(rec, 0, w)
    read = p.msg("read -resize stereo.wav sl sr")
    p.connect(p.obj("r load"), 0, read)
    p.connect(read, 0, p.obj("soundfiler"))
    for name, arrays in (("out", "ol or"), ("src", "sl sr")):
        box = p.msg(f"write -wave -bytes 4 {workdir}/{name}.wav {arrays}")
        p.connect(p.obj("r save"), 0, box)
        p.connect(box, 0, p.obj("soundfiler"))
    return p


def live_sources_lines(p, name, mc, frames):
    """[motlet~ -in -sources 2 NAMEl NAMEr swin], buffers of `frames` points, recording a
    ramp (1, 2, 3, ... a sample: which sample of the input a point holds) and a sine 2
    above 0 (never 0): through [snake~ in 2] into the first record inlet with `mc`, else
    one into each record inlet. Both inputs are recorded from DSP's first block by
    [tabwrite~ NAMEia] and [tabwrite~ NAMEib]; "r NAME" reaches the object."""
    for t in ("l", "r"):
        p.obj(f"array define {name}{t} {frames}")
    for t in ("ia", "ib"):
        p.obj(f"array define {name}{t} {RECORDED}")
    ramp = p.obj("rpole~ 1")
    p.connect(p.obj("sig~ 1"), 0, ramp)
    sine = p.obj("+~ 2")
    p.connect(p.obj("osc~ 331"), 0, sine)
    m = p.obj(f"motlet~ -in -sources 2 {name}l {name}r swin")
    p.connect(p.obj(f"r {name}"), 0, m)
    if mc:
        snake = p.obj("snake~ in 2")
        p.connect(ramp, 0, snake, 0)
        p.connect(sine, 0, snake, 1)
        p.connect(snake, 0, m, 1)
    else:
        p.connect(ramp, 0, m, 1)
        p.connect(sine, 0, m, 2)
    rec = p.obj("r rec")
    for src, t in ((ramp, "ia"), (sine, "ib")):
        w = p.obj(f"tabwrite~ {name}{t}")
        p.connect(src, 0, w)
        p.connect(rec, 0, w)
    # [soundfiler] writes as many frames as its shortest array has: the buffers and the
    # inputs go to files of their own
    for snap in ("1", "2"):
        for file, arrays in ((f"{name}-{snap}", f"{name}l {name}r"),
                             (f"{name}-in-{snap}", f"{name}ia {name}ib")):
            box = p.msg(f"write -wave -bytes 4 {file}.wav {arrays}")
            p.connect(p.obj(f"r save{snap}"), 0, box)
            p.connect(box, 0, p.obj("soundfiler"))


def check_live_sources(c, workdir, name, frames, what):
    """NAME-1.wav, the buffers written after they wrapped round a few times: each holds, at
    each point, the newest sample of its own input channel (NAME-in-1.wav) recorded there,
    the head starting at point 0 with DSP; NAME-2.wav, written 200 ms after "freeze 1":
    both buffers as they were, while the inputs went on (NAME-in-2.wav)."""
    first, second, inputs, later = (read_wav(os.path.join(workdir, f"{name}{f}.wav"))
                                    for f in ("-1", "-2", "-in-1", "-in-2"))
    ramp = inputs[:, 0]
    total = int(np.count_nonzero(ramp))  # samples recorded so far: the ramp is never 0
    if not c.check(total > 2 * frames and total < RECORDED and
                   np.array_equal(ramp[:total], np.arange(1, total + 1)),
                   f"{what}: the ramp's own recording ({total} samples) must count 1, 2, 3, "
                   f"... over more than two buffers"):
        return
    # the newest sample recorded at each point: the last pass of the head over it
    last = np.arange(frames) + frames * ((total - 1 - np.arange(frames)) // frames)
    for k, side in ((0, "left"), (1, "right")):
        got, want = first[:, k], inputs[last, k]
        bad = np.flatnonzero(got != want)
        c.check(bad.size == 0, f"{what}: the {side} buffer differs from input channel {k} at "
                f"{bad.size} of {frames} points, first at {bad[:1].tolist()}: "
                f"{got[bad[:3]].tolist()}, want {want[bad[:3]].tolist()}")
        c.check(np.array_equal(second[:, k], got),
                f"{what}: the {side} buffer changed after \"freeze 1\"")
    c.check(np.count_nonzero(later[:, 0]) > total,
            f"{what}: the input went on after the freeze")


def run_sources(args, workdir, c):
    """A stereo recording in grains, in a Pd without multichannel signals (Debian's 0.53):
    a 16-bit WAV of two different noises loaded into two arrays by [soundfiler]; one grain
    of [motlet~ -sources 2] at pan 0.5 and width 1, amplitude 1 and a window of ones,
    reading every frame once (4410 frames at 10 Hz: one frame a sample) plays the left
    array on the left outlet and the right array on the right, sample for sample: the
    sources sit at pan 0 and 1, whose gains are exactly 1 and 0 in floats, and a read at
    whole frames of a window of ones changes no sample, so the outlets must hold the very
    bits of the arrays. The file is loaded while DSP runs, which resizes the arrays one
    after the other: no line of unequal lengths. And [motlet~ -in -sources 2] with a cord into each of its two
    record inlets records each into its own array, round the buffer's end and held by
    "freeze 1"."""
    frames = 4410
    rng = np.random.RandomState(29)
    pcm = (rng.randint(256, 32768, (frames, 2)) * rng.choice([-1, 1], (frames, 2))).astype("<i2")
    soundfile.write(os.path.join(workdir, "stereo.wav"), pcm, SR, subtype="PCM_16", format="WAV")
    p = stereo_grain_patch(workdir, frames)
    live_sources_lines(p, "lv", False, 2205)
    # the file is loaded with DSP on: [soundfiler] resizes the two arrays one after the
    # other, the chain rebuilt after each, which must give no line of unequal lengths
    p.timeline([["swin const 1", "rec bang", "pd dsp 1"], ["load bang"],
                ["m width 1", "m grain 100 10 1 0.5", "grec bang"], [],
                ["save bang", "save1 bang", "lv freeze 1"], [], ["save2 bang"], ["pd quit"]])
    lines = run_generated(args, c, workdir, "sources", p)
    check_console_common(c, lines, [])
    src = read_wav(os.path.join(workdir, "src.wav"))
    c.check(src.shape == (frames, 2) and np.array_equal(src, pcm / 32768.0),
            f"[soundfiler] must load the file's {frames} frames into the two arrays as written")
    out = read_wav(os.path.join(workdir, "out.wav"))
    for k, side in ((0, "left"), (1, "right")):
        got, want = out[:frames, k], src[:, k]
        bad = np.flatnonzero(got != want)
        c.check(bad.size == 0, f"the {side} outlet differs from the {side} array at {bad.size} "
                f"of {frames} samples, first at {bad[:1].tolist()}: largest difference "
                f"{np.abs(got - want).max():.3g}")
        # the window's float steps may give the grain one sample more, frame 0 again
        c.check(out[frames, k] in (0, src[0, k]) and not out[frames + 1:, k].any(),
                f"the grain must end after {frames} samples (or one more) on the {side} outlet")
    check_live_sources(c, workdir, "lv", 2205, "-in -sources 2, a cord into each record inlet")


def run_sources_mc(args, workdir, c):
    """-in -sources 2 in a Pd with multichannel signals (0.54 and later): a two-channel
    cord from [snake~ in 2] into the first record inlet records channel k into array k,
    round the buffer's end and held by "freeze 1"."""
    p = pdrun.Patch()
    p.obj("array define swin 1024")
    live_sources_lines(p, "mc", True, 2205)
    p.timeline([["swin const 1", "rec bang", "pd dsp 1"], [], [],
                ["save1 bang", "mc freeze 1"], [], ["save2 bang"], ["pd quit"]])
    lines = run_generated(args, c, workdir, "sources_mc", p)
    check_console_common(c, lines, [])
    check_live_sources(c, workdir, "mc", 2205, "-in -sources 2, [snake~ in 2] into the record inlet")


def run_live(args, workdir, c):
    """[motlet~ -in] records an [osc~] into its buffer of a tenth of a second: a grain at
    0.5 plays the input half a buffer late, to the sample; after "freeze 1" two grains
    read the same held sound."""
    frames, size = 4410, 22050  # at 10 Hz a grain reads the buffer at its own speed
    p = pdrun.Patch()
    p.obj(f"table lbuf {frames}")
    p.obj("table lwin 1024")
    for name in ("out", "inp"):
        p.obj(f"table {name} {size}")
    osc = p.obj("osc~ 441")
    inp = p.obj("+~ 2")  # 1 to 3: never 0, so every sample of a grain shows
    m = p.obj(f"motlet~ -in lbuf lwin")
    p.connect(osc, 0, inp)
    p.connect(inp, 0, m, 1)
    p.connect(p.obj("r m"), 0, m)
    rec = p.obj("r rec")
    for name, src in (("out", m), ("inp", inp)):
        t = p.obj(f"tabwrite~ {name}")
        p.connect(src, 0, t)
        p.connect(rec, 0, t)
    grain = "m grainpos 30 10 1 0 0.5"
    p.timeline([["lwin const 1", "pd dsp 1", "rec bang"], [grain], ["m freeze 1", grain],
                [grain], [], [], ["out write out.txt", "inp write inp.txt"], ["pd quit"]])
    out = run_generated(args, c, workdir, "live", p)
    check_console_common(c, out, [])
    got = np.loadtxt(os.path.join(workdir, "out.txt")).ravel()
    want = np.loadtxt(os.path.join(workdir, "inp.txt")).ravel()
    b = bursts(got, gap=1)
    lengths = [e - a for a, e in b]  # 1323 samples, and one more where the window's sum falls short
    if not c.check(len(b) == 3 and set(lengths) <= {1323, 1324},
                   f"three grains of 30 ms: lengths {lengths}"):
        return
    a, e = b[0]
    c.check(np.array_equal(got[a:e], want[a - frames // 2:e - frames // 2]),
            "a grain at 0.5 must play the input 2205 samples late, exactly")
    c.check(np.array_equal(got[b[1][0]:b[1][1]], got[b[2][0]:b[2][1]]),
            "two grains at 0.5 of a frozen buffer, 100 ms apart, must be the same")
    c.check(not np.array_equal(got[a:e], got[b[1][0]:b[1][1]]),
            "the frozen grains hold the sound of the freeze, not that of the first grain")


def run_refusals(args, workdir, c):
    """A [phasor~ 600] stream into a full pool with "steal 0", for six seconds, and a
    [metro 10] of grains too fast for the buffer of a [motlet~ -in]: the refusals of each
    reach the console at most once a second (a [metro 1000] prints between), each line with
    the count since the last, and those counts add up to what "report" counted."""
    p = pdrun.Patch()
    p.obj("table swave 2048")
    p.obj("table swin 1024")
    p.obj("table lbuf 4410")
    ph = p.obj("phasor~ 600")
    m = p.obj("motlet~ swave swin")
    p.connect(ph, 0, m)
    p.connect(p.obj("r mt"), 0, m)
    p.connect(p.obj("r pool"), 0, p.obj("print pool"))
    live = p.obj("motlet~ -in lbuf swin")
    p.connect(p.obj("r ml"), 0, live)
    p.connect(p.obj("r lpool"), 0, p.obj("print lpool"))
    grains = p.obj("metro 10")
    p.connect(p.obj("r grains"), 0, grains)
    p.connect(grains, 0, p.msg(["ml grain 100 440 1 0.5"]))
    metro = p.obj("metro 1000")
    p.connect(p.obj("r second"), 0, metro)
    p.connect(metro, 0, p.obj("print second"))
    start = p.obj("loadbang")
    p.schedule([
        (0, ["swave const 1", "swin const 1", "pd dsp 1", "mt report pool",
             "mt grist 512 0 440 440 0.5 0.5 0 0 20000 20000", "mt spray", "mt trigger 1",
             "ml report lpool", "grains 1", "second bang"]),
        (6000, ["mt trigger 0", "grains 0"]), (7500, ["pd quit"])], start)
    out = run_generated(args, c, workdir, "refusals", p)
    too_fast = ("error: motlet~: (?:grain|(\\d+) grains) too long or too fast for the buffer "
                "\\(4410 frames\\): frequencies count buffer lengths a second, 10 Hz plays it "
                "as recorded, and a grain D Hz from that must last under 1/D s")
    for name, pattern, pool, least in (
            ("the trigger's", r"error: could not insert (?:grain|(\d+) grains)", "pool:", 3000),
            ("the -in box's", too_fast, "lpool:", 590)):
        lines = [ln for ln in out if ln.startswith("second:") or re.fullmatch(pattern, ln)]
        counts, per_second, run = [], [], 0
        for ln in lines:
            if ln.startswith("second:"):
                per_second.append(run)
                run = 0
                continue
            counts.append(int(re.fullmatch(pattern, ln).group(1) or 1))
            run += 1
        per_second.append(run)
        c.check(len(per_second) >= 7, f"{len(per_second) - 1} seconds marked, want 7 or more")
        c.check(max(per_second) <= 1, f"lines of {name} refusals in each second: {per_second}")
        reported = sum(int(ln.split()[2]) for ln in out if ln.startswith(pool))
        c.check(reported >= least, f"{reported} of {name} refusals reported in six seconds, "
                f"want {least} or more")
        c.equal(sum(counts), reported, f"{name} refusals printed and reported")
    check_console_common(c, out, [ln for ln in out if ln.startswith("error:")
                                  and (re.fullmatch(r"error: could not insert (?:grain|(\d+) grains)", ln)
                                       or re.fullmatch(too_fast, ln))])


def run_binding(args, workdir, c):
    """"set" binds other arrays for good: after a restart of DSP an instance switched by
    "set" plays them still, one switched by "setbuf" the arrays of its creation again."""
    p = pdrun.Patch()
    tables = {"kw": 64, "sw": 64, "kwin": 64, "rset": 4410, "rsetbuf": 4410}
    for name, size in tables.items():
        p.obj(f"table {name} {size}")
    for sel in ("set", "setbuf"):
        m = p.obj("motlet~ kw kwin")
        p.connect(p.obj(f"r m{sel}"), 0, m)
        w = p.obj(f"tabwrite~ r{sel}")
        p.connect(m, 0, w)
        p.connect(p.obj("r rec"), 0, w)
    p.timeline([
        ["kw const 0.5", "sw const 0.25", "kwin const 1", "pd dsp 1"],
        ["mset set sw kwin", "msetbuf setbuf sw kwin"],
        ["pd dsp 0", "pd dsp 1"],
        ["mset grain 50 440 1 0", "msetbuf grain 50 440 1 0", "rec bang"],
        ["rset write rset.txt", "rsetbuf write rsetbuf.txt"],
        ["pd quit"]])
    out = run_generated(args, c, workdir, "binding", p)
    check_console_common(c, out, [])
    for sel, want in (("set", 0.25), ("setbuf", 0.5)):
        r = np.loadtxt(os.path.join(workdir, f"r{sel}.txt")).ravel()
        c.check(r.max() == want and r.min() == 0,
                f"after \"{sel}\" and a restart: levels {r.min()}..{r.max()}, want 0..{want}")


def run_steer(args, workdir, c):
    """The steering inlets: a [sig~ 0.25] into -pos starts a grain at a quarter of the
    wave, a [sig~ -2] into -rate reads one backwards at twice its speed, and a
    [phasor~ 0.5] into -pos with a [phasor~ 20] trigger starts every grain where the
    phasor stands at its first sample. The wave is a ramp, frame i holding i + 1, read at
    one frame a sample (2048 frames at 44100 / 2048 Hz) through a flat window."""
    hz = 44100 / 2048  # 21.533203125: one frame a sample, exactly
    p = pdrun.Patch()
    p.graph("gw", "swave", 2048, values=[i + 1 for i in range(2048)])
    for t in ("swin 1024", "tpos 4410", "trate 4410", "tcg 88200", "tcp 88200"):
        p.obj(f"table {t}")
    rec = p.obj("r rec")

    def lane(receiver, source, box, inlet):
        r, sig, m = p.obj(f"r {receiver}", 200), p.obj(source, 200), p.obj(box, 200)
        p.connect(r, 0, m)
        p.connect(sig, 0, m, inlet)
        return sig, m

    def recorder(source, table):
        w = p.obj(f"tabwrite~ {table}", 400)
        p.connect(source, 0, w)
        p.connect(rec, 0, w)

    _, ma = lane("ma", "sig~ 0.25", "motlet~ -pos swave swin", 1)
    recorder(ma, "tpos")
    _, mb = lane("mb", "sig~ -2", "motlet~ -in -rate swave2 swin", 2)
    recorder(mb, "trate")
    ph, mc = lane("mc", "phasor~ 0.5", "motlet~ -pos swave swin", 1)
    trig = p.obj("phasor~ 20", 200)
    p.connect(trig, 0, mc, 0)
    recorder(mc, "tcg")
    recorder(ph, "tcp")
    p.graph("gw2", "swave2", 2048, values=[i + 1 for i in range(2048)])
    p.timeline([
        ["swin const 1", "mb freeze 1", f"mc grist 1 0 {hz} {hz} 0 0 1 1 2 2", "mc trigger 1",
         "pd dsp 1"],
        ["rec bang", f"ma grain 10 {hz} 1 0", f"mb grainpos 10 {hz} 1 0 0.5"]] +
        [["pd dsp 1"]] * 21 +
        [[f"{t} write {t}.txt" for t in ("tpos", "trate", "tcg", "tcp")], ["pd quit"]])
    out = run_generated(args, c, workdir, "steer", p)
    check_console_common(c, out, [])

    def table(name):
        return np.loadtxt(os.path.join(workdir, name + ".txt")).ravel()

    n, j = 441, np.arange(441)
    g = table("tpos")
    c.check(np.array_equal(g[:n], 513 + j),
            "[sig~ 0.25] into -pos must start the grain at frame 512 and read on, exactly")
    c.check(not g[n + 1:].any(), "the -pos grain ends after 441 samples")
    r = table("trate")
    want = None
    c.check(r[0] != 0, "the -rate grain sounds from the first sample")
    start = int(r[0]) - 1
    want = (start - 2 * j) % 2048 + 1
    c.check(np.array_equal(r[:n], want),
            f"[sig~ -2] into -rate must read backwards two frames a sample, got {r[:6]}")
    ph, got = table("tcp"), table("tcg")
    onsets = [a for a, _ in bursts(got, gap=1)]
    c.check(len(onsets) >= 38, f"{len(onsets)} grains of the [phasor~ 20] trigger, want 38 or more")
    wrong = [a for a in onsets if got[a] - 1 != np.floor(np.float32(ph[a]) * 2048)]
    c.equal(wrong, [], "grains not started where [phasor~ 0.5] stood at their first sample")
    c.check(np.ptp(ph[onsets]) > 0.9, "the grains' starts scan the whole wave")


# ---- multichannel cords in ----

STREAM_RATES = (7.3, 11.1, 13.7, 17.9)  # Hz: wraps at samples no two phasors share


def edges(x):
    """The samples where a trigger stream starts a grain: a rise from 0 or below to above 0
    (from 0 before the first sample), or a fall by more than 0.5 that stays above 0."""
    last = np.concatenate(([np.float32(0)], x[:-1]))
    return np.flatnonzero((x > 0) & ((last <= 0) | (last - x > 0.5))).tolist()


def run_streams_mc(args, workdir, c):
    """Trigger streams in a Pd with multichannel signals (0.54 and later): four [phasor~]s
    of different rates through [snake~ in 4] into the left inlet of [motlet~ -mc 4] with
    "trigger 1" and "route stream", split by [snake~ out 4]. Wave and window are ones and
    the amplitude 1, so a grain is a run of exact 1s: each outlet channel holds the grains
    of its own phasor alone, one starting at each of its wraps (the sample of the crossing,
    each stream its own edge state, across a restart of DSP too), at amplitude 1 whatever
    its drawn pan. And a two-channel cord into the left inlet of a box with "trigger 0",
    which nothing reads, gives its line once at each DSP start."""
    frames = SR
    p = pdrun.Patch()
    for t in ("swave", "swin"):
        p.obj(f"array define {t} 1024")
    m = p.obj("motlet~ -mc 4 swave swin")
    p.connect(p.obj("r m"), 0, m)
    snake_in = p.obj("snake~ in 4")
    p.connect(snake_in, 0, m, 0)
    snake_out = p.obj("snake~ out 4")
    p.connect(m, 0, snake_out)
    rec = p.obj("r rec")
    arrays = []
    for k, hz in enumerate(STREAM_RATES):
        ph = p.obj(f"phasor~ {hz}")
        p.connect(ph, 0, snake_in, k)
        for name, src, outlet in ((f"ph{k}", ph, 0), (f"o{k}", snake_out, k)):
            p.obj(f"array define {name} {frames}")
            w = p.obj(f"tabwrite~ {name}")
            p.connect(src, outlet, w)
            p.connect(rec, 0, w)
            arrays.append(name)
    # the cord a box without "trigger 1" does not read
    idle = p.obj("motlet~ swave swin")
    pair = p.obj("snake~ in 2")
    p.connect(p.obj("sig~ 0.5"), 0, pair, 0)
    p.connect(p.obj("phasor~ 100"), 0, pair, 1)
    p.connect(pair, 0, idle, 0)
    # "trigger 1" before DSP starts: the chain is built with the streams' inlet read
    p.timeline([["swave const 1", "swin const 1", "m seed 1", "m trigger 1", "m route stream",
                 "m grist 1 100 100 100 0 1 1 1 5 5", "rec bang", "pd dsp 1"], [], [],
                ["pd dsp 0"], ["pd dsp 1"], [], [], [], [], [], [], ["save bang"], ["pd quit"]])
    p.save_wav("streams.wav", arrays, p.obj("r save"))
    lines = run_generated(args, c, workdir, "streams_mc", p)
    refused = ("error: motlet~: the left inlet has a cord of 2 channels, which only "
               "\"trigger 1\" reads (a stream of grains for each channel): nothing reads it now")
    check_console_common(c, lines, [refused] * 2)
    got = read_wav(os.path.join(workdir, "streams.wav"))
    if not c.check(got.shape == (frames, 8), f"the recording's shape {got.shape}"):
        return
    # the recording paused with DSP: the part recorded, about a second less a tenth
    done = int(np.flatnonzero(got[:, 0] != 0)[-1]) + 1
    c.check(done > frames * 3 // 4, f"the phasors were recorded for {done} samples only")
    for k, hz in enumerate(STREAM_RATES):
        ph, out = got[:done, 2 * k], got[:done, 2 * k + 1]
        want = edges(ph)
        b = bursts(out, gap=1)
        onsets = [a for a, _ in b]
        c.check(len(want) >= int(hz * 0.75), f"[phasor~ {hz}]: {len(want)} wraps recorded")
        c.equal(onsets, want, f"channel {k}: grain onsets against [phasor~ {hz}]'s wraps")
        lengths = sorted({e - a for a, e in b})
        c.check(set(lengths) <= {220, 221}, f"channel {k}: grains of 5 ms, lengths {lengths}")
        sounding = out[out != 0]
        c.check(np.all(sounding == 1),
                f"channel {k}: a grain of amplitude 1 on ones must be 1, whole, whatever its "
                f"pan: values {np.unique(sounding)[:4].tolist()}")


RUNS = {"frame": run_frame, "sound": run_sound, "loadbang": run_loadbang,
        "console": run_console, "finite": run_finite, "freed": run_freed,
        "freed_large": run_freed_large, "sampler": run_sampler, "streams": run_streams,
        "live": run_live, "refusals": run_refusals, "binding": run_binding,
        "channels": run_channels, "channels_mc": run_channels_mc,
        "sources": run_sources, "sources_mc": run_sources_mc, "streams_mc": run_streams_mc,
        "steer": run_steer, "tabread4": run_tabread4, "cleared": run_cleared,
        "resized": run_resized, "huge": run_huge}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pd", default="pd")
    ap.add_argument("--module-dir", required=True)
    ap.add_argument("--patches", required=True)
    ap.add_argument("--helper-dir", default=None)
    ap.add_argument("--valgrind", action="store_true")
    ap.add_argument("--asan", metavar="LIBASAN", default=None,
                    help="the module is built with AddressSanitizer: Pd runs with this "
                    "runtime preloaded, and a run fails on its reports")
    ap.add_argument("--float-tabread4", action="store_true",
                    help="the Pd's [tabread4~] works in floats (0.56): tabread4 wants its bits")
    ap.add_argument("runs", nargs="+", choices=sorted(RUNS))
    args = ap.parse_args()
    args.module_dir = os.path.abspath(args.module_dir)
    args.patches = os.path.abspath(args.patches)
    if args.helper_dir:
        args.helper_dir = os.path.abspath(args.helper_dir)
    failed = 0
    for name in args.runs:
        c = Checks(name)
        with tempfile.TemporaryDirectory(prefix=f"motlet-pd-{name}-") as workdir:
            try:
                RUNS[name](args, workdir, c)
            except (OSError, subprocess.SubprocessError, AssertionError, RuntimeError,
                    ValueError) as e:
                c.failures.append(f"could not run: {e}")
        for f in c.failures:
            print(f"FAIL {name}: {f}")
        if c.failures:
            print(f"---- Pd console of the {name} run:\n" + "\n".join(c.console))
        print(f"{name}: {'FAILED' if c.failures else 'passed'}")
        failed += bool(c.failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
