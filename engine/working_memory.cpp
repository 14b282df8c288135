#include "internal/working_memory.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/sysinfo.h>
#endif
#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#endif

namespace keltrix {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

bool machineCanHold(std::size_t bytes) noexcept {
#if defined(__linux__)
  struct sysinfo info;
  if (sysinfo(&info) != 0) return true;
  const unsigned long long total =
      (static_cast<unsigned long long>(info.totalram) + info.totalswap) * info.mem_unit;
  return bytes <= total;
#elif defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return true;
  return bytes <= status.ullTotalPageFile;  // physical memory plus paging file
#else
  (void)bytes;
  return true;
#endif
}

void* obtainBlock(std::size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
#if defined(_WIN32)
  return _aligned_malloc(bytes, 64);
#else
  void* block = nullptr;
  const std::size_t alignment = bytes >= 4 * kLargePage ? kLargePage : 64;
  if (posix_memalign(&block, alignment, bytes) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (alignment == kLargePage) {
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
