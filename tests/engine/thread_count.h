// The threads of this process, for tests that no thread is left running.
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace keltrix::test {

// The entries of /proc/self/task; -1 where there is none (Windows).
inline int threadCount() {
  std::error_code ec;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

// The count before a test: after a thread has come and gone, since some
// runtimes (ThreadSanitizer's) start a thread of their own beside the first.
inline int threadCountBefore() {
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return threadCount();
}

// threadCount(), once it is `expected` or a second has passed: a joined
// thread has ended, but the kernel may list its task a moment longer.
inline int threadCountSettlingAt(int expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int count = threadCount();
  while (count != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = threadCount();
  }
  return count;
}

}  // namespace keltrix::test
