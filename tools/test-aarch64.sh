#!/usr/bin/env bash
# Cross-builds Quillon for 64-bit ARM (Debian's cross compiler and arm64
# libraries) and runs the test suite under qemu-user.
# qemu-user 7.2 (Debian 12) hangs on this kind of host as soon as an emulated
# program starts a second thread (a five-line std::thread program does), so the
# emulated run leaves out the tests that start threads: the crew, the FIR stage
# and the DFT on several threads, whole conversions and the filter builds of
# long filters. tools/test.sh runs all of them natively, and tools/test.sh
# --full also under ThreadSanitizer with the portable kernels. Set
# QUILLON_ARM_ALL=1 to run everything (on an emulator or an aarch64 machine
# that runs threads).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
if ! dpkg -s libfftw3-dev:arm64 libbz2-dev:arm64 libsndfile1-dev:arm64 libflac-dev:arm64 libgtest-dev:arm64 g++-aarch64-linux-gnu qemu-user >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo dpkg --add-architecture arm64
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq g++-aarch64-linux-gnu qemu-user \
    libfftw3-dev:arm64 libbz2-dev:arm64 libsndfile1-dev:arm64 libflac-dev:arm64 libgtest-dev:arm64 >/dev/null
fi
jobs="$(nproc)"
cmake -S "$top" -B "$top/build-aarch64" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/tools/aarch64-toolchain.cmake" >/dev/null
cmake --build "$top/build-aarch64" -j"$jobs"
threaded='^(Conversion|Session|Trust|Manners|Library|LibraryDocs|LibraryMemory|Delivery|OtherContainers|OutputContainers|FilterSharp/Schedule|Filters/Tone|Table/Failure|KernelChoice|Faults|Crew|FirMrFilterChannels|AllSix/FilterTargets|AllSix/CatalogueRecord|TapSynthesis|RatePairs|UntrustedContainers|Programme|SoundOutput|Channels|Status)\.|TwoThreads|^FirMrFilter\.EveryPairsFactors'
if [ "${QUILLON_ARM_ALL:-0}" = 1 ]; then threaded='^$'; fi
ctest --test-dir "$top/build-aarch64" --output-on-failure -j"$jobs" --timeout 300 -E "$threaded"
