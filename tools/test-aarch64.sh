#!/usr/bin/env bash
# Cross-builds Quillon for 64-bit ARM (Debian's cross compiler and arm64
# libraries) and runs the whole test suite under qemu-user.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
if ! dpkg -s libfftw3-dev:arm64 libbz2-dev:arm64 libgtest-dev:arm64 g++-aarch64-linux-gnu qemu-user >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo dpkg --add-architecture arm64
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq g++-aarch64-linux-gnu qemu-user \
    libfftw3-dev:arm64 libbz2-dev:arm64 libgtest-dev:arm64 >/dev/null
fi
jobs="$(nproc)"
cmake -S "$top" -B "$top/build-aarch64" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/tools/aarch64-toolchain.cmake" >/dev/null
cmake --build "$top/build-aarch64" -j"$jobs"
ctest --test-dir "$top/build-aarch64" --output-on-failure -j"$jobs"
