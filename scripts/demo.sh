#!/usr/bin/env bash
# Installs what is missing, builds, lays out a demo folder (the program with
# Input/ holding generated scans, empty Output/ and Used/) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSCANCUT_TESTS=OFF -DSCANCUT_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target scancut make_demo

rm -rf demo
build/make_demo demo
cp build/scancut demo/scancut
echo "Demo folder: $(pwd)/demo — right-click the background, then S to cut. Esc quits."
exec demo/scancut
