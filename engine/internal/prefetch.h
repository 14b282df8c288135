// A hint that a pixel word will soon be read and written: the joining
// passes are bound by memory latency and know their pairs ahead of time.
#pragma once

namespace keltrix {

inline void prefetchForWrite(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1, 1);
#else
  (void)address;
#endif
}

}  // namespace keltrix
