#!/usr/bin/env bash
# The demo: installs what it needs, builds motlet~, renders each patch of examples/ through
# the real Pd off-line into out/NAME.wav, draws out/NAME.png (a spectrogram) beside it, and
# prints what it made. Usage: scripts/demo.sh [SECONDS]   (default 8 seconds per example)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-8}
. scripts/deps.sh

echo "== [1/3] packages"
need_packages puredata-core puredata-dev puredata-utils cmake make g++ sox python3-numpy python3-soundfile
echo "   Pd, CMake, g++ and sox are there"

echo "== [2/3] build (release, build-demo/)"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DMOTLET_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
module=$(ls build-demo/motlet~.* | head -n 1)
echo "   built $module"

echo "== [3/3] render ${secs} s of each example through Pd"
mkdir -p out
examples=(sparse-cloud steady-pulse pentatonic-cloud recording-scan live-freeze ring-cloud
    time-stretch stereo-scan)
# an example of multichannel cords (Pd 0.54 and later) plays in the Pd 0.56 that
# scripts/test-platforms.sh builds into the platform cache, when it is there (Debian 12's Pd
# is 0.53); MOTLET_PD_MULTICHANNEL names another such Pd
pd_mc=${MOTLET_PD_MULTICHANNEL:-$(ls -d "${MOTLET_PLATFORM_CACHE:-$HOME/.cache/motlet-platforms}"/pd-0.56-linux-32-*/bin/pd 2>/dev/null | head -n 1)}
if [ -n "$pd_mc" ] && [ -x "$pd_mc" ]; then
    examples+=(streams-mc)
    echo "   streams-mc in $pd_mc"
else
    echo "   streams-mc left out: it needs Pd 0.54 or later (run scripts/test-platforms.sh once," \
        "or set MOTLET_PD_MULTICHANNEL)"
fi
i=0
for name in "${examples[@]}"; do
    i=$((i + 1))
    wav="$root/out/$name.wav"
    png="$root/out/$name.png"
    log="$root/out/$name.log"
    echo "   ($i/${#examples[@]}) $name: rendering"
    rm -f "$wav" "$png"
    # Pd exits 0 even when an object fails: the harness reads its console for errors.
    # An example of many channels records each of its [motlet~ -channels N]'s outlets and
    # gets a spectrogram per channel; the others their two outlets, mixed down.
    # (an example of multichannel cords, in the Pd that has them: its [snake~ out N]'s outlets)
    if grep -q -e "-channels" -e "snake~ out" "$root/examples/$name.pd"; then
        pd=pd
        grep -q "snake~" "$root/examples/$name.pd" && pd=$pd_mc
        if ! /usr/bin/python3 scripts/render-channels.py --pd "$pd" "$root/build-demo" \
                "$root/examples/$name.pd" "$secs" "$wav" >"$log" 2>&1 || [ ! -s "$wav" ]; then
            echo "   $name: Pd did not render it; its console says:" >&2
            sed 's/^/     /' "$log" >&2
            exit 1
        fi
        echo "   ($i/${#examples[@]}) $name: a spectrogram per channel"
        channels=$(sox --i -c "$wav")
        sox -V1 "$wav" -n rate 12k spectrogram -x 1000 -Y $((channels * 175)) -z 80 \
            -t "motlet~ examples/$name.pd ($secs s), channel by channel" -o "$png"
        continue
    fi
    if ! /usr/bin/python3 tests/pdrun.py --timeout 120 --path "$root/build-demo" \
            --path "$root/examples" --send "render $name $secs $wav" \
            "$root/examples/render/render.pd" >"$log" 2>&1 || [ ! -s "$wav" ]; then
        echo "   $name: Pd did not render it; its console says:" >&2
        sed 's/^/     /' "$log" >&2
        exit 1
    fi
    # a stereo recording in grains ([motlet~ -sources 2]) keeps its two channels apart: a
    # spectrogram of each, the left above; the others' two channels mixed down; 0 to 6 kHz,
    # where the grains are
    if grep -q -- "-sources 2" "$root/examples/$name.pd"; then
        echo "   ($i/${#examples[@]}) $name: a spectrogram per channel"
        sox -V1 "$wav" -n rate 12k spectrogram -x 1000 -y 300 -z 90 \
            -t "motlet~ examples/$name.pd ($secs s), left above, right below" -o "$png"
        continue
    fi
    echo "   ($i/${#examples[@]}) $name: spectrogram"
    sox -V1 "$wav" -n remix - rate 12k spectrogram -x 1000 -y 360 -z 90 \
        -t "motlet~ examples/$name.pd ($secs s)" -o "$png"
done

# the recording recording-scan and time-stretch play, drawn the same way, to set beside them;
# and the stereo one of stereo-scan, channel by channel
sox -V1 examples/sounds/voice.wav -n remix - rate 12k spectrogram -x 1000 -y 360 -z 90 \
    -t "examples/sounds/voice.wav, the recording itself" -o "$root/out/voice.png"
sox -V1 examples/sounds/voice-bell.wav -n rate 12k spectrogram -x 1000 -y 300 -z 90 \
    -t "examples/sounds/voice-bell.wav, the recording itself, left above, right below" \
    -o "$root/out/voice-bell.png"

echo "== done: the files are in $root/out/"
for name in "${examples[@]}"; do
    wav="out/$name.wav"
    stats=$(sox -V1 "$wav" -n stats 2>&1)
    len=$(awk '/^Length s/ {print $3}' <<<"$stats")
    peak=$(awk '/^Pk lev dB/ {print $4}' <<<"$stats")
    rms=$(awk '/^RMS lev dB/ {print $4}' <<<"$stats")
    printf '   %-40s %6.2f s  peak %6s dBFS  rms %6s dBFS\n' "$root/$wav" "$len" "$peak" "$rms"
    printf '   %-40s spectrogram\n' "$root/out/$name.png"
done
printf '   %-40s spectrogram of the recording\n' "$root/out/voice.png"
printf '   %-40s spectrograms of the stereo recording\n' "$root/out/voice-bell.png"
