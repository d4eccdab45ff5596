#!/usr/bin/env bash
# End-to-end speed: converts a generated 3-minute stereo 96 kHz 24-bit file (and
# its 48 kHz twin) with each filter and prints real-time factors and peak memory,
# beside sox and ffmpeg converting the same file on the same machine.
# Usage: bench/endToEnd.sh [path/to/quillon] [seconds]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
quillon="$(realpath "${1:-$top/build/quillon}")"
seconds="${2:-180}"
"$top/tools/setup.sh" time ffmpeg >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sox -n -r 96000 -b 24 -c 2 "$work/in96.wav" synth "$seconds" pinknoise vol 0.3 2>/dev/null
sox -n -r 48000 -b 24 -c 2 "$work/in48.wav" synth "$seconds" pinknoise vol 0.3 2>/dev/null

# Best of three runs: wall time and the peak resident set of that run.
measure() {
  local label="$1"; shift
  local best="" memory=""
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
    read -r wall kb < "$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($wall < $best)}"; then best="$wall"; memory="$kb"; fi
  done
  awk -v l="$label" -v w="$best" -v m="$memory" -v s="$seconds" \
    'BEGIN{printf "%-34s %7.2f s  %7.0fx real time  %6.0f MB peak\n", l, w, s / w, m / 1024}'
}

cd "$work"
for f in 0 1 2; do
  measure "quillon /f$f, 96 kHz 24-bit" "$quillon" /f$f in96.wav out.wav
  rm -f out.wav
done
measure "quillon /f0, 48 kHz 24-bit" "$quillon" /f0 in48.wav out.wav; rm -f out.wav
measure "quillon /f0 /32, 96 kHz 24-bit" "$quillon" /f0 /32 in96.wav out.wav; rm -f out.wav
measure "sox rate -v (very high)" sox in96.wav -b 16 out.wav rate -v 44100 dither -s; rm -f out.wav
measure "ffmpeg soxr precision 28" ffmpeg -nostdin -y -i in96.wav -af aresample=44100:resampler=soxr:precision=28 \
  -c:a pcm_s16le out.wav; rm -f out.wav
