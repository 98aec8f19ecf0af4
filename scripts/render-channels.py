#!/usr/bin/python3
"""render-channels.py [--pd PD] MODULE_DIR PATCH SECONDS WAV: records each outlet of the
patch's [motlet~ -channels N] (or of its [snake~ out N]) through the real Pd off line (PD,
default pd) into one WAV file of N channels (32-bit floats), as scripts/demo.sh does for an
example of many channels. Exits 1 when Pd prints
a line saying something failed or writes no file."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pdrun  # noqa: E402


def main():
    args = sys.argv[1:]
    pd = "pd"
    if args[:1] == ["--pd"] and len(args) > 1:
        pd, args = args[1], args[2:]
    if len(args) != 4:
        print(__doc__)
        return 2
    module, patch, secs, wav = args[0], args[1], float(args[2]), args[3]
    wav = os.path.abspath(wav)
    with tempfile.TemporaryDirectory() as tmp:
        copy = pdrun.channel_recorder(patch, secs, wav).write(tmp, "recorded.pd")
        # the copy finds what the example's [declare -path ..] finds: the folder above it
        folder = os.path.dirname(os.path.abspath(patch))
        run = pdrun.Pd(pd, rate=pdrun.RATE, timeout=120).run([copy], [module, folder, os.path.dirname(folder)])
    print(run.text())
    return 1 if pdrun.bad_lines(run.lines) or not os.path.exists(wav) else 0


if __name__ == "__main__":
    sys.exit(main())
