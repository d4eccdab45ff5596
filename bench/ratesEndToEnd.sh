#!/usr/bin/env bash
# End to end at every accepted rate: a generated stereo 24-bit file of pink noise
# per rate (3 minutes by default), converted with the Sharp filter in interleaved
# rounds (96 kHz, then each rate, round after round), so that the machine's drift
# weighs on all rates alike. Prints, per rate, the median over the rounds of the
# real-time factor relative to the 96 kHz run of the same round, the range of
# wall times and the largest peak memory.
# Usage: bench/ratesEndToEnd.sh [path/to/quillon] [seconds] [rounds]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
quillon="$(realpath "${1:-$top/build/quillon}")"
seconds="${2:-180}"
rounds="${3:-5}"
"$top/tools/setup.sh" time >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rates=(48000 88200 96000 176400 192000 352800 384000)
for rate in "${rates[@]}"; do
  sox -n -r "$rate" -b 24 -c 2 "$work/in$rate.wav" synth "$seconds" pinknoise vol 0.3 2>/dev/null
done

run() {  # prints "wall peak-KB"
  /usr/bin/time -f "%e %M" -o "$work/time" "$quillon" /f0 "$work/in$1.wav" "$work/out.wav" >/dev/null 2>&1
  rm -f "$work/out.wav"
  cat "$work/time"
}

run 96000 >/dev/null  # the page cache and the CPU warmed up
for ((r = 0; r < rounds; ++r)); do
  read -r reference _ < <(run 96000)
  for rate in "${rates[@]}"; do
    [ "$rate" = 96000 ] && { echo "96000 $reference $reference 0"; continue; }
    read -r wall kb < <(run "$rate")
    echo "$rate $wall $reference $kb"
  done
done >"$work/results"
# The 96 kHz rows carry no memory figure of their own: measure it once more.
read -r _ kb96 < <(run 96000)


printf "%-10s %18s %14s %10s\n" "rate" "speed vs 96 kHz" "wall time" "peak"
for rate in "${rates[@]}"; do
  awk -v rate="$rate" -v kb96="$kb96" 'BEGIN { n = 0; kb = 0 }
    $1 == rate { ratio[n] = $3 / $2; wall[n] = $2; if ($4 > kb) kb = $4; n++ }
    END {
      if (rate == 96000) kb = kb96
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) {
        if (ratio[j] < ratio[i]) { t = ratio[i]; ratio[i] = ratio[j]; ratio[j] = t }
        if (wall[j] < wall[i]) { t = wall[i]; wall[i] = wall[j]; wall[j] = t }
      }
      median = n % 2 ? ratio[int(n / 2)] : (ratio[n / 2 - 1] + ratio[n / 2]) / 2
      printf "%-10s %17.2fx %6.2f-%.2f s %7.0f MB\n", rate " Hz", median, wall[0], wall[n - 1], kb / 1024
    }' "$work/results"
done
