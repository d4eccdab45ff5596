#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# once as released, once under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the tests that run several threads under ThreadSanitizer, once with each
# kernel variant the processor runs (QUILLON_ISA), the portable one included.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
# ffmpeg and libsndfile's tools write and read files in the interchange tests.
"$top/tools/setup.sh" ffmpeg sndfile-programs
jobs="$(nproc)"
cmake -S "$top" -B "$top/build-test" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BENCH=ON >/dev/null
cmake --build "$top/build-test" -j"$jobs"
ctest --test-dir "$top/build-test" --output-on-failure -j"$jobs"
cmake -S "$top" -B "$top/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=ON >/dev/null
cmake --build "$top/build-sanitize" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-sanitize" --output-on-failure -j"$jobs"
cmake -S "$top" -B "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_THREAD_SANITIZE=ON >/dev/null
cmake --build "$top/build-tsan" -j"$jobs"
threaded='^(Crew\.|Decimator\.|FirMrFilterChannels\.|DftInverseRealPart\.TwoThreads|Conversion\.(OutputDoesNotDependOnThreads|EachWrittenBlockIsHandedOnOnceItIsInTheOutput)|KernelChoice\.)'
for isa in portable avx2 avx512; do
  # The program refuses a variant the processor cannot run.
  QUILLON_ISA=$isa "$top/build-tsan/quillon" >/dev/null 2>&1 || { echo "ThreadSanitizer: no $isa on this processor"; continue; }
  echo "ThreadSanitizer, QUILLON_ISA=$isa"
  QUILLON_ISA=$isa TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$top/build-tsan" --output-on-failure -j"$jobs" -R "$threaded"
done
