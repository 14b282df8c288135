#!/usr/bin/env bash
# Scores every candidate quality rule on maps of known truth and times the
# chosen ones inside the engine's stages; records both, with the machine, in
# bench/results/. Usage: bash bench/run_quality_rules.sh [BUILD_DIR [CASE_DIR]]
# The cases (about 4 GB) are written to CASE_DIR (default: a temporary
# folder, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
build="${1:-build/release}"
cases="${2:-}"
if [ -z "$cases" ]; then
  cases=$(mktemp -d)
  trap 'rm -rf "$cases"' EXIT
fi
cmake --build "$build" --target keltrix_quality_scores keltrix_quality_timing >/dev/null

kinds=dem-slope-L1:24,dem-slope-L4:12,dem-slope-L16:12,dem-field-L1:24,dem-field-L4:12
kinds+=,dem-field-L16:12,dem-dense-L4:12,dem-dense-L16:12,dem-field-L1-boxcar3:12
kinds+=,coast-masked-L4:24,coast-sea-L4:24,coast-sea-L4-boxcar3:32
kinds+=,mri-snr2:32,mri-snr3:32,mri-snr3-bright:32,mri-snr2-masked:32,mri-snr3-masked:32
rules=none,quality:0.5,quality:1,quality:2,div,div2,div3,divsqrt,oneminus,keysum,keyinv3
rules+=,keyprod,keymin,keymin2,inv,neglog,blend-inv:0.5,blend-inv:1,blend-inv:4,blend-inv:16
rules+=,blend-inv2:1,blend-inv2:4,blend-log:4,blend-log:16
timed=quality:0.5,quality:1,quality:2
threads=8

python3 bench/quality_cases.py "$cases" --kinds "$kinds"
out="bench/results/$(date +%Y-%m-%d)-quality-rules-$(hostname -s 2>/dev/null || echo machine).md"
mkdir -p bench/results
{
  echo "# How a user's quality map guides the order: candidate rules, $(date -u +'%Y-%m-%d %H:%M UTC')"
  echo
  echo "## Machine"
  echo
  describe_machine
  echo
  echo "## Cases"
  echo
  echo '```'
  python3 bench/quality_cases.py --help | sed -n '/^Kinds/,/^positional/p' | sed '$d'
  echo '```'
  echo
  echo "Seeds per kind: \`$kinds\`."
  echo
  echo "## Pixels off the truth"
  echo
  echo "\`keltrix_quality_scores CASES --rules $rules --threads $threads\`"
  echo
  "$build"/bench/keltrix_quality_scores "$cases" --rules "$rules" --threads "$threads"
  echo
  echo "## Time in the engine's stages, $threads threads"
  echo
  echo "\`keltrix_quality_timing CASES --rules $timed --cases '-s1\$' --threads $threads --repeats 21\`"
  echo
  "$build"/bench/keltrix_quality_timing "$cases" --rules "$timed" --cases '-s1$' --threads "$threads" --repeats 21
  echo
  echo "## Time in the engine's stages, 1 thread"
  echo
  echo "\`keltrix_quality_timing CASES --rules $timed --cases '-s1\$' --threads 1 --repeats 11\`"
  echo
  "$build"/bench/keltrix_quality_timing "$cases" --rules "$timed" --cases '-s1$' --threads 1 --repeats 11
  echo
  echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$out"
echo "wrote $out"
