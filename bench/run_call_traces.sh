#!/usr/bin/env bash
# Traced whole calls, one per fresh process, each line with the load average
# it started under: where the time of each call went.
#   bash bench/run_call_traces.sh [BUILD_DIR] > FILE
# KELTRIX_TRACE_RUNS (10), KELTRIX_TRACE_KINDS ("smooth"), KELTRIX_TRACE_SIDE
# (4096) and KELTRIX_TRACE_THREADS ("0": every core) choose the calls; the
# kinds and thread counts are interleaved run by run.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
runs="${KELTRIX_TRACE_RUNS:-10}"
kinds="${KELTRIX_TRACE_KINDS:-smooth}"
side="${KELTRIX_TRACE_SIDE:-4096}"
threads="${KELTRIX_TRACE_THREADS:-0}"
maps="$(mktemp -d)"
trap 'rm -rf "$maps"' EXIT
for run in $(seq "$runs"); do
  for kind in $kinds; do
    for t in $threads; do
      load=$(cut -d' ' -f1 /proc/loadavg)
      echo "run=$run load=$load $("$build"/bench/keltrix_call_trace "$kind" "$side" "$t" --maps "$maps")"
    done
  done
done
