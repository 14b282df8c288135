# Sourced by the benchmark scripts: where a new record goes, and progress
# lines on the terminal (standard error) while the record is written.

# new_record NAME [PATH]: creates an empty record and prints its path: PATH
# when given, else bench/results/DATE-HHMMSS-NAME-HOST.md. A file that exists
# is refused, so a run never overwrites a record, tracked or not.
new_record() {
  local path=${2:-}
  [ -n "$path" ] || path="bench/results/$(date +%Y-%m-%d-%H%M%S)-$1-$(hostname -s 2>/dev/null || echo machine).md"
  mkdir -p "$(dirname "$path")"
  if ! (set -o noclobber; : > "$path") 2>/dev/null; then
    echo "error: $path exists or cannot be made; records are never overwritten, name another" >&2
    return 1
  fi
  printf '%s\n' "$path"
}

progress_start=$SECONDS

# minutes SECONDS: "45 s", "3 min", "1 h 10 min".
minutes() {
  local s=${1%.*}
  if [ "$s" -lt 90 ]; then echo "$s s"
  elif [ "$s" -lt 5400 ]; then echo "$(((s + 30) / 60)) min"
  else echo "$((s / 3600)) h $(((s % 3600 + 30) / 60)) min"; fi
}

# progress TEXT: one line on standard error, after the time since the start.
progress() {
  local t=$((SECONDS - progress_start))
  printf '[%2d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*" >&2
}

# left_after START DONE TOTAL: the time still to go, from the share of the
# work (in any units) done since START (a $SECONDS value).
left_after() {
  awk -v t=$((SECONDS - $1)) -v d="$2" -v n="$3" 'BEGIN { printf "%d", (d > 0 ? t * (n - d) / d : 0) }'
}

# The banner Google Benchmark prints, explained where it shows.
benchmark_banner_note="Debian's libbenchmark is built without NDEBUG, so Google Benchmark prints \
\"***WARNING*** Library was built as DEBUG. Timings may be affected.\" It is about the library's \
own checks around the timed loops; the code timed is keltrix's, built at -O3 by this build."
