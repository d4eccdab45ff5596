#!/usr/bin/env bash
# Builds the fuzz configuration in build-fuzz/ (clang-14, libFuzzer, ASan and
# UBSan, over an instrumented libsndfile from Debian's source, which needs
# deb.debian.org the first time) and runs one target for a given time on a copy
# of its seed corpus.
#   fuzz/run.sh reader SECONDS      the WAV reading path
#   fuzz/run.sh frontEnd SECONDS    the command line
#   fuzz/run.sh smoke [SECONDS]     both targets for CI: a fixed seed and count of
#                                   runs (at most SECONDS each, 60 by default), so
#                                   that a red run can be repeated
# Exploring is the timed runs' job: their seed differs every time.
# Extra libFuzzer flags can follow, e.g. fuzz/run.sh reader 600 -runs=1000000.
# Findings (crash-*, leak-*, timeout-*, oom-*) land in build-fuzz/findings/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build-fuzz"
jobs="${JOBS:-2}"

usage() {
  echo "usage: $0 reader|frontEnd SECONDS [libFuzzer flags...] | $0 smoke [SECONDS]" >&2
  exit 2
}

# The targets link libsndfile built from Debian's source with the same
# sanitizers and coverage (fuzz/sndfile.sh, which builds it once for each
# installed version).
configure() {
  local sndfile="$build/sndfile"
  JOBS="$jobs" "$top/fuzz/sndfile.sh" "$sndfile"
  local linked="^pkgcfg_lib_SNDFILE_sndfile:FILEPATH=$sndfile/lib/libsndfile.a\$"
  if ! grep -q "$linked" "$build/CMakeCache.txt" 2>/dev/null; then
    rm -f "$build/CMakeCache.txt"
    PKG_CONFIG_PATH="$sndfile/lib/pkgconfig" CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF >/dev/null
  fi
  if ! grep -q "$linked" "$build/CMakeCache.txt"; then
    echo "$0: the fuzz build did not take the instrumented libsndfile of $sndfile" >&2
    exit 1
  fi
  cmake --build "$build" -j"$jobs" --target readerFuzz frontEndFuzz >/dev/null
}

# run TARGET SECONDS [flags...]: prints the final statistics line and returns
# libFuzzer's status (non-zero when it found something).
run() {
  local target="$1" seconds="$2"
  shift 2
  local corpus="$build/work/$target"
  local findings="$build/findings/$target"
  local log="$build/work/$target.log"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$findings"
  cp "$top/fuzz/corpus/$target/"* "$corpus/"
  echo "== $target for ${seconds}s (log: $log)"
  local status=0
  # One process: the machine is shared, so no -jobs/-workers beyond one.
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" "$build/${target}Fuzz" "$corpus" -dict="$top/fuzz/$target.dict" -max_total_time="$seconds" \
    -timeout=10 -malloc_limit_mb=256 -artifact_prefix="$findings/" -print_final_stats=1 "$@" \
    >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -n 1 || true
  grep -E '^Done [0-9]+ runs|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "!! $target found a problem (status $status):"
    grep -E 'ERROR|SUMMARY|Fuzz:|Test unit written' "$log" | head -n 20
  fi
  return "$status"
}

[ $# -ge 1 ] || usage
configure
case "$1" in
  smoke)
    seconds="${2:-60}"
    status=0
    run reader "$seconds" -seed=1 -runs=40000 || status=1
    run frontEnd "$seconds" -seed=1 -runs=100000 || status=1
    exit "$status"
    ;;
  reader | frontEnd)
    [ $# -ge 2 ] || usage
    target="$1" seconds="$2"
    shift 2
    run "$target" "$seconds" "$@"
    ;;
  *) usage ;;
esac
