# The end-to-end scripts' measurements, sourced by them: one timed run, and the
# lines that compare interleaved runs of a peer and of Quillon.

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
