#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# once as released, once under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the tests that run several threads under ThreadSanitizer, with the best
# kernel variant the processor runs.
#   tools/test.sh --full   the full matrix, as CI runs it: the threaded tests
#                          under ThreadSanitizer once with each kernel variant
#                          the processor runs (QUILLON_ISA), the portable one
#                          included; then the 64-bit ARM cross build and its
#                          tests under qemu-user, and a short run of each fuzzer
#                          (over libsndfile built from Debian's source, which
#                          fuzz/run.sh downloads from deb.debian.org once).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
full=0
case "$*" in
  "") ;;
  --full) full=1 ;;
  *) echo "usage: $0 [--full]" >&2; exit 2 ;;
esac
# ffmpeg, flac and libsndfile's tools write and read files in the interchange tests;
# Python's headers, numpy and pytest build and test the Python module, pip,
# setuptools, wheel and build install it and make its wheel; bindfs mounts a
# folder that refuses unnamed (O_TMPFILE) files for the output tests; file,
# dpkg-dev and lintian make and check the Debian packages.
"$top/tools/setup.sh" ffmpeg flac sndfile-programs python3-dev python3-numpy python3-pytest python3-pip \
  python3-setuptools python3-wheel python3-build bindfs file dpkg-dev lintian
# Debian's interpreter is the one those packages serve (a python3 of pyenv or
# of a virtual environment, first on the PATH, would lack them).
python=(-DPython3_EXECUTABLE=/usr/bin/python3)
jobs="$(nproc)"
cmake -S "$top" -B "$top/build-test" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BENCH=ON "${python[@]}" >/dev/null
cmake --build "$top/build-test" -j"$jobs"
ctest --test-dir "$top/build-test" --output-on-failure -j"$jobs"
# The library installed into a temporary prefix, used through pkg-config and
# find_package(Quillon); then packaged for Debian, checked by lintian, and the
# packages installed, used and removed.
"$top/tools/test-install.sh" "$top/build-test"
cmake -S "$top" -B "$top/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=ON "${python[@]}" >/dev/null
cmake --build "$top/build-sanitize" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-sanitize" --output-on-failure -j"$jobs"
cmake -S "$top" -B "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_THREAD_SANITIZE=ON "${python[@]}" >/dev/null
# Only the programs of the threaded tests below (and the program itself).
cmake --build "$top/build-tsan" -j"$jobs" --target quillon workerPoolTest decimatorTest firMrTest dftTest \
  conversionTest kernelChoiceTest libraryTest outputContainersTest
threaded='^(Crew\.|Decimator\.|FirMrFilterChannels\.|DftInverseRealPart\.TwoThreads|Conversion\.(OutputDoesNotDependOnThreads|EachWrittenBlockIsHandedOnOnceItIsInTheOutput)|KernelChoice\.|Library\.(ObjectsAreIndependentAcrossThreads|OutputDoesNotDependOnCallsOrThreads)|OutputContainers\.EveryContainerHoldsTheSamplesOfTheWavOutput)'
# An empty QUILLON_ISA is the best variant the processor runs.
variants=("")
if [ "$full" = 1 ]; then variants=(portable avx2 avx512); fi
for isa in "${variants[@]}"; do
  # The program refuses a variant the processor cannot run.
  if [ -n "$isa" ] && ! QUILLON_ISA=$isa "$top/build-tsan/quillon" >/dev/null 2>&1; then
    echo "ThreadSanitizer: no $isa on this processor"
    continue
  fi
  echo "ThreadSanitizer, ${isa:-the best kernel variant}"
  QUILLON_ISA=$isa TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$top/build-tsan" --output-on-failure -j"$jobs" -R "$threaded"
done
if [ "$full" = 1 ]; then
  "$top/tools/test-aarch64.sh"
  "$top/tools/setup.sh" clang-14 libfuzzer-14-dev
  "$top/fuzz/run.sh" smoke
fi
