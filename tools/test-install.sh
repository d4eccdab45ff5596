#!/usr/bin/env bash
# Installs a build and uses it as a stranger would, twice: once installed into
# a temporary prefix, once as the Debian packages of the build installed on the
# machine. Each time the installed program runs, and the complete C example of
# docs/library.md is built against the installed library (with pkg-config, and
# from a CMake project of C alone with find_package(Quillon), once with the
# shared and once with the static library), converts its tone and checks it
# against the ideal; the packages must pass lintian, and the Python module
# they install must load in Debian's interpreter.
#   tools/test-install.sh [BUILD]      BUILD defaults to build-test
# The packages are installed with apt-get, as root or through sudo, and removed
# again; where neither is at hand, or where a Quillon package is installed
# already (it is left as it is), that part is skipped, and said so.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$top/build-test}" && pwd)"
work="$(mktemp -d)"
packages=()
installed=0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo -n"
apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=120)
cleanUp() {
  if [ "$installed" = 1 ]; then "${apt[@]}" purge "${packages[@]}" >/dev/null; fi
  rm -rf "$work"
}
trap cleanUp EXIT

awk '/^```c$/ { keep = 1; next } /^```$/ { keep = 0 } keep' "$top/docs/library.md" >"$work/example.c"
# A project of C alone: the static library must bring the C++ runtime itself.
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(usesQuillon C)
find_package(Quillon 0.19 REQUIRED)
add_executable(example ../example.c)
target_link_libraries(example PRIVATE Quillon::quillon m)
add_executable(exampleStatic ../example.c)
target_link_libraries(exampleStatic PRIVATE Quillon::quillon_static)
CMAKE

# useInstalled NAME [PKG_CONFIG_PATH CMAKE_PREFIX_PATH]: the program, then the
# example built both ways against the installation and run.
useInstalled() {
  local name="$1" pcPath="${2:-}" prefixPath="${3:-}" bin libdir rpath=()
  bin="$(PKG_CONFIG_PATH="$pcPath" pkg-config --variable=prefix quillon)/bin"
  "$bin/quillon" --version >/dev/null
  libdir="$(PKG_CONFIG_PATH="$pcPath" pkg-config --variable=libdir quillon)"
  [ -z "$pcPath" ] || rpath=(-Wl,-rpath,"$libdir")
  # shellcheck disable=SC2046  # pkg-config's flags are separate words
  cc "$work/example.c" $(PKG_CONFIG_PATH="$pcPath" pkg-config --cflags --libs quillon) -lm "${rpath[@]}" \
    -o "$work/$name-pkg-config"
  echo "$name, pkg-config: $(QUILLON_CACHE=off "$work/$name-pkg-config")"
  rm -rf "$work/project/build"
  cmake -S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$prefixPath" >/dev/null
  cmake --build "$work/project/build" >/dev/null
  echo "$name, find_package: $(QUILLON_CACHE=off "$work/project/build/example")"
  echo "$name, find_package, static: $(QUILLON_CACHE=off "$work/project/build/exampleStatic")"
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
useInstalled prefix "$(dirname "$(find "$prefix" -name quillon.pc)")" "$prefix"

# The Debian packages of the same build.
rm -f "$build"/*.deb "$build"/*.ddeb
# CPack carries on past a failing script of its own: its log tells.
if ! (cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || grep -q "CMake Error" "$work/cpack.log"; then
  cat "$work/cpack.log" >&2
  exit 1
fi
debs=("$build"/*.deb)
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
  echo "${packages[-1]}: $(dpkg-deb -f "$deb" Depends)"
done
lintian --fail-on error,warning "${debs[@]}" "$build"/*.ddeb

if [ -n "$sudo" ] && ! sudo -n true 2>/dev/null; then
  echo "package: not installed (neither root nor sudo)"
  exit 0
fi
for p in "${packages[@]}"; do
  if dpkg -s "$p" >/dev/null 2>&1; then
    echo "package: not installed ($p is installed on this machine already)"
    exit 0
  fi
done
installed=1
"${apt[@]}" install "${debs[@]}" >/dev/null
useInstalled package
if [[ " ${packages[*]} " == *" python3-quillon "* ]]; then
  (cd "$work" && /usr/bin/python3 -c 'import numpy, quillon
print("package, Python:", len(quillon.resample(numpy.zeros(96000), 96000)), "frames of 44100 from 96000")')
fi
"${apt[@]}" purge "${packages[@]}" >/dev/null
installed=0
if [ -e /usr/bin/quillon ] || dpkg -s quillon >/dev/null 2>&1; then
  echo "package: quillon is still there after its removal" >&2
  exit 1
fi
echo "package: installed, used and removed"
