#!/usr/bin/env bash
# Two builds of Quillon against each other, end to end: a generated stereo
# 24-bit file of pink noise per rate (2 minutes by default), converted to 32-bit
# with the Sharp filter by build A, then build B, pair after pair and rate after
# rate, so that the machine's drift weighs on both alike. Prints, per rate, the
# median over the pairs of A's time / B's time for wall and for CPU time (above
# 1: B is faster) and the ranges of the absolute times. Each build keeps its
# built taps in a cache folder of its own: the cache holds one program's file,
# so two builds taking turns in one would rebuild the taps on every run.
# Usage: bench/buildsEndToEnd.sh A/quillon B/quillon [seconds] [pairs] [rate ...]
#   (prefix with `taskset -c 0,1` to see a two-core machine)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
a="$(realpath "$1")"
b="$(realpath "$2")"
seconds="${3:-120}"
pairs="${4:-11}"
shift $(($# < 4 ? $# : 4))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(48000 88200 96000 176400 192000 352800 384000)
"$top/tools/setup.sh" >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/cacheA" "$work/cacheB"

run() {  # build cache rate: prints "wall cpu"
  local TIMEFORMAT='%3R %3U %3S'
  { time QUILLON_CACHE="$2" "$1" /32 /f0 "$work/in$3.wav" "$work/out.wav" >/dev/null 2>&1; } 2>"$work/time"
  rm -f "$work/out.wav"
  awk '{printf "%s %.3f\n", $1, $2 + $3}' "$work/time"
}

for rate in "${rates[@]}"; do
  sox -n -r "$rate" -b 24 -c 2 "$work/in$rate.wav" synth "$seconds" pinknoise vol 0.3 2>/dev/null
  run "$a" "$work/cacheA" "$rate" >/dev/null  # the page cache warmed and each cache filled
  run "$b" "$work/cacheB" "$rate" >/dev/null
done
for ((p = 0; p < pairs; ++p)); do
  for rate in "${rates[@]}"; do
    read -r aWall aCpu < <(run "$a" "$work/cacheA" "$rate")
    read -r bWall bCpu < <(run "$b" "$work/cacheB" "$rate")
    echo "$rate $aWall $aCpu $bWall $bCpu"
  done
done >"$work/results"

echo "A: $a"
echo "B: $b"
echo "$seconds s of stereo 24-bit pink noise, /32 /f0, $pairs pairs per rate (A time / B time):"
for rate in "${rates[@]}"; do
  awk -v rate="$rate" '
    function sort(v, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    }
    function median(v, n) { sort(v, n); return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
    $1 == rate { n++; wall[n] = $2 / $4; cpu[n] = $3 / $5; aw[n] = $2; bw[n] = $4; ac[n] = $3; bc[n] = $5 }
    END {
      sort(aw, n); sort(bw, n); sort(ac, n); sort(bc, n)
      printf "%-9s wall %5.2fx  CPU %5.2fx  (wall A %.2f-%.2f s, B %.2f-%.2f s; CPU A %.2f-%.2f s, B %.2f-%.2f s)\n",
             rate " Hz", median(wall, n), median(cpu, n), aw[1], aw[n], bw[1], bw[n], ac[1], ac[n], bc[1], bc[n]
    }' "$work/results"
done
