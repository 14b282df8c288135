// What the engine takes to be obtainable: read from a made-up /proc and
// cgroup tree, and under a real address-space limit in a child process.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include <keltrix/system_memory.h>
#include "internal/system_memory.h"

namespace fs = std::filesystem;

namespace keltrix {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

int processId() {
#if defined(_WIN32)
  return _getpid();
#else
  return ::getpid();
#endif
}

class FakeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("keltrix-memory-" + std::to_string(processId()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc/self");
    put("proc/meminfo", "MemTotal:       25165824 kB\nMemFree:         1000 kB\n"
                        "MemAvailable:    2097152 kB\nSwapTotal:       0 kB\nSwapFree:        1048576 kB\n");
    put("proc/self/status", "Name:\tx\nVmSize:\t  524288 kB\nVmData:\t  262144 kB\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  MemoryReport read(ProcessLimits limits = {}) { return readMemoryReport(root_.string(), limits); }

  fs::path root_;
};

TEST_F(FakeSystem, AvailableMemoryAndFreeSwap) {
  const MemoryReport r = read();
  EXPECT_EQ(r.available, 3072 * kMiB);
  EXPECT_FALSE(r.cgroupRoom);
  EXPECT_FALSE(r.addressRoom);
  EXPECT_EQ(r.obtainable(), 3072 * kMiB);
}

TEST_F(FakeSystem, OldKernelsWithoutMemAvailable) {
  put("proc/meminfo", "MemFree:  1024 kB\nCached:  2048 kB\nSwapFree: 0 kB\n");
  EXPECT_EQ(read().available, 3 * kMiB);
}

TEST_F(FakeSystem, AddressSpaceAndDataLimitsLessWhatIsInUse) {
  const MemoryReport r = read({1024 * kMiB, 300 * kMiB});
  EXPECT_EQ(r.addressRoom, 512 * kMiB);
  EXPECT_EQ(r.dataRoom, 44 * kMiB);
  EXPECT_EQ(r.obtainable(), 44 * kMiB);
}

TEST_F(FakeSystem, CgroupVersion2TightestLimitOnThePathUp) {
  put("proc/self/cgroup", "0::/user/job\n");
  put("proc/self/mountinfo",
      "30 20 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
  put("sys/fs/cgroup/user/job/memory.max", "max\n");
  put("sys/fs/cgroup/user/job/memory.current", "100\n");
  put("sys/fs/cgroup/user/memory.max", "1073741824\n");
  put("sys/fs/cgroup/user/memory.current", "536870912\n");
  put("sys/fs/cgroup/user/memory.stat", "anon 1\ninactive_file 134217728\n");
  const MemoryReport r = read();
  EXPECT_EQ(r.cgroupRoom, 640 * kMiB);  // 1024 - (512 - 128)
  EXPECT_EQ(r.obtainable(), 640 * kMiB);
}

TEST_F(FakeSystem, CgroupVersion1WithItsHugeNoLimitNumber) {
  put("proc/self/cgroup", "4:memory:/jobs/7\n3:cpu:/\n");
  put("proc/self/mountinfo",
      "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n");
  put("sys/fs/cgroup/memory/jobs/7/memory.limit_in_bytes", "209715200\n");
  put("sys/fs/cgroup/memory/jobs/7/memory.usage_in_bytes", "104857600\n");
  put("sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "9223372036854771712\n");
  put("sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", "104857600\n");
  EXPECT_EQ(read().cgroupRoom, 100 * kMiB);
}

TEST_F(FakeSystem, NothingReadableMeansNoFigure) {
  fs::remove_all(root_ / "proc");
  const MemoryReport r = read();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.obtainable(), ~std::uint64_t{0});
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELTRIX_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELTRIX_SHADOW_MEMORY 1
#endif
#endif

#if !defined(_WIN32)
// Runs `body` in a child process whose address space may grow by `room`
// beyond what it holds (run with the other tests in one process, it holds
// the allocator's arenas of their threads); the child's exit status is
// body's result. Returns -1 where such a limit does not hold (qemu-user keeps
// memory limits from the emulated program: they would bind the emulator).
template <typename Body>
int underAddressSpaceLimit(std::uint64_t room, Body body) {
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) {
    std::uint64_t held = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) held = std::stoull(line.substr(7)) << 10;
    }
    struct rlimit limit = {held + room, held + room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    struct rlimit now = {};
    if (getrlimit(RLIMIT_AS, &now) != 0 || now.rlim_cur != limit.rlim_cur) _exit(101);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -3;
  return WEXITSTATUS(status) == 101 ? -1 : WEXITSTATUS(status);
}
#endif

// Under ulimit -v (RLIMIT_AS) a map whose working memory is beyond the limit
// is refused before anything is obtained. Sanitizers reserve terabytes of
// address space, so they cannot run under such a limit.
TEST(SystemMemory, RefusedUnderAnAddressSpaceLimit) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no address-space limit of this kind";
#elif defined(KELTRIX_SHADOW_MEMORY)
  GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
#else
  const int result = underAddressSpaceLimit(512 * kMiB, [] {
    // 5000 x 5000 works in about 700 MB, beyond the limit.
    const std::int32_t side = 5000;
    std::vector<float> in(static_cast<std::size_t>(side) * side, 0.0f), out(in.size());
    if (memoryObtainable(std::size_t{600} << 20)) return 11;
    if (!memoryObtainable(std::size_t{1} << 20)) return 12;
    if (!memoryObtainable(std::size_t{100} << 20)) return 15;
    try {
      unwrapPhaseMap(in.data(), out.data(), side, side);
      return 13;
    } catch (const UnwrapError& e) {
      return e.code() == UnwrapErrc::outOfMemory ? 0 : 14;
    }
  });
  if (result == -1) GTEST_SKIP() << "the address-space limit does not hold here (an emulator?)";
  EXPECT_EQ(result, 0);
#endif
}

// The pre-flight's checks in their order, and the bytes it counts: the
// engine's working memory (with the pairs across periodic seams) and the
// front end's own.
TEST(Preflight, RefusesInOrderAndCountsEveryByte) {
  const struct {
    Grid grid;
    std::uint64_t extra;
    std::optional<UnwrapErrc> refusal;
  } cases[] = {
      {{0, 5}, 1, std::nullopt},
      {{-3, 5, 1, {true, true, true}}, 1, std::nullopt},  // empty: nothing is checked
      {{2, 1 << 20, 1, {true, false, false}}, 0, UnwrapErrc::periodicAxisTooShort},
      {{2, 1LL << 40, 1, {true, false, false}}, 0, UnwrapErrc::periodicAxisTooShort},  // before the limits
      {{65536, 65536}, 0, UnwrapErrc::tooLarge},
      {{1LL << 40, 1LL << 40}, 0, UnwrapErrc::tooLarge},
      {{1000, 1000, 1, {true, true, false}}, 0, std::nullopt},
      {{1000, 1000}, ~std::uint64_t{0}, UnwrapErrc::outOfMemory},
  };
  for (const auto& c : cases) {
    const Preflight p = preflight(c.grid, c.extra);
    EXPECT_EQ(p.refusal, c.refusal) << c.grid.M << "x" << c.grid.N;
  }
  EXPECT_EQ(preflight({0, 5}, 123).bytesNeeded, 0u);
  EXPECT_EQ(preflight({300, 200, 4, {true, false, true}}, 1000).bytesNeeded,
            workingBytes({300, 200, 4, {true, false, true}}) + 1000);
  EXPECT_EQ(workingBytes({300, 200, 4, {true, false, true}}),
            workingBytes({300, 200, 4}) + 8 * (200 * 4 + 300 * 200));
  EXPECT_EQ(preflight({1000, 1000}, ~std::uint64_t{0}).bytesNeeded, ~std::uint64_t{0});  // saturates
}

// A grid whose working memory fits but whose pairs across its seams do not:
// only a pre-flight that counts the periodic axes refuses it.
TEST(Preflight, CountsThePairsAcrossPeriodicSeams) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no address-space limit of this kind";
#elif defined(KELTRIX_SHADOW_MEMORY)
  GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
#else
  // A 512 x 512 x 64 volume whose slices wrap around has 262144 pairs (2 MiB)
  // more than without: the limit lies between.
  const Grid plain{512, 512, 64};
  const Grid wrapped{512, 512, 64, {false, false, true}};
  ASSERT_EQ(workingBytes(wrapped), workingBytes(plain) + 8 * 512 * 512);
  const int result = underAddressSpaceLimit(workingBytes(plain) + kMiB, [&] {
    if (preflight(plain).refusal) return 21;
    if (preflight(wrapped).refusal != UnwrapErrc::outOfMemory) return 22;
    // A front end's own bytes count too.
    if (preflight(plain, 2 * kMiB).refusal != UnwrapErrc::outOfMemory) return 23;
    return 0;
  });
  if (result == -1) GTEST_SKIP() << "the address-space limit does not hold here (an emulator?)";
  EXPECT_EQ(result, 0);
#endif
}

TEST(SystemMemory, TheRunningSystemReportsSomething) {
#if defined(__linux__)
  const MemoryReport r = readMemoryReport("/", currentLimits());
  EXPECT_TRUE(r.available) << "no MemAvailable in /proc/meminfo";
#endif
  EXPECT_TRUE(memoryObtainable(1 << 20));
  EXPECT_TRUE(memoryObtainable(std::size_t{100} << 20));
  EXPECT_FALSE(memoryObtainable(~std::size_t{0}));
}

}  // namespace
}  // namespace keltrix
