// An output under construction: written beside its final name, synced and
// renamed into place only when complete, so a failed or interrupted run
// leaves an existing output as it was. It keeps the permissions of a file it
// replaces (a new one gets the umask's), and is removed on failure and on
// signals (pending_registry.h). Every writer of a format writes through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file_error.h"

namespace keltrix::files {

// The output under construction: a new file beside `target`, named
// ".STEM.part-XXXXXX.EXT" for a target "STEM.EXT", so that libraries that
// go by the extension, or name companion files after it, see the target's.
// A target that is a symbolic link (or a chain of them) stays one: the file
// it leads to is written, and made when it does not exist yet.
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

  // Syncs the file and its companions and gives them their mode: all but
  // putting them in place, which then can hardly fail. A file a library
  // wrote by name is synced by name too.
  void finish();
  // Finishes, closes and renames the file onto the target, the companions
  // first.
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
  bool finished_ = false;
  std::vector<bool> present_;  // which companions exist, once finished
};

}  // namespace keltrix::files
