#!/usr/bin/env bash
# Installs what is missing, builds a Release quillon and runs it with the arguments given.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/tools/setup.sh" >&2
[ -x "$top/build/quillon" ] || echo "Building quillon (the first time takes a minute or two)..." >&2
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF >/dev/null
cmake --build "$top/build" -j"$(nproc)" >/dev/null
exec "$top/build/quillon" "$@"
