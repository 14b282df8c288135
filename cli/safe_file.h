// The one place where the program touches files: inputs are opened as
// regular files only and read with every byte accounted for; outputs are
// written beside their final name, synced and renamed into place only when
// complete, keep the permissions of a file they replace (a new one gets the
// umask's), and are removed on failure and on SIGINT, SIGTERM, SIGHUP and
// SIGQUIT. Every reader and writer of a format goes through these.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "map_file.h"

namespace keltrix::cli {

// errno in words, as strerror gives it.
std::string reasonOf(int error);

// An input file, open for reading. Refuses anything but a regular file
// (folders, FIFOs, devices, sockets) without blocking on it.
class InputFile {
 public:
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

// Sizes in words: "80 bytes", "8.0 GiB".
std::string bytesInWords(std::uint64_t bytes);

// Refuses a map whose values do not fit in what the file holds (for formats
// whose data cannot be smaller than the values).
void checkHolds(const InputFile& file, std::uint64_t from, std::uint64_t needed,
                const std::string& what);

// The output under construction: a new file beside `target`, named
// ".STEM.part-XXXXXX.EXT" for a target "STEM.EXT", so that libraries that
// go by the extension, or name companion files after it, see the target's.
class PendingFile {
 public:
  // Checks that `target` can be replaced (not a folder, FIFO or device) and
  // creates the file beside it. Throws FileError with the reason.
  explicit PendingFile(const std::string& target);
  // Removes the file unless it was committed.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The file's own name, for libraries that write by name, and descriptor.
  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  const std::string& target() const noexcept { return target_; }

  // Appends, checked; FileError("cannot write it: No space left on device").
  void write(const void* bytes, std::size_t count);
  // Writes out what write() holds back.
  void flush();
  // Reserves room for the first `bytes` bytes, so that a full disk or a file
  // size limit is found before the work; where the system cannot reserve,
  // nothing happens.
  void reserve(std::uint64_t bytes);
  // Throws the FileError for an errno a library met while writing.
  [[noreturn]] static void failWrite(int error);

  // The hidden name's part before the extension (".STEM.part-XXXXXX", with
  // its folder), and the target's ("STEM"): a library's companion file
  // named pending-stem + suffix is put in place as target-stem + suffix.
  std::string pendingStem() const;
  std::string targetStem() const;
  // A companion file that a library may write beside this one (a header, a
  // sidecar): removed with it on failure and on signals, and, when it exists
  // at the commit, synced and renamed onto target-stem + its suffix. When
  // it does not exist and `stale` is set, an old file of the final name is
  // removed at the commit, so it cannot describe the new output.
  void addCompanion(const std::string& suffix, bool stale = false);

  // Syncs, closes, gives the file its mode and renames it onto the target,
  // the companions first. A file a library wrote by name is synced by name
  // too.
  void commit();

 private:
  struct Companion {
    std::string suffix;
    bool stale = false;
  };
  void discard() noexcept;
  void drain(const unsigned char* from, std::size_t count);

  std::string target_;
  std::string path_;
  std::size_t stemLength_ = 0;  // of path_, before its extension
  int fd_ = -1;
  mode_t mode_ = 0;
  std::vector<unsigned char> buffer_;
  std::vector<Companion> companions_;
};

// Installs the signal handlers that remove pending files, and makes writes
// past a file size limit fail (EFBIG) instead of ending the process. Call
// once, at the start.
void installFileSafety();

}  // namespace keltrix::cli
