// An input file, opened as a regular file only and read with every byte
// accounted for. Every reader of a format reads through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "file_error.h"

namespace keltrix::files {

class InputFile {
 public:
  // Refuses anything but a regular file (folders, FIFOs, devices, sockets)
  // without blocking on it. Throws FileError.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }

  // Exactly `bytes` bytes from `offset`; FileError("truncated: ...") when the
  // file ends before them.
  void readAt(std::uint64_t offset, void* into, std::size_t bytes) const;
  // A name under which libraries that open by name find this very file
  // (not whatever the name points to by then).
  std::string nameForLibraries() const;

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Refuses a map whose values do not fit in what the file holds (for formats
// whose data cannot be smaller than the values).
void checkHolds(const InputFile& file, std::uint64_t from, std::uint64_t needed,
                const std::string& what);

}  // namespace keltrix::files
