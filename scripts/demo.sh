#!/usr/bin/env bash
# Builds the object and loads it in Pd. Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake g++ puredata-core puredata-dev puredata-utils
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMOTLET_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)"
echo "built build/motlet~.pd_linux"
