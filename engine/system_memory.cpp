#include "internal/system_memory.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "keltrix/phase_unwrap.h"
#include "keltrix/system_memory.h"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#endif

namespace keltrix {

namespace {

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "key" on its line of a "key value [kB]" file, in bytes.
std::optional<std::uint64_t> fieldOf(const std::string& text, const std::string& key,
                                     std::uint64_t unit) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream rest(line.substr(key.size()));
    std::uint64_t value = 0;
    if (rest >> value) return value * unit;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> numberIn(const std::string& path) {
  const auto text = slurp(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::uint64_t value = 0;
  if (in >> value) return value;
  return std::nullopt;  // "max": no limit
}

std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void keepLeast(std::optional<std::uint64_t>& least, std::uint64_t value) {
  if (!least || value < *least) least = value;
}

// One memory cgroup hierarchy the process is in: its mount point, the
// process's folder below it, and whether it is version 2.
struct Hierarchy {
  std::string mount;
  std::string path;
  bool unified = false;
};

std::vector<Hierarchy> memoryHierarchies(const std::string& root) {
  std::vector<Hierarchy> found;
  const auto cgroups = slurp(root + "/proc/self/cgroup");
  const auto mounts = slurp(root + "/proc/self/mountinfo");
  if (!cgroups || !mounts) return found;
  std::string v1Path, v2Path;
  bool inV1 = false, inV2 = false;
  {
    std::istringstream lines(*cgroups);
    std::string line;
    while (std::getline(lines, line)) {
      // id:controllers:path
      const auto a = line.find(':');
      const auto b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      const std::string path = line.substr(b + 1);
      if (line.compare(0, a, "0") == 0 && controllers.empty()) {
        v2Path = path;
        inV2 = true;
      }
      std::istringstream names(controllers);
      std::string name;
      while (std::getline(names, name, ',')) {
        if (name == "memory") {
          v1Path = path;
          inV1 = true;
        }
      }
    }
  }
  std::istringstream lines(*mounts);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mountpoint options ... - fstype source superoptions
    std::istringstream fields(line);
    std::string id, parent, device, mountRoot, mountPoint;
    fields >> id >> parent >> device >> mountRoot >> mountPoint;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    const bool v2 = type == "cgroup2" && inV2;
    const bool v1 = type == "cgroup" && inV1 && ("," + options + ",").find(",memory,") != std::string::npos;
    if (!v1 && !v2) continue;
    std::string path = v2 ? v2Path : v1Path;
    // The mount shows the hierarchy from mountRoot down.
    if (mountRoot != "/" && path.compare(0, mountRoot.size(), mountRoot) == 0) {
      path = path.substr(mountRoot.size());
    } else if (mountRoot != "/") {
      path = "/";
    }
    found.push_back({root + mountPoint, path, v2});
  }
  return found;
}

// Room below the tightest limit on the way from the process's cgroup up to
// the hierarchy's top. Page cache that is not in active use counts as room.
std::optional<std::uint64_t> cgroupRoom(const Hierarchy& h) {
  std::optional<std::uint64_t> room;
  std::string path = h.path;
  for (;;) {
    const std::string dir = h.mount + (path == "/" ? "" : path);
    const auto limit = numberIn(dir + (h.unified ? "/memory.max" : "/memory.limit_in_bytes"));
    const auto usage = numberIn(dir + (h.unified ? "/memory.current" : "/memory.usage_in_bytes"));
    // Version 1 writes "no limit" as a huge number.
    if (limit && usage && *limit < (std::uint64_t{1} << 62)) {
      std::uint64_t used = *usage;
      if (const auto stat = slurp(dir + "/memory.stat")) {
        if (const auto inactive = fieldOf(*stat, h.unified ? "inactive_file " : "total_inactive_file ", 1)) {
          used = less(used, *inactive);
        }
      }
      keepLeast(room, less(*limit, used));
    }
    if (path.empty() || path == "/") break;
    const auto slash = path.find_last_of('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return room;
}

}  // namespace

std::uint64_t MemoryReport::obtainable() const noexcept {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const auto& figure : {available, cgroupRoom, addressRoom, dataRoom}) {
    if (figure) least = std::min(least, *figure);
  }
  return least;
}

MemoryReport readMemoryReport(const std::string& root, const ProcessLimits& limits) {
  MemoryReport report;
  const std::string base = root == "/" ? "" : root;
  if (const auto meminfo = slurp(base + "/proc/meminfo")) {
    auto available = fieldOf(*meminfo, "MemAvailable:", 1024);
    if (!available) {  // kernels before 3.14
      const auto free = fieldOf(*meminfo, "MemFree:", 1024);
      const auto cached = fieldOf(*meminfo, "Cached:", 1024);
      if (free) available = *free + cached.value_or(0);
    }
    if (available) report.available = *available + fieldOf(*meminfo, "SwapFree:", 1024).value_or(0);
  }
  for (const Hierarchy& h : memoryHierarchies(base)) {
    if (const auto room = cgroupRoom(h)) keepLeast(report.cgroupRoom, *room);
  }
  const auto status = slurp(base + "/proc/self/status");
  if (limits.addressSpace) {
    const auto used = status ? fieldOf(*status, "VmSize:", 1024) : std::nullopt;
    report.addressRoom = less(*limits.addressSpace, used.value_or(0));
  }
  if (limits.data) {
    const auto used = status ? fieldOf(*status, "VmData:", 1024) : std::nullopt;
    report.dataRoom = less(*limits.data, used.value_or(0));
  }
  return report;
}

ProcessLimits currentLimits() noexcept {
  ProcessLimits limits;
#if defined(__unix__) || defined(__APPLE__)
  struct rlimit r;
  if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) limits.addressSpace = r.rlim_cur;
#if defined(RLIMIT_DATA)
  if (getrlimit(RLIMIT_DATA, &r) == 0 && r.rlim_cur != RLIM_INFINITY) limits.data = r.rlim_cur;
#endif
#endif
  return limits;
}

bool memoryObtainable(std::size_t bytes) noexcept {
  // Asking the system takes a fraction of a millisecond, more than a small
  // map's whole call; a small block that cannot be had fails cleanly in the
  // allocator, or the process has run out of memory whatever it does.
  constexpr std::size_t kAlwaysAsked = std::size_t{64} << 20;
  if (bytes < kAlwaysAsked) return true;
  try {
#if defined(__linux__)
    return bytes <= readMemoryReport("/", currentLimits()).obtainable();
#elif defined(_WIN32)
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    // Wine answers all zeros to a thread that asks while another does.
    if (!GlobalMemoryStatusEx(&status) || status.ullTotalPageFile == 0) return true;
    return bytes <= status.ullAvailPageFile && bytes <= status.ullAvailVirtual;
#else
    MemoryReport report;
    const ProcessLimits limits = currentLimits();
    report.addressRoom = limits.addressSpace;
    report.dataRoom = limits.data;
    return bytes <= report.obtainable();
#endif
  } catch (...) {
    return false;  // not even the report could be had
  }
}

}  // namespace keltrix
