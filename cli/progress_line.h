// How far long work has come, as one line on a terminal: shown on standard
// error when it is a terminal, once the work has taken a while, rewritten
// in place and erased when the work ends. It never touches standard output
// or the results.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <keltrix/phase_unwrap.h>

namespace keltrix::cli {

// What the work says of itself, written by the threads doing it and read by
// the line's own thread.
struct WorkProgress {
  enum Step : int { reading, unwrapping, writing, done };
  std::atomic<int> step{reading};
  UnwrapProgress engine;  // of one map or volume
  // Of a stack (its maps or volumes) or a folder (its files); no items: one
  // map or volume.
  std::int64_t items = 0;
  std::string noun;  // "map", "volume", "file"
  std::atomic<std::int64_t> itemsDone{0};
};

// The line's text for the work's state after `seconds`, such as
// "keltrix: phase.nii.gz: joining pairs, 45% (3 s)".
std::string progressText(const std::string& name, const WorkProgress& work, double seconds);

// Shows the work's progress while it lives, when `wanted` (not --quiet) and
// standard error is a terminal; erases it when it ends.
class ProgressLine {
 public:
  ProgressLine(bool wanted, std::string name, WorkProgress& work);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool shown() const { return thread_.joinable(); }

 private:
  void run();

  std::string name_;
  WorkProgress& work_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

// Writes `text` to `stream` (standard output's summary lines) and flushes it,
// first erasing a progress line on the terminal, which is drawn again at its
// next turn. False when the stream could not be written.
bool printAboveProgress(std::FILE* stream, const std::string& text);

}  // namespace keltrix::cli
