#!/usr/bin/python3
"""A deken package of motlet~ in a real Pd of its own platform, as a user meets it.

  play_package.py play --dek FILE --pd 'COMMAND...' [--windows] --work DIR --render OUT.wav
      unpacks the archive into DIR/externals as deken does, checks the folder it holds,
      opens the help patch and each example with DSP on (no line with "error" or "couldn't
      create", the banner printed), then renders the fixed message sequence (SINGLE_GRAINS, SEEDED_CLOUDS)
      into OUT.wav (32-bit float): both outlets, then both times 2^64, then both times
      2^128 (see below).
  play_package.py compare REFERENCE.wav OTHER.wav --exact|--close [--denormals] [--what TEXT]
      the outlets of the two renders, aligned on their first sounding sample: --exact
      wants the same numbers (the bits, but for the sign of a zero), --close at most 1e-6
      apart anywhere. --denormals (with --exact): OTHER comes from a Pd that keeps the
      denormal floats which the reference's Pd flushes to zero (see DENORMALS).

Why the outlets are recorded twice: Pd's [tabwrite~] sets every sample below 2^-64
(5.4e-20) in magnitude, or of 2^64 and above, to 0 (PD_BIGORSMALL in m_pd.h), but only
where m_pd.h names the processor: Debian's Pd 0.53 for arm64 keeps them (its m_pd.h tests
__arm__, not __aarch64__), its amd64 and armhf Pds zero them. A recording of the outlets
alone would then differ at the quietest samples of a grain, its first and last ones and
the leak of a hard pan, without the object computing anything differently (and it writes
+0 for a -0). Multiplied by 2^64 and by 2^128, which changes no bit of a float but its
exponent, those samples reach the range every Pd records: outlets() puts each sample
together from the one of the three recordings that holds it, so the object's output is
compared down to its smallest samples.

COMMAND starts that platform's Pd (under qemu-user or wine when it is not this machine's);
--windows gives it paths as Z:/... and takes wine's own lines out of its console.
"""
import argparse
import os
import re
import sys
import zipfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pdrun  # noqa: E402  (tests/pdrun.py: the launcher, patch writer and WAV reader)

RATE = pdrun.RATE
RECORD = 3 * RATE        # 3 s of both outlets
QUIT_AFTER_MS = 3100
SCALE = "18446744073709551616"  # 2^64, exact in a float: see above
SCALINGS = 3             # the outlets times 1, 2^64 and 2^128: six channels
TABLE = 512              # points of the wave and window tables
TOLERANCE = 1e-6
# Debian's Pds and the Pd 0.56 built here for Linux are compiled with -ffast-math, whose
# start-up code sets the processor to flush denormal floats (below 2^-126, 1.2e-38) to zero
# in the whole process (FTZ and DAZ on x86-64, FZ on ARM); the Windows Pd, built by MinGW,
# keeps them. So a sample that adds products below 2^-126 (a grain of amplitude 1e-30)
# differs there, by at most one such product for each grain and fading voice adding into it:
# 1024 * 2^-126 = 2^-116 (1.2e-35), below the last place of every sample above 2^-93, so
# that only the sound of such grains can differ.
DENORMALS = 2.0 ** -116

# The module's file name in each package: the name the platform's Pds load (s_loader.c).
MODULES = {
    "Linux-amd64-32": "motlet~.pd_linux",
    "Linux-arm64-32": "motlet~.pd_linux",
    "Linux-armv7-32": "motlet~.pd_linux",
    "Linux-amd64-64": "motlet~.linux-amd64-64.so",
    "Windows-amd64-32": "motlet~.dll",
    "Windows-amd64-64": "motlet~.windows-amd64-64.dll",
}

# The fixed sequence: (milliseconds after the recording starts, messages to the object).
# Every number is exact in binary, so 32- and 64-bit Pds parse the same values.
SINGLE_GRAINS = [
    (0, ["grain 30 440 0.75 0"]),                  # hard left
    (60, ["grain 40 660 0.5 1"]),                  # hard right
    (120, ["grain 25 1000.5 0.625 0.375"]),
    (170, ["grain 20 3000 0.375 0.5", "grain 20 150 0.5 0.875"]),
]
# Clouds, only when the module answers "seed": its own generator, seeded, draws the same
# cloud everywhere. Without "seed" a cloud draws from the C library's generator, seeded from
# the clock and different on Windows, so no two renders would agree.
SEEDED_CLOUDS = [
    (220, ["seed 7", "grist 24 250 200 2000 0 1 0.125 0.375 5 40", "spray"]),
    (500, ["seed 11", "setscale 220 261.625 329.625 392 440 523.25", "pitchdev 0.0078125",
           "grist 16 250 200 600 0 1 0.125 0.375 10 30", "steady 1", "pitchspray"]),
    # thousands of grains over the whole range: pans 0 to 1, frequencies from 0.5 Hz to
    # 100 kHz (past the rate, so the wave wraps by modulo), amplitudes from -0.5 to 0.5
    # (every mantissa: a larger exponent rounds alike) and, down to the smallest floats,
    # from -1e-30 to 1e-30; read in every mode, backwards too. A cloud's grains take their
    # slots at once, so each of these sends a "spray" of 100 grains every 50 ms for 600 ms:
    # 3600 grains, at most about 160 at once.
    (800, ["seed 23", "steady 0", "grist 100 50 0.5 100000 0 1 -0.5 0.5 1 30", "spray"]),
    (1400, ["seed 29", "interp 2", "reverse 0.5", "position 0 1",
            "grist 100 50 0.5 20000 0 1 -0.5 0.5 1 30", "spray"]),
    (2000, ["seed 31", "interp 1 2", "grist 100 50 0.5 20000 0 1 -1e-30 1e-30 1 30", "spray"]),
]
SPRAYS = 12
SEEDED_CLOUDS += [(ms + 50 * k, ["spray"]) for ms, _ in SEEDED_CLOUDS[2:] for k in range(1, SPRAYS)]


def fail(msg, console=None):
    print("FAIL: " + msg)
    if console is not None:
        print("---- Pd console ----\n" + "\n".join(console) + "\n---- end ----")
    sys.exit(1)


def run_pd(pd, patches, path_dirs):
    """The platform's Pd, headless and off-line: runs patches, returns console lines."""
    try:
        return pd.run(patches, path_dirs).lines
    except pdrun.PdTimeout as e:
        fail(str(e))


def check_console(lines, what):
    bad = pdrun.bad_lines(lines, also=("error",), ignore_case=True)
    if bad:
        fail(f"{what}: {len(bad)} bad console line(s), first: {bad[0]!r}", lines)
    if not pdrun.banner_count(lines):
        fail(f"{what}: the motlet~ banner is missing (the module was not loaded)", lines)


def exact(x):
    """A multiple of 1/4096 in [-1, 1] as exact decimal text."""
    k = round(x * 4095)
    return ("%.12f" % (k / 4096)).rstrip("0").rstrip(".")


def tables_message():
    """The wave (one sine period) and window (a Hann curve with non-zero ends), as explicit
    values: Pd 0.56's sinesum fills arrays differently from 0.53's."""
    wave = [exact(v) for v in pdrun.sine(TABLE)]
    window = [exact(v) for v in pdrun.hann(TABLE, 0.5)]
    return "\\; wave 0 " + " ".join(wave) + " \\; window 0 " + " ".join(window)


def synth_patch(width, height):
    """A patch with the two tables and [motlet~ wave window]: the patch and the object."""
    p = pdrun.Patch(width, height)
    p.obj(f"array define wave {TABLE}")
    p.obj(f"array define window {TABLE}")
    return p, p.obj("motlet~ wave window")


def probe_patch(folder):
    """Whether the module answers "seed": a Pd without it says "no method for 'seed'"."""
    p, m = synth_patch(300, 200)
    ask = p.msg("seed 7 \\, info \\; pd quit")
    p.connect(p.obj("loadbang"), 0, ask)
    p.connect(ask, 0, m)
    return p.write(folder, "probe.pd")


def render_patch(folder, steps, wav, pd):
    p, synth = synth_patch(800, 600)
    p.connect(p.obj("r m1"), 0, synth)
    start = p.obj("t b b")
    p.connect(p.obj("loadbang"), 0, start)
    p.connect(start, 1, p.msg(f"{tables_message()} \\; pd dsp 1"))
    go = p.obj("delay 50")
    p.connect(start, 0, go)
    record = p.obj("r rec")
    p.record(synth, "rec-left", "rec-right", RECORD, record)
    # the channels: left, left * 2^64, left * 2^128, right, right * 2^64, right * 2^128
    arrays = []
    for outlet, name in ((0, "rec-left"), (1, "rec-right")):
        arrays.append(name)
        source = (synth, outlet)
        for k in range(1, SCALINGS):
            scale = p.obj(f"*~ {SCALE}")
            p.connect(*source, scale)
            source = (scale, 0)
            arrays.append(f"{name}-times-2^{64 * k}")
            p.obj(f"array define {arrays[-1]} {RECORD}")
            w = p.obj(f"tabwrite~ {arrays[-1]}")
            p.connect(scale, 0, w)
            p.connect(record, 0, w)
    sequence = [(0, ["rec bang"])] + [(ms, [f"m1 {m}" for m in msgs]) for ms, msgs in steps]
    p.schedule(sequence, go)
    end = p.obj(f"delay {QUIT_AFTER_MS}")
    p.connect(go, 0, end)
    order = p.obj("t b b")
    p.connect(end, 0, order)
    p.save_wav(pd.path(wav), arrays, order, outlet=1)
    p.connect(order, 0, p.msg(["pd quit"]))
    return p.write(folder, "render-sequence.pd")


def read_wav(path):
    """A 32-bit float WAVE file of [soundfiler]: (frames, channels) float32."""
    try:
        return pdrun.read_wav(path, dtype="float32", subtype="FLOAT")
    except (RuntimeError, ValueError) as e:
        fail(str(e))


def play(a):
    pd = pdrun.Pd(a.pd, a.windows, rate=RATE, timeout=180)
    name = os.path.basename(a.dek)
    m = re.fullmatch(r"motlet~\[v\d+\.\d+\.\d+\]\(((Linux|Windows)-\w+-(32|64))\)\.dek", name)
    if not m or m.group(1) not in MODULES:
        fail(f"{name!r} is not a motlet~ deken archive of a known platform")
    platform = m.group(1)
    if not os.path.exists(a.dek + ".txt"):
        fail(f"no objects file beside {name}")
    os.makedirs(a.work, exist_ok=True)
    externals = os.path.join(a.work, "externals")
    with zipfile.ZipFile(a.dek) as z:
        if {n.split("/")[0] for n in z.namelist()} != {"motlet~"}:
            fail(f"{name}: the archive's top level is not motlet~/ alone")
        z.extractall(externals)
    lib = os.path.join(externals, "motlet~")
    files = sorted(os.path.relpath(os.path.join(d, f), lib)
                   for d, _, fs in os.walk(lib) for f in fs)
    examples = sorted(f for f in files if re.fullmatch(r"examples/[^/]+\.pd", f))
    wanted = [MODULES[platform], "motlet~-help.pd", "motlet~-multichannel.pd",
              "motlet-mc-filter.pd", "README.md", "LICENSE"]
    if [w for w in wanted if w not in files] or not examples:
        fail(f"{name} holds {files}, wants {wanted} and examples/*.pd")
    print(f"{platform}: {name} holds {len(files)} files, module {MODULES[platform]}")
    # an example of multichannel cords needs Pd 0.54 or later, which not every platform's Pd
    # here is (Debian's 0.53): scripts/test-platforms.sh plays those in Pd 0.56 on their own
    mc = [e for e in examples if re.search(r"^#X obj \S+ \S+ snake~ ",
                                           open(os.path.join(lib, e)).read(), re.M)]
    examples = [e for e in examples if e not in mc]
    if mc:
        print(f"{platform}: {', '.join(mc)} left to the Pd 0.56 step (multichannel cords)")

    for patch in ["motlet~-help.pd"] + examples:
        lines = run_pd(pd, [os.path.join(lib, patch), pdrun.quit_patch(a.work, 2000)], [lib])
        check_console(lines, f"{platform}: {patch}")
        print(f"{platform}: {patch} opens and plays 2 s, console clean")

    lines = run_pd(pd, [probe_patch(a.work)], [lib])
    if any("no method for 'seed'" in ln for ln in lines):
        fail(f"{platform}: the module does not answer \"seed\"", lines)
    steps = SINGLE_GRAINS + SEEDED_CLOUDS
    wav = os.path.abspath(a.render)
    if os.path.exists(wav):
        os.remove(wav)
    lines = run_pd(pd, [render_patch(a.work, steps, wav, pd)], [lib])
    check_console(lines, f"{platform}: render")
    if not os.path.exists(wav):
        fail(f"{platform}: the render wrote no file", lines)
    x = outlets(read_wav(wav))
    print(f"{platform}: rendered {len(steps)} steps (single grains and seeded clouds), "
          f"peak {np.abs(x).max():.4f}")


def outlets(x):
    """The two outlets, (frames, 2) doubles, from a render's six channels: each sample
    from the first of its three recordings that holds it as a normal float, scaled back
    (exactly; a denormal float in a recording may have lost bits that the next one holds).
    Where two recordings hold a sample, they must agree: the scaling changed nothing else."""
    if x.ndim != 2 or x.shape[1] != 2 * SCALINGS:
        fail(f"a render of shape {x.shape}, want {2 * SCALINGS} channels")
    out = np.zeros((len(x), 2))
    for c in (0, 1):
        found = np.zeros(len(x), bool)
        for k in range(SCALINGS):
            raw = x[:, c * SCALINGS + k].astype(np.float64)
            held = np.isfinite(raw) & (np.abs(raw) >= 2.0**-126)
            v = raw * 2.0 ** (-64 * k)
            if np.any(v[held & found] != out[held & found, c]):
                fail(f"outlet {c + 1}: its recordings times 1 and times 2^{64 * k} disagree")
            out[held & ~found, c] = v[held & ~found]
            found |= held
    return out


def first_sound(x):
    nz = np.flatnonzero(np.any(x != 0, axis=1))
    return int(nz[0]) if nz.size else None


def steps_heard(x, steps):
    """Each step of the sequence sounds in the 10 ms after its time (from the first sound)."""
    x0 = first_sound(x)
    if x0 is None:
        return "a silent render"
    for ms, messages in steps:
        start = x0 + ms * RATE // 1000
        if not np.any(np.abs(x[start:start + RATE // 100]) > 1e-3):
            return f"nothing heard {ms} ms in, after {messages}"
    return None


def difference(ref, other):
    """(differing samples, largest difference, frames compared, offsets), aligned on the
    first sounding sample, or a text saying why they cannot be compared."""
    r0, o0 = first_sound(ref), first_sound(other)
    if r0 is None or o0 is None:
        return f"a silent render (first sound at {r0} and {o0})"
    n = min(len(ref) - r0, len(other) - o0)
    r, o = ref[r0:r0 + n], other[o0:o0 + n]
    # the recordings start at different points of a block (Pd 0.56 starts inside it), so
    # each may run past the other's end: what lies there must be silent
    if np.any(ref[r0 + n:]) or np.any(other[o0 + n:]):
        return f"sound after the common part (offsets {r0} and {o0})"
    differing = int((r != o).sum())
    beyond = int((np.abs(r - o) > DENORMALS).sum())
    diff = float(np.abs(r - o).max())
    return differing, beyond, diff, n, (r0, o0)


def verdict(ref, other, exact, denormals=False):
    """(passed, summary)."""
    d = difference(ref, other)
    if isinstance(d, str):
        return False, d
    differing, beyond, diff, n, (r0, o0) = d
    summary = (f"{n} frames from first sound ({r0} / {o0}), {differing} samples differ, "
               f"largest difference {diff:.3g}")
    if exact and denormals:
        if beyond:
            return False, summary + f": want the same bits, or at most 2^-116 apart ({beyond} are not)"
        return True, summary + (" (bit-identical)" if not differing else
                                " (the same bits but for sums of denormal products)")
    if exact and differing:
        return False, summary + ": want the same bits"
    if not diff <= TOLERANCE:
        return False, summary + f": want at most {TOLERANCE}"
    return True, summary + (" (bit-identical)" if not differing else f" (within {TOLERANCE})")


def last_bit_up(v):
    """The next float32 above v."""
    return float(np.nextafter(np.float32(v), np.float32(np.inf)))


def selfcheck(ref):
    """The comparison sees what it must: one sample off by its last bit, a sample 2e-6 off,
    a render shifted by a block (alignment), sound past the common part, the last bit of a
    sample only a scaled recording holds."""
    i = int(np.flatnonzero(np.abs(ref[:, 0]) > 0.1)[0])
    ulp = ref.copy()
    ulp[i, 0] = last_bit_up(ulp[i, 0])
    far = ref.copy()
    far[i, 0] += 2e-6

    def shift(x):
        return np.concatenate((np.zeros((64, x.shape[1]), x.dtype), x[:-64]))

    late = ref.copy()
    late[-10, 1] = 0.5  # heard in the last block, which the shifted copy loses
    quiet = ref.copy()
    j = int(np.flatnonzero((quiet[:, 1] != 0) & (np.abs(quiet[:, 1]) < 2.0**-64))[0])
    quiet[j, 1] = last_bit_up(quiet[j, 1])
    kept = ref.copy()  # a denormal product more in a sample of a quiet grain
    k = int(np.flatnonzero((kept[:, 0] != 0) & (np.abs(kept[:, 0]) < 2.0**-100))[0])
    kept[k, 0] += 2.0**-126
    cases = [("last bit, exact", ref, ulp, True, False), ("last bit, close", ref, ulp, False, True),
             ("2e-6, close", ref, far, False, False),
             ("shifted a block, exact", ref, shift(ref), True, True),
             ("sound past the common part", late, shift(late), False, False),
             ("last bit of a sample below 2^-64, exact", ref, quiet, True, False),
             ("last bit, exact but for denormals", ref, ulp, True, False, True),
             ("a denormal more, exact", ref, kept, True, False),
             ("a denormal more, exact but for denormals", ref, kept, True, True, True)]
    for what, base, other, exact, want, *denormals in cases:
        got, summary = verdict(base, other, exact, *denormals)
        if got != want:
            fail(f"the comparison itself: {what}: {'passed' if got else 'failed'} ({summary})")


def compare(a):
    ref, other = outlets(read_wav(a.reference)), outlets(read_wav(a.other))
    what = a.what or os.path.basename(a.other)
    heard = steps_heard(ref, SINGLE_GRAINS)
    if heard:
        fail(f"the reference render: {heard}")
    selfcheck(ref)
    ok, summary = verdict(ref, other, a.exact, a.denormals)
    if not ok:
        fail(f"{what}: {summary}")
    print(f"{what}: {summary}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="what_to_do", required=True)
    p = sub.add_parser("play")
    p.add_argument("--dek", required=True)
    p.add_argument("--pd", required=True)
    p.add_argument("--windows", action="store_true")
    p.add_argument("--work", required=True)
    p.add_argument("--render", required=True)
    c = sub.add_parser("compare")
    c.add_argument("reference")
    c.add_argument("other")
    how = c.add_mutually_exclusive_group(required=True)
    how.add_argument("--exact", action="store_true")
    how.add_argument("--close", action="store_true")
    c.add_argument("--denormals", action="store_true")
    c.add_argument("--what")
    a = ap.parse_args()
    play(a) if a.what_to_do == "play" else compare(a)


if __name__ == "__main__":
    main()
