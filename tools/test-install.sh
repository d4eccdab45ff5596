#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as a stranger would: the
# installed program runs, and the complete C example of docs/library.md is built
# against the installed library twice, once with pkg-config and once from a
# CMake project with find_package(Quillon), and each converts its tone and
# checks it against the ideal.
#   tools/test-install.sh [BUILD]      BUILD defaults to build-test
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build-test}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
"$prefix/bin/quillon" --version

awk '/^```c$/ { keep = 1; next } /^```$/ { keep = 0 } keep' "$top/docs/library.md" >"$work/example.c"
pc="$(dirname "$(find "$prefix" -name quillon.pc)")"
libdir="$(PKG_CONFIG_PATH="$pc" pkg-config --variable=libdir quillon)"
# shellcheck disable=SC2046  # pkg-config's flags are separate words
cc "$work/example.c" $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quillon) -lm -Wl,-rpath,"$libdir" \
  -o "$work/with-pkg-config"
echo "pkg-config: $(QUILLON_CACHE=off "$work/with-pkg-config")"

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(usesQuillon C)
find_package(Quillon 0.17 REQUIRED)
add_executable(example ../example.c)
target_link_libraries(example PRIVATE Quillon::quillon m)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/project/build" >/dev/null
echo "find_package: $(QUILLON_CACHE=off "$work/project/build/example")"

# The Debian package: made from the same build, unpacked where nothing else is,
# its program runs and it declares what it needs at run time.
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build"/quillon_*.deb | head -n 1)"
dpkg-deb -x "$deb" "$work/unpacked"
"$work/unpacked/usr/bin/quillon" --version >/dev/null
dpkg-deb -f "$deb" Depends | grep -q libfftw3-double3
echo "package: $(basename "$deb")"
