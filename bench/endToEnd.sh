#!/usr/bin/env bash
# End-to-end speed beside the peers, measured pair by pair. For each input
# rate a generated stereo 24-bit file of pink noise is converted to 44.1 kHz
# 32-bit by Quillon (Sharp filter) and by two peer commands, in interleaved
# rounds (Quillon, ffmpeg, Quillon, sox, ...), so that each peer run has a
# Quillon run beside it in the same minute of the machine's drifting speed.
# Printed per rate: the median over the pairs of peer time / Quillon time, for
# wall and for CPU time (above 1: Quillon is faster), and the ranges of the
# absolute times; then Quillon's start-up (median wall time for an empty
# 96 kHz file) and the peak memory of all runs.
# Usage: bench/endToEnd.sh [path/to/quillon] [seconds] [pairs] [rate ...]
#   (rates: 96000 unless given; "all" for every accepted rate)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
quillon="$(realpath "${1:-$top/build/quillon}")"
seconds="${2:-180}"
pairs="${3:-9}"
shift $(($# < 3 ? $# : 3))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(96000)
[ "${rates[*]}" != all ] || rates=(48000 88200 96000 176400 192000 352800 384000)
"$top/tools/setup.sh" time ffmpeg >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

. "$top/bench/peerRuns.sh"

echo "quillon /32 /f0 against each peer, $seconds s of stereo 24-bit, $pairs pairs each (peer time / quillon time):"
for rate in "${rates[@]}"; do
  sox -n -r "$rate" -b 24 -c 2 in.wav synth "$seconds" pinknoise vol 0.3 2>/dev/null
  quillon_cmd=("$quillon" /32 /f0 in.wav q.wav)
  ffmpeg_cmd=(ffmpeg -nostdin -y -loglevel error -i in.wav -af aresample=44100:resampler=soxr:precision=33 -c:a pcm_s32le f.wav)
  sox_cmd=(sox in.wav -b 32 s.wav rate -v -s -b 99.7 44100)
  compareRounds "$rate Hz:" "$pairs"
  rm -f in.wav q.wav f.wav s.wav
done

sox -n -r 96000 -b 24 -c 2 empty.wav trim 0 0 2>/dev/null
for _ in $(seq 15); do measure start.log "$quillon" /f0 empty.wav e.wav; done
printf 'start-up (empty 96 kHz file, /f0): median %s s (range %s s)\n' \
  "$(cut -d' ' -f1 start.log | median)" "$(cut -d' ' -f1 start.log | range)"
reportPeaks
