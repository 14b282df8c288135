#include "safe_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace keltrix::cli {

namespace {

// ---- the pending files that a signal removes ----
//
// A signal handler may only use async-signal-safe calls, so the names live
// in fixed buffers, and a slot is marked used only once its name is whole.
// A folder's files are written by several threads at once: a slot is taken
// and given back under a lock (which the handler never takes).
constexpr int kSlots = 64 * 8;  // outputs and their companion files (up to 7 each), of up to 64 workers
std::mutex slotsMutex;
char slotPath[kSlots][PATH_MAX];
volatile sig_atomic_t slotUsed[kSlots];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Outputs whose files are being created, on any thread.
std::atomic<int> creating{0};
static_assert(std::atomic<int>::is_always_lock_free);

void pause(long nanoseconds) {
  const struct timespec wait = {0, nanoseconds};
  nanosleep(&wait, nullptr);
}

extern "C" void removePendingAndDie(int signal) {
  const int saved = errno;
  // The other threads run on meanwhile, and libraries among them create
  // files by name: from here on no thread opens a file. An open already
  // under way may finish later (waiting for the folder, which other threads
  // are creating files in): the outputs' own are waited for (a second at
  // most), and a second sweep a little later removes what others made.
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_NOFILE, &none);
  for (int wait = 0; wait < 1000 && creating.load() > 0; ++wait) pause(1000000);
  for (int sweep = 0; sweep < 2; ++sweep) {
    if (sweep > 0) pause(5000000);
    for (int s = 0; s < kSlots; ++s) {
      if (slotUsed[s]) unlink(slotPath[s]);
    }
  }
  errno = saved;
  // Die of the same signal, so the caller sees how the program ended.
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  raise(signal);
}

// Signals stay blocked while a name is made or dropped together with its
// file, so no signal finds one without the other.
class SignalsHeld {
 public:
  SignalsHeld() noexcept {
    sigset_t all;
    sigemptyset(&all);
    for (int s : kSignals) sigaddset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

int remember(const std::string& path) noexcept {
  if (path.size() >= PATH_MAX) return -1;
  std::lock_guard lock(slotsMutex);
  for (int s = 0; s < kSlots; ++s) {
    if (!slotUsed[s]) {
      std::memcpy(slotPath[s], path.c_str(), path.size() + 1);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      slotUsed[s] = 1;
      return s;
    }
  }
  return -1;
}

// Creates the file of a mkostemps pattern in a slot of its own, so that a
// signal taken on another thread finds its name as soon as it exists.
int createRemembered(std::string& pattern, int suffixLength) noexcept {
  const int slot = remember(pattern);
  char* name = slot >= 0 ? slotPath[slot] : pattern.data();
  ++creating;
  const int fd = mkostemps(name, suffixLength, O_CLOEXEC);
  const int error = errno;
  --creating;
  pattern = name;
  if (fd < 0 && slot >= 0) {
    std::lock_guard lock(slotsMutex);
    slotUsed[slot] = 0;
  }
  errno = error;
  return fd;
}

void forget(const std::string& path) noexcept {
  std::lock_guard lock(slotsMutex);
  for (int s = 0; s < kSlots; ++s) {
    if (slotUsed[s] && path == slotPath[s]) slotUsed[s] = 0;
  }
}

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

}  // namespace

std::string reasonOf(int error) { return std::strerror(error); }

std::string bytesInWords(std::uint64_t bytes) {
  if (bytes < 10240) return std::to_string(bytes) + " bytes";
  char text[64];
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

// ---- inputs ----

InputFile::InputFile(const std::string& path) : path_(path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    const int error = errno;
    if (error == ENOENT) throw FileError("no such file");
    throw FileError("cannot open it: " + reasonOf(error));
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    const int error = errno;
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
  return "/proc/self/fd/" + std::to_string(fd_);
#else
  return path_;
#endif
}

void checkHolds(const InputFile& file, std::uint64_t from, std::uint64_t needed,
                const std::string& what) {
  const std::uint64_t present = file.size() > from ? file.size() - from : 0;
  if (present < needed) {
    throw FileError("truncated: " + what + " needs " + bytesInWords(needed) + " of data, but " +
                    (present == 0 ? std::string("none") : "only " + bytesInWords(present)) +
                    " follow" + (present == 1 ? "s" : ""));
  }
}

// ---- outputs ----

PendingFile::PendingFile(const std::string& target) : target_(target) {
  // A link is followed: the file it names is replaced, the link stays.
  char resolved[PATH_MAX];
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(target.c_str(), resolved)) {
    target_ = resolved;
  }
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
    fd_ = createRemembered(pattern, static_cast<int>(extension.size()));
    if (fd_ < 0) {
      const int error = errno;
      if (error == ENOENT) throw FileError("cannot write it: its folder does not exist");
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
    forget(name);
  }
  companions_.clear();
  unlink(path_.c_str());
  forget(path_);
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
  companions_.push_back({suffix, stale});
  remember(pendingStem() + suffix);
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

void PendingFile::commit() {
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
  std::vector<bool> present(companions_.size());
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
    for (const Companion& c : companions_) forget(pendingStem() + c.suffix);
    companions_.clear();
    forget(path_);
    path_.clear();
  }
  // The rename itself lasts once the folder is synced.
  const int folder = open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

void installFileSafety() {
  struct sigaction action = {};
  action.sa_handler = removePendingAndDie;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int s : kSignals) {
    struct sigaction old;
    // A signal ignored by whoever started us stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace keltrix::cli
