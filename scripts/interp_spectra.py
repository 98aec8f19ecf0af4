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
import subprocess
import sys
import tempfile

import numpy as np
import soundfile

SR = 44100
FREQ = 440.0
SECS = 1
MODES = ((0, "truncated (interp 0)"), (1, "linear (interp 1)"), (2, "four-point (interp 2)"))


def render(module_dir, folder):
    """One Pd run: three instances, one per read mode, each recorded into a WAV file."""
    n = SR * SECS
    table = np.sin(2 * np.pi * np.arange(2048) / 2048).astype(np.float32)
    soundfile.write(os.path.join(folder, "sine.wav"), table, SR, subtype="FLOAT")
    lines = ["#N canvas 0 50 600 400 12;",
             "#X obj 10 10 array define wave 2048;",      # 0
             "#X obj 10 40 array define window 1024;",    # 1
             "#X obj 10 70 loadbang;",                    # 2
             "#X msg 10 100 \\; window const 1 "
             "\\; pd dsp 1 \\; m0 interp 0 \\; m1 interp 1 \\; m2 interp 2;",  # 3
             f"#X obj 10 130 delay {SECS * 1000 + 100};",  # 4
             "#X msg 10 160 write -wave -bytes 4 m0.wav r0 \\, write -wave -bytes 4 m1.wav r1 "
             "\\, write -wave -bytes 4 m2.wav r2;",       # 5
             "#X obj 10 190 soundfiler;",                 # 6
             "#X msg 10 220 \\; pd quit;",                # 7
             "#X obj 10 250 t b b;",                      # 8
             # grains wait for a bound window: DSP runs for a few blocks before they are sent
             "#X obj 10 280 delay 10;",                   # 9
             f"#X msg 10 310 \\; m0 grain {SECS * 1000} {FREQ} 0.5 0 \\; m1 grain {SECS * 1000} "
             f"{FREQ} 0.5 0 \\; m2 grain {SECS * 1000} {FREQ} 0.5 0;",  # 10
             "#X msg 200 160 read -resize sine.wav wave;"]  # 11
    conns = [(2, 0, 3, 0), (2, 0, 4, 0), (4, 0, 8, 0), (8, 1, 5, 0), (5, 0, 6, 0), (8, 0, 7, 0),
             (2, 0, 9, 0), (9, 0, 10, 0), (2, 0, 11, 0), (11, 0, 6, 0)]
    for m in range(3):
        base = len(lines) - 1  # the index of the next box (the first line is the canvas)
        lines += [f"#X obj {200 + 130 * m} 10 r m{m};",
                  f"#X obj {200 + 130 * m} 40 motlet~ wave window;",
                  f"#X obj {200 + 130 * m} 70 tabwrite~ r{m};",
                  f"#X obj {200 + 130 * m} 100 array define r{m} {n};"]
        conns += [(base, 0, base + 1, 0), (base + 1, 0, base + 2, 0), (9, 0, base + 2, 0)]
    patch = os.path.join(folder, "spectra.pd")
    with open(patch, "w") as f:
        f.write("\n".join(lines + ["#X connect %d %d %d %d;" % c for c in conns]) + "\n")
    p = subprocess.run(["timeout", "60", "pd", "-nogui", "-noaudio", "-noprefs", "-nostdpath",
                        "-nrt", "-batch", "-r", str(SR), "-stderr", "-path", module_dir,
                        "-open", patch], cwd=folder, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if any(b in p.stdout for b in ("error:", "couldn't create")) or "motlet~ by" not in p.stdout:
        sys.exit("Pd did not render the grains:\n" + p.stdout)
    out = []
    for m in range(3):
        x, rate = soundfile.read(os.path.join(folder, f"m{m}.wav"), always_2d=True)
        if rate != SR:
            sys.exit(f"m{m}.wav is at {rate} Hz, not {SR}")
        out.append(x[:, 0])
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
