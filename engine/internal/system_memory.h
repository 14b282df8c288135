// How much memory a call can still have, by what the system says: checked
// before the working arrays are obtained, because Linux grants blocks lazily
// and ends the process (the OOM killer) once their pages cannot be had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace keltrix {

// Each figure in bytes; empty where the system says nothing (or sets no
// limit).
struct MemoryReport {
  std::optional<std::uint64_t> available;    // available memory plus free swap
  std::optional<std::uint64_t> cgroupRoom;   // the tightest memory cgroup's limit less its use
  std::optional<std::uint64_t> addressRoom;  // address-space limit less the address space in use
  std::optional<std::uint64_t> dataRoom;     // data limit less the data in use

  // The least of the figures (all of memory when there are none).
  std::uint64_t obtainable() const noexcept;
};

// Limits of the process as getrlimit gives them; empty for no limit.
struct ProcessLimits {
  std::optional<std::uint64_t> addressSpace;  // RLIMIT_AS
  std::optional<std::uint64_t> data;          // RLIMIT_DATA
};

// Reads proc/meminfo, proc/self/status, proc/self/cgroup, proc/self/mountinfo
// and the memory cgroup's files below `root` ("/" for the running system).
MemoryReport readMemoryReport(const std::string& root, const ProcessLimits& limits);

// The running process's limits.
ProcessLimits currentLimits() noexcept;

}  // namespace keltrix
