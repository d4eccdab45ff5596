#!/usr/bin/env bash
# How a conversion scales with the cores it may use: a generated stereo 24-bit
# file of pink noise at the given rate converted to 44.1 kHz 32-bit (Sharp
# filter), pinned in turn to each given set of CPUs, in interleaved rounds
# (2 CPUs, 4 CPUs, 8 CPUs, 2 CPUs, ...). Printed per set: the median wall and
# processor time over the rounds, the median speed against the first set (its
# run of the same round), and whether every output had the first run's bytes.
# Usage: bench/coresEndToEnd.sh [path/to/quillon] [seconds] [rounds] [rate] [cpu set ...]
#   (sets: 0-1 0-3 0-7 unless given; a set is what taskset -c takes)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
quillon="$(realpath "${1:-$top/build/quillon}")"
seconds="${2:-120}"
rounds="${3:-9}"
rate="${4:-96000}"
shift $(($# < 4 ? $# : 4))
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(0-1 0-3 0-7)
"$top/tools/setup.sh" time >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

sox -n -r "$rate" -b 24 -c 2 in.wav synth "$seconds" pinknoise vol 0.3 2>/dev/null
"$quillon" -q /32 in.wav first.wav
same=yes
for _ in $(seq "$rounds"); do
  for k in "${!sets[@]}"; do
    /usr/bin/time -f "%e %U %S" -o time.txt taskset -c "${sets[$k]}" "$quillon" -q /32 in.wav out.wav
    awk '{printf "%s %.3f\n", $1, $2 + $3}' time.txt >> "set$k.log"
    cmp -s first.wav out.wav || same=no
  done
done
echo "quillon /32, $seconds s of stereo 24-bit at $rate Hz, $rounds rounds (medians):"
for k in "${!sets[@]}"; do
  printf '  CPUs %-8s wall %6.3f s  CPU %6.3f s  speed vs CPUs %s: %5.2fx\n' "${sets[$k]}" \
    "$(cut -d' ' -f1 "set$k.log" | median)" "$(cut -d' ' -f2 "set$k.log" | median)" "${sets[0]}" \
    "$(paste set0.log "set$k.log" | awk '{print $1 / $3}' | median)"
done
echo "every output the same bytes: $same"
