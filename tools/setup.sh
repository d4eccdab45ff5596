#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and benchmark Quillon.
#   tools/setup.sh [--run] [PACKAGE...]   --run: only what building and running the program need
set -euo pipefail
packages=(g++ cmake make pkg-config libbz2-dev libfftw3-dev libsndfile1-dev libflac-dev)
if [ "${1:-}" = --run ]; then
  shift
else
  # libebur128 and sox serve the tests; Google Test, Google Benchmark, OpenBLAS and
  # libsoxr the tests and the benchmarks; parallel the fuzzers' runs.
  packages+=(libebur128-dev libgtest-dev libbenchmark-dev libopenblas-dev libsoxr-dev sox parallel)
fi
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
