#!/usr/bin/python3
"""The reference file's check itself: the repository's own files pass it, and copies of them
with one drift each fail it, naming the drift."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import plugdata_reference as R  # noqa: E402

SOURCE = os.path.join(HERE, "..", "..")
FILES = (R.REFERENCE, R.FRAME, R.README, R.HELP)


def read(name):
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        return f.read()


def copy_tree(dest):
    for f in FILES:
        os.makedirs(os.path.dirname(os.path.join(dest, f)), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, f), os.path.join(dest, f))


def drifted(tmp, name, old, new):
    """The tree in tmp with the first `old` in file `name` replaced by `new`; fails the test
    at once when `old` is not there, so that no drift is left untried."""
    path = os.path.join(tmp, name)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise AssertionError(f"{old!r} is not in {name}: the case tries nothing")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


class TheRepositoryAgrees(unittest.TestCase):
    def test_no_difference(self):
        self.assertEqual(R.problems(SOURCE), [])

    def test_every_message_and_flag_is_seen(self):
        # the parsers find each list whole, so that an empty parse cannot pass as agreement
        readme, frame = read(R.README), read(R.FRAME)
        lines = R.reference_lines(read(R.HELP))
        ref = json.loads(read(R.REFERENCE))
        sels = set(R.registered(frame))
        self.assertGreaterEqual(len(sels), 26)
        self.assertEqual(set(R.readme_messages(readme)), sels)
        self.assertEqual(set(R.help_messages(lines)), sels)
        self.assertEqual(set(R.reference_messages(ref)[0]), sels)
        flags = {"-in": False, "-pos": False, "-rate": False, "-channels": True, "-mc": True,
                 "-sources": True}
        inlets = {"-in", "-pos", "-rate"}
        self.assertEqual(R.readme_flags(readme), (flags, inlets))
        self.assertEqual(R.help_flags(lines), (flags, inlets))
        self.assertEqual(R.reference_flags(ref), (flags, inlets))
        self.assertEqual(R.object_defaults(frame), ["waveform", "window"])
        # the counts as each source writes them: none, fixed, optional, any number more
        counts = {"info": (0, 0), "grist": (10, 10), "interp": (1, 2), "seed": (0, 1),
                  "report": (0, 1), "setscale": (2, None), "steal": (1, 1)}
        for where, found in (("README", R.readme_messages(readme)),
                             ("help", R.help_messages(lines)),
                             ("reference", {s: c for s, (c, _) in
                                            R.reference_messages(ref)[0].items()})):
            with self.subTest(where=where):
                self.assertEqual({s: found[s] for s in counts}, counts)


class ADriftFails(unittest.TestCase):
    # (what drifts, file, text, replacement, a piece of the line the check must print)
    CASES = [
        ("a message left out of the reference file", R.REFERENCE,
         '"type": "info",', '"type": "inf0",', "missing from docs/plugdata/motlet~.json: ['info']"),
        ("a message the object does not take", R.REFERENCE,
         '"type": "mute <float>"', '"type": "mutes <float>"', "that source/motlet_frame.cpp has "
         "not: ['mutes']"),
        ("a message given twice", R.REFERENCE, '"type": "info",', '"type": "events <float>",',
         "lists events more than once"),
        ("a row gone from the Messages table", R.README, "| `steady` |", "| steady |",
         "missing from the README: ['steady']"),
        ("a switch renamed in the Streams list", R.README, "- `steal 0|1`:", "- `steel 0|1`:",
         "in the README that source/motlet_frame.cpp has not: ['steel']"),
        ("a line renamed in [pd reference]", R.HELP, "pitchdev <d> -", "pitchdeviation <d> -",
         "missing from [pd reference]: ['pitchdev']"),
        ("a message registered and documented nowhere", R.FRAME,
         'gensym("info"), A_NULL);',
         'gensym("info"), A_NULL);\n    class_addmethod(motlet_class, (t_method)motlet_info, '
         'gensym("gate"), A_FLOAT, 0);', "['gate']"),
        ("an argument short in the reference file", R.REFERENCE,
         '"type": "grainpos <float> <float> <float> <float> <float>"',
         '"type": "grainpos <float> <float> <float> <float>"',
         "grainpos: the number of arguments differs"),
        ("an optional argument made required in the README", R.README,
         "| `interp` | wave [window] |", "| `interp` | wave window |",
         "interp: the number of arguments differs: the README 2"),
        ("an optional argument made required in [pd reference]", R.HELP, "seed [<n>] -",
         "seed <n> -", "seed: the number of arguments differs"),
        ("the alone form of report left out of the README", R.README,
         "- `report NAME` / `report`:", "- `report NAME`:", "report: the number of arguments"),
        ("more arguments than the object takes", R.FRAME,
         'gensym("set"), A_SYMBOL, A_SYMBOL, 0);', 'gensym("set"), A_SYMBOL, 0);',
         "set: the README gives 2 arguments, the object takes 1"),
        ("an argument of the wrong type", R.REFERENCE, '"type": "set <symbol> <symbol>"',
         '"type": "set <float> <symbol>"', "gives the arguments ['float', 'symbol']"),
        ("a flag left out of the README", R.README, "- `-mc N`:", "- -mc N:",
         "flags of source/motlet_frame.cpp missing from the README's Creation arguments: "
         "['-mc']"),
        ("a flag misspelt in [pd reference]", R.HELP, "-mc N - one outlet", "-mcc N - one outlet",
         "flags in [pd reference] that source/motlet_frame.cpp has not: ['-mcc']"),
        ("a flag the object reads and nothing documents", R.FRAME, '"-rate", ', '"-rate", "-loop", ',
         "missing from docs/plugdata/motlet~.json: ['-loop']"),
        ("a flag's count left out of the reference file", R.REFERENCE,
         '"name": "-channels <float>"', '"name": "-channels"',
         "-channels: takes a count in the README's Creation arguments, [pd reference], none in "
         "docs/plugdata/motlet~.json"),
        ("an inlet left out of the reference file", R.REFERENCE, '"description": "-pos: where',
         '"description": "where', "flags that add an inlet of the README's Creation arguments "
         "missing from docs/plugdata/motlet~.json's inlets: ['-pos']"),
        ("a default array name changed in the reference file", R.REFERENCE,
         '"default": "window"', '"default": "win"', "docs/plugdata/motlet~.json gives "
         "['waveform', 'win'], the object ['waveform', 'window']"),
        ("a default array name changed in the object", R.FRAME, 'gensym("waveform")',
         'gensym("wave")', "the README gives ['waveform', 'window'], the object ['wave', "
         "'window']"),
        ("a key plugdata does not read", R.REFERENCE, '"methods":', '"method":',
         "has no key 'methods'"),
        ("a key of the wrong type", R.REFERENCE, '"repeat": false', '"repeat": "no"',
         "inlets[0]'s 'repeat' is not a bool"),
        ("a message entry without its description", R.REFERENCE,
         '"description": "grains per cloud"', '"text": "grains per cloud"',
         "has a key 'text' that plugdata's format has not"),
        ("another object's title", R.REFERENCE, '"motlet~"\n  ],', '"motlet"\n  ],',
         "title is ['motlet']"),
        ("a file that is not JSON", R.REFERENCE, '"title": [', '"title": [,', "is not JSON"),
    ]

    def test_each_drift(self):
        for what, name, old, new, want in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                copy_tree(tmp)
                self.assertEqual(R.problems(tmp), [], "the untouched copy agrees")
                drifted(tmp, name, old, new)
                found = R.problems(tmp)
                self.assertTrue(any(want in p for p in found), found)

    def test_the_command_fails(self):
        # the ctest test runs the script: its exit status carries the finding
        script = os.path.join(HERE, "plugdata_reference.py")
        with tempfile.TemporaryDirectory() as tmp:
            copy_tree(tmp)
            ok = subprocess.run([sys.executable, script, "--source", tmp],
                                stdout=subprocess.PIPE, text=True)
            self.assertEqual(ok.returncode, 0, ok.stdout)
            drifted(tmp, R.README, "| `steady` |", "| steady |")
            bad = subprocess.run([sys.executable, script, "--source", tmp],
                                 stdout=subprocess.PIPE, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn("['steady']", bad.stdout)


if __name__ == "__main__":
    unittest.main()
