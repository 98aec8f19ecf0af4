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

    def test_subpatch_ports_and_graph_names(self):
        patch = HEAD + ("#N canvas 0 50 300 200 sub 0;\n#X obj 10 10 inlet;\n"
                        "#X obj 60 10 inlet;\n#X obj 10 60 outlet;\n#X restore 20 20 pd sub;\n"
                        "#N canvas 0 50 450 250 (subpatch) 0;\n#X array tab 10 float 2;\n"
                        "#X coords 0 1 10 -1 100 50 1 0 0;\n#X restore 20 120 graph;\n"
                        "#X text 20 100 over the name;\n")
        found = problems_of(patch)
        self.assertEqual(len(found), 1)  # the graph's name, drawn above it, meets the text
        self.assertIn("over the name", found[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
