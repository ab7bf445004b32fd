#!/usr/bin/env bash
# Sets up the machine, builds every configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
. scripts/generator.sh
jobs=$(nproc)
fuzz_seconds=${LUMACAST_FUZZ_SECONDS:-15}

if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

echo "== sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer): unit tests"
CC=clang CXX=clang++ cmake -S . -B build/asan -G "$(generator build/asan)" -DCMAKE_BUILD_TYPE=Debug -DLUMACAST_SANITIZE=ON \
  -DLUMACAST_GTK=OFF -DLUMACAST_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs"

echo "== fuzz build (clang, libFuzzer): ${fuzz_seconds}s per target"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G "$(generator build/fuzz)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMACAST_FUZZ=ON -DLUMACAST_GTK=OFF -DLUMACAST_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs"
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" 2>&1 | tail -n 2
  test "${PIPESTATUS[0]}" -eq 0
  rm -rf "$corpus"
done

echo "== main build (g++): every test"
cmake -S . -B build/release -G "$(generator build/release)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMACAST_TESTS=ON -DLUMACAST_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"
"$root/build/release/tests/unit_tests" --gtest_filter='Wpt*' 2>/dev/null | grep -E '^WPT ' || true
ctest --test-dir build/release --output-on-failure -j "$jobs"
