#include "pending_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "paths.h"
#include "pending_registry.h"

namespace keltrix::files {

namespace {

// The process's umask, read once: reading it means setting it, and outputs
// begun on several threads at once would otherwise leave it at 0 (every
// later output world-writable). The program never changes it.
mode_t currentUmask() {
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

constexpr const char* kTooManyAtOnce =
    "cannot write it: more outputs are being written at once than a signal could clean up";

// The name a link stands for, through every link of a chain, whether or
// not its last target exists: writes go where the links lead, as a shell's
// redirection, numpy.save and GDAL write through them, and a dangling
// link's target is made. Empty when `path` is no link.
std::string linkTarget(const std::string& path) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return hop == 0 ? "" : at;
    std::vector<char> to(PATH_MAX);
    const ssize_t n = readlink(at.c_str(), to.data(), to.size() - 1);
    if (n < 0) throw FileError("cannot write it: " + reasonOf(errno));
    const std::string next(to.data(), static_cast<std::size_t>(n));
    at = next.starts_with('/') ? next : folderOf(at) + "/" + next;
  }
  throw FileError("cannot write it: " + reasonOf(ELOOP));
}

}  // namespace

PendingFile::PendingFile(const std::string& target) : target_(target) {
  // A link stays, and the file it leads to is written (made, when it does
  // not exist yet).
  const std::string linked = linkTarget(target);
  if (!linked.empty()) target_ = linked;
  struct stat st;
  mode_ = 0666 & ~currentUmask();
  if (stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw FileError("is a folder");
    if (!S_ISREG(st.st_mode)) throw FileError("exists and is not a regular file; it is left alone");
    mode_ = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    throw FileError("cannot write it: " + reasonOf(errno));
  }
  // A hidden name beside the target, short enough for any target name,
  // ending in the target's extension (one of up to 16 characters; a name
  // may be all extension, as ".tif" is).
  std::string stem = baseOf(target_);
  std::string extension;
  const auto dot = stem.find_last_of('.');
  if (dot != std::string::npos && stem.size() - dot <= 16) {
    extension = stem.substr(dot);
    stem.resize(dot);
  }
  const std::size_t room = NAME_MAX - 1 - 12 - extension.size();  // "." and ".part-XXXXXX"
  if (stem.size() > room) stem.resize(room);
  std::string pattern = folderOf(target_) + "/." + stem + ".part-XXXXXX" + extension;
  {
    SignalsHeld held;
    fd_ = createPending(pattern, static_cast<int>(extension.size()));
    if (fd_ < 0) {
      const int error = errno;
      if (error == ENOENT && !linked.empty()) {
        throw FileError("cannot write it: it links to " + linked + ", whose folder does not exist");
      }
      if (error == ENOENT) throw FileError("cannot write it: its folder does not exist");
      if (error == EMFILE) throw FileError(kTooManyAtOnce);
      throw FileError("cannot write it: " + reasonOf(error));
    }
    path_ = pattern;
    stemLength_ = path_.size() - extension.size();
  }
  buffer_.reserve(kWriteBuffer);
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() noexcept {
  if (path_.empty()) return;
  SignalsHeld held;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  for (const Companion& c : companions_) {
    const std::string name = pendingStem() + c.suffix;
    unlink(name.c_str());
    forgetPending(name);
  }
  companions_.clear();
  unlink(path_.c_str());
  forgetPending(path_);
  path_.clear();
}

std::string PendingFile::pendingStem() const { return path_.substr(0, stemLength_); }

std::string PendingFile::targetStem() const {
  const std::string base = baseOf(target_);
  const std::string extension = path_.substr(stemLength_);
  return folderOf(target_) + "/" + base.substr(0, base.size() - extension.size());
}

void PendingFile::addCompanion(const std::string& suffix, bool stale) {
  for (Companion& c : companions_) {
    if (c.suffix == suffix) {
      c.stale = c.stale || stale;
      return;
    }
  }
  SignalsHeld held;
  if (!rememberPending(pendingStem() + suffix)) throw FileError(kTooManyAtOnce);
  companions_.push_back({suffix, stale});
}

void PendingFile::failWrite(int error) {
  throw FileError("cannot write it: " + reasonOf(error));
}

void PendingFile::drain(const unsigned char* from, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd_, from, std::min<std::size_t>(n, std::size_t{1} << 30));
    if (put < 0) {
      if (errno == EINTR) continue;
      failWrite(errno);
    }
    from += put;
    n -= static_cast<std::size_t>(put);
  }
}

void PendingFile::flush() {
  drain(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void PendingFile::write(const void* bytes, std::size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const std::size_t take = std::min(count, kWriteBuffer - buffer_.size());
    buffer_.insert(buffer_.end(), p, p + take);
    p += take;
    count -= take;
    if (buffer_.size() == kWriteBuffer) {
      drain(buffer_.data(), buffer_.size());
      buffer_.clear();
    }
  }
}

void PendingFile::reserve(std::uint64_t bytes) {
#if defined(__linux__)
  if (bytes == 0) return;
  // The size stays as it is, so a library that rewrites the file from its
  // start still writes into the reserved room.
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0) {
    const int error = errno;
    if (error == ENOSPC || error == EFBIG || error == EDQUOT || error == EIO) failWrite(error);
  }
#else
  (void)bytes;
#endif
}

namespace {

// Syncs a file a library wrote by name and gives it its mode. False, with
// errno, on failure; true also when there is no such file (`*present` says).
bool syncByName(const std::string& path, mode_t mode, bool* present) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  *present = fd >= 0;
  if (fd < 0) return errno == ENOENT;
  const bool done = fsync(fd) == 0 && fchmod(fd, mode) == 0;
  const int error = errno;
  if (close(fd) != 0 && done) return false;
  errno = error;
  return done;
}

}  // namespace

void PendingFile::finish() {
  if (finished_) return;
  flush();
  if (fsync(fd_) != 0) failWrite(errno);
  if (fchmod(fd_, mode_) != 0) failWrite(errno);
  // A library that wrote by name may have made the file anew.
  struct stat mine, named;
  if (fstat(fd_, &mine) == 0 && stat(path_.c_str(), &named) == 0 &&
      (mine.st_ino != named.st_ino || mine.st_dev != named.st_dev)) {
    bool present = false;
    if (!syncByName(path_, mode_, &present)) failWrite(errno);
  }
  std::vector<bool>& present = present_;
  present.assign(companions_.size(), false);
  for (std::size_t i = 0; i < companions_.size(); ++i) {
    bool here = false;
    if (!syncByName(pendingStem() + companions_[i].suffix, mode_, &here)) failWrite(errno);
    present[i] = here;
  }
  // A name that a folder holds cannot be renamed onto: found before any
  // rename, so that the old output keeps all of its files.
  for (std::size_t i = 0; i <= companions_.size(); ++i) {
    const bool own = i == companions_.size();
    if (!own && !present[i]) continue;
    const std::string to = own ? target_ : targetStem() + companions_[i].suffix;
    struct stat st;
    if (lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      throw FileError((own ? std::string("cannot put it") : "cannot put " + baseOf(to)) + " in place: " +
                      reasonOf(EISDIR));
    }
  }
  finished_ = true;
}

void PendingFile::commit() {
  finish();
  const std::vector<bool>& present = present_;
  {
    SignalsHeld held;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) failWrite(errno);
    // The companions first, so that the output's own name appears last.
    for (std::size_t i = 0; i < companions_.size(); ++i) {
      const std::string from = pendingStem() + companions_[i].suffix;
      const std::string to = targetStem() + companions_[i].suffix;
      if (present[i]) {
        if (rename(from.c_str(), to.c_str()) != 0) {
          throw FileError("cannot put " + baseOf(to) + " in place: " + reasonOf(errno));
        }
      } else if (companions_[i].stale) {
        unlink(to.c_str());
      }
    }
    if (rename(path_.c_str(), target_.c_str()) != 0) {
      throw FileError("cannot put it in place: " + reasonOf(errno));
    }
    for (const Companion& c : companions_) forgetPending(pendingStem() + c.suffix);
    companions_.clear();
    forgetPending(path_);
    path_.clear();
  }
  // The rename itself lasts once the folder is synced.
  const int folder = open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

}  // namespace keltrix::files
