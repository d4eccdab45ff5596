#!/usr/bin/env bash
# Installs what is missing, builds a Release quillon and runs it with the arguments given.
# When nothing it builds from (the sources, the CMake files, tools/ with
# setup.sh, the build's settings) changed since its last build, it starts
# quillon at once, without checking packages or calling cmake.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build"
# Touched just before each build that succeeds: what is newer has not been built.
stamp="$build/.run-stamp"

up_to_date() {
  [ -x "$build/quillon" ] && [ -f "$stamp" ] || return 1
  local newer
  newer="$(cd "$top" && find CMakeLists.txt app dsp engine filters include wav tools build/CMakeCache.txt \
    -newer "$stamp" -print -quit)" || return 1
  [ -z "$newer" ]
}

if ! up_to_date; then
  "$top/tools/setup.sh" --run >&2
  [ -x "$build/quillon" ] || echo "Building quillon (the first time takes a minute or two)..." >&2
  # Debian's interpreter, as for the tests; only the line that says the Python
  # module is left out, and why, is passed on.
  python=()
  [ ! -x /usr/bin/python3 ] || python=(-DPython3_EXECUTABLE=/usr/bin/python3)
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF "${python[@]}" |
    sed -n 's/^-- Python module/Python module/p' >&2
  touch "$stamp.new"
  cmake --build "$build" -j"$(nproc)" >/dev/null
  mv "$stamp.new" "$stamp"
fi
exec "$build/quillon" "$@"
