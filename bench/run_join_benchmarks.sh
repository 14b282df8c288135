#!/usr/bin/env bash
# The joining pass in rounds: the whole call against the oracle in the same
# run, and the joining pass alone on 1 to 15 threads, recorded with the
# machine in a new file in bench/results/ (never over an old one), saying on
# the terminal what runs and about how long it takes.
#   bash bench/run_join_benchmarks.sh [BUILD_DIR [RECORD]]
# (KELTRIX_BENCH_SIDES and KELTRIX_BENCH_JOIN_SIDE choose the sizes.)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
. bench/records.sh
build="${1:-build/release}"
cmake --build "$build" -j 8 --target keltrix_peak_memory keltrix_join_rounds >/dev/null
out=$(new_record join-rounds "${2:-}")
finished=0
trap '[ "$finished" = 1 ] || { rm -f "$out"; echo "stopped: no record written" >&2; }' EXIT
sides="${KELTRIX_BENCH_SIDES:-1024 2048 4096 8192}"
join_side="${KELTRIX_BENCH_JOIN_SIDE:-4096}"
cores=$(nproc)
mb() { awk "BEGIN{printf \"%.0f\", $1/1048576}"; }
progress "record: $out"
{
  echo "# keltrix: the joining pass in rounds, $(date -u +'%Y-%m-%d %H:%M UTC')"
  echo
  echo "## Machine"
  echo
  describe_machine
  echo
  echo "## Whole call against the oracle, in the same run"
  echo
  echo "One unwrap per process (\`keltrix_peak_memory\`); peak memory is the process's"
  echo "maximum resident set, input and output included. Engine rows: the faster and the"
  echo "slower of two runs."
  echo "\"thin\" is SIDE/16 rows of 16*SIDE columns (the same pixel count)."
  echo
  echo "| map | side | oracle s | threads | engine s (faster) | engine s (slower) | speed-up (faster) | peak bytes per pixel |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  section_start=$SECONDS done_weight=0 total_weight=0
  for side in $sides; do total_weight=$((total_weight + 5 * side * side)); done
  progress "whole calls: the oracle once and the engine twice on 1, 2, 4, 8 and $cores threads, sides $sides, 5 kinds (about 20 min with 8192)"
  for side in $sides; do
    for kind in smooth noise constant plane thin; do
      read -r _ _ _ _ oracle_s _ _ < <("$build"/bench/keltrix_peak_memory oracle "$kind" "$side")
      for t in 1 2 4 8 "$cores"; do
        best="" slow=""
        for run in 1 2; do
          read -r _ _ _ _ s _ bpp < <("$build"/bench/keltrix_peak_memory engine "$kind" "$side" "$t")
          if [ -z "$best" ] || awk "BEGIN{exit !($s < $best)}"; then best=$s; best_bpp=$bpp; fi
          if [ -z "$slow" ] || awk "BEGIN{exit !($s > $slow)}"; then slow=$s; fi
        done
        printf '| %s | %d | %.3f | %d | %.3f | %.3f | %.1f | %.1f |\n' "$kind" "$side" "$oracle_s" "$t" \
          "$best" "$slow" "$(awk "BEGIN{print $oracle_s/$best}")" "$best_bpp"
      done
      done_weight=$((done_weight + side * side))
      progress "  ${side}^2 $kind done; about $(minutes "$(left_after "$section_start" "$done_weight" "$total_weight")") left in this section"
    done
  done
  echo
  echo "## The joining pass alone, ${join_side}^2"
  echo
  echo "\`keltrix_join_rounds KIND SIDE THREADS\`: the same ordered pairs joined by the"
  echo "sequential pass and by the rounds (window 8192 as in the engine, stretches alone"
  echo "when rounds are slower), best of two; both leave the same pixels."
  echo
  echo "| map | threads | sequential s | rounds s | speed-up | rounds | retried | alone |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  progress "the joining pass alone at ${join_side}^2, 5 kinds on 1 to $cores threads (about $((5 * cores / 6 + 1)) min)"
  for kind in smooth noise constant plane thin; do
    for t in $(seq 1 "$cores"); do
      line=$("$build"/bench/keltrix_join_rounds "$kind" "$join_side" "$t" 8192 0 8 2)
      echo "$line" | sed -E 's/^([a-z]+) [0-9x]+ threads ([0-9]+) window [0-9]+: sequential ([0-9.]+) s, rounds ([0-9.]+) s \(([0-9.]+)x\); ([0-9]+) rounds, ([0-9.]+)% retried, ([0-9.]+)% alone.*/| \1 | \2 | \3 | \4 | \5 | \6 | \7 % | \8 % |/'
    done
    progress "  $kind done"
  done
  echo
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} >>"$out"
finished=1
progress "results written to $out"
