#!/usr/bin/python3
"""The layout check itself: its box texts against what Pd 0.53's GUI drew under Xvfb for the
same boxes (the lines of each box, read back from the GUI's canvas), and small patches with
one fault each, which it must find, beside the same patches mended, which it must pass."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patch_layout as L  # noqa: E402


def lines_of(saved, width=0):
    return L.wrap(L.display_text(L.tokens(saved)), width or L.DEFAULT_WIDTH)


def problems_of(text):
    with tempfile.NamedTemporaryFile("w", suffix=".pd", delete=False) as f:
        f.write(text)
    try:
        return L.problems(L.parse(f.name))
    finally:
        os.unlink(f.name)


class TextAsTheGuiDrawsIt(unittest.TestCase):
    # (saved text, width, the lines Pd's GUI showed)
    CASES = [
        ("[motlet~] plays up to 512 grains at once: short sounds read from a wave array (one "
         "period of an oscillator \\, or a recording) and shaped by a window array (the "
         "envelope of every grain) \\, mixed into a left and a right signal outlet. One "
         "message starts a grain or a whole cloud \\; [pd reference] lists them all.", 106,
         ["[motlet~] plays up to 512 grains at once: short sounds read from a wave array "
          "(one period of an",
          "oscillator, or a recording) and shaped by a window array (the envelope of every "
          "grain), mixed into a left",
          "and a right signal outlet. One message starts a grain or a whole cloud;",
          "[pd reference] lists them all."]),
        ("\\; pd dsp 1", 0, [";", "pd dsp 1"]),
        ("* 6.283185", 0, ["* 6.28319"]),
        ("On a bang: 1 if DSP is running \\, else 0. A patch opened", 60,
         ["On a bang: 1 if DSP is running, else 0 A patch opened"]),
        ("r \\$0-motlet", 0, ["r $0-motlet"]),
    ]

    def test_lines(self):
        for saved, width, want in self.CASES:
            with self.subTest(saved=saved[:30]):
                self.assertEqual(lines_of(saved, width), want)

    def test_a_word_longer_than_the_width_is_cut(self):
        self.assertEqual(lines_of("abcdefghij", 4), ["abcd", "efgh", "ij"])

    def test_box_sizes(self):
        # [pd reference] at 600 12 was drawn 600..688 wide; a comment sits a pixel lower
        b = L.Box("obj", 600, 12, ["pd", "reference"], 0, 0)
        L.size_text_box(b, 12)
        self.assertEqual((b.rect[0], b.rect[2]), (600, 688))
        c = L.Box("text", 20, 12, ["motlet~"], 0, 0)
        L.size_text_box(c, 12)
        self.assertEqual(c.rect, (20, 13, 20 + 7 * 7 + 4, 12 + 16 + 5 - 2))
        # a message box's flag sticks out a quarter of its height, at most 10 pixels
        # (one line of three characters: 21 high; three lines of one: 53 high)
        for atoms, width, right in ((["1"], 0, 25 + 5), (["a", "b", "c"], 1, 11 + 10)):
            m = L.Box("msg", 0, 0, atoms, width, 0)
            L.size_text_box(m, 12)
            self.assertEqual(m.rect[2], right)
        o = L.Box("obj", 0, 0, ["f"], 0, 0)  # an object is at least three characters wide
        L.size_text_box(o, 12)
        self.assertEqual(o.rect[2], 3 * 7 + 4)


HEAD = "#N canvas 0 50 400 300 12;\n"


class FaultsFound(unittest.TestCase):
    def test_overlap(self):
        bad = HEAD + "#X text 20 20 a comment here;\n#X obj 30 25 f;\n"
        good = HEAD + "#X text 20 20 a comment here;\n#X obj 30 45 f;\n"
        self.assertEqual(len(problems_of(bad)), 1)
        self.assertIn("overlaps", problems_of(bad)[0])
        self.assertEqual(problems_of(good), [])

    def test_a_message_flag_over_a_box(self):
        # [1( is 25 wide and its flag 5 more: a box 28 pixels to its right meets the flag
        for x, n in ((48, 1), (50, 0)):
            with self.subTest(x=x):
                found = problems_of(HEAD + f"#X msg 20 20 1;\n#X obj {x} 20 f;\n")
                self.assertEqual(len(found), n, found)

    def test_cord_across_a_comment(self):
        cord = "#X msg 200 20 1;\n#X obj 20 200 print;\n#X connect 0 0 1 0;\n"
        bad = HEAD + cord + "#X text 100 100 in the way;\n"
        good = HEAD + cord + "#X text 250 100 out of the way;\n"
        self.assertEqual(len(problems_of(bad)), 1)
        self.assertIn("crosses the comment", problems_of(bad)[0])
        self.assertEqual(problems_of(good), [])

    def test_cord_ends_from_port_counts(self):
        # outlet 1 of [t b b] (39 px wide) is at its right edge: a cord from it to a box
        # below-right passes clear of a comment to the left of that edge
        patch = HEAD + ("#X obj 20 20 t b b;\n#X obj 60 120 print;\n#X connect 0 1 1 0;\n"
                        "#X text 20 60 left;\n")
        self.assertEqual(problems_of(patch), [])
        unknown = HEAD + "#X obj 20 20 mystery;\n#X obj 20 120 print;\n#X connect 0 1 1 0;\n"
        self.assertIn("number of ports", problems_of(unknown)[0])

    def test_window_size(self):
        big = "#N canvas 0 50 900 700 12;\n#X obj 20 20 f;\n"
        self.assertTrue(any("main window" in p for p in problems_of(big)))
        outside = HEAD + "#X obj 380 20 print;\n"
        self.assertTrue(any("outside" in p for p in problems_of(outside)))

    def test_margin(self):
        # every box, on every canvas, at least MARGIN pixels inside its window's edges; a
        # comment is drawn a pixel lower than its place, a message box ends at its text
        sub = "#N canvas 0 50 300 200 sub 0;\n{}#X restore 20 60 pd sub;\n"
        cases = [  # (boxes, problems): at the margin passes, a pixel nearer fails
            ("#X obj 12 20 f;\n", 0), ("#X obj 11 20 f;\n", 1),
            ("#X text 20 11 a comment;\n", 0), ("#X text 20 10 a comment;\n", 1),
            ("#X msg 20 167 1;\n", 0), ("#X msg 20 168 1;\n", 1),   # 21 high: ends 12 or 11 from 200
            # 25 wide and its flag 5 more: ends 12 or 11 from 300
            ("#X msg 258 20 1;\n", 0), ("#X msg 259 20 1;\n", 1),
        ]
        for boxes, n in cases:
            main = "#N canvas 0 50 300 200 12;\n" + boxes
            for where, patch in (("main", main), ("sub", HEAD + sub.format(boxes))):
                with self.subTest(boxes=boxes.strip(), canvas=where):
                    found = problems_of(patch)
                    self.assertEqual(len(found), n, found)
                    if n:
                        self.assertIn("less than 12 pixels inside", found[0])

    def test_every_window_fits_a_laptop(self):
        # a window at +x+y, w by h, ends at x + w and, below a title bar and Pd's menu bar,
        # at y + 70 + h: both on a 1366x768 screen
        cases = [  # (x, y, w, h, faults)
            (0, 0, 1366, 698, 0), (1, 0, 1366, 698, 1), (0, 1, 1366, 698, 1),
            (120, 40, 1000, 658, 0), (-1, 40, 300, 200, 1),
            # the help patch's [pd sampler], [pd live] and [pd streams] as they were
            (120, 40, 1000, 700, 1), (140, 40, 780, 700, 1), (140, 60, 1000, 700, 1),
        ]
        for x, y, w, h, n in cases:
            with self.subTest(window=(x, y, w, h)):
                patch = HEAD + f"#N canvas {x} {y} {w} {h} sub 0;\n#X obj 20 20 f;\n" \
                    "#X restore 20 20 pd sub;\n"
                found = problems_of(patch)
                self.assertEqual(len(found), n, found)
                if n:
                    self.assertIn(f"sub: the window is {w}x{h} at +{x}+{y}", found[0])
        # the main window is held to the screen as well as to its own limit
        found = problems_of(f"#N canvas 0 {768 - 70 - 300 + 1} 400 300 12;\n#X obj 20 20 f;\n")
        self.assertEqual(len(found), 1, found)
        self.assertIn("(main): the window is 400x300", found[0])

    def test_comments_as_pd_shows_them(self):
        cases = [  # (comment text, faults)
            ("grains per cloud 1..64.", 0), ("from 1 to 64.", 1), ("else 0. A patch", 1),
            ("half of it: 0.50", 1), ("1e3 grains", 1), ("1.5. a symbol", 0),
            ("-0.01 to 0.01", 0), ("+1 is a word", 0), ("1/4..4", 0),
            ("one \\, two", 0), ("one \\; two", 1),
        ]
        for text, n in cases:
            with self.subTest(text=text):
                found = L.comment_problems(L.parse_text(HEAD + f"#X text 20 20 {text};\n"))
                self.assertEqual(len(found), n, found)
        # a message box says what it sends: "0." there is the number 0
        self.assertEqual(L.comment_problems(L.parse_text(HEAD + "#X msg 20 20 set 0.;\n")), [])

    def test_multichannel_boxes(self):
        cases = [  # (object box, made only by a Pd with multichannel signals)
            ("motlet~ -mc 8 a b", 1), ("motlet~ -in -mc 4 a b", 1), ("snake~ out 8", 1),
            ("motlet~ -channels 8 a b", 0), ("motlet~ a -mc", 0), ("motlet~", 0),
        ]
        for box, n in cases:
            with self.subTest(box=box):
                found = L.multichannel_boxes(L.parse_text(HEAD + f"#X obj 20 20 {box};\n"))
                self.assertEqual(len(found), n, found)

    def test_motlet_ports(self):
        # a cord's ends sit on the inlets each flag makes: S record inlets for -in -sources S
        cases = [  # (creation arguments, (inlets, outlets))
            ("a b", (1, 2)), ("-sources 2 l r w", (1, 2)), ("-in -sources 2 l r w", (3, 2)),
            ("-sources 4 -in -pos a b c d w", (6, 2)), ("-in -sources 2 -channels 8 l r w", (3, 8)),
            ("-in -sources 17 a b", (2, 2)), ("-in -sources 0 a b", (2, 2)),
            ("-in -sources 2 -sources 3 l r w", (3, 2)), ("-in -channels 4 a b", (2, 4)),
        ]
        for args, io in cases:
            with self.subTest(args=args):
                self.assertEqual(L._motlet(args.split()), io)

    def test_a_patch_opened_only_on_a_click(self):
        opener = "#X msg 20 110 \\; pd open other.pd \\$1;\n"
        chain = "#X msg 20 50 dir;\n#X obj 20 80 pdcontrol;\n" + opener + \
            "#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n#X connect 2 0 3 0;\n"
        cases = [  # (what starts the chain, faults)
            ("#X obj 20 20 bng 19 250 50 0 empty empty empty 0 -10 0 12 #fcfcfc #000000 "
             "#000000;\n", 0),
            ("#X obj 20 20 loadbang;\n", 1), ("#X obj 20 20 r open-it;\n", 1),
        ]
        for first, n in cases:
            with self.subTest(first=first.split()[4]):
                openers, clicks, faults = L.opened_on_click(
                    L.parse_text(HEAD + first + chain), "other.pd")
                self.assertEqual(len(openers), 1)
                self.assertEqual(len(faults), n, faults)
                self.assertEqual(len(clicks), 1 - n)
        # the opener alone is a message box to click; another file's opener is not one
        openers, clicks, faults = L.opened_on_click(L.parse_text(HEAD + opener), "other.pd")
        self.assertEqual((len(openers), len(clicks), faults), (1, 1, []))
        self.assertEqual(L.opened_on_click(L.parse_text(HEAD + opener), "another.pd"),
                         ([], [], []))

    def test_clicks_that_send_0_ms_or_0_hz(self):
        cases = [  # (message box text, faults)
            ("grain 100 \\$1 0.5 0.5", 1), ("grain \\$1 440 0.5 0.5", 1),
            ("grain 100 440 \\$1 0.5", 0),                   # an amplitude of 0 is silence
            ("grainpos 1500 \\$1 0.5 0.5 0.33", 1),
            ("grist 4 100 \\$1 \\$2 0.1 0.9 0.2 0.5 60 150", 1),
            ("grist 4 100 300 600 0.1 0.9 \\$1 0.5 60 150", 0),  # minamp
            ("set a b \\, grist 4 100 300 600 0.1 0.9 0.2 0.5 \\$1 150", 1),  # mindur
            ("\\; motlet grain 100 \\$1 0.5 0.5", 1), ("position \\$1 \\$2", 0),
            ("grainpos 1500 0.652666 0.5 0.5 0.33", 0),
        ]
        for text, n in cases:
            with self.subTest(text=text):
                found = L.zero_clicks(L.parse_text(HEAD + f"#X msg 20 20 {text};\n"))
                self.assertEqual(len(found), n, found)

    def test_subpatch_ports_and_graph_names(self):
        patch = HEAD + ("#N canvas 0 50 300 200 sub 0;\n#X obj 20 20 inlet;\n"
                        "#X obj 70 20 inlet;\n#X obj 20 70 outlet;\n#X restore 20 20 pd sub;\n"
                        "#N canvas 0 50 450 250 (subpatch) 0;\n#X array tab 10 float 2;\n"
                        "#X coords 0 1 10 -1 100 50 1 0 0;\n#X restore 20 120 graph;\n"
                        "#X text 20 100 over the name;\n")
        found = problems_of(patch)
        self.assertEqual(len(found), 1)  # the graph's name, drawn above it, meets the text
        self.assertIn("over the name", found[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
