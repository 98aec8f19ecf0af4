"""The real-Pd harness of motlet~'s tests, benchmarks and scripts: one way to start Pd, one
way to write patches, one way to read the sound files Pd writes, and the tables the
patches play.

    import pdrun
    p = pdrun.Patch()
    m = p.obj("motlet~ wave window")
    ...
    run = pdrun.Pd().run([p.write(folder, "test.pd")], paths=[module_dir])
    bad = pdrun.bad_lines(run.lines)
    left_right = pdrun.read_wav(os.path.join(folder, "out.wav"))

Pd runs headless and off-line (-batch: as fast as it computes, no audio device), with no
preferences and no standard search path, so that only the folders a test names are
searched. Pd exits 0 even when an object cannot be created, so a run is judged by its
console: bad_lines() finds "couldn't create" and "error:" lines.
"""
import os
import re
import shlex
import subprocess

import numpy as np
import soundfile

FLAGS = ("-nogui", "-noaudio", "-noprefs", "-nostdpath", "-nrt", "-batch", "-stderr")
BANNER = "motlet~ by "
BAD = ("couldn't create", "error:")
RATE = 44100


# ---- starting Pd ----

class PdTimeout(RuntimeError):
    """Pd did not quit in time (a patch that never sends "; pd quit", or a hang)."""

    def __init__(self, seconds, command, lines):
        super().__init__(f"Pd did not quit within {seconds} s: {' '.join(command)}")
        self.lines = lines


class Run:
    """One finished Pd: its console lines (stdout and stderr, in order), its exit code."""

    def __init__(self, command, returncode, lines):
        self.command, self.returncode, self.lines = command, returncode, lines

    def text(self):
        return "\n".join(self.lines) + "\n"


class Pd:
    """A Pd to start: `command` is the program, a list or a shell-quoted string (a Pd under
    qemu-user or wine is a longer command). `windows` hands it paths as Z:/... and takes
    wine's own lines out of the console. `valgrind` is a memcheck log file to run each Pd
    under valgrind with; `valgrind_options` are added to memcheck's."""

    WINE_NOISE = ("ALSA lib", "wine: ")

    def __init__(self, command="pd", windows=False, rate=None, timeout=60, valgrind=None,
                 valgrind_options=()):
        self.command = shlex.split(command) if isinstance(command, str) else list(command)
        self.windows = windows
        self.rate = rate
        self.timeout = timeout
        self.valgrind = valgrind
        self.valgrind_options = list(valgrind_options)

    def path(self, p):
        """A path as this Pd names it."""
        p = os.path.abspath(p)
        return "Z:" + p if self.windows else p

    def command_line(self, patches, paths=(), sends=()):
        cmd = self.command + list(FLAGS)
        if self.rate:
            cmd += ["-r", str(self.rate)]
        for d in paths:
            cmd += ["-path", self.path(d)]
        for p in patches:
            cmd += ["-open", self.path(p)]
        for s in sends:
            cmd += ["-send", s]
        if self.valgrind:
            cmd = ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--num-callers=40",
                   f"--log-file={self.valgrind}"] + self.valgrind_options + cmd
        return cmd

    def run(self, patches, paths=(), sends=(), cwd=None, timeout=None):
        """Opens the patches in this order, with the folders on the search path, sends
        the messages once they are open; returns the Run when Pd has quit."""
        cmd = self.command_line(patches, paths, sends)
        seconds = timeout or self.timeout
        try:
            p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=seconds)
        except subprocess.TimeoutExpired as e:
            raise PdTimeout(seconds, cmd, self._lines(e.output or b"")) from None
        return Run(cmd, p.returncode, self._lines(p.stdout))

    def _lines(self, raw):
        lines = raw.decode("utf-8", "replace").replace("\r", "").splitlines()
        if self.windows:
            # wine's own lines: its sound driver probing ALSA, and the missing 32-bit wine
            lines = [ln for ln in lines if not ln.startswith(self.WINE_NOISE)
                     and "wine32" not in ln and "multiarch" not in ln
                     and "dpkg --add-architecture" not in ln]
        return lines


def bad_lines(lines, also=(), ignore_case=False):
    """The console lines that say something failed: "couldn't create", "error:", and any
    of `also` (matched in lower case with ignore_case)."""
    marks = BAD + tuple(also)
    if ignore_case:
        marks = tuple(m.lower() for m in marks)
        return [ln for ln in lines if any(m in ln.lower() for m in marks)]
    return [ln for ln in lines if any(m in ln for m in marks)]


def banner_count(lines):
    """How often the module printed its banner (once per Pd that loaded it)."""
    return sum(ln.startswith(BANNER) for ln in lines)


def memcheck_errors(log):
    """The error counts of a memcheck log ("ERROR SUMMARY: N errors"), and its text."""
    with open(log) as f:
        report = f.read()
    return [int(n) for n in re.findall(r"ERROR SUMMARY: (\d+) errors", report)], report


# ---- writing patches ----

def sends(messages):
    """The text of a message box that sends each "RECEIVER MESSAGE" in turn."""
    return "".join(f" \\; {m}" for m in messages).lstrip()


BOXES = re.compile(r"#X (obj|msg|text|floatatom|symbolatom|listbox|scalar) ")


class Patch:
    """A patch written box by box. obj(), msg() and comment() return the box's index for
    connect(); graph() adds a named graph holding one array ("; pd-NAME clear" empties
    it). A box is placed below the one before unless x and y are given; text() is the
    patch as Pd saves it."""

    def __init__(self, width=900, height=700, font=12):
        self.lines = [f"#N canvas 0 50 {width} {height} {font};"]
        self.links = []
        self.count = 0

    @classmethod
    def from_file(cls, path):
        """An existing patch, to add boxes to: its statements (joined where they span
        lines), its boxes counted on its own canvas (a subpatch or graph counts once)."""
        p = cls()
        p.lines = []
        with open(path) as f:
            for ln in f.read().splitlines():
                if p.lines and not p.lines[-1].endswith(";"):
                    p.lines[-1] += "\n" + ln
                else:
                    p.lines.append(ln)
        p.count = len(p.top_boxes())
        return p

    def top_boxes(self):
        """The statements of the boxes on the patch's own canvas, in index order."""
        depth, boxes = 0, []
        for ln in self.lines[1:]:
            if ln.startswith("#N canvas"):
                depth += 1
            elif ln.startswith("#X restore"):
                depth -= 1
                if depth == 0:
                    boxes.append(ln)
            elif depth == 0 and BOXES.match(ln):
                boxes.append(ln)
        return boxes

    def find(self, pattern):
        """The index of the first box on the patch's canvas whose statement matches."""
        for i, ln in enumerate(self.top_boxes()):
            if re.match(pattern, ln):
                return i
        return None

    def _add(self, lines):
        self.lines += lines
        self.count += 1
        return self.count - 1

    def _at(self, x, y):
        return (10 if x is None else x), (10 + 25 * self.count if y is None else y)

    def obj(self, text, x=None, y=None):
        return self._add(["#X obj %d %d %s;" % (*self._at(x, y), text)])

    def msg(self, text, x=None, y=None):
        """A message box of that text, or, given a list, one that sends each of its
        "RECEIVER MESSAGE" in turn."""
        if not isinstance(text, str):
            text = sends(text)
        return self._add(["#X msg %d %d %s;" % (*self._at(x, y), text)])

    def comment(self, words, x=None, y=None):
        return self._add(["#X text %d %d %s;" % (*self._at(x, y), words)])

    def graph(self, name, array, size, values=None, x=500, y=None):
        """A graph holding one array of `size` points, saved with `values` when given."""
        lines = [f"#N canvas 0 0 450 300 {name} 0;",
                 f"#X array {array} {size} float {0 if values is None else 1};"]
        if values is not None:
            for i in range(0, len(values), 256):
                lines.append("#A %d %s;" % (i, " ".join("%.9g" % v for v in values[i:i + 256])))
        lines += [f"#X coords 0 1 {size} -1 200 140 1 0 0;",
                  "#X restore %d %d graph;" % self._at(x, y)]
        return self._add(lines)

    def statements(self, lines):
        """One box written out as Pd saves it: its statements, a subpatch or a graph from
        "#N canvas" to "#X restore" (its own boxes and cords inside), counted as one box."""
        return self._add(list(lines))

    def subpatch(self, name, x=None, y=None):
        """An empty subpatch [pd NAME], for objects the patch makes later ("; pd-NAME obj
        ...")."""
        return self._add([f"#N canvas 0 0 300 200 {name} 0;",
                          "#X restore %d %d pd %s;" % (*self._at(x, y), name)])

    def connect(self, a, outlet, b, inlet=0):
        self.links.append(f"#X connect {a} {outlet} {b} {inlet};")

    def timeline(self, groups, step=100, start=None):
        """Sends message groups one after the other, `step` ms apart, the first when
        `start` (a box index; a new [loadbang] by default) fires."""
        prev = self.obj("loadbang") if start is None else start
        for i, group in enumerate(groups):
            if i:
                d = self.obj(f"delay {step}")
                self.connect(prev, 0, d)
                prev = d
            self.connect(prev, 0, self.msg(group))

    def schedule(self, steps, start):
        """Sends each (ms, messages) of `steps` that many ms after `start` fires, each
        through a [delay] of its own."""
        for ms, group in steps:
            d = self.obj(f"delay {ms}")
            self.connect(start, 0, d)
            self.connect(d, 0, self.msg(group))

    def quit_after(self, ms, close=None):
        """At load: DSP on; `ms` of logical time later Pd quits. With `close` (a patch's
        file name), DSP goes off and that patch is closed (its instances freed) first."""
        t = self.obj("t b b")
        self.connect(self.obj("loadbang"), 0, t)
        self.connect(t, 1, self.msg(["pd dsp 1"]))
        d = self.obj(f"delay {ms}")
        self.connect(t, 0, d)
        if close:
            self.connect(d, 0, self.msg(["pd dsp 0", f"pd-{close} menuclose 1"]))
            d2 = self.obj("delay 10")
            self.connect(d, 0, d2)
            d = d2
        self.connect(d, 0, self.msg(["pd quit"]))

    def record(self, source, left, right, frames, start, outlet=0):
        """[tabwrite~] recorders of both outlets of `source` into arrays LEFT and RIGHT of
        `frames` points, started when that outlet of `start` fires."""
        self.obj(f"array define {left} {frames}")
        self.obj(f"array define {right} {frames}")
        for channel, name in ((0, left), (1, right)):
            w = self.obj(f"tabwrite~ {name}")
            self.connect(source, channel, w)
            self.connect(start, outlet, w)

    def save_wav(self, path, arrays, start, outlet=0):
        """When that outlet of `start` fires: the arrays written to `path` as 32-bit float
        WAVE."""
        box = self.msg(f"write -wave -bytes 4 {path} {' '.join(arrays)}")
        self.connect(start, outlet, box)
        self.connect(box, 0, self.obj("soundfiler"))

    def text(self):
        """The patch as Pd saves it."""
        return "\n".join(self.lines + self.links) + "\n"

    def write(self, folder, name):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(self.text())
        return path


def quit_patch(folder, ms, close=None, name="run-and-quit.pd"):
    """A patch of its own that switches DSP on and quits after `ms` (Patch.quit_after)."""
    p = Patch(300, 200)
    p.quit_after(ms, close)
    return p.write(folder, name)


# ---- sound files ----

def read_wav(path, dtype="float64", subtype=None):
    """The samples of a sound file Pd wrote, (frames, channels). `subtype` ("FLOAT" for
    [soundfiler]'s -bytes 4) is checked when given."""
    info = soundfile.info(path)
    if subtype and info.subtype != subtype:
        raise ValueError(f"{path}: {info.subtype} samples, want {subtype}")
    data, _ = soundfile.read(path, dtype=dtype, always_2d=True)
    return data


def wav_rate(path):
    return soundfile.info(path).samplerate


def write_wav(path, samples, rate=RATE):
    """32-bit float samples, (frames,) or (frames, channels), as a WAVE file Pd reads."""
    soundfile.write(path, np.asarray(samples, dtype="<f4"), rate, subtype="FLOAT",
                    format="WAV")


# ---- the tables the patches play ----

def sine(n, shift=0.0):
    """One period of a sine over n points: sin(2 pi (i + shift) / n)."""
    return np.sin(2 * np.pi * (np.arange(n) + shift) / n)


def hann(n, shift=0.0):
    """A Hann curve over n points: 0.5 - 0.5 cos(2 pi (i + shift) / n)."""
    return 0.5 - 0.5 * np.cos(2 * np.pi * (np.arange(n) + shift) / n)


def pd_tables(wave="wave", window="window", n=2048):
    """Messages that make Pd fill the two arrays itself: one sine period (sinesum adds
    three guard points, which resize takes off again) and a Hann curve from cosinesum,
    one point late: sine(n, -1) and hann(n, -1)."""
    return [f"{wave} sinesum {n} 1", f"{wave} resize {n}",
            f"{window} cosinesum {n} 0.5 -0.5", f"{window} resize {n}"]


# ---- from a shell script ----

def channel_recorder(patch, secs, wav):
    """A copy of `patch` that records each outlet of its [motlet~ -channels N] (or, where it
    has none, of the [snake~ out N] that splits its multichannel cord) for `secs` into `wav`
    (N channels of 32-bit floats) and quits: how the demo and the tests listen to an
    example of many channels, which has no [outlet~] pair for examples/render."""
    p = Patch.from_file(patch)
    box = p.find(r"#X obj \S+ \S+ motlet~ .*-channels \d+")
    if box is None:
        box = p.find(r"#X obj \S+ \S+ snake~ out \d+")
    if box is None:
        raise ValueError(f"{patch}: no [motlet~ -channels N], no [snake~ out N]")
    n = int(re.search(r"(?:-channels|snake~ out) (\d+)", p.top_boxes()[box]).group(1))
    start = p.obj("loadbang", 900, 10)
    t = p.obj("t b b", 900, 40)
    p.connect(start, 0, t)
    p.connect(t, 1, p.msg(["pd dsp 1"], 900, 70))
    names = []
    for k in range(n):
        names.append(f"channel-{k}")
        p.obj(f"array define channel-{k} {int(secs * RATE)}", 1000, 10 + 30 * k)
        w = p.obj(f"tabwrite~ channel-{k}", 1200, 10 + 30 * k)
        p.connect(box, k, w)
        p.connect(t, 0, w)
    d = p.obj(f"delay {int(secs * 1000) + 20}", 900, 100)
    p.connect(t, 0, d)
    p.save_wav(wav, names, d)
    d2 = p.obj("delay 10", 900, 160)
    p.connect(d, 0, d2)
    p.connect(d2, 0, p.msg(["pd quit"], 900, 190))
    return p


def main(argv=None):
    """pdrun.py [--path DIR]... [--send MESSAGE]... [--timeout S] PATCH...: runs Pd as the
    tests do, prints its console, and exits 1 when a line says something failed or Pd did
    not quit in time."""
    import argparse
    import sys
    ap = argparse.ArgumentParser(description=main.__doc__.split(":")[0])
    ap.add_argument("--path", action="append", default=[])
    ap.add_argument("--send", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("patches", nargs="+")
    a = ap.parse_args(argv)
    try:
        run = Pd(timeout=a.timeout).run(a.patches, a.path, a.send)
    except PdTimeout as e:
        print("\n".join(e.lines))
        print(f"pdrun: {e}", file=sys.stderr)
        return 1
    print(run.text(), end="")
    bad = bad_lines(run.lines)
    if bad:
        print(f"pdrun: {len(bad)} failed line(s), first: {bad[0]}", file=sys.stderr)
    return 1 if bad or run.returncode else 0


if __name__ == "__main__":
    raise SystemExit(main())
