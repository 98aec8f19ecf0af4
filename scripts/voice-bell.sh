#!/usr/bin/env bash
# The stereo recording of examples/stereo-scan.pd and the help's [pd stereo]:
# examples/sounds/voice-bell.wav, two different sounds of Pd's own doc/sound/ side by side,
# so that each channel of a grain is heard (and seen in a spectrogram) for what it is. The
# left channel is voice.wav, a tenth of a second of silence and voice2.wav; the right is
# bell.aiff, cut to the same length with a fade over its last half second. Each is
# resampled from 48 kHz to 44.1 kHz and brought to a peak of -1 dBFS on its own; the file
# is 16-bit, without dither, so that the same tarball always gives the same bytes.
# The sounds come from the Pd 0.56-5 source tarball (as scripts/platform-cache.sh finds
# it: ../shared/third_party/ beside the clone, or MOTLET_PD_TARBALL).
# Usage: scripts/voice-bell.sh [OUT.wav]   (default examples/sounds/voice-bell.wav)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-examples/sounds/voice-bell.wav}")
. scripts/deps.sh
need_packages sox
. scripts/platform-cache.sh
[ -f "$pd_tarball" ] || { echo "voice-bell: $(tarball_missing pd)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sounds=pure-data-0.56-5/doc/sound
tar xzf "$pd_tarball" -C "$work" "$sounds/voice.wav" "$sounds/voice2.wav" "$sounds/bell.aiff"
s="$work/$sounds"
conv() { sox -D -V1 "$@"; }  # -D: no dither, the same bytes every run
conv -n -r 48000 -c 1 "$work/gap.wav" trim 0 0.1
conv "$s/voice.wav" "$work/gap.wav" "$s/voice2.wav" -b 32 -e floating-point "$work/left.wav" \
    rate -v 44100 norm -1
frames=$(soxi -s "$work/left.wav")
conv "$s/bell.aiff" -b 32 -e floating-point "$work/right.wav" rate -v 44100 \
    trim 0 "${frames}s" fade t 0 "${frames}s" 0.5 norm -1
conv -M "$work/left.wav" "$work/right.wav" -b 16 -e signed-integer "$out"
echo "voice-bell: $out, $(soxi -D "$out") s, $(soxi -c "$out") channels at $(soxi -r "$out") Hz"
