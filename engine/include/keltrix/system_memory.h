// What the system says can still be had. Linux grants blocks lazily and ends
// the process (the OOM killer) once their pages cannot be had, so the engine
// asks before it obtains its working memory, and front ends ask (through
// preflight in phase_unwrap.h) before they obtain their own buffers.
#pragma once

#include <cstddef>

namespace keltrix {

// True when `bytes` more memory can be had now, by what the system says is
// available: on Linux the available memory and free swap, the limit of the
// process's memory cgroup, and its address-space and data limits; on Windows
// the available physical memory and page file. Below 64 MiB the system is not
// asked (the answer would cost more than a small map's call).
bool memoryObtainable(std::size_t bytes) noexcept;

}  // namespace keltrix
