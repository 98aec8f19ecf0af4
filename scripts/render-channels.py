#!/usr/bin/python3
"""render-channels.py MODULE_DIR PATCH SECONDS WAV: records each outlet of the patch's
[motlet~ -channels N] through the real Pd off line into one WAV file of N channels (32-bit
floats), as scripts/demo.sh does for an example of many channels. Exits 1 when Pd prints
a line saying something failed or writes no file."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pdrun  # noqa: E402


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    module, patch, secs, wav = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    wav = os.path.abspath(wav)
    with tempfile.TemporaryDirectory() as tmp:
        copy = pdrun.channel_recorder(patch, secs, wav).write(tmp, "recorded.pd")
        run = pdrun.Pd(timeout=120).run([copy], [module, os.path.dirname(patch)])
    print(run.text())
    return 1 if pdrun.bad_lines(run.lines) or not os.path.exists(wav) else 0


if __name__ == "__main__":
    sys.exit(main())
