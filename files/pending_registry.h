// The names of the files being written, which a signal removes: SIGINT,
// SIGTERM, SIGHUP and SIGQUIT end the program without leaving a pending
// output (or a companion file of one) behind. A handler may only make
// async-signal-safe calls, so the names live in fixed slots.
#pragma once

#include <csignal>
#include <string>

namespace keltrix::files {

// Installs the signal handlers that remove pending files, makes writes past
// a file size limit (EFBIG) or to a closed pipe (EPIPE) fail instead of
// ending the process, and keeps a closed standard stream closed to writes
// rather than free for an output to take. Call once, at the start.
void installFileSafety();

// Signals stay blocked while a name is made or dropped together with its
// file, so that no signal finds one without the other.
class SignalsHeld {
 public:
  SignalsHeld() noexcept;
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Outputs that may be written at once (each with up to 7 companion files):
// the registry holds that many names, in fixed slots a handler can read.
inline constexpr int kMostPendingOutputs = 64;

// Keeps `path` for removal on a signal (false when no slot is free).
bool rememberPending(const std::string& path) noexcept;
// Drops it again.
void forgetPending(const std::string& path) noexcept;

// While set, a signal that ends the program first ends the line on the
// terminal (standard error) that progress is shown on.
void endLineOnSignal(bool lineShown) noexcept;

// Creates the file of a mkostemps pattern (its XXXXXX replaced in
// `pattern`) in a slot of its own, so that a signal taken on another thread
// finds its name as soon as it exists. The descriptor, or -1 with errno
// (EMFILE when no slot is free: no file is made that a signal could not
// remove).
int createPending(std::string& pattern, int suffixLength) noexcept;

}  // namespace keltrix::files
