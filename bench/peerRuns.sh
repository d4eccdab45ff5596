# The end-to-end scripts' measurements, sourced by them: one timed run, the
# lines that compare interleaved runs of a peer and of Quillon, and the rounds.

# One run: "wall cpu peak-KB" appended to the named log.
measure() {
  local log="$1"; shift
  /usr/bin/time -f "%e %U %S %M" -o time.txt "$@" >/dev/null 2>&1
  awk '{printf "%s %.3f %s\n", $1, $2 + $3, $4}' time.txt >> "$log"
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
range() { sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }

# The median over the rounds of the peer's time divided by Quillon's (above 1:
# Quillon is faster), wall and CPU, and the ranges of both wall times.
report() {
  local peer="$1" label="$2" own="$3"
  printf '  %-34s wall %5.2fx  CPU %5.2fx  (peer %s s, quillon %s s)\n' "$label" \
    "$(paste "$peer.log" "$own.log" | awk '{print $1 / $4}' | median)" \
    "$(paste "$peer.log" "$own.log" | awk '{print $2 / $5}' | median)" \
    "$(cut -d' ' -f1 "$peer.log" | range)" "$(cut -d' ' -f1 "$own.log" | range)"
}

# Rounds of the caller's quillon_cmd, ffmpeg_cmd and sox_cmd (arrays) after one
# warming run of each (the page cache, the binaries, Quillon's cache files):
# Quillon, ffmpeg, Quillon, sox, round after round, so that each peer run has a
# Quillon run beside it in the same minute of the machine's drifting speed.
# Prints the heading and the ratio lines; keeps the runs' peak memory.
compareRounds() {
  local heading="$1" rounds="$2"
  "${quillon_cmd[@]}" >/dev/null 2>&1 || { echo "$heading quillon failed" >&2; return 1; }
  "${ffmpeg_cmd[@]}"; "${sox_cmd[@]}"
  rm -f q1.log q2.log ffmpeg.log sox.log
  for _ in $(seq "$rounds"); do
    measure q1.log "${quillon_cmd[@]}"; measure ffmpeg.log "${ffmpeg_cmd[@]}"
    measure q2.log "${quillon_cmd[@]}"; measure sox.log "${sox_cmd[@]}"
  done
  echo "$heading"
  report ffmpeg "ffmpeg soxr precision 33, 32-bit" q1
  report sox "sox rate -v -s -b 99.7, 32-bit" q2
  awk '{print $3}' q1.log q2.log >> quillonPeak.log
  awk '{print $3}' ffmpeg.log >> ffmpegPeak.log
  awk '{print $3}' sox.log >> soxPeak.log
}

# The largest peak memory of each program's runs.
reportPeaks() {
  peak() { awk '$1 > m {m = $1} END {printf "%.0f", m / 1024}' "$1"; }
  printf 'peak memory: quillon %s MB, ffmpeg %s MB, sox %s MB\n' "$(peak quillonPeak.log)" "$(peak ffmpegPeak.log)" \
    "$(peak soxPeak.log)"
}
