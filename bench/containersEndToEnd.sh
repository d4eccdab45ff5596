#!/usr/bin/env bash
# What the container of a master costs: the same generated stereo 96 kHz
# 24-bit pink noise as WAV, AIFF and FLAC (written by sox), each converted to
# 44.1 kHz 32-bit (Sharp filter) in interleaved rounds (WAV, AIFF, WAV, FLAC,
# WAV, FLAC on standard input, ...), so that every other container's run has a
# WAV run beside it in the same minute of the machine's drifting speed; then
# what the container of the output costs: the WAV master to a 16-bit WAV,
# FLAC and AIFF output, interleaved the same way.
# Printed: the median over the pairs of container time / WAV time, for wall
# and CPU time (1: no cost), and the ranges of the absolute times.
# Usage: bench/containersEndToEnd.sh [path/to/quillon] [seconds] [pairs]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
quillon="$(realpath "${1:-$top/build/quillon}")"
seconds="${2:-180}"
pairs="${3:-9}"
"$top/tools/setup.sh" time >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

sox -n -r 96000 -b 24 -c 2 in.wav synth "$seconds" pinknoise vol 0.3 2>/dev/null
sox in.wav in.aiff
sox in.wav in.flac

# One run: "wall cpu" appended to the named log; the wall time to the
# millisecond, which the shortest runs need.
measure() {
  local log="$1"; shift
  local start end
  start="$(date +%s%N)"
  /usr/bin/time -f "%U %S" -o time.txt "$@" >/dev/null 2>&1
  end="$(date +%s%N)"
  awk -v wall="$(( (end - start) / 1000000 ))" '{printf "%.3f %.3f\n", wall / 1000, $1 + $2}' time.txt >> "$log"
}
wav=("$quillon" /32 /f0 in.wav out.wav)
aiff=("$quillon" /32 /f0 in.aiff out.wav)
flac=("$quillon" /32 /f0 in.flac out.wav)
piped=(bash -c "cat in.flac | '$quillon' /32 /f0 - out.wav")
wavOut=("$quillon" /f0 in.wav out.wav)
flacOut=("$quillon" /f0 in.wav out.flac)
aiffOut=("$quillon" /f0 in.wav out.aif)

# Warm the page cache, the binary and the cache of built taps once.
"${wav[@]}" >/dev/null 2>&1; "${aiff[@]}" >/dev/null 2>&1; "${flac[@]}" >/dev/null 2>&1
for _ in $(seq "$pairs"); do
  measure wav1.log "${wav[@]}"; measure aiff.log "${aiff[@]}"
  measure wav2.log "${wav[@]}"; measure flac.log "${flac[@]}"
  measure wav3.log "${wav[@]}"; measure piped.log "${piped[@]}"
  measure wav4.log "${wavOut[@]}"; measure flacOut.log "${flacOut[@]}"
  measure wav5.log "${wavOut[@]}"; measure aiffOut.log "${aiffOut[@]}"
done

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
range() { sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }
report() {
  local other="$1" label="$2" own="$3"
  printf '%-28s wall %5.2fx  CPU %5.2fx  (%s s, WAV %s s)\n' "$label" \
    "$(paste "$other.log" "$own.log" | awk '{print $1 / $3}' | median)" \
    "$(paste "$other.log" "$own.log" | awk '{print $2 / $4}' | median)" \
    "$(cut -d' ' -f1 "$other.log" | range)" "$(cut -d' ' -f1 "$own.log" | range)"
}
echo "quillon /32 /f0, $seconds s of stereo 96 kHz 24-bit, $pairs pairs each (container time / WAV time):"
report aiff "AIFF" wav1
report flac "FLAC" wav2
report piped "FLAC on standard input" wav3
echo "quillon /f0, the WAV master to 16-bit outputs (output time / WAV output time):"
report flacOut "FLAC output" wav4
report aiffOut "AIFF output" wav5
