#!/usr/bin/python3
"""Writes the seed corpus: message sequences a patch sends, encoded for fuzz/ops.h.

Usage: fuzz/make_corpus.py [DIR]   (default fuzz/corpus). Each seed is a list of
operations written with the helpers below; the encoding mirrors the decoder byte for
byte, so a seed replays exactly the scenario named here."""
import os
import struct
import sys

SELECTORS = ["mute", "setbuf", "spray", "info", "pitchspray", "transpose", "events",
             "pitchdev", "lowblock", "highblock", "steady", "constrain_scale", "grist",
             "grain", "setscale", "dsp", "seed", "position", "grainpos", "reverse", "interp",
             "reload", "assist", "bang", "float", "list", "foo",
             "", "precise", "trigger", "steal", "report", "freeze", "set", "width"]
NAMES = ["waveform", "window", "a", "b"]
SYMBOLS = ["waveform", "window", "a", "b", "foo", ""]
FLAG_WORDS = ["-in", "-pos", "-rate"]  # symbol bytes 250..255
(MESSAGE, ARRAY, POKE, DELETE, TEMPLATE, SETBUF, DSP, DSP_OFF, BLOCKS, RECREATE, NOMEM,
 HOST_SR, INLET, SOURCES, NAMES_OP) = range(15)
RAMP2, NONFINITE = 5, 6  # the flags' inlets' own shapes
SILENCE, CONSTANT, PHASOR, IMPULSES, NOISY = range(5)
SINE, HANN, RAMP, CONST, NOISE, SPIKE = 3, 2, 1, 0, 4, 5
RATES = [44100.0, 48000.0, 0.0, 1.0, 100.0, 999.0, 8000.0, 22050.0, 88200.0, 96000.0,
         192000.0, 384000.0, 1.2e6]


def f32(v):
    return bytes([255]) + struct.pack("<f", v)


def atom(a):
    if a in FLAG_WORDS:
        return bytes([next(k for k in range(250, 256) if k % 3 == FLAG_WORDS.index(a))])
    if isinstance(a, str):
        k = next(k for k in range(200, 256) if k % 6 == SYMBOLS.index(a))
        return bytes([k])
    return bytes([0]) + f32(a)


def msg(sel, *args):
    assert len(args) < 16
    return bytes([MESSAGE, SELECTORS.index(sel), len(args)]) + b"".join(atom(a) for a in args)


def long_msg(sel, count, mode, lo=0.0, hi=0.0):
    return (bytes([MESSAGE, SELECTORS.index(sel), 240]) + struct.pack("<H", count) +
            bytes([mode]) + f32(lo) + f32(hi))


def array(name, frames, mode, value=0.0):
    return bytes([ARRAY, NAMES.index(name), 255]) + struct.pack("<H", frames) + bytes([mode]) + f32(value)


def poke(name, index, value):
    return bytes([POKE, NAMES.index(name)]) + struct.pack("<H", index) + f32(value)


def delete(name):
    return bytes([DELETE, NAMES.index(name)])


def free(name):
    """The array freed as clearing its graph does: no rebuild of the chain."""
    return bytes([DELETE, 128 + NAMES.index(name)])


def template(name):
    return bytes([TEMPLATE, NAMES.index(name)])


def setbuf(*args):
    return bytes([SETBUF, len(args)]) + b"".join(atom(a) for a in args)


def dsp(n, sr, inplace=False):
    rate = bytes([RATES.index(sr)]) if sr in RATES else bytes([255]) + struct.pack("<I", int(sr))
    return bytes([DSP, 255]) + struct.pack("<H", n) + rate + bytes([int(inplace)])


def blocks(count):
    out = b""
    while count > 0:
        out += bytes([BLOCKS, min(count, 8) - 1])
        count -= 8
    return out


def recreate(*args, flags=0, channels=None):
    """flags: 0 none, 1 "-in", 2 "-in -in", 3 the misspelt "-inn", before the names.
    channels: (count 0..65, "-channels" or "-mc", before the other flags, half a count
    more), a flag of outlets with its count."""
    k = 4 * flags + len(args)
    extra = b""
    if channels:
        count, flag, before, half = channels
        k |= 0x80 | (0x40 if half else 0) | (0x20 if flag == "-mc" else 0) | (0x10 if before else 0)
        extra = bytes([count])
    return bytes([RECREATE, k]) + extra + b"".join(atom(a) for a in args)


def sources(count, *names, flags=0, channels=0, whole=True):
    """[motlet~ -sources COUNT ...]: count 0..17 (or None: the count left out), whole or half a
    count more; flags: 1 -in, 0x10 -pos, 2 -channels (4: -mc) with channels, 8 -sources
    before the other flags, 0x20 -sources twice; then the names (0..18)."""
    c = 230 if count is None else count if whole else 200 + count
    extra = bytes([channels]) if flags & 2 else b""
    return bytes([SOURCES, c, flags]) + extra + bytes([len(names)]) + bytes(
        NAMES.index(n) for n in names)


def names_msg(sel, *names):
    """"set" or "setbuf" with names (or numbers) from the decoder's own list."""
    out = bytes([NAMES_OP, 1 if sel == "set" else 0, len(names)])
    for n in names:
        out += bytes([NAMES.index(n)]) if isinstance(n, str) else bytes([230, 0]) + f32(n)
    return out


def inlet(shape, value=1.0, period=64):
    return bytes([INLET, shape]) + f32(value) + struct.pack("<H", period - 1)


def signals(which, shape, value=1.0, period=64):
    """An INLET operation whose shape byte (250..255) names one of the flags' inlets."""
    k = next(k for k in range(250, 256) if k % 3 == which)
    return bytes([INLET, k, shape]) + f32(value) + struct.pack("<H", period - 1)


def tables(wave=512, window=512):
    return array("waveform", wave, SINE) + array("window", window, HANN)


def seed(n=1):
    return struct.pack("<I", n)


# the default cloud spreads its onsets over a second: this one starts within 20 ms
QUICK = msg("grist", 10, 20, 220, 880, 0.1, 0.9, 0.1, 1, 50, 200)


SEEDS = {
    "single-grain": seed() + tables() + dsp(64, 44100) + msg("grain", 50, 440, 0.8, 0.25) +
        blocks(40) + msg("info") + msg("grain", 100.7, 220, -0.5, 1) + blocks(80),
    "cloud": seed(2) + tables(1024, 512) + dsp(64, 44100) +
        msg("grist", 20, 1000, 220, 880, 0, 1, 0.1, 0.5, 50, 200) + msg("spray") + blocks(200),
    "steady-cloud": seed(3) + tables() + dsp(128, 48000) + msg("steady", 1) +
        msg("transpose", 1.5) + msg("events", 40) + msg("spray") + blocks(120) +
        msg("steady", 0) + msg("spray") + blocks(60),
    "full-table": seed(4) + tables() + dsp(64, 44100) + msg("events", 600) +
        msg("grist", 600, 500, 100, 2000, 0, 1, 0.01, 0.02, 300, 900) + msg("spray") +
        blocks(40) + msg("grain", 10, 440, 1, 0.5),
    "scale-cloud": seed(5) + tables() + dsp(64, 44100) +
        msg("setscale", 220, 247, 277, 330, 370, 440, 494, 554, 660, 880) +
        msg("constrain_scale", 1) + msg("grist", 16, 800, 300, 700, 0.2, 0.8, 0.2, 0.6, 40, 120) +
        msg("pitchdev", 0.05) + msg("lowblock", 250) + msg("highblock", 800) +
        msg("pitchspray") + blocks(150),
    "big-scale": seed(6) + tables() + dsp(64, 44100) + QUICK + long_msg("setscale", 8192, 0) +
        long_msg("setscale", 8193, 3) + msg("pitchspray") + blocks(40),
    "tables-change": seed(7) + tables() + dsp(64, 44100) + msg("grain", 200, 300, 0.5, 0.5) +
        blocks(10) + array("waveform", 100, SINE) + blocks(10) + array("window", 64, HANN) +
        blocks(10) + array("window", 0, HANN) + blocks(4) + array("window", 2048, HANN) +
        delete("waveform") + blocks(4) + array("waveform", 7, NOISE) + blocks(10),
    "setbuf": seed(8) + tables() + array("a", 256, SINE) + array("b", 256, RAMP) +
        dsp(64, 44100) + setbuf("a", "b") + msg("grain", 100, 100, 1, 0) + blocks(20) +
        setbuf("a", "foo") + blocks(4) + setbuf() + blocks(4) + setbuf("a", "b") + blocks(4) +
        template("b") + setbuf("a", "b") + blocks(4) + msg("setbuf", 1, 2) + blocks(2),
    "rates": seed(9) + tables() + dsp(64, 48000) + QUICK + msg("spray") + blocks(8) +
        dsp(1, 96000) + msg("spray") + blocks(64) + dsp(0, 0) + msg("spray") + blocks(8) +
        dsp(8192, 1.2e6) + msg("spray") + blocks(1) + dsp(63, 1) + msg("grain", 5, 440, 1, 0.5) +
        msg("spray") + blocks(8) + dsp(65, 999, True) + msg("spray") + blocks(30),
    "mute": seed(10) + tables() + dsp(64, 44100) + QUICK + msg("spray") + blocks(10) + msg("mute", 1) +
        blocks(10) + msg("mute", 0.5) + blocks(10) + msg("mute", -1) + blocks(3) +
        msg("mute", 0) + blocks(10),
    "bad-messages": seed(11) + tables() + dsp(64, 44100) + msg("grain") + msg("grain", 1, 2, 3) +
        msg("grain", 0.9, 440, 1, 0.5) + msg("grain", 50, "foo", 1, 0.5) +
        msg("grain", 50, 440, 1, 1.5) + msg("grist", 1, 2) + msg("events", 0) +
        msg("transpose", -1) + msg("pitchdev", -0.1) + msg("lowblock", -5) + msg("setscale", 440) +
        msg("pitchspray") + msg("foo", 1) + msg("dsp") + msg("mute") + msg("mute", "foo") +
        QUICK + msg("spray") + blocks(20),
    "lifecycle": seed(12) + tables() + dsp(64, 44100) + msg("spray") + blocks(4) +
        recreate("a", "b") + array("a", 128, SINE) + array("b", 128, HANN) + dsp(64, 44100) +
        QUICK + msg("spray") + blocks(30) + bytes([NOMEM, 0]) + bytes([NOMEM, 1]) + tables() +
        dsp(64, 44100) + QUICK + msg("spray") + blocks(30) + bytes([HOST_SR, 2]) + recreate() + blocks(4),
    "extreme-grains": seed(13) + tables(8, 4) + dsp(16, 44100) +
        msg("grain", 1000, 1e6, 1e6, 0.5) + msg("grain", 1, 1e6, 1, 0) +
        msg("grain", 10000, 0.001, 1, 1) + msg("grist", 50, 1000, 1e6, 1e6, 0, 1, -1e6, 1e6, 0, 1) +
        msg("spray") + blocks(100) + poke("waveform", 3, 1e6) + blocks(10),
    "freed-arrays": seed(14) + tables(1024, 512) + dsp(64, 44100) + QUICK + msg("spray") +
        blocks(10) + free("waveform") + blocks(4) + msg("info") + array("waveform", 1024, SINE) +
        blocks(10) + free("window") + msg("spray") + blocks(2) + array("window", 512, HANN) +
        blocks(10) + array("a", 256, SINE) + array("b", 256, HANN) + setbuf("a", "b") +
        msg("spray") + blocks(4) + free("b") + blocks(4) + array("b", 256, HANN) + blocks(20),
    "sampler": seed(14) + tables(2048, 1024) + dsp(64, 44100) + msg("seed", 7) +
        msg("position", 0.2, 0.8) + msg("reverse", 0.5) + msg("interp", 2) + QUICK +
        msg("spray") + blocks(20) + msg("grainpos", 200, -440, 1, 0.5, 1) +
        msg("grainpos", 200, 1e6, 1, 0.5, 0.999) + msg("interp", 1, 2) + blocks(20) +
        msg("interp", 3) + msg("position", "foo") + msg("reverse", 1) + msg("seed") +
        msg("spray") + poke("waveform", 0, 0.5) + blocks(20),
    "streams": seed(15) + tables(2048, 1024) + dsp(64, 44100) + QUICK + msg("precise", 1) +
        msg("report", "a") + blocks(2) + msg("grain", 20, 440, 1, 0.5) + msg("spray") +
        msg("trigger", 1) + inlet(PHASOR, period=441) + blocks(40) + inlet(IMPULSES, 1, 37) +
        msg("events", 600) + msg("spray") + msg("steal", 1) + msg("spray") + blocks(40) +
        dsp(1024, 44100, True) + inlet(NOISY) + blocks(8) + msg("precise", 2) +
        msg("trigger", "foo") + msg("steal") + msg("report", 3) + msg("report") +
        dsp(7, 48000) + inlet(CONSTANT, 0.5) + blocks(30) + msg("trigger", 0) + blocks(8),
    "live": seed(16) + recreate("a", "window", flags=1) + array("a", 4096, CONST) +
        array("window", 512, HANN) + dsp(64, 44100) + inlet(NOISY) + blocks(70) +
        msg("grainpos", 50, 10.77, 1, 0.5, 0.5) + msg("grainpos", 50, -21.5, 1, 0.5, 1) +
        msg("grainpos", 500, 30, 1, 0.5, 0) + msg("interp", 2) + msg("reverse", 0.5) +
        msg("position", 0, 1) + QUICK + msg("spray") + blocks(20) + msg("freeze", 1) +
        inlet(CONSTANT, float("nan")) + msg("spray") + blocks(20) + msg("freeze", 0) +
        blocks(10) + inlet(CONSTANT, float("inf")) + msg("trigger", 1) + blocks(10) +
        array("a", 100, CONST) + blocks(8) + dsp(1024, 44100) + msg("spray") + blocks(4) +
        msg("freeze", 2) + recreate("a", "window", flags=2) + dsp(64, 44100) + blocks(4) +
        recreate("a", "window", flags=3) + blocks(2),
    # every count of -channels and of -mc, 0 and 65 refused, each object played with grains
    # round its ring, with -in before or after it, and counts that are not whole
    "channels": seed(17) + tables() + dsp(16, 44100) + b"".join(
        recreate("waveform", "window", flags=(count % 2),
                 channels=(count, flag, count % 3 == 0, count % 11 == 5)) +
        msg("grain", 5, 440, 0.5, 0) + msg("grain", 5, 330, 0.5, (count % 7) / 7) +
        msg("grain", 5, 550, 0.5, 0.999) + msg("steal", 1) + QUICK + msg("spray") + blocks(2)
        for flag in ("-channels", "-mc") for count in range(66)),
    # -sources of every count with the other flags, and set and setbuf with every number
    # of names
    "sources": seed(19) + tables(2048, 1024) + array("a", 1000, RAMP) + array("b", 700, SINE) +
        dsp(64, 44100) + b"".join(
        sources(c, *[NAMES[(c + i) % 4] for i in range(c + 1)], flags=(c % 2) |
                (2 if c % 3 == 0 else 0) | (4 if c % 6 == 0 else 0) | (8 if c % 4 == 1 else 0) |
                (0x10 if c % 5 == 2 else 0) | (0x20 if c == 7 else 0), channels=(3 * c) % 66,
                whole=c != 5) +
        names_msg("set", *[NAMES[(c + i + 1) % 4] for i in range(c + 1)]) +
        signals(0, PHASOR, period=300) + QUICK + msg("width", (c % 3) / 2) + msg("spray") +
        blocks(2) + names_msg("setbuf", *["a", "b"] * (c // 2)) + blocks(1)
        for c in range(18)) +
        sources(None, "a", "b") + sources(16) + dsp(64, 44100) + b"".join(
        names_msg(sel, *[NAMES[i % 4] for i in range(k)]) + msg("grain", 5, 440, 0.5, 0.5) +
        blocks(1) for sel in ("set", "setbuf") for k in range(19)) +
        names_msg("set", *["a"] * 8, 3.0, *["b"] * 8),
    "steer": seed(18) + tables(2048, 1024) + recreate("-pos", "-rate") +
        dsp(64, 44100) + QUICK + msg("position", -0.05, 0.05) + signals(0, PHASOR, period=4410) +
        msg("spray") + msg("grain", 20, 440, 1, 0.5) + msg("grainpos", 20, -440, 1, 0.5, 0.3) +
        blocks(20) + msg("trigger", 1) + inlet(PHASOR, period=441) + signals(1, RAMP2, period=300) +
        blocks(30) + signals(0, NONFINITE) + msg("spray") + blocks(10) + signals(1, NONFINITE) +
        signals(0, NOISY) + msg("precise", 1) + msg("spray") + blocks(10) +
        signals(1, CONSTANT, 1e30) + msg("spray") + blocks(10) +
        recreate("-rate", "-in", "-pos") + dsp(64, 44100) + signals(1, NOISY) +
        signals(2, RAMP2, period=777) + signals(0, CONSTANT, -3) + QUICK + msg("spray") +
        msg("trigger", 1) + blocks(30) + signals(1, NONFINITE) + blocks(10),
}

# The examples' own message sequences (examples/*.pd), at their rate and table sizes.
EXAMPLES = {
    "pentatonic-cloud": seed(21) + tables(2048, 1024) + dsp(64, 44100) +
        msg("setscale", 110, 130.81, 146.83, 164.81, 196, 220, 261.63, 293.66, 329.63, 392,
            440, 523.25, 587.33, 659.26, 783.99) +
        msg("grist", 12, 2000, 250, 900, 0.1, 0.9, 0.05, 0.25, 150, 600) +
        msg("constrain_scale", 1) + msg("pitchdev", 0.01) + msg("pitchspray") + blocks(100) +
        msg("transpose", 1.5) + msg("constrain_scale", 0) + msg("pitchdev", 0.05) +
        msg("highblock", 600) + msg("pitchspray") + blocks(100),
    "sparse-cloud": seed(22) + tables(2048, 1024) + dsp(64, 44100) +
        msg("grist", 5, 3000, 180, 900, 0, 1, 0.05, 0.25, 400, 1500) + msg("spray") +
        blocks(80) + msg("grist", 40, 3000, 180, 2000, 0, 1, 0.05, 0.3, 20, 80) +
        msg("transpose", 0.5) + msg("spray") + blocks(100),
    "steady-pulse": seed(23) + tables(2048, 1024) + dsp(64, 44100) +
        msg("grist", 32, 1000, 300, 1200, 0.1, 0.9, 0.1, 0.3, 20, 60) + msg("steady", 1) +
        msg("spray") + blocks(120) + msg("events", 16) + msg("steady", 0) +
        msg("grist", 32, 1000, 300, 1200, 0.1, 0.9, 0.05, 0.15, 80, 200) + msg("spray") +
        blocks(100),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for prefix, seeds in (("seed-", SEEDS), ("example-", EXAMPLES)):
        for name, data in seeds.items():
            with open(os.path.join(out, prefix + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
