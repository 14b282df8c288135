#!/usr/bin/env bash
# The joining pass in rounds: the whole call against the oracle in the same
# run, and the joining pass alone on 1 to 15 threads, recorded with the
# machine in bench/results/. Usage: bash bench/run_join_benchmarks.sh [BUILD_DIR]
# (KELTRIX_BENCH_SIDES and KELTRIX_BENCH_JOIN_SIDE choose the sizes.)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
build="${1:-build/release}"
cmake --build "$build" --target keltrix_peak_memory keltrix_join_rounds >/dev/null
out="bench/results/$(date +%Y-%m-%d)-join-rounds-$(hostname -s 2>/dev/null || echo machine).md"
sides="${KELTRIX_BENCH_SIDES:-1024 2048 4096 8192}"
join_side="${KELTRIX_BENCH_JOIN_SIDE:-4096}"
cores=$(nproc)
mb() { awk "BEGIN{printf \"%.0f\", $1/1048576}"; }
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
  echo "maximum resident set, input and output included. Engine rows: best of two runs."
  echo "\"thin\" is SIDE/16 rows of 16*SIDE columns (the same pixel count)."
  echo
  echo "| map | side | oracle s | threads | engine s | speed-up | peak bytes per pixel |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for side in $sides; do
    for kind in smooth noise constant plane thin; do
      read -r _ _ _ _ oracle_s _ _ < <("$build"/bench/keltrix_peak_memory oracle "$kind" "$side")
      for t in 1 2 4 8 "$cores"; do
        best=""
        for run in 1 2; do
          read -r _ _ _ _ s _ bpp < <("$build"/bench/keltrix_peak_memory engine "$kind" "$side" "$t")
          if [ -z "$best" ] || awk "BEGIN{exit !($s < $best)}"; then best=$s; best_bpp=$bpp; fi
        done
        printf '| %s | %d | %.3f | %d | %.3f | %.1f | %.1f |\n' "$kind" "$side" "$oracle_s" "$t" \
          "$best" "$(awk "BEGIN{print $oracle_s/$best}")" "$best_bpp"
      done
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
  for kind in smooth noise constant plane thin; do
    for t in $(seq 1 "$cores"); do
      line=$("$build"/bench/keltrix_join_rounds "$kind" "$join_side" "$t" 8192 0 8 2)
      echo "$line" | sed -E 's/^([a-z]+) [0-9x]+ threads ([0-9]+) window [0-9]+: sequential ([0-9.]+) s, rounds ([0-9.]+) s \(([0-9.]+)x\); ([0-9]+) rounds, ([0-9.]+)% retried, ([0-9.]+)% alone.*/| \1 | \2 | \3 | \4 | \5 | \6 | \7 % | \8 % |/'
    done
  done
  echo
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$out"
echo "results written to $out"
