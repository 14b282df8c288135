# Sourced by the benchmark scripts: prints the machine a run is recorded on.
describe_machine() {
  echo '```'
  lscpu | grep -E '^(Model name|Architecture|CPU\(s\)|Thread|Core|Socket|L1d|L2|L3|NUMA node\(s\))' || true
  free -g | head -2
  echo "kernel $(uname -r), $(c++ --version | head -1)"
  echo "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)"
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo '```'
}
