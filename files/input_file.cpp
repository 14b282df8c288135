/*
 * Opens a path once, keeps the descriptor only if it is a regular file, and serves reads at
 * explicit offsets from it. The size is recorded at opening; checkHolds measures against that
 * figure, while readAt discovers the end of the file by reading.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace keltrix::files {

InputFile::InputFile(const std::string& path) : path_(path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    const int error = errno;
    if (error == ENOENT) throw FileError("no such file");
    throw FileError("cannot open it: " + reasonOf(error));
  }
  struct stat st;
  // Examines the open descriptor, not the path, so the name cannot come to mean another file
  // between check and use.
  if (fstat(fd_, &st) != 0) {
    const int error = errno;
    // The destructor does not run when a constructor throws, so the descriptor is closed here;
    // errno was saved first because close may change it.
    close(fd_);
    throw FileError("cannot open it: " + reasonOf(error));
  }
  const char* kind = nullptr;
  if (S_ISDIR(st.st_mode)) kind = "a folder";
  else if (S_ISFIFO(st.st_mode)) kind = "a FIFO (named pipe)";
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) kind = "a device";
  else if (S_ISSOCK(st.st_mode)) kind = "a socket";
  else if (!S_ISREG(st.st_mode)) kind = "not a regular file";
  if (kind) {
    close(fd_);
    throw FileError(std::string("is ") + kind + ", not a regular file");
  }
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

void InputFile::readAt(std::uint64_t offset, void* into, std::size_t bytes) const {
  auto* p = static_cast<unsigned char*>(into);
  std::size_t done = 0;
  while (done < bytes) {
    const std::size_t chunk = std::min<std::size_t>(bytes - done, std::size_t{1} << 30);
    // pread may return fewer bytes than asked, so the loop resumes at done; it leaves the
    // descriptor's own file position alone.
    const ssize_t got = pread(fd_, p + done, chunk, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError("cannot read it: " + reasonOf(errno));
    }
    if (got == 0) {
      throw FileError("truncated: it ends at byte " + std::to_string(offset + done) + ", " +
                      bytesInWords(bytes - done) + " short of what it describes");
    }
    done += static_cast<std::size_t>(got);
  }
}

std::string InputFile::nameForLibraries() const {
#if defined(__linux__)
  // This name works only while the descriptor stays open, so the InputFile must outlive its use.
  return "/proc/self/fd/" + std::to_string(fd_);
#else
  return path_;
#endif
}

void checkHolds(const InputFile& file, std::uint64_t from, std::uint64_t needed,
                const std::string& what) {
  // A start past the end counts as 0 bytes, since unsigned subtraction would wrap: size 100 from
  // 120 gives 0.
  const std::uint64_t present = file.size() > from ? file.size() - from : 0;
  if (present < needed) {
    throw FileError("truncated: " + what + " needs " + bytesInWords(needed) + " of data, but " +
                    (present == 0 ? std::string("none") : "only " + bytesInWords(present)) +
                    " follow" + (present == 1 ? "s" : ""));
  }
}

}  // namespace keltrix::files
