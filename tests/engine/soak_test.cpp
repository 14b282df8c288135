// Thousands of calls in one process leave its memory where it was, and so do
// thousands of refused maps.
#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>
#endif

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <keltrix/phase_unwrap.h>

namespace keltrix {
namespace {

// Resident memory of this process in KiB (Windows: its working set), -1
// when unknown. Under qemu-user it is the emulator's, whose translated code
// is made in the warm-up round, so the bound below holds there too.
long residentKiB() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
#else
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(256, '\n');
  }
  return -1;
#endif
}

TEST(Soak, ThousandsOfCallsAndRefusalsKeepMemoryStable) {
  if (residentKiB() < 0) GTEST_SKIP() << "resident memory unknown here";
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> phase(-3.1f, 3.1f);
  auto round = [&](int calls) {
    for (int i = 0; i < calls; ++i) {
      const std::int32_t M = 1 + static_cast<std::int32_t>(rng() % 90);
      const std::int32_t N = 1 + static_cast<std::int32_t>(rng() % 90);
      std::vector<float> map(static_cast<std::size_t>(M) * N), out(map.size());
      for (float& v : map) v = phase(rng);
      unwrapPhaseMap(map.data(), out.data(), M, N, {.threads = 1 + i % 4});
      EXPECT_THROW(unwrapPhaseMap(nullptr, nullptr, 40000, 60000), UnwrapError);
    }
  };
  round(300);  // warm up the allocator and the thread machinery
  const long before = residentKiB();
  round(3000);
  const long after = residentKiB();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer holds freed memory in quarantine, so resident memory says
  // nothing here; its leak check at exit covers these calls instead.
  (void)before;
  (void)after;
#else
  EXPECT_LT(after - before, 2048) << "resident memory grew from " << before << " to " << after
                                  << " KiB";
#endif
}

}  // namespace
}  // namespace keltrix
