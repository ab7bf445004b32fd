#!/usr/bin/env bash
# Sets up the machine, builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/generator.sh
cmake -S . -B build/release -G "$(generator build/release)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMACAST_TESTS=OFF -DLUMACAST_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/lumacast "$@"
