# Sourced by the scripts that configure a build directory.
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
