#!/usr/bin/python3
"""Writes workout.pd: one real-Pd render that touches every message of motlet~, table
changes while audio runs, an instance with missing tables, and instances created and
deleted while audio runs; after 1.1 s it writes what it recorded to workout.wav. It does
not quit: scripts/test-valgrind.sh closes it, as it does every example patch, and renders
it under memcheck when no example patch exists. Usage: make_workout.py (writes next to
itself)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import pdrun  # noqa: E402  (tests/pdrun.py: the patch writer)

# (time in ms, messages sent then); "m" is the main instance's receive name
TIMELINE = [
    (0, pdrun.pd_tables("wave", "window", 2048) + ["pd dsp 1",
         "m grist 40 300 220 880 0 1 0.1 0.4 20 120", "m spray", "m grain 50 440 0.8 0.25",
         "m info", "m setscale 220 247 277 330 370 440 494", "m constrain_scale 1",
         "m pitchdev 0.05", "m lowblock 240", "m highblock 460", "m events 30", "m pitchspray",
         "sub obj 10 10 motlet~ wave window"]),
    (100, ["m steady 1", "m transpose 1.5", "m spray", "m mute 1"]),
    (150, ["m mute 0", "m setbuf wave nothing", "m setbuf wave window", "m setbuf"]),
    (200, ["wave resize 100", "m grain 100 1e+06 1 1", "m grain 100 0.01 -1 0"]),
    (300, ["window resize 1", "m spray", "window resize 512", "window cosinesum 509 0.5 -0.5",
           "m events 1e+09", "m spray", "m grain"]),
    (400, ["m grain 0 440 1 0.5", "m transpose -1", "m pitchdev -1", "m setscale 1",
           "m grist 1 2", "m events 0", "m foo", "pd dsp 0"]),
    (410, ["pd dsp 1", "m events 20", "m spray", "sub clear", "sub obj 10 10 motlet~"]),
    (600, ["sub clear", "rec bang"]),
]
END = 1100  # ms: the recording (1 s) is complete


def main():
    p = pdrun.Patch()
    p.obj("array define wave 2048", 20, 20)
    p.obj("array define window 2048", 20, 50)
    p.obj("array define recL 44100", 20, 80)
    p.obj("array define recR 44100", 20, 110)
    p.subpatch("sub", 300, 20)
    r = p.obj("r m", 20, 150)
    mot = p.obj("motlet~ wave window", 20, 180)
    lost = p.obj("motlet~ nothing window", 300, 180)  # never finds its tables
    twl = p.obj("tabwrite~ recL", 20, 220)
    twr = p.obj("tabwrite~ recR", 160, 220)
    rec = p.obj("r rec", 300, 220)
    for a, o, b in ((r, 0, mot), (mot, 0, twl), (mot, 1, twr), (rec, 0, twl), (rec, 0, twr),
                    (lost, 0, twl)):
        p.connect(a, o, b)
    lb = p.obj("loadbang", 20, 260)
    y = 300
    for t, msgs in TIMELINE:
        d = p.obj(f"delay {t}", 20, y)
        box = p.msg([m.replace("sub ", "pd-sub ", 1) if m.startswith("sub ") else m
                     for m in msgs], 120, y)
        p.connect(lb, 0, d)
        p.connect(d, 0, box)
        y += 40
    d = p.obj(f"delay {END}", 20, y)
    p.connect(lb, 0, d)
    p.save_wav("workout.wav", ["recL", "recR"], d)
    p.write(os.path.dirname(os.path.abspath(__file__)), "workout.pd")


if __name__ == "__main__":
    main()
