#include "pending_registry.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace keltrix::files {

namespace {

// A slot is marked used only once its name is whole. A folder's files are
// written by several threads at once: a slot is taken and given back under
// a lock (which the handler never takes).
constexpr int kSlots = kMostPendingOutputs * 8;  // outputs and their companion files (up to 7 each)
std::mutex slotsMutex;
char slotPath[kSlots][PATH_MAX];
volatile sig_atomic_t slotUsed[kSlots];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Outputs whose files are being created, on any thread.
std::atomic<int> creating{0};
static_assert(std::atomic<int>::is_always_lock_free);
volatile sig_atomic_t terminalLineShown = 0;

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
  // most), and later sweeps remove what a library's thread, descheduled in
  // the middle of its open on a busy machine, made after the first.
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_NOFILE, &none);
  for (int wait = 0; wait < 1000 && creating.load() > 0; ++wait) pause(1000000);
  constexpr long kSweepsAfter[] = {0, 5000000, 20000000, 75000000};  // ns after the last
  for (const long wait : kSweepsAfter) {
    if (wait > 0) pause(wait);
    for (int s = 0; s < kSlots; ++s) {
      if (slotUsed[s]) unlink(slotPath[s]);
    }
  }
  if (terminalLineShown) {
    const ssize_t written = write(STDERR_FILENO, "\n", 1);
    (void)written;
  }
  errno = saved;
  // Die of the same signal, so the caller sees how the program ended.
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  raise(signal);
}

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

}  // namespace

SignalsHeld::SignalsHeld() noexcept {
  sigset_t all;
  sigemptyset(&all);
  for (int s : kSignals) sigaddset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, &old_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

bool rememberPending(const std::string& path) noexcept { return remember(path) >= 0; }

void endLineOnSignal(bool lineShown) noexcept { terminalLineShown = lineShown ? 1 : 0; }

int createPending(std::string& pattern, int suffixLength) noexcept {
  const int slot = remember(pattern);
  if (slot < 0) {
    errno = EMFILE;
    return -1;
  }
  char* name = slotPath[slot];
  ++creating;
  const int fd = mkostemps(name, suffixLength, O_CLOEXEC);
  const int error = errno;
  --creating;
  pattern = name;
  if (fd < 0) {
    std::lock_guard lock(slotsMutex);
    slotUsed[slot] = 0;
  }
  errno = error;
  return fd;
}

void forgetPending(const std::string& path) noexcept {
  std::lock_guard lock(slotsMutex);
  for (int s = 0; s < kSlots; ++s) {
    if (slotUsed[s] && path == slotPath[s]) slotUsed[s] = 0;
  }
}

void installFileSafety() {
  // A standard stream closed by whoever started us would be the first
  // descriptor an output takes, and the summary would be written into the
  // output: each is held by /dev/null opened for reading, on which writes
  // fail as they would on the closed descriptor (EBADF).
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int held = open("/dev/null", O_RDONLY);
      if (held >= 0 && held != fd) {
        dup2(held, fd);
        close(held);
      }
    }
  }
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
  // A closed standard output (or pipe) fails the write, which the program
  // reports, instead of ending it with its outputs pending.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace keltrix::files
