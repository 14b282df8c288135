/*
 * Hands out uninitialised blocks aligned to at least 64 bytes, and frees them with the call that
 * matches the platform's allocator.
 */
#include "internal/working_memory.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(_WIN32)
#include <malloc.h>
#endif

namespace keltrix {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

void* obtainBlock(std::size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
#if defined(_WIN32)
  return _aligned_malloc(bytes, 64);
#else
  void* block = nullptr;
  // From 8 MiB up, the block starts on a 2 MiB boundary so that large pages can back it.
  const std::size_t alignment = bytes >= 4 * kLargePage ? kLargePage : 64;
  if (posix_memalign(&block, alignment, bytes) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (alignment == kLargePage) {
    // Whole large pages only: 9 MiB advises 8.
    madvise(block, bytes - bytes % kLargePage, MADV_HUGEPAGE);  // a hint only
  }
#endif
  return block;
#endif
}

void BlockRelease::operator()(void* block) const noexcept {
#if defined(_WIN32)
  _aligned_free(block);
#else
  std::free(block);
#endif
}

}  // namespace keltrix
