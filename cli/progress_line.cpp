#include "progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "files/pending_registry.h"
#include "messages.h"

namespace keltrix::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Work shorter than this shows nothing; then the line is drawn every turn.
constexpr std::chrono::milliseconds kDefaultDelay{1500};
constexpr std::chrono::milliseconds kTurn{200};

// The tests see the line at once, and often, with KELTRIX_PROGRESS_DELAY_MS=0.
std::chrono::milliseconds delay() {
  const char* text = std::getenv("KELTRIX_PROGRESS_DELAY_MS");
  if (text == nullptr || *text == '\0') return kDefaultDelay;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  return *end == '\0' && ms >= 0 ? std::chrono::milliseconds(ms) : kDefaultDelay;
}

std::size_t terminalColumns() {
  struct winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
  return 80;
}

// The one terminal line, shared by the progress thread and the summaries.
std::mutex terminalMutex;
std::string drawnLine;
std::size_t drawnLength = 0;  // of the line on the terminal; 0: none

void writeAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;  // a terminal gone: nothing more to show
    at += static_cast<std::size_t>(n);
  }
}

// Without escape sequences, so that any terminal shows it: back to the
// start, spaces over what was there, back again. Under terminalMutex.
std::string erasure() {
  if (drawnLength == 0) return "";
  return "\r" + std::string(drawnLength, ' ') + "\r";
}

void draw(const std::string& text) {
  std::lock_guard lock(terminalMutex);
  std::string line = printable(text);
  const std::size_t room = terminalColumns() - 1;  // the cursor stays on the line
  if (line.size() > room) line.resize(room);
  if (drawnLength > 0 && line == drawnLine) return;
  std::string bytes = "\r" + line;
  if (line.size() < drawnLength) bytes += std::string(drawnLength - line.size(), ' ') + "\r" + line;
  writeAll(STDERR_FILENO, bytes);
  drawnLength = line.size();
  drawnLine = line;
  files::endLineOnSignal(true);
}

void erase() {
  std::lock_guard lock(terminalMutex);
  writeAll(STDERR_FILENO, erasure());
  drawnLength = 0;
  files::endLineOnSignal(false);
}

std::string percent(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return "";
  return ", " + std::to_string(part * 100 / whole) + "%";
}

std::string engineText(const UnwrapProgress& p) {
  switch (p.stage.load()) {
    case UnwrapProgress::joining:
      return "joining pairs" + percent(p.pairsJoined.load(), p.pairCount.load());
    case UnwrapProgress::writing:
    case UnwrapProgress::finished:
      return "unwrapped";
    default:
      return "preparing pixels and pairs";
  }
}

}  // namespace

std::string progressText(const std::string& name, const WorkProgress& work, double seconds) {
  std::string what;
  switch (work.step.load()) {
    case WorkProgress::reading:
      what = "reading";
      break;
    case WorkProgress::writing:
      what = "writing";
      break;
    case WorkProgress::done:
      what = "done";
      break;
    default:
      if (work.items > 0) {
        what = std::to_string(work.itemsDone.load()) + " of " + std::to_string(work.items) + " " + work.noun +
               (work.items == 1 ? "" : "s") + " done";
      } else {
        what = engineText(work.engine);
      }
  }
  return "keltrix: " + name + ": " + what + " (" + std::to_string(static_cast<long long>(seconds)) + " s)";
}

ProgressLine::ProgressLine(bool wanted, std::string name, WorkProgress& work)
    : name_(std::move(name)), work_(work) {
  if (!wanted || !isatty(STDERR_FILENO)) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the work goes on without its line.
  }
}

ProgressLine::~ProgressLine() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
  erase();
}

void ProgressLine::run() {
  const Clock::time_point start = Clock::now();
  const std::chrono::milliseconds after = delay();
  const auto turn = std::clamp(after, std::chrono::milliseconds(5), kTurn);
  std::unique_lock lock(mutex_);
  if (stop_.wait_until(lock, start + after, [&] { return stopping_; })) return;
  for (;;) {
    if (work_.step.load() != WorkProgress::done) {
      draw(progressText(name_, work_, std::chrono::duration<double>(Clock::now() - start).count()));
    }
    if (stop_.wait_for(lock, turn, [&] { return stopping_; })) return;
  }
}

bool printAboveProgress(std::FILE* stream, const std::string& text) {
  std::lock_guard lock(terminalMutex);
  if (drawnLength > 0) {
    writeAll(STDERR_FILENO, erasure());
    drawnLength = 0;
  }
  std::fputs(text.c_str(), stream);
  return std::fflush(stream) == 0;
}

}  // namespace keltrix::cli
