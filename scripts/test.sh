#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the unit and
# whole-program tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install_deps.sh --tests

echo "== tests"
cmake -S . -B build-tests -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-tests -j"$jobs"
ctest --test-dir build-tests --output-on-failure -j"$jobs"

echo "== the Debian package: built, linted, installed, used and removed"
bash tests/package_install.sh build-tests

echo "== README's recipes for many machines: GNU parallel, and a Slurm job array on a one-node Slurm"
bash tests/shard_recipes.sh build-tests

echo "== tests under ASan + UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCANCUT_SANITIZE=address,undefined \
  -DSCANCUT_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
# SDL and the X libraries keep a few allocations until exit by design.
export LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp:print_suppressions=0"
# The unit tests; the whole-program test and the generated scan set (a
# measurement, tens of scans) run once, above, at full speed.
ctest --test-dir build-asan --output-on-failure -j"$jobs" -E "test_e2e|test_scan_set"

echo "== bounded fuzzing"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCANCUT_FUZZ=ON \
  -DSCANCUT_SANITIZE=address,undefined -DSCANCUT_TESTS=OFF -DSCANCUT_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_png fuzz_jpeg fuzz_tiff fuzz_grow fuzz_lossless make_seeds
rm -rf build-fuzz/seeds && build-fuzz/make_seeds build-fuzz/seeds
for target in png jpeg tiff grow lossless; do
  corpus=build-fuzz/corpus-$target
  mkdir -p "$corpus" build-fuzz/artifacts
  cp -n build-fuzz/seeds/$target/* "$corpus"/ 2>/dev/null || true
  echo "fuzz_$target for ${FUZZ_SECONDS:-60} s"
  build-fuzz/fuzz_$target -max_total_time="${FUZZ_SECONDS:-60}" -max_len=65536 -rss_limit_mb=4096 \
    -artifact_prefix=build-fuzz/artifacts/$target- "$corpus" 2>build-fuzz/fuzz-$target.log ||
    { tail -40 build-fuzz/fuzz-$target.log; echo "fuzz_$target found a crash: see build-fuzz/artifacts"; exit 1; }
  grep -E '^(#[0-9]+ *DONE|Done)' build-fuzz/fuzz-$target.log | tail -1
done
echo "all tests passed"
