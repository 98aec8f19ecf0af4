#!/usr/bin/python3
"""What a Pd user meets first, checked in the real Pd, headless.

  pd_checks.py --build DIR --source DIR open PATCH...   each patch opens, with DSP on, cleanly
  pd_checks.py ... help-sound                          the help patch's example makes sound
  pd_checks.py ... help-layout                         the help patch: opens cleanly, pauses
                                                       cleanly, every message has an example and
                                                       a line in [pd reference], no box overlaps
                                                       another and no cord crosses a comment,
                                                       every window fits a laptop's screen, and
                                                       nothing multichannel is made until a click
                                                       opens motlet~-multichannel.pd
  pd_checks.py ... help-channels                       the help's [pd channels]: each outlet of
                                                       its [motlet~ -channels 8] sounds
  pd_checks.py [--pd CMD] ... multichannel             motlet~-multichannel.pd in a Pd with
                                                       multichannel signals (0.54 and later):
                                                       opens cleanly, each channel sounds
  pd_checks.py ... multichannel-layout                 that patch as Pd's GUI draws it
  pd_checks.py ... multichannel-on-click               the help patch opens it on a click on
                                                       the bang it names, never by itself
  pd_checks.py ... example NAME                        an example opens cleanly and renders
                                                       (and, if it listens to DSP, pauses cleanly;
                                                       a stereo recording's, its two channels
                                                       apart)
  pd_checks.py ... example-layout NAME                 an example as Pd's GUI draws it: no box
                                                       overlaps another or leaves its window, no
                                                       cord crosses a box or a comment, and its
                                                       window is no larger than EXAMPLE_WINDOW says
  pd_checks.py ... install                             `cmake --install` gives a loadable folder
  pd_checks.py ... package                             the deken archive holds that same folder

A run fails on any console line with "error:" or "couldn't create", and on
"You need some valid buffers" (every patch here brings its own arrays): none is let through,
in Debian's Pd 0.53 as in 0.56. --pd names the Pd to start (default: pd).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pdrun  # noqa: E402  (tests/pdrun.py: the launcher, patch writer and WAV reader)

NO_BUFFERS = "You need some valid buffers"
EXAMPLES = ("sparse-cloud", "steady-pulse", "pentatonic-cloud", "recording-scan", "live-freeze",
            "ring-cloud", "time-stretch", "stereo-scan")
# what the examples load, and the licence each sound comes with
EXAMPLE_FILES = ("examples/sounds/voice.wav", "examples/sounds/LICENSE-voice.txt",
                 "examples/sounds/voice-bell.wav", "examples/sounds/LICENSE-voice-bell.txt")
# beside the help patch, which opens it on a click: [motlet~ -mc 8] through [snake~ out 8],
# which only a Pd of 0.54 or later can make
MULTICHANNEL = "motlet~-multichannel.pd"
# beside it, the abstraction its [pd streams-mc] clones, a filter for each channel
MC_FILTER = "motlet-mc-filter.pd"
# the reference file plugdata's object browser reads, installed with the help patches
PLUGDATA_REFERENCE = "docs/plugdata/motlet~.json"
PD = pdrun.Pd()
# the largest window each example may open in: 800x600, as the help patch's first page;
# recording-scan shows its two chains (the clouds, and the file that sets their pitch), all its
# messages and its sliders at once, which takes 1000x658 (at +0+30 it still fits a 1366x768
# screen with Pd's menu bar and a title bar: patch_layout.SCREEN); stereo-scan, built the same
# way, too
EXAMPLE_WINDOW = {"sparse-cloud": (800, 600), "steady-pulse": (800, 600),
                  "pentatonic-cloud": (800, 600), "recording-scan": (1000, 658),
                  "live-freeze": (800, 600), "ring-cloud": (800, 600),
                  "time-stretch": (800, 600), "stereo-scan": (1000, 658), "streams-mc": (800, 600)}
# the examples a Pd of 0.54 or later plays, with multichannel cords: laid out as the others,
# played only where such a Pd is given (--pd)
MC_EXAMPLES = ("streams-mc",)


def fail(msg, console=None):
    print("FAIL: " + msg)
    if console is not None:
        print("---- Pd console ----\n" + console + "---- end ----")
    sys.exit(1)


def run_pd(patches, path_dirs, sends=()):
    """Real Pd, off-line, as fast as it runs; returns its console."""
    try:
        return PD.run(patches, path_dirs, sends).text()
    except pdrun.PdTimeout as e:
        fail(str(e), "\n".join(e.lines) + "\n")


def check_console(console, what):
    bad = pdrun.bad_lines(console.splitlines(), also=(NO_BUFFERS,))
    if bad:
        fail(f"{what}: {len(bad)} bad console line(s), first: {bad[0]!r}", console)
    if pdrun.BANNER not in console:
        fail(f"{what}: the motlet~ banner is missing (the module was not loaded)", console)


def open_cleanly(patches, path_dirs, ms=2000):
    """Opens the patches together with DSP on for `ms`; fails on any bad line."""
    with tempfile.TemporaryDirectory() as tmp:
        console = run_pd(patches + [pdrun.quit_patch(tmp, ms)], path_dirs)
    check_console(console, ", ".join(os.path.basename(p) for p in patches))
    return console


def pause_cleanly(patch, path_dirs):
    """A patch that starts its clouds only while DSP runs ([r pd], "dsp 1"/"dsp 0"): DSP on
    for a second, off for 200, on again for a second. Clouds sent while DSP is off would
    wait in the slots (grains only move while DSP runs) and fill them: "could not insert
    grain" when DSP comes back."""
    with tempfile.TemporaryDirectory() as tmp:
        d = pdrun.Patch(300, 200)
        t = d.obj("t b b")
        d.connect(d.obj("loadbang"), 0, t)
        d.connect(t, 1, d.msg(["pd dsp 1"]))
        on = d.obj("delay 1000")
        d.connect(t, 0, on)
        d.connect(on, 0, d.msg(["pd dsp 0"]))
        off = d.obj("delay 200000")
        d.connect(on, 0, off)
        d.connect(off, 0, d.msg(["pd dsp 1"]))
        again = d.obj("delay 1000")
        d.connect(off, 0, again)
        d.connect(again, 0, d.msg(["pd quit"]))
        console = run_pd([patch, d.write(tmp, "pause.pd")], path_dirs)
    check_console(console, os.path.basename(patch) + ", DSP on, off for 200 s, on again")


def render(source, path_dirs, name, secs, wav):
    console = run_pd([os.path.join(source, "examples", "render", "render.pd")],
                     path_dirs + [os.path.join(source, "examples")],
                     [f"render {name} {secs} {wav}"])
    check_console(console, f"render {name}")
    if not os.path.exists(wav):
        fail(f"render {name}: no WAV file was written", console)
    return console


def render_channels(source, path_dirs, name, secs, wav):
    """An example of many channels, each of its [motlet~ -channels N]'s outlets (or its
    [snake~ out N]'s) recorded. The copy, elsewhere, finds what the example's
    [declare -path ..] finds, the folder above it, on the path."""
    with tempfile.TemporaryDirectory() as tmp:
        patch = pdrun.channel_recorder(os.path.join(source, "examples", name + ".pd"), secs,
                                       wav).write(tmp, name + "-recorded.pd")
        console = run_pd([patch], path_dirs + [source])
    check_console(console, f"render {name}")
    if not os.path.exists(wav):
        fail(f"render {name}: no WAV file was written", console)


def check_sound(wav, secs, what, channels=2):
    rate, x = pdrun.wav_rate(wav), pdrun.read_wav(wav)
    if x.shape != (secs * rate, channels):
        fail(f"{what}: {x.shape[0]} frames x {x.shape[1]} channels, expected "
             f"{secs * rate} x {channels} ({secs} s at {rate} Hz)")
    peak = np.abs(x).max(axis=0)
    rms = np.sqrt((x ** 2).mean(axis=0))
    print(f"{what}: {secs} s, peak {' / '.join('%.3f' % v for v in peak)}, "
          f"rms {' / '.join('%.4f' % v for v in rms)}")
    if not np.isfinite(x).all():
        fail(f"{what}: samples that are not numbers")
    if (rms < 0.005).any():
        fail(f"{what}: a channel is (nearly) silent")
    if (peak >= 1.0).any():
        fail(f"{what}: clipped (peak {peak.max():.3f})")
    # a cloud goes on: sound in a good part of the tenths of a second after the first
    # second, not one burst at the start (the onsets are random: the bound is loose)
    tenth = rate // 10
    blocks = np.abs(x[: len(x) // tenth * tenth]).reshape(-1, tenth, channels).max(axis=(1, 2))
    sounding = (blocks > 1e-3)[10:]
    print(f"{what}: sound in {sounding.mean():.0%} of the tenths after the first second")
    if sounding.mean() < 0.25:
        fail(f"{what}: sound in only {sounding.mean():.0%} of the tenths of a second")


def check_image(wav, what):
    """An example of a stereo recording at width 1: its outlets play two different channels,
    not one image folded into both (whose outlets would be the same but for their gains)."""
    x = pdrun.read_wav(wav)
    r = np.corrcoef(x[:, 0], x[:, 1])[0, 1]
    print(f"{what}: the correlation of its left and right outlets is {r:.3f}")
    if not abs(r) < 0.5:
        fail(f"{what}: left and right are one image (correlation {r:.3f}), not the recording's two")


def help_sound(source, build):
    """Adds recorders to a copy of the help patch: DSP on, 4 seconds, written as a WAV."""
    p = pdrun.Patch.from_file(os.path.join(source, "motlet~-help.pd"))
    m = p.find(r"#X obj \S+ \S+ motlet~( |;)")
    if m is None:
        fail("no [motlet~] on the help patch's canvas")
    secs = 4
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "help.wav")
        start = p.obj("t b b", 10, 2090)
        p.connect(p.obj("loadbang", 10, 2060), 0, start)
        p.connect(start, 1, p.msg(["pd dsp 1"], 100, 2090))
        p.record(m, "rec-left", "rec-right", secs * 44100, start, outlet=1)
        stop = p.obj(f"delay {secs * 1000 + 100}", 10, 2120)
        p.connect(start, 0, stop)
        end = p.obj("t b b", 10, 2150)
        p.connect(stop, 0, end)
        p.save_wav(wav, ["rec-left", "rec-right"], end, outlet=1)
        p.connect(end, 0, p.msg(["pd quit"], 200, 2180))
        # the copy reads the recording its [pd sampler] loads from beside it, as the original
        os.symlink(os.path.join(source, "examples"), os.path.join(tmp, "examples"))
        console = run_pd([p.write(tmp, "motlet~-help.pd")], [build])
        check_console(console, "help patch with recorders")
        check_sound(wav, secs, "help patch, first 4 s with DSP on")


def selectors(source):
    """The messages motlet~ takes, as its setup routine registers them ("dsp" is Pd's own)."""
    text = open(os.path.join(source, "source", "motlet_frame.cpp")).read()
    found = re.findall(r'class_addmethod\([^;]*?gensym\("([^"]+)"\)', text, re.S)
    return [s for s in found if s != "dsp"]


def files_read(patch):
    """The sound files a patch's message boxes read ("read [-FLAGS] FILE ARRAY..."), each
    with whether it is there, relative to the patch's folder as [soundfiler] looks."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import patch_layout
    out = []
    for st in patch_layout.statements(open(patch).read()):
        t = patch_layout.tokens(st)
        if t[:2] != ["#X", "msg"]:
            continue
        for part in re.split(r"\\[,;]", " ".join(t[4:])):
            m = re.match(r"\s*read ((?:-\S+ )*)(\S+) ", part)
            # a name from a "$1" is chosen when the patch runs ([openpanel]): not a file of it
            if m and not m.group(2).startswith("\\$"):
                name = m.group(2)
                out.append((name, os.path.exists(os.path.join(os.path.dirname(patch), name))))
    return out


def check_files_read(patch):
    found = files_read(patch)
    missing = [n for n, ok in found if not ok]
    if missing:
        fail(f"{os.path.basename(patch)} reads files that are not beside it: {missing}")
    return [n for n, _ in found]


def help_layout(source, build):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import patch_layout
    patch = os.path.join(source, "motlet~-help.pd")
    open_cleanly([patch], [build])
    pause_cleanly(patch, [build])
    if not check_files_read(patch):
        fail("the help patch reads no recording (its [pd sampler] loads one)")
    canvases = patch_layout.parse(patch)
    # an example of a message: a message box that sends it, first or after a comma, or
    # after "; RECEIVER"
    examples = set()
    for c in canvases:
        for b in c.boxes:
            if b.kind != "msg":
                continue
            text = patch_layout.display_text(b.atoms)
            for part in re.split(r",", text):
                words = part.split()
                if words:
                    examples.add(words[0])
            for part in text.split(";")[1:]:
                words = part.split()
                if len(words) > 1:
                    examples.add(words[1])
    ref = [c for c in canvases if c.name == "reference"]
    if len(ref) != 1:
        fail("the help patch has no [pd reference]")
    ref_words = {patch_layout.display_text(b.atoms).split()[0]
                 for b in ref[0].boxes if b.kind == "text" and b.atoms}
    sels = selectors(source)
    if len(sels) < 20:
        fail(f"found only {len(sels)} messages in source/motlet_frame.cpp: {sels}")
    no_example = [s for s in sels if s not in examples]
    no_entry = [s for s in sels if s not in ref_words]
    if no_example:
        fail(f"messages without an example in the help patch: {no_example}")
    if no_entry:
        fail(f"messages without a line in [pd reference]: {no_entry}")
    found = patch_layout.problems(canvases) + patch_layout.zero_clicks(canvases) + \
        patch_layout.comment_problems(canvases)
    if found:
        fail(f"{len(found)} layout problem(s) in the help patch:\n  " + "\n  ".join(found))
    # what a Pd before 0.54 can't make is in a patch of its own, opened only by a click
    made = patch_layout.multichannel_boxes(canvases)
    if made:
        fail(f"the help patch makes multichannel boxes when it opens: {made}")
    if not os.path.exists(os.path.join(source, MULTICHANNEL)):
        fail(f"no {MULTICHANNEL} beside the help patch")
    openers, _, faults = patch_layout.opened_on_click(canvases, MULTICHANNEL)
    if not openers or faults:
        fail(f"{MULTICHANNEL}: " + ("; ".join(faults) if openers else "nothing opens it"))
    boxes = sum(len(c.boxes) for c in canvases)
    print(f"help patch: {len(sels)} messages, each with an example and a reference line; "
          f"{boxes} boxes on {len(canvases)} canvases, none overlapping, no cord across a "
          f"comment, every window on a {patch_layout.SCREEN[0]}x{patch_layout.SCREEN[1]} "
          f"screen; the first page is {canvases[0].win[2]}x{canvases[0].win[3]}; "
          f"{MULTICHANNEL} opened by a click in {openers[0]}")


def example_layout(source, name):
    """The example's canvases as Pd's GUI draws them: the checks of the help patch's layout,
    with the example's own window limit."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import patch_layout
    if name not in EXAMPLE_WINDOW:
        fail(f"{name} is not one of the examples {sorted(EXAMPLE_WINDOW)}")
    canvases = patch_layout.parse(os.path.join(source, "examples", name + ".pd"))
    found = patch_layout.problems(canvases, max_main=EXAMPLE_WINDOW[name]) + \
        patch_layout.zero_clicks(canvases) + patch_layout.comment_problems(canvases)
    if found:
        fail(f"{len(found)} layout problem(s) in examples/{name}.pd:\n  " + "\n  ".join(found))
    boxes = sum(len(c.boxes) for c in canvases)
    print(f"{name}: {boxes} boxes on {len(canvases)} canvases, none overlapping or outside its "
          f"window, no cord across a box or a comment; the window is "
          f"{canvases[0].win[2]}x{canvases[0].win[3]}, at most "
          f"{EXAMPLE_WINDOW[name][0]}x{EXAMPLE_WINDOW[name][1]}")


def subpatch(path, name):
    """The subpatch [pd NAME] of a patch file as a patch of its own (its canvas line made a
    patch's, its restore line dropped)."""
    lines, depth, out = open(path).read().splitlines(), 0, None
    for ln in lines:
        if out is None:
            if re.match(rf"#N canvas \S+ \S+ \S+ \S+ {re.escape(name)} \d+;", ln):
                out, depth = ["#N canvas 0 50 1000 700 12;"], 1
            continue
        depth += ln.startswith("#N canvas") - ln.startswith("#X restore")
        if depth == 0:
            return "\n".join(out) + "\n"
        out.append(ln)
    fail(f"{os.path.basename(path)} has no [pd {name}]")


def channels_sound(wav, secs, n, what):
    """Each of the n channels of a recording of a cloud round the ring sounds."""
    x = pdrun.read_wav(wav)
    if x.shape != (secs * pdrun.RATE, n):
        fail(f"{what}: {x.shape[0]} frames x {x.shape[1]} channels, expected "
             f"{secs * pdrun.RATE} x {n}")
    rms = np.sqrt((x ** 2).mean(axis=0))
    print(f"{what}: rms of the {n} channels " + " ".join("%.4f" % v for v in rms))
    if not np.isfinite(x).all():
        fail(f"{what}: samples that are not numbers")
    if (rms < 0.002).any():
        fail(f"{what}: channels {list(np.flatnonzero(rms < 0.002))} are (nearly) silent")


def help_channels(source, build):
    """The help's [pd channels] as a patch of its own, opened beside the help patch (whose
    arrays it plays), with each outlet of its [motlet~ -channels 8] recorded for 3 s: the
    meters move, in every Pd."""
    secs = 3
    with tempfile.TemporaryDirectory() as tmp:
        sub = os.path.join(tmp, "channels.pd")
        open(sub, "w").write(subpatch(os.path.join(source, "motlet~-help.pd"), "channels"))
        wav = os.path.join(tmp, "channels.wav")
        try:
            p = pdrun.channel_recorder(sub, secs, wav).write(tmp, "channels-recorded.pd")
        except ValueError as e:
            fail(f"the help's [pd channels]: {e}")
        console = run_pd([os.path.join(source, "motlet~-help.pd"), p], [build])
        check_console(console, "the help's [pd channels]")
        if not os.path.exists(wav):
            fail("the help's [pd channels]: no WAV file was written", console)
        channels_sound(wav, secs, 8, "the help's [pd channels], [motlet~ -channels 8]")


def multichannel_on_click(source, build):
    """The help patch, copied with a stand-in for motlet~-multichannel.pd beside it that says
    when it opens: opened with DSP on, the stand-in stays shut; a click on what the help
    patch says to click (a mouse press and release sent to its subpatch's window, which
    Pd 0.53 takes without its GUI) opens it, once."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import patch_layout
    help_patch = os.path.join(source, "motlet~-help.pd")
    _, clicks, faults = patch_layout.opened_on_click(patch_layout.parse(help_patch),
                                                     MULTICHANNEL)
    if not clicks or faults:
        fail(f"nothing in the help patch opens {MULTICHANNEL} on a click: {faults}")
    said = "motlet~-multichannel.pd opened"
    with tempfile.TemporaryDirectory() as tmp:
        stand_in = pdrun.Patch(300, 200)
        stand_in.connect(stand_in.obj("loadbang"), 0, stand_in.obj(f"print {said}"))
        stand_in.write(tmp, MULTICHANNEL)
        copy = os.path.join(tmp, "motlet~-help.pd")
        shutil.copy(help_patch, copy)
        os.symlink(os.path.join(source, "examples"), os.path.join(tmp, "examples"))
        console = open_cleanly([copy], [build], ms=1000)
        if said in console:
            fail(f"the help patch opened {MULTICHANNEL} with no click", console)
        for canvas, box in clicks:
            x1, y1, x2, y2 = box.rect
            x, y = (x1 + x2) // 2, (y1 + y2) // 2
            click = pdrun.Patch(300, 200)
            start = click.obj("loadbang")
            click.timeline([[f"pd-{canvas.name} vis 1"],
                            [f"pd-{canvas.name} mouse {x} {y} 1 0",
                             f"pd-{canvas.name} mouseup {x} {y} 1 0"], ["pd quit"]], 100, start)
            console = run_pd([copy, click.write(tmp, "click.pd")], [build])
            check_console(console, f"a click on {box.name()} in [pd {canvas.name}]")
            if console.count(said) != 1:
                fail(f"a click on {box.name()} in [pd {canvas.name}] at {x} {y} opened "
                     f"{MULTICHANNEL} {console.count(said)} times, not once", console)
            print(f"a click on {box.name()} in [pd {canvas.name}] opens {MULTICHANNEL}; "
                  f"the help patch opened with DSP on does not")


def tap_subpatch(p, name, pattern, n, send):
    """Sends each of the first n outlets of the box of [pd NAME] whose statement matches to
    an [s~ SEND-k] added inside that subpatch, for the patch's own canvas to record."""
    depth, start, boxes, box = 0, None, 0, None
    for i, ln in enumerate(p.lines):
        if start is None:
            if re.match(rf"#N canvas \S+ \S+ \S+ \S+ {re.escape(name)} \d+;", ln):
                start, depth = i, 1
            continue
        if ln.startswith("#N canvas"):
            depth += 1
        elif ln.startswith("#X restore"):
            depth -= 1
            if depth == 0:
                break
            if depth == 1:
                boxes += 1
        elif depth == 1 and pdrun.BOXES.match(ln):
            if box is None and re.match(pattern, ln):
                box = boxes
            boxes += 1
    if start is None or box is None:
        fail(f"{MULTICHANNEL} has no [pd {name}] holding a box like {pattern!r}")
    added = [f"#X obj 600 {10 + 30 * k} s~ {send}-{k};" for k in range(n)]
    added += [f"#X connect {box} {k} {boxes + k} 0;" for k in range(n)]
    p.lines[i:i] = added


def streams_bands(wav, secs):
    """The four channels of [pd streams-mc] each sound, each its own stream through a filter
    of its own: of the four channels, channel k holds the largest share of its power in
    band k, (k + 1) x 300 Hz (within a factor 1.2), which the clone's copy k filters."""
    channels_sound(wav, secs, 4, f"{MULTICHANNEL}'s [pd streams-mc], through [clone -d 4]")
    x = pdrun.read_wav(wav)
    f = np.fft.rfftfreq(len(x), 1 / pdrun.RATE)
    power = np.abs(np.fft.rfft(x, axis=0)) ** 2
    bands = [(f > 300 * (k + 1) / 1.2) & (f < 300 * (k + 1) * 1.2) for k in range(4)]
    share = np.array([[power[b, c].sum() / power[:, c].sum() for b in bands] for c in range(4)])
    print(f"{MULTICHANNEL}'s [pd streams-mc]: each channel's power in the bands 300 to 1200 Hz\n"
          + "\n".join("  channel %d: " % c + " ".join("%.2f" % v for v in share[c])
                      for c in range(4)))
    wrong = [k for k in range(4) if np.argmax(share[:, k]) != k]
    if wrong:
        fail(f"[pd streams-mc]: bands {wrong} are not loudest in their own channels")


def multichannel(source, build):
    """motlet~-multichannel.pd in a Pd with multichannel signals: it opens cleanly, and each
    of the eight channels [snake~ out 8] splits from [motlet~ -mc 8]'s cord sounds; in its
    [pd streams-mc], each of the four channels of the trigger streams through
    [clone -d 4 motlet-mc-filter] sounds in its own band."""
    secs = 3
    p = pdrun.Patch.from_file(os.path.join(source, MULTICHANNEL))
    snake = p.find(r"#X obj \S+ \S+ snake~ out 8")
    if snake is None:
        fail(f"{MULTICHANNEL} has no [snake~ out 8] on its canvas")
    tap_subpatch(p, "streams-mc", r"#X obj \S+ \S+ snake~ out 4", 4, "streams")
    with tempfile.TemporaryDirectory() as tmp:
        wav, wav4 = os.path.join(tmp, "mc.wav"), os.path.join(tmp, "streams.wav")
        start = p.obj("t b b", 900, 10)
        p.connect(p.obj("loadbang", 900, 40), 0, start)
        p.connect(start, 1, p.msg(["pd dsp 1"], 900, 70))
        names = []
        for k in range(8):
            names.append(f"mc-{k}")
            p.obj(f"array define mc-{k} {secs * pdrun.RATE}", 1000, 10 + 30 * k)
            w = p.obj(f"tabwrite~ mc-{k}", 1200, 10 + 30 * k)
            p.connect(snake, k, w)
            p.connect(start, 0, w)
        for k in range(4):
            p.obj(f"array define streams-{k} {secs * pdrun.RATE}", 1000, 300 + 30 * k)
            w = p.obj(f"tabwrite~ streams-{k}", 1300, 300 + 30 * k)
            p.connect(p.obj(f"r~ streams-{k}", 1200, 300 + 30 * k), 0, w)
            p.connect(start, 0, w)
        d = p.obj(f"delay {secs * 1000 + 20}", 900, 100)
        p.connect(start, 0, d)
        p.save_wav(wav, names, d)
        p.save_wav(wav4, [f"streams-{k}" for k in range(4)], d)
        after = p.obj("delay 10", 900, 160)
        p.connect(d, 0, after)
        p.connect(after, 0, p.msg(["pd quit"], 900, 190))
        # the copy finds the filter where the original does, beside it (in the folder of the
        # installed module, else in the source tree)
        console = run_pd([p.write(tmp, MULTICHANNEL)], [build, source])
        check_console(console, MULTICHANNEL)
        if not (os.path.exists(wav) and os.path.exists(wav4)):
            fail(f"{MULTICHANNEL}: no WAV file was written", console)
        channels_sound(wav, secs, 8, f"{MULTICHANNEL}, [motlet~ -mc 8] through [snake~ out 8]")
        streams_bands(wav4, secs)


def multichannel_layout(source):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import patch_layout
    for name in (MC_FILTER, MULTICHANNEL):
        canvases = patch_layout.parse(os.path.join(source, name))
        found = patch_layout.problems(canvases) + patch_layout.zero_clicks(canvases) + \
            patch_layout.comment_problems(canvases)
        if found:
            fail(f"{len(found)} layout problem(s) in {name}:\n  " + "\n  ".join(found))
    print(f"{MULTICHANNEL}: {sum(len(c.boxes) for c in canvases)} boxes, none overlapping; "
          f"the window is {canvases[0].win[2]}x{canvases[0].win[3]}")


def cmake_install(build, prefix):
    p = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        fail("cmake --install failed", p.stdout)


def tree(folder):
    out = {}
    for d, _, files in os.walk(folder):
        for f in files:
            full = os.path.join(d, f)
            out[os.path.relpath(full, folder)] = open(full, "rb").read()
    return out


def install_check(source, build):
    with tempfile.TemporaryDirectory() as prefix:
        cmake_install(build, prefix)
        lib = os.path.join(prefix, "motlet~")
        files = sorted(tree(lib))
        modules = [f for f in files if re.fullmatch(r"motlet~\.(pd_linux|linux-\w+-64\.so)", f)]
        wanted = ["LICENSE", "README.md", "motlet~-help.pd", MULTICHANNEL, MC_FILTER,
                  PLUGDATA_REFERENCE] + \
            [f"examples/{e}.pd" for e in EXAMPLES] + list(EXAMPLE_FILES)
        missing = [w for w in wanted if w not in files]
        if len(modules) != 1 or missing:
            fail(f"installed folder holds {files}; missing {missing or 'the module'}")
        # every picture and file the installed README links is installed with it
        readme = open(os.path.join(lib, "README.md")).read()
        readme = re.sub(r"```.*?```|`[^`]*`", "", readme, flags=re.S)  # code is not a link
        links = [t for t in re.findall(r"\]\(([^)#]+)\)", readme) if "://" not in t]
        dead = [t for t in links if not os.path.exists(os.path.join(lib, t))]
        if not links or dead:
            fail(f"the installed README links {dead or 'nothing'} that is not installed")
        if sorted(os.listdir(prefix)) != ["motlet~"]:
            fail(f"the prefix holds more than motlet~/: {os.listdir(prefix)}")
        # plain Pd with nothing but the installed folder on its path
        with tempfile.TemporaryDirectory() as tmp:
            load = pdrun.Patch(300, 200)
            load.obj("motlet~")
            console = run_pd([load.write(tmp, "load.pd"), pdrun.quit_patch(tmp, 0)], [lib])
        # the default arrays do not exist here, so only the load itself is checked
        if pdrun.BANNER not in console or "couldn't create" in console:
            fail("pd -path PREFIX/motlet~ does not load motlet~", console)
        # the recordings they read are installed where they look for them
        for p in ["motlet~-help.pd"] + [f"examples/{e}.pd" for e in EXAMPLES]:
            check_files_read(os.path.join(lib, p))
        # the installed help patch and examples open from there too, with DSP on
        open_cleanly([os.path.join(lib, "motlet~-help.pd")] +
                     [os.path.join(lib, "examples", e + ".pd") for e in EXAMPLES], [lib])
        print(f"installed: {', '.join(files)}")


def package_check(source, build):
    p = subprocess.run(["cmake", "--build", build, "--target", "deken"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        fail("the deken target failed", p.stdout)
    # the build's own archive (the Sources archive is another target's)
    deks = [f for f in os.listdir(build) if f.endswith(".dek") and not f.endswith("(Sources).dek")]
    if len(deks) != 1:
        fail(f"expected one .dek in {build}, found {deks}")
    dek = deks[0]
    m = re.fullmatch(r"motlet~\[v(\d+\.\d+\.\d+)\]\((Linux|Darwin|Windows)-(\w+)-(32|64)\)\.dek",
                     dek)
    if not m:
        fail(f"{dek!r} is not named NAME[vVERSION](OS-CPU-FLOATSIZE).dek")
    if not os.path.exists(os.path.join(build, dek + ".txt")):
        fail(f"no objects file {dek}.txt beside the archive")
    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(os.path.join(build, dek)) as z:
            tops = {n.split("/")[0] for n in z.namelist()}
            if tops != {"motlet~"}:
                fail(f"the archive's top level is {sorted(tops)}, not motlet~/ alone")
            z.extractall(os.path.join(tmp, "unpacked"))
        cmake_install(build, os.path.join(tmp, "installed"))
        a = tree(os.path.join(tmp, "unpacked", "motlet~"))
        b = tree(os.path.join(tmp, "installed", "motlet~"))
        if a != b:
            fail(f"archive and install differ: archive {sorted(a)}, install {sorted(b)}")
        print(f"{dek}: {len(a)} files, the same as the install")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--pd", default="pd", help="the Pd to start (a command line)")
    ap.add_argument("what")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()
    build, source = os.path.abspath(a.build), os.path.abspath(a.source)
    global PD
    # at the rate the recordings are sized for: Pd 0.56 without a sound card runs at 48 kHz
    PD = pdrun.Pd(a.pd, rate=pdrun.RATE)
    if a.what == "open":
        open_cleanly([os.path.join(source, p) for p in a.args], [build])
    elif a.what == "help-sound":
        help_sound(source, build)
    elif a.what == "help-layout":
        help_layout(source, build)
    elif a.what == "help-channels":
        help_channels(source, build)
    elif a.what == "multichannel-on-click":
        multichannel_on_click(source, build)
    elif a.what == "multichannel":
        multichannel(source, build)
    elif a.what == "multichannel-layout":
        multichannel_layout(source)
    elif a.what == "example":
        name = a.args[0]
        patch = os.path.join(source, "examples", name + ".pd")
        open_cleanly([patch], [build])
        if re.search(r"^#X obj \S+ \S+ r pd;", open(patch).read(), re.M):
            pause_cleanly(patch, [build])
        channels = re.search(r"motlet~ .*-channels (\d+)", open(patch).read()) or \
            re.search(r"^#X obj \S+ \S+ snake~ out (\d+)", open(patch).read(), re.M)
        with tempfile.TemporaryDirectory() as tmp:
            wav = os.path.join(tmp, name + ".wav")
            if channels:
                render_channels(source, [build], name, 8, wav)
                check_sound(wav, 8, name, int(channels.group(1)))
            else:
                render(source, [build], name, 6, wav)
                check_sound(wav, 6, name)
                if re.search(r"motlet~ .*-sources [2-9]", open(patch).read()):
                    check_image(wav, name)
    elif a.what == "example-layout":
        example_layout(source, a.args[0])
    elif a.what == "install":
        install_check(source, build)
    elif a.what == "package":
        package_check(source, build)
    else:
        fail("unknown check " + a.what)
    print("ok")


if __name__ == "__main__":
    main()
