#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh --tests
cmake -S . -B build-tests -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-tests -j"$(nproc)"
ctest --test-dir build-tests --output-on-failure -j"$(nproc)"
