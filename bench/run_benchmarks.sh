#!/usr/bin/env bash
# Runs the benchmarks and records the results, with the machine they ran on,
# in a new file in bench/results/ (never over an old one), saying on the
# terminal what runs and about how long it takes.
#   bash bench/run_benchmarks.sh [BUILD_DIR [RECORD]]
# About 10 minutes on an idle 15-core machine. KELTRIX_BENCH_SIDES chooses the
# sides of the whole-call table.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
. bench/records.sh
build="${1:-build/release}"
cmake --build "$build" -j 8 --target keltrix_bench keltrix_peak_memory keltrix_volume_vs_map keltrix_volume_quality >/dev/null
out=$(new_record benchmarks "${2:-}")
finished=0
trap '[ "$finished" = 1 ] || { rm -f "$out"; echo "stopped: no record written" >&2; }' EXIT
cores=$(nproc)
sides="${KELTRIX_BENCH_SIDES:-512 1024 2048 4096}"
kinds="smooth noise constant plane"
progress "record: $out"

# Median and worst of a list of seconds.
median_worst() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR] }'; }

{
  echo "# keltrix benchmarks, $(date -u +'%Y-%m-%d %H:%M UTC')"
  echo
  echo "## Machine"
  echo
  describe_machine
  echo
  echo "## Whole call: time and peak memory of the whole process"
  echo
  echo "One unwrap per process (\`keltrix_peak_memory\`), the map made in the same process;"
  echo "peak memory is the process's maximum resident set, input and output included."
  echo
  echo "| implementation | map | side | threads | seconds (median) | worst s | peak MB | bytes per pixel | speed-up (median) |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  progress "whole calls, one per process: the oracle once and the engine three times on 1 to $cores threads, sides $sides, kinds $kinds (about 6 min)"
  section_start=$SECONDS done_weight=0 total_weight=0
  for side in $sides; do total_weight=$((total_weight + 4 * side * side)); done
  for side in $sides; do
    for kind in $kinds; do
      read -r _ _ _ _ oracle_s oracle_peak oracle_bpp < <("$build"/bench/keltrix_peak_memory oracle "$kind" "$side")
      printf '| oracle | %s | %d | 1 | %.3f | | %.0f | %.1f | 1.0 |\n' "$kind" "$side" "$oracle_s" "$(awk "BEGIN{print $oracle_peak/1048576}")" "$oracle_bpp"
      threads_list="1 $cores"
      [ "$kind" = smooth ] && threads_list="1 2 4 8 $cores"
      for t in $threads_list; do
        times="" worst_peak=0 worst_bpp=0
        for run in 1 2 3; do
          read -r _ _ _ _ s peak bpp < <("$build"/bench/keltrix_peak_memory engine "$kind" "$side" "$t")
          times+=" $s"
          if awk "BEGIN{exit !($peak > $worst_peak)}"; then worst_peak=$peak worst_bpp=$bpp; fi
        done
        read -r median worst < <(median_worst <<<"$times")
        printf '| engine | %s | %d | %d | %.3f | %.3f | %.0f | %.1f | %.1f |\n' "$kind" "$side" "$t" "$median" "$worst" \
          "$(awk "BEGIN{print $worst_peak/1048576}")" "$worst_bpp" "$(awk "BEGIN{print $oracle_s/$median}")"
      done
      done_weight=$((done_weight + side * side))
      progress "  ${side}^2 $kind: oracle $oracle_s s; about $(minutes "$(left_after "$section_start" "$done_weight" "$total_weight")") left in this section"
    done
  done
  echo
  echo "Engine rows: the median and the worst of three runs, and the largest peak;"
  echo "the oracle ran once. \`bash bench/run_distributions.sh\` gives distributions of"
  echo "ten and more calls beside a least-squares unwrapper."
  echo
  echo "## Stages and whole calls (Google Benchmark)"
  echo
  echo "$benchmark_banner_note"
  echo
  filter='^(stage|engine)/.*/(1024|4096|256\^3)/'
  count=$("$build"/bench/keltrix_bench --benchmark_list_tests --benchmark_filter="$filter" 2>/dev/null | wc -l)
  progress "Google Benchmark: $count stages and whole calls at 1024^2, 4096^2 and 256^3 (about 3 min)"
  progress "  ($benchmark_banner_note)"
  echo '```'
  n=0
  # Line by line through the pipe, so that each result shows as it comes.
  stdbuf -oL "$build"/bench/keltrix_bench --benchmark_filter="$filter" 2>/dev/null | grep --line-buffered -E '^(stage|engine)/' |
    while IFS= read -r line; do
      n=$((n + 1))
      echo "$line"
      progress "  [$n/$count] ${line%% *}"
    done || true
  echo '```'
  echo
  echo "## A 256^3 volume against a 4096^2 map, taking turns in one process"
  echo
  progress "a 256^3 volume against a 4096^2 map, 5 calls each on 1, 2, 4, 8 and $cores threads (about 1 min)"
  "$build"/bench/keltrix_volume_vs_map 5 1 2 4 8 "$cores"
  echo
  echo "Peak memory of one call of each, per element, input and output included:"
  echo
  progress "peak memory of a volume and a map, 4 calls (about 30 s)"
  for t in 1 "$cores"; do
    for grid in 4096 256x256x256; do
      read -r _ _ _ _ s peak bpp < <("$build"/bench/keltrix_peak_memory engine smooth "$grid" "$t")
      echo "- $grid, $t threads: $s s, $bpp bytes per element"
    done
  done
  echo
  echo "## A volume unwrapped as a whole and slice by slice"
  echo
  progress "a 256^3 volume as a whole and slice by slice (about 30 s)"
  "$build"/bench/keltrix_volume_quality 256 0.3 2
  echo
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} >>"$out"
finished=1
progress "results written to $out"
