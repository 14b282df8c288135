#!/usr/bin/env bash
# Runs the benchmarks and records the results, with the machine they ran on,
# in bench/results/. Usage: bash bench/run_benchmarks.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
build="${1:-build/release}"
cmake --build "$build" --target keltrix_bench keltrix_peak_memory keltrix_volume_vs_map keltrix_volume_quality >/dev/null
out="bench/results/$(date +%Y-%m-%d)-$(hostname -s 2>/dev/null || echo machine).md"
mkdir -p bench/results
cores=$(nproc)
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
  echo "| implementation | map | side | threads | seconds | peak MB | bytes per pixel | speed-up |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
  for side in 512 1024 2048 4096; do
    for kind in smooth noise constant plane; do
      read -r _ _ _ _ oracle_s oracle_peak oracle_bpp < <("$build"/bench/keltrix_peak_memory oracle "$kind" "$side")
      printf '| oracle | %s | %d | 1 | %.3f | %.0f | %.1f | 1.0 |\n' "$kind" "$side" "$oracle_s" "$(awk "BEGIN{print $oracle_peak/1048576}")" "$oracle_bpp"
      threads_list="1 $cores"
      [ "$kind" = smooth ] && threads_list="1 2 4 8 $cores"
      for t in $threads_list; do
        best=""
        for run in 1 2 3; do
          read -r _ _ _ _ s peak bpp < <("$build"/bench/keltrix_peak_memory engine "$kind" "$side" "$t")
          if [ -z "$best" ] || awk "BEGIN{exit !($s < $best)}"; then best=$s; best_peak=$peak; best_bpp=$bpp; fi
        done
        printf '| engine | %s | %d | %d | %.3f | %.0f | %.1f | %.1f |\n' "$kind" "$side" "$t" "$best" "$(awk "BEGIN{print $best_peak/1048576}")" "$best_bpp" "$(awk "BEGIN{print $oracle_s/$best}")"
      done
    done
  done
  echo
  echo "Engine rows are the best of three runs; the oracle ran once."
  echo
  echo "## Stages and whole calls (Google Benchmark)"
  echo
  echo '```'
  "$build"/bench/keltrix_bench --benchmark_filter='^(stage|engine)/.*/(1024|4096|256\^3)/' 2>/dev/null | grep -E '^(stage|engine)/' || true
  echo '```'
  echo
  echo "## A 256^3 volume against a 4096^2 map, taking turns in one process"
  echo
  "$build"/bench/keltrix_volume_vs_map 5 1 2 4 8 "$cores"
  echo
  echo "Peak memory of one call of each, per element, input and output included:"
  echo
  for t in 1 "$cores"; do
    for grid in 4096 256x256x256; do
      read -r _ _ _ _ s peak bpp < <("$build"/bench/keltrix_peak_memory engine smooth "$grid" "$t")
      echo "- $grid, $t threads: $s s, $bpp bytes per element"
    done
  done
  echo
  echo "## A volume unwrapped as a whole and slice by slice"
  echo
  "$build"/bench/keltrix_volume_quality 256 0.3 2
} > "$out"
echo "results written to $out"
