#!/usr/bin/env bash
# Whole calls, one per fresh process, many of each, taking turns with the
# least-squares unwrapper in the same run (A B A B ...); each row reports the
# median, worst and best call and the peak memory. The record, with the
# machine, goes to a new file in bench/results/ (never over an old one).
#   bash bench/run_distributions.sh [OPTIONS]      (--help lists them)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
. bench/records.sh

usage() {
  cat <<'EOF'
usage: bash bench/run_distributions.sh [OPTIONS]
  --runs N              calls of each implementation in each row (10)
  --sections LIST       any of kinds,large,volume,loaded (all four):
                          kinds   each kind at SIDE^2, on each of --threads
                          large   smooth LARGE^2 on every core
                          volume  a smooth volume on every core
                          loaded  smooth SIDE^2 on every core while spinning
                                  processes keep --busy cores busy, each beside
                                  a quiet call on the cores left free
  --kinds LIST          kinds of the kinds section (smooth,noise,plane,constant)
  --side N              side of the kinds and loaded maps (4096)
  --large N             side of the large map (8192)
  --volume MxNxK        the volume (256x256x256)
  --threads LIST        thread counts of the kinds section, all = every core (all,1):
                        threads 0, the default, which leaves out cores that other
                        tasks hold as a call starts
  --busy LIST           cores kept busy in the loaded section, half = cores/2 (2,half)
  --build [LABEL=]DIR   a build to time (default build/release, labelled engine);
                        give it twice (before=DIR1 after=DIR2) and the two take
                        turns call by call, for before and after in one run
  --no-lsq              leave out the least-squares unwrapper
  --no-build            time the builds as they are, without building first
  --wait-idle N         before each round, wait until at most N other tasks are
                        runnable (the median of five looks over a second), at
                        most --wait-max seconds (600) a round; for a shared machine
  --out FILE            the record (default bench/results/DATE-TIME-distributions-HOST.md)
  --dry-run             list the rows and the time they would take, run nothing
EOF
}

command_line="bash bench/run_distributions.sh${*:+ $*}"
cores=$(nproc)
runs=10
sections=kinds,large,volume,loaded
kinds=smooth,noise,plane,constant
side=4096
large=8192
volume=256x256x256
threads_list=all,1
busy_list=2,half
build_args=()
lsq=1
build_first=1
out=""
dry=0
wait_idle=""
wait_max=600
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --sections) sections=$2; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    --side) side=$2; shift 2 ;;
    --large) large=$2; shift 2 ;;
    --volume) volume=$2; shift 2 ;;
    --threads) threads_list=$2; shift 2 ;;
    --busy) busy_list=$2; shift 2 ;;
    --build) build_args+=("$2"); shift 2 ;;
    --no-lsq) lsq=0; shift ;;
    --no-build) build_first=0; shift ;;
    --out) out=$2; shift 2 ;;
    --dry-run) dry=1; shift ;;
    --wait-idle) wait_idle=$2; shift 2 ;;
    --wait-max) wait_max=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
[ ${#build_args[@]} -gt 0 ] || build_args=(engine=build/release)

# The builds: a label, a folder, and the program that times one call there.
# A build from before keltrix_whole_call has keltrix_peak_memory, which times
# the engine as well but tells less of the process.
labels=() dirs=()
declare -A driver_of style_of dir_of
for i in "${!build_args[@]}"; do
  arg=${build_args[$i]}
  if [[ $arg == *=* ]]; then label=${arg%%=*} dir=${arg#*=}
  elif [ ${#build_args[@]} -eq 1 ]; then label=engine dir=$arg
  else label=engine-$((i + 1)) dir=$arg; fi
  [ -n "${dir_of[$label]:-}" ] && { echo "two builds are labelled $label" >&2; exit 2; }
  [[ $label == lsq || $label == *:* ]] && { echo "a build cannot be labelled $label" >&2; exit 2; }
  labels+=("$label") dirs+=("$dir") dir_of[$label]=$dir
done
lsq_driver=""
for label in "${labels[@]}"; do
  dir=${dir_of[$label]}
  if [ "$build_first" = 1 ] && [ "$dry" = 0 ]; then
    cmake --build "$dir" -j 8 --target keltrix_whole_call >/dev/null 2>&1 ||
      cmake --build "$dir" -j 8 --target keltrix_peak_memory >/dev/null
  fi
  if [ -x "$dir/bench/keltrix_whole_call" ]; then
    driver_of[$label]=$dir/bench/keltrix_whole_call style_of[$label]=whole
    [ -n "$lsq_driver" ] || lsq_driver=$dir/bench/keltrix_whole_call
  elif [ -x "$dir/bench/keltrix_peak_memory" ]; then
    driver_of[$label]=$dir/bench/keltrix_peak_memory style_of[$label]=peak
  elif [ "$dry" = 0 ]; then
    echo "$dir has neither bench/keltrix_whole_call nor bench/keltrix_peak_memory" >&2; exit 2
  fi
done
if [ "$lsq" = 1 ] && [ -z "$lsq_driver" ] && [ "$dry" = 0 ]; then
  echo "the least-squares unwrapper needs a build with bench/keltrix_whole_call (or --no-lsq)" >&2; exit 2
fi
driver_of[lsq]=$lsq_driver style_of[lsq]=whole

on_threads() { [ "$1" = 0 ] && echo "on every core" || { [ "$1" = 1 ] && echo "on 1 thread" || echo "on $1 threads"; }; }
# "all" is the engine's default, threads 0: every core that no other task holds.
threads_of() { [ "$1" = all ] && echo 0 || echo "$1"; }
shown_threads() { [ "$1" = 0 ] && echo all || echo "$1"; }
busy_of() { [ "$1" = half ] && echo $((cores / 2)) || echo "$1"; }

# A call is LABEL:IMPL:KIND:GRID:THREADS:BUSY; a group is the calls that take
# turns, one of each per round, and a title.
group_titles=() group_calls=()
add_group() { # TITLE KIND GRID THREADS BUSY [KIND GRID THREADS BUSY ...]
  local title=$1 calls="" label
  shift
  while [ $# -gt 0 ]; do
    for label in "${labels[@]}"; do calls+="$label:engine:$1:$2:$3:$4 "; done
    [ "$lsq" = 1 ] && calls+="lsq:lsq:$1:$2:$3:$4 "
    shift 4
  done
  group_titles+=("$title") group_calls+=("$calls")
}
IFS=, read -ra kind_items <<<"$kinds"
IFS=, read -ra thread_items <<<"$threads_list"
IFS=, read -ra busy_items <<<"$busy_list"
IFS=, read -ra section_items <<<"$sections"
for section in "${section_items[@]}"; do
  case $section in
    kinds)
      for kind in "${kind_items[@]}"; do
        for t in "${thread_items[@]}"; do
          t=$(threads_of "$t")
          add_group "$kind ${side}^2 $(on_threads "$t")" "$kind" "$side" "$t" 0
        done
      done ;;
    large) add_group "smooth ${large}^2 $(on_threads 0)" smooth "$large" 0 0 ;;
    volume) add_group "smooth volume $volume $(on_threads 0)" smooth "$volume" 0 0 ;;
    loaded)
      for b in "${busy_items[@]}"; do
        b=$(busy_of "$b")
        [ "$b" -ge 1 ] && [ "$b" -lt "$cores" ] || { echo "cannot keep $b of $cores cores busy" >&2; exit 2; }
        add_group "smooth ${side}^2: every core with $b cores busy, and $((cores - b)) threads on a quiet machine" \
          smooth "$side" 0 "$b" smooth "$side" $((cores - b)) 0
      done ;;
    *) echo "unknown section $section" >&2; exit 2 ;;
  esac
done

# A rough cost of one call on a 15-core machine like the one of the records,
# process included, only for saying how long a run takes.
guess() { # IMPL GRID THREADS
  local n t=$3
  [ "$t" != 0 ] || t=$cores
  if [[ $2 == *x*x* ]]; then n=$(( ${2//x/*} )); else n=$(($2 * $2)); fi
  awk -v impl="$1" -v n="$n" -v t="$t" -v v="$([[ $2 == *x*x* ]] && echo 1.3 || echo 1)" 'BEGIN {
    p = n / 16777216
    s = impl == "make" ? 1.6 * p : impl == "lsq" ? 1.3 * p / t ^ 0.8 : v * 4.5 * p / t ^ 0.75
    printf "%.2f", s + 0.1 + 0.02 * p }'
}
group_guess=()
total_guess=0
for g in "${!group_calls[@]}"; do
  sum=0
  for call in ${group_calls[$g]}; do
    IFS=: read -r _ impl _ grid threads _ <<<"$call"
    sum=$(awk -v a="$sum" -v b="$(guess "$impl" "$grid" "$threads")" 'BEGIN { print a + b }')
  done
  # Making the map, once per run for each.
  IFS=: read -r _ _ kind grid _ _ <<<"${group_calls[$g]%% *}"
  if [[ " ${made_maps:-} " != *" $kind:$grid "* ]]; then
    made_maps="${made_maps:-} $kind:$grid"
    sum=$(awk -v a="$sum" -v m="$(guess make "$grid" 1)" -v r="$runs" 'BEGIN { print a + m / r }')
  fi
  group_guess+=("$(awk -v s="$sum" -v r="$runs" 'BEGIN { printf "%d", s * r + 3 }')")
  total_guess=$((total_guess + ${group_guess[$g]}))
done

ncalls=0
for g in "${!group_calls[@]}"; do set -- ${group_calls[$g]}; ncalls=$((ncalls + $# * runs)); done
progress "${#group_calls[@]} groups, $ncalls calls in fresh processes, about $(minutes "$total_guess") (more on a busy machine):"
for g in "${!group_calls[@]}"; do progress "  ${group_titles[$g]}: about $(minutes "${group_guess[$g]}")"; done
[ "$dry" = 0 ] || exit 0

out=$(new_record distributions "$out")
data=${out%.md}.tsv
if ! (set -o noclobber; : > "$data") 2>/dev/null; then echo "error: $data exists" >&2; exit 1; fi
maps=$(mktemp -d "${dirs[0]}/distribution-maps.XXXXXX")

# Spinning processes that keep cores busy; all of them stop when the script
# does. Called only from the script's own shell, never in a subshell, so the
# list is whole.
spinners=()
set_busy() {
  local want=$1 changed=0
  while [ ${#spinners[@]} -lt "$want" ]; do
    # Spins; stops by itself too if this script is gone.
    bash -c "while kill -0 $$ 2>/dev/null; do for i in {1..100000}; do :; done; done" \
      </dev/null >/dev/null 2>&1 &
    spinners+=($!) changed=1
  done
  while [ ${#spinners[@]} -gt "$want" ]; do
    kill "${spinners[-1]}" 2>/dev/null || true
    wait "${spinners[-1]}" 2>/dev/null || true
    unset 'spinners[-1]'
    changed=1
  done
  [ "$changed" = 0 ] || sleep 0.3
}
finished=0
cleanup() {
  set_busy 0
  rm -rf "$maps"
  if [ "$finished" = 0 ]; then
    rm -f "$out" "$data"
    echo "stopped: no record written" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Tasks runnable besides the one reading (procs_running counts it).
others_running() { awk '$1 == "procs_running" { print $2 - 1 }' /proc/stat; }
# The median of five looks over a second.
others_running_median() {
  local i
  for i in 1 2 3 4 5; do others_running; sleep 0.2; done | sort -n | sed -n 3p
}
waited_total=0
wait_for_idle() {
  [ -n "$wait_idle" ] || return 0
  local start=$SECONDS now
  now=$(others_running_median)
  [ "$now" -le "$wait_idle" ] && return 0
  progress "  waiting for at most $wait_idle other runnable tasks (now $now), up to $(minutes "$wait_max")"
  while [ "$now" -gt "$wait_idle" ] && [ $((SECONDS - start)) -lt "$wait_max" ]; do
    sleep 5
    now=$(others_running_median)
  done
  waited_total=$((waited_total + SECONDS - start))
  progress "  waited $(minutes $((SECONDS - start))): $now other runnable tasks"
}

# One call, in this shell (it may start or stop spinners); appends its line
# to the data (key, round, the fields below, the 1-min load after it, the
# other tasks runnable before it, this script's spinners among them) and sets
# call_seconds.
fields="seconds planning bytes_per_element user_s sys_s minor_faults voluntary_switches involuntary_switches"
run_call() { # CALL ROUND
  local label impl kind grid threads busy line driver
  IFS=: read -r label impl kind grid threads busy <<<"$1"
  set_busy "$busy"
  driver=${driver_of[$label]}
  running=$(others_running)
  if [ "${style_of[$label]}" = whole ]; then
    line=$("$driver" "$impl" "$kind" "$grid" "$threads" --maps "$maps")
  else
    line=$("$driver" "$impl" "$kind" "$grid" "$threads" |
      awk '{ printf "seconds=%s planning=0 bytes_per_element=%s", $5, $7 }')
  fi
  printf '%s\t%s' "$1" "$2" >>"$data"
  for f in $fields; do
    printf '\t%s' "$(sed -n "s/.*\b$f=\([^ ]*\).*/\1/p" <<<"$line" | grep . || echo -)" >>"$data"
  done
  printf '\t%s\t%s\n' "$(cut -d' ' -f1 /proc/loadavg)" "$running" >>"$data"
  call_seconds=$(sed -n 's/.*\bseconds=\([^ ]*\).*/\1/p' <<<"$line")
}

progress "record: $out (every call: $data)"
machine=$(describe_machine)
done_guess=0
for g in "${!group_calls[@]}"; do
  group_start=$SECONDS
  progress "group $((g + 1))/${#group_calls[@]}: ${group_titles[$g]}, $runs rounds (about $(minutes "${group_guess[$g]}"))"
  for round in $(seq 1 "$runs"); do
    wait_for_idle
    summary=""
    for call in ${group_calls[$g]}; do
      IFS=: read -r label _ _ _ threads busy <<<"$call"
      run_call "$call" "$round"
      tag="$label/$(shown_threads "$threads")"
      [ "$busy" = 0 ] || tag+=" ($busy busy)"
      summary+=" $tag $(printf '%.3f' "$call_seconds") s,"
    done
    left=$(( $(left_after "$group_start" "$round" "$runs") ))
    later=$(awk -v a="$total_guess" -v d="$done_guess" -v g="${group_guess[$g]}" 'BEGIN { printf "%d", a - d - g }')
    progress "  round $round/$runs:${summary%,}; about $(minutes "$left") left in this group, $(minutes $((left + later))) in all"
  done
  set_busy 0
  done_guess=$((done_guess + ${group_guess[$g]}))
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
took=$(minutes $((SECONDS - progress_start)))

# Statistics of one column (3 = seconds, 5 = bytes per element, ...) of a
# row: count, median, best, worst.
stats() { # KEY COLUMN
  awk -F'\t' -v k="$1" -v c="$2" '$1 == k && $c != "-" { print $c }' "$data" | sort -g |
    awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "0 - - -"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%d %.4f %.4f %.4f\n", NR, m, v[1], v[NR] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
f3() { awk -v a="$1" 'BEGIN { if (a == "-") print "-"; else printf "%.3f", a }'; }
rows=()
for g in "${!group_calls[@]}"; do for call in ${group_calls[$g]}; do rows+=("$call"); done; done
describe_row() { # CALL: "map | grid | threads | busy | implementation"
  local label impl kind grid threads busy
  IFS=: read -r label impl kind grid threads busy <<<"$1"
  [[ $grid == *x* ]] || grid="${grid}^2"
  echo "$kind | $grid | $(shown_threads "$threads") | $busy | $label"
}

{
  echo "# keltrix: whole calls in fresh processes, $(date -u +'%Y-%m-%d %H:%M UTC')"
  echo
  echo "## Machine"
  echo
  echo "$machine"
  echo "load average after: $load_after"
  echo
  echo "## What ran"
  echo
  echo "\`$command_line\` (took $took): $runs calls of each implementation per row, each in a fresh"
  echo "process (\`bench/keltrix_whole_call\`), the calls of a group taking turns round by"
  echo "round. A call's time is the unwrapping call alone: the map is made once per run"
  echo "(\`tests/test_maps.h\`) and read from a file in every process. Peak memory is the"
  echo "process's maximum resident set, input and output included, per element."
  echo "\"lsq\" is the least-squares unwrapper of \`bench/least_squares/\` (FFTW single"
  echo "precision with its threads, plans made with FFTW_ESTIMATE, their making counted in"
  echo "the call's time). \"busy\" cores are kept busy by as many spinning processes."
  echo
  for label in "${labels[@]}"; do
    dir=${dir_of[$label]}
    src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
    commit=$( [ -n "$src" ] && git -C "$src" describe --always --dirty 2>/dev/null || echo unknown)
    echo "- $label: \`$dir\`, source at $commit, timed by \`$(basename "${driver_of[$label]}")\`"
  done
  [ "$lsq" = 1 ] && echo "- lsq: \`$lsq_driver\`"
  echo
  echo "## Distributions"
  echo
  echo "| map | grid | threads | busy cores | implementation | calls | median s | worst s | best s | worst / median | median / lsq median | peak bytes per element (worst) |"
  echo "|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"
  for row in "${rows[@]}"; do
    read -r n med best worst < <(stats "$row" 3)
    read -r _ _ _ peak < <(stats "$row" 5)
    IFS=: read -r label impl kind grid threads busy <<<"$row"
    vs=-
    if [ "$label" != lsq ] && [ "$lsq" = 1 ]; then
      read -r _ lsq_med _ _ < <(stats "lsq:lsq:$kind:$grid:$threads:$busy" 3)
      vs=$(ratio "$med" "$lsq_med")
    fi
    echo "| $(describe_row "$row") | $n | $(f3 "$med") | $(f3 "$worst") | $(f3 "$best") | $(ratio "$worst" "$med") | $vs | $(awk -v a="$peak" 'BEGIN { if (a == "-") print "-"; else printf "%.1f", a }') |"
  done
  if [ "$lsq" = 1 ]; then
    planning=$(awk -F'\t' '$1 ~ /^lsq:/ && $4 != "-" { print $4 }' "$data" | sort -g |
      awk '{ v[NR] = $1 } END { if (NR) printf "median %.4f s, worst %.4f s over %d calls", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR], NR }')
    echo
    echo "Least squares' planning (two FFTW_ESTIMATE plans made and destroyed), inside its times: $planning."
  fi
  if [[ ",$sections," == *,loaded,* ]]; then
    echo
    echo "## On a loaded machine, against a quiet call on the cores left free"
    echo
    echo "| busy cores | implementation | loaded median s (every core) | loaded worst s | quiet median s (free cores' threads) | loaded median / quiet median |"
    echo "|---:|---|---:|---:|---:|---:|"
    for b in "${busy_items[@]}"; do
      b=$(busy_of "$b")
      for label in "${labels[@]}" $([ "$lsq" = 1 ] && echo lsq); do
        impl=engine; [ "$label" = lsq ] && impl=lsq
        read -r _ loaded_med _ loaded_worst < <(stats "$label:$impl:smooth:$side:0:$b" 3)
        read -r _ quiet_med _ _ < <(stats "$label:$impl:smooth:$side:$((cores - b)):0" 3)
        echo "| $b | $label | $(f3 "$loaded_med") | $(f3 "$loaded_worst") | $(f3 "$quiet_med") ($((cores - b))) | $(ratio "$loaded_med" "$quiet_med") |"
      done
    done
  fi
  echo
  echo "## What the processes cost (medians over the calls)"
  echo
  echo "Whole processes, reading the map included; \"-\" where the build's program does not tell."
  echo "Other runnable tasks: the system's runnable tasks just before the call, less the"
  echo "script itself (the spinners of loaded rows among them)."
  [ -z "$wait_idle" ] || echo "Each round waited for at most $wait_idle of them first ($(minutes "$waited_total") of waiting in all)."

  echo
  echo "| map | grid | threads | busy cores | implementation | user s | system s | minor page faults | voluntary switches | involuntary switches | other runnable tasks before the call (highest) | 1-min load, lowest–highest |"
  echo "|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---|"
  for row in "${rows[@]}"; do
    cells=""
    for c in 6 7 8 9 10; do
      read -r _ m _ _ < <(stats "$row" "$c")
      cells+=" $(awk -v a="$m" 'BEGIN { if (a == "-") print "-"; else if (a == int(a)) printf "%d", a; else printf "%.2f", a }') |"
    done
    read -r _ m _ hi < <(stats "$row" 12)
    cells+=" $(awk -v a="$m" -v b="$hi" 'BEGIN { if (a == "-") print "-"; else printf "%g (%g)", a, b }') |"
    read -r _ _ lo hi < <(stats "$row" 11)
    echo "| $(describe_row "$row") |$cells $(awk -v a="$lo" -v b="$hi" 'BEGIN { printf "%.2f–%.2f", a, b }') |"
  done
  echo
  echo "## Every call, in the order run (seconds)"
  echo
  echo "| map | grid | threads | busy cores | implementation | calls |"
  echo "|---|---|---:|---:|---|---|"
  for row in "${rows[@]}"; do
    echo "| $(describe_row "$row") | $(awk -F'\t' -v k="$row" '$1 == k { printf "%s%.3f", n++ ? " " : "", $3 }' "$data") |"
  done
  echo
  echo "Every call's fields: \`$(basename "$data")\` (key, round, $fields, 1-min load after the call, other runnable tasks before it)."
} >"$out"
finished=1
progress "results written to $out"
