#!/usr/bin/env bash
# A picture of the help patch's first page as Pd's GUI draws it, for the README:
# docs/help-patch.png. Pd (with its GUI) runs on a virtual X display (Xvfb) with the
# module of a fresh release build, opens motlet~-help.pd with DSP off, and the patch
# window is taken with ImageMagick's `import`. The Pd console window is hidden by a
# small GUI plugin, so only the patch shows.
# Usage: [MOTLET_BUILD=DIR] scripts/help-screenshot.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-docs/help-patch.png}")
. scripts/deps.sh
need_packages puredata-core puredata-gui puredata-dev cmake g++ make xvfb imagemagick x11-utils

work=$(mktemp -d /tmp/motlet-shot.XXXXXX)
xvfb_pid=""
pd_pid=""
cleanup()
{
    [ -n "$pd_pid" ] && kill "$pd_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# MOTLET_BUILD=DIR takes the module of a build at hand instead of making a fresh one
if [ -n "${MOTLET_BUILD:-}" ]; then
    build=$(realpath "$MOTLET_BUILD")
else
    build="$work/build"
    echo "== build (release)"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOTLET_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null 2>&1
fi
ls "$build"/motlet~.pd_linux >/dev/null

# a display number no other X server holds
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# hides the Pd console window; the patch window is the only one left on the screen
cat > "$work/hide-console-plugin.tcl" <<'TCL'
after 500 {catch {wm withdraw .pdwindow}}
TCL

echo "== Pd's GUI on display :$display"
DISPLAY=":$display" pd -noaudio -noprefs -nostdpath -stderr -path "$work" -path "$build" \
    -open "$root/motlet~-help.pd" >"$work/pd.log" 2>&1 &
pd_pid=$!
window=""
for _ in $(seq 100); do
    window=$(DISPLAY=":$display" xwininfo -root -tree 2>/dev/null |
             awk '/"motlet~-help.pd/ && !w {w = $1} END {print w}')
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { cat "$work/pd.log"; echo "help-screenshot: no help patch window" >&2; exit 1; }
sleep 2  # the GUI draws the boxes after the window appears
# Debian's Pd 0.53 has no multichannel signals: the lines it prints for the help patch's
# [pd channels] ([motlet~ -mc 8] saying so, [snake~ out 8] not made) are the only ones let by
if grep -v -e "motlet~: -mc 8: this Pd has no multichannel signals" -e "snake~ out 8" \
        "$work/pd.log" | grep -v -x -E "(verbose\([0-9]+\): )?\.\.\. couldn't create" |
        grep -E "error:|couldn't create"; then
    echo "help-screenshot: Pd reported errors opening the help patch" >&2
    exit 1
fi
mkdir -p "$(dirname "$out")"
DISPLAY=":$display" import -window "$window" "$out"
echo "== $out: $(identify -format '%wx%h' "$out")"
