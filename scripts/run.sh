#!/usr/bin/env bash
# Sets up the machine, builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Ninja for a new build directory; one configured before keeps its generator,
# since CMake refuses to switch a directory to another one.
generator() {
  local cache="$1/CMakeCache.txt"
  if [ -f "$cache" ] && grep -q '^CMAKE_GENERATOR:INTERNAL=' "$cache"; then
    sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache"
  elif command -v ninja >/dev/null 2>&1; then
    echo Ninja
  else
    echo "Unix Makefiles"
  fi
}
cmake -S . -B build/release -G "$(generator build/release)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMACAST_TESTS=OFF -DLUMACAST_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/lumacast "$@"
