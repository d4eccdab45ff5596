#!/usr/bin/env bash
# End-to-end speed beside the peers at any pair of rates. For each pair a
# generated stereo 24-bit file of pink noise at the input rate is converted to
# the output rate, 32-bit, by Quillon (Sharp filter) and by two peer commands in
# interleaved rounds (Quillon, ffmpeg, Quillon, sox, ...), so that each peer run
# has a Quillon run beside it in the same minute of the machine's drifting
# speed. Printed per pair: the median over the rounds of peer time / Quillon
# time, for wall and for CPU time (above 1: Quillon is faster), and the ranges
# of the absolute times; then the peak memory of all runs.
# Usage: bench/pairEndToEnd.sh [path/to/quillon] [seconds] [rounds] [IN:OUT ...]
#   (44100:48000 unless given; "up" for every pair going up, "all" for every
#   pair of two different rates). The figures in the notes come from two cores:
#   taskset -c 2,3 bench/pairEndToEnd.sh build/quillon 120 7 up
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
quillon="$(realpath "${1:-$top/build/quillon}")"
seconds="${2:-120}"
rounds="${3:-7}"
shift $(($# < 3 ? $# : 3))
pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || pairs=(44100:48000)
inputs=(44100 48000 88200 96000 176400 192000 352800 384000)
outputs=(44100 48000 88200 96000 176400 192000)
if [ "${pairs[*]}" = up ] || [ "${pairs[*]}" = all ]; then
  which="${pairs[*]}"
  pairs=()
  for in in "${inputs[@]}"; do
    for out in "${outputs[@]}"; do
      if [ "$in" -lt "$out" ] || { [ "$which" = all ] && [ "$in" -ne "$out" ]; }; then pairs+=("$in:$out"); fi
    done
  done
fi
"$top/tools/setup.sh" time ffmpeg >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

. "$top/bench/peerRuns.sh"

echo "quillon -r OUT /32 /f0 against each peer, $seconds s of stereo 24-bit, $rounds rounds each (peer time / quillon time):"
for pair in "${pairs[@]}"; do
  in="${pair%%:*}" out="${pair##*:}"
  [ -f "in$in.wav" ] || sox -n -r "$in" -b 24 -c 2 "in$in.wav" synth "$seconds" pinknoise vol 0.3 2>/dev/null
  quillon_cmd=("$quillon" -r "$out" /32 /f0 "in$in.wav" q.wav)
  ffmpeg_cmd=(ffmpeg -nostdin -y -loglevel error -i "in$in.wav"
              -af "aresample=$out:resampler=soxr:precision=33" -c:a pcm_s32le f.wav)
  sox_cmd=(sox "in$in.wav" -b 32 s.wav rate -v -s -b 99.7 "$out")
  compareRounds "$in Hz to $out Hz:" "$rounds"
  rm -f q.wav f.wav s.wav
done

reportPeaks
