#include "internal/free_cores.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "keltrix/batch.h"

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace keltrix {

int freeCoresOf(int cores, int othersRunnable) noexcept {
  return std::max(1, cores - std::max(0, othersRunnable));
}

int othersRunnableIn(std::string_view line) noexcept {
  // The fourth field: "runnable/total".
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return 0;
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return 0;
  }
  int runnable = 0;
  const char* first = line.data() + at;
  const auto [end, error] = std::from_chars(first, line.data() + line.size(), runnable);
  if (error != std::errc{} || end == first || end == line.data() + line.size() || *end != '/') return 0;
  return std::max(0, runnable - 1);
}

int freeCores() noexcept {
  const int cores = threadsOrCores(0);
#if defined(__linux__)
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online != cores) return cores;
  // Tasks that come and go (a kernel thread, a shell) are seen in one look
  // but seldom in all three; a process that keeps a core busy is in all.
  int others = -1;
  for (int look = 0; look < 3; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cores;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0) return cores;
    const int seen = othersRunnableIn({text, static_cast<std::size_t>(n)});
    others = others < 0 ? seen : std::min(others, seen);
  }
  return freeCoresOf(cores, others);
#else
  return cores;
#endif
}

}  // namespace keltrix
