// Shared by the reader fuzz targets: the input bytes as a file in memory,
// read through the program's own reader, as the program opens files.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "array_shape.h"
#include "map_file.h"
#include "safe_file.h"

namespace keltrix::fuzz {

// Maps are kept small enough for the fuzzer's memory limits.
constexpr std::uint64_t kAllocationCeiling = std::uint64_t{64} << 20;

// Runs read(file) on the bytes as a regular file; a FileError is a fine
// answer, anything else (a crash, a hang, another exception) is not.
inline void readAsFile(const std::uint8_t* data, std::size_t size,
                       const std::function<void(cli::InputFile&)>& read) {
  cli::limitAllocations(kAllocationCeiling);
  const int fd = memfd_create("keltrix-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = write(fd, data + done, size - done);
    if (put <= 0) std::abort();
    done += static_cast<std::size_t>(put);
  }
  try {
    cli::InputFile file("/proc/self/fd/" + std::to_string(fd));
    read(file);
  } catch (const cli::FileError&) {
  }
  close(fd);
}

}  // namespace keltrix::fuzz
