// The cores a call of all cores takes: those the process may run on, less
// the ones other tasks hold when it starts. The joining rounds wait at
// barriers for all their members, so a member whose core another process
// holds costs every round; a team of the free cores does not wait for it.
// The result never depends on the team's size.
#pragma once

#include <string_view>

namespace keltrix {

// Of `cores`, those left when `othersRunnable` other tasks are runnable; at
// least one.
int freeCoresOf(int cores, int othersRunnable) noexcept;

// The runnable tasks besides the reader in a /proc/loadavg line ("0.52 0.58
// 0.59 3/1020 4211": the fourth field's first number counts the reader);
// 0 for a line it cannot read.
int othersRunnableIn(std::string_view loadavg) noexcept;

// The cores this process may run on that no other runnable task holds, by
// the least of a few looks at the system's runnable tasks; all the cores
// the process may run on where the system does not tell (off Linux), or
// where the process may not run on all of the machine's cores (the others'
// tasks may be on the cores it does not have).
int freeCores() noexcept;

}  // namespace keltrix
