#!/usr/bin/python3
"""The spectra of one grain in each read mode, rendered by the real Pd, in one picture.

  interp_spectra.py --module-dir BUILD --out docs/interp-spectra.png

A 2048-point sine table (the exact sine, rounded to 32-bit floats, loaded from a WAV file:
Pd's own "sinesum" leaves errors of its own near 120 dB down), a flat window, a 440 Hz grain of one second at 44.1 kHz, played
by three instances of motlet~ with "interp 0", "interp 1" and "interp 2". Each render is
compared with the exact sine (a least-squares fit at 440 Hz): the error, in dB below the
signal, is printed and written into the picture beside each spectrum.
"""
import argparse
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pdrun  # noqa: E402  (the tests' Pd launcher, patch writer and sound files)

SR = 44100
FREQ = 440.0
SECS = 1
MODES = ((0, "truncated (interp 0)"), (1, "linear (interp 1)"), (2, "four-point (interp 2)"))


def render(module_dir, folder):
    """One Pd run: three instances, one per read mode, each recorded into a WAV file."""
    n = SR * SECS
    pdrun.write_wav(os.path.join(folder, "sine.wav"), pdrun.sine(2048).astype(np.float32), SR)
    p = pdrun.Patch(600, 400)
    p.obj("array define wave 2048")
    p.obj("array define window 1024")
    load = p.obj("loadbang")
    p.connect(load, 0, p.msg(["window const 1", "pd dsp 1", "m0 interp 0", "m1 interp 1",
                              "m2 interp 2"]))
    wave = p.msg("read -resize sine.wav wave")
    p.connect(load, 0, wave)
    p.connect(wave, 0, p.obj("soundfiler"))
    # grains wait for a bound window: DSP runs for a few blocks before they are sent
    start = p.obj("delay 10")
    p.connect(load, 0, start)
    p.connect(start, 0, p.msg([f"m{m} grain {SECS * 1000} {FREQ} 0.5 0" for m in range(3)]))
    done = p.obj(f"delay {SECS * 1000 + 100}")
    p.connect(load, 0, done)
    t = p.obj("t b b")
    p.connect(done, 0, t)
    for m in range(3):
        x = p.obj("motlet~ wave window", 200 + 130 * m, 40)
        p.connect(p.obj(f"r m{m}", 200 + 130 * m, 10), 0, x)
        p.obj(f"array define r{m} {n}", 200 + 130 * m, 100)
        w = p.obj(f"tabwrite~ r{m}", 200 + 130 * m, 70)
        p.connect(x, 0, w)
        p.connect(start, 0, w)
        p.save_wav(f"m{m}.wav", [f"r{m}"], t, 1)
    p.connect(t, 0, p.msg(["pd quit"]))
    run = pdrun.Pd(rate=SR).run([p.write(folder, "spectra.pd")], [module_dir], cwd=folder)
    if pdrun.bad_lines(run.lines) or pdrun.banner_count(run.lines) != 1:
        sys.exit("Pd did not render the grains:\n" + run.text())
    out = []
    for m in range(3):
        path = os.path.join(folder, f"m{m}.wav")
        if pdrun.wav_rate(path) != SR:
            sys.exit(f"m{m}.wav is at {pdrun.wav_rate(path)} Hz, not {SR}")
        out.append(pdrun.read_wav(path, subtype="FLOAT")[:, 0])
    return out


def error_db(x):
    """The error against the exact sine: the part of x that a sine fitted to it leaves, in
    dB below the sine. The fit is at 440 Hz and a slope of its phase: the grain's step
    through the table is a 32-bit float, a few parts in 10^8 off 440 Hz, and over a second
    that would otherwise count as error."""
    t = np.arange(len(x)) / SR
    s, c = np.sin(2 * np.pi * FREQ * t), np.cos(2 * np.pi * FREQ * t)
    basis = np.stack([s, c, t * s, t * c], axis=1)
    coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
    fit = basis @ coef
    return 10 * np.log10(np.sum(fit ** 2) / np.sum((x - fit) ** 2))


def spectrum_db(x):
    w = np.blackman(len(x))
    s = np.abs(np.fft.rfft(x * w))
    return np.fft.rfftfreq(len(x), 1 / SR), 20 * np.log10(np.maximum(s / s.max(), 1e-12))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module-dir", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    with tempfile.TemporaryDirectory() as tmp:
        renders = render(os.path.abspath(a.module_dir), tmp)
    # the grain sounds for its whole second: the analysis leaves out its first and last
    # blocks, where it starts and ends
    fig, axes = plt.subplots(3, 1, figsize=(9, 7.5), sharex=True)
    for (mode, label), x, ax in zip(MODES, renders, axes):
        x = x[64:-64 - SR // 50]
        if np.abs(x).max() < 0.1:
            sys.exit(f"{label}: the grain is (nearly) silent")
        err = error_db(x)
        f, s = spectrum_db(x)
        print(f"{label}: error {err:.1f} dB below the signal")
        ax.plot(f / 1000, s, lw=0.6, color="#1f4e79")
        ax.set_ylim(-200, 5)
        ax.set_xlim(0, SR / 2000)
        ax.set_ylabel("dB")
        ax.grid(alpha=0.3)
        ax.text(0.99, 0.92, f"{label}: error {err:.1f} dB below the signal",
                transform=ax.transAxes, ha="right", va="top",
                bbox=dict(facecolor="white", edgecolor="none", alpha=0.8))
    axes[-1].set_xlabel("kHz")
    fig.suptitle("motlet~: a 440 Hz grain from a 2048-point sine table at 44.1 kHz, "
                 "rendered by Pd (Blackman window)")
    fig.tight_layout()
    fig.savefig(a.out, dpi=90)
    print(a.out)


if __name__ == "__main__":
    main()
