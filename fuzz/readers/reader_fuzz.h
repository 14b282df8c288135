// Shared by the reader fuzz targets: the input bytes as a file in memory,
// read through the reader the table of formats names for an extension, as
// the program opens files.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "files/input_file.h"
#include "formats/array_shape.h"
#include "formats/format_table.h"

namespace keltrix::fuzz {

// Maps are kept small enough for the fuzzer's memory limits.
constexpr std::uint64_t kAllocationCeiling = std::uint64_t{64} << 20;

// Runs use(file) on the bytes as a regular file; a FileError is a fine
// answer, anything else (a crash, a hang, another exception) is not.
inline void readAsFile(const std::uint8_t* data, std::size_t size,
                       const std::function<void(files::InputFile&)>& use) {
  formats::limitAllocations(kAllocationCeiling);
  const int fd = memfd_create("keltrix-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = write(fd, data + done, size - done);
    if (put <= 0) std::abort();
    done += static_cast<std::size_t>(put);
  }
  try {
    files::InputFile file("/proc/self/fd/" + std::to_string(fd));
    use(file);
  } catch (const files::FileError&) {
  }
  close(fd);
}

// The bytes read as a file of `extension` with these options; what is read
// must hold as many values as its shape says.
inline formats::PhaseMap readThrough(const std::string& extension, files::InputFile& file,
                                     const formats::ReadOptions& options) {
  formats::PhaseMap map = formats::formatOf("fuzz." + extension).read(file, options);
  if (map.values.size() != static_cast<std::size_t>(map.rows * map.cols * map.slices * map.frames)) __builtin_trap();
  return map;
}

}  // namespace keltrix::fuzz
