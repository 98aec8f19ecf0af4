#!/usr/bin/python3
"""Writes workout.pd: one real-Pd render that touches every message of motlet~, table
changes while audio runs, an instance with missing tables, and instances created and
deleted while audio runs; after 1.1 s it writes what it recorded to workout.wav. It does
not quit: scripts/test-valgrind.sh closes it, as it does every example patch, and renders
it under memcheck when no example patch exists. Usage: make_workout.py (writes next to
itself)."""
import os

# (time in ms, messages sent then); "m" is the main instance's receive name
TIMELINE = [
    (0, ["wave sinesum 2048 1", "wave resize 2048", "window cosinesum 2048 0.5 -0.5",
         "window resize 2048", "pd dsp 1",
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
    lines = ["#N canvas 0 0 900 700 12;"]
    objs = []

    def obj(text):
        objs.append(text)
        lines.append(f"#X {text};")
        return len(objs) - 1

    connects = []
    obj("obj 20 20 array define wave 2048")
    obj("obj 20 50 array define window 2048")
    obj("obj 20 80 array define recL 44100")
    obj("obj 20 110 array define recR 44100")
    lines.append("#N canvas 0 0 300 200 sub 0;")
    lines.append("#X restore 300 20 pd sub;")
    objs.append("pd sub")
    r = obj("obj 20 150 r m")
    mot = obj("obj 20 180 motlet~ wave window")
    lost = obj("obj 300 180 motlet~ nothing window")  # never finds its tables
    twl = obj("obj 20 220 tabwrite~ recL")
    twr = obj("obj 160 220 tabwrite~ recR")
    rec = obj("obj 300 220 r rec")
    connects += [(r, 0, mot, 0), (mot, 0, twl, 0), (mot, 1, twr, 0), (rec, 0, twl, 0),
                 (rec, 0, twr, 0), (lost, 0, twl, 0)]
    lb = obj("obj 20 260 loadbang")
    y = 300
    for t, msgs in TIMELINE + [(END, None)]:
        d = obj(f"obj 20 {y} delay {t}")
        if msgs is None:
            box = obj(f"msg 20 {y + 30} write -wave -bytes 4 workout.wav recL recR")
            sf = obj(f"obj 20 {y + 60} soundfiler")
            connects += [(lb, 0, d, 0), (d, 0, box, 0), (box, 0, sf, 0)]
        else:
            text = " ".join("\\; " + m.replace("sub ", "pd-sub ", 1) if m.startswith("sub ")
                            else "\\; " + m for m in msgs)
            box = obj(f"msg 120 {y} {text}")
            connects += [(lb, 0, d, 0), (d, 0, box, 0)]
        y += 40
    for a, o, b, i in connects:
        lines.append(f"#X connect {a} {o} {b} {i};")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "workout.pd"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
