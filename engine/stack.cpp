// Stacks: each item copied (when it must be) into a column-major block,
// unwrapped with its own draws and copied out, the items shared out over the
// threads by runBatch, which holds the rule for memory.
#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/stack_runner.h"
#include "keltrix/batch.h"
#include "keltrix/input_range.h"
#include "keltrix/stack.h"

namespace keltrix {

StackError::StackError(std::int64_t item, UnwrapErrc code) : UnwrapError(code), item_(item) {}

StackError::StackError(std::int64_t item, const UnwrapError& error)
    : UnwrapError(error.code(), error.what(), error.element()), item_(item) {}

namespace {

using Strides = std::array<std::int64_t, 3>;

// What a masked element becomes: NumPy's NaN, so that a mask gives the bits
// of numpy.nan in its places.
constexpr std::uint32_t kMaskedBits = 0x7FC00000u;

// Copies go tile by tile, so that a copy that turns rows into columns reads
// and writes whole cache lines.
constexpr std::int64_t kTile = 32;

// Whether an item with these strides lies whole, column-major (the strides
// of axes of length 1 do not matter).
bool isColumnMajor(const Strides& strides, const Grid& item) {
  const std::array<std::int64_t, 3> extents{item.M, item.N, item.K};
  std::int64_t expected = 1;
  for (std::size_t d = 0; d < 3; ++d) {
    if (extents[d] > 1 && strides[d] != expected) return false;
    expected *= extents[d];
  }
  return true;
}

// visit(offset of (r, c, s) by strides `a`, its offset by `b`, its
// column-major index) for every element of an item.
template <typename Visit>
void forEachElement(const Grid& item, const Strides& a, const Strides& b, Visit&& visit) {
  const std::int64_t M = item.M, N = item.N;
  for (std::int64_t s = 0; s < item.K; ++s) {
    for (std::int64_t c0 = 0; c0 < N; c0 += kTile) {
      const std::int64_t cEnd = std::min(c0 + kTile, N);
      for (std::int64_t r0 = 0; r0 < M; r0 += kTile) {
        const std::int64_t rEnd = std::min(r0 + kTile, M);
        for (std::int64_t c = c0; c < cEnd; ++c) {
          const std::int64_t atA = c * a[1] + s * a[2], atB = c * b[1] + s * b[2];
          const std::int64_t k = M * (c + N * s);
          for (std::int64_t r = r0; r < rEnd; ++r) visit(atA + r * a[0], atB + r * b[0], k + r);
        }
      }
    }
  }
}

// An item's values into `to`, column-major, NaN where its mask (read by its
// own strides) is not zero.
template <typename T>
void gather(const T* from, const Strides& strides, const std::uint8_t* mask, const Strides& maskStrides,
            const Grid& item, float* to) {
  if (mask == nullptr) {
    forEachElement(item, strides, strides, [&](std::int64_t at, std::int64_t, std::int64_t k) {
      to[k] = static_cast<float>(from[at]);
    });
    return;
  }
  const float nan = std::bit_cast<float>(kMaskedBits);
  forEachElement(item, strides, maskStrides, [&](std::int64_t at, std::int64_t m, std::int64_t k) {
    to[k] = mask[m] != 0 ? nan : static_cast<float>(from[at]);
  });
}

// An item's quality values into `to`, column-major.
void gatherQuality(const float* from, const Strides& strides, const Grid& item, float* to) {
  forEachElement(item, strides, strides, [&](std::int64_t at, std::int64_t, std::int64_t k) { to[k] = from[at]; });
}

void scatter(const float* from, float* to, const Strides& strides, const Grid& item) {
  forEachElement(item, strides, strides, [&](std::int64_t at, std::int64_t, std::int64_t k) { to[at] = from[k]; });
}

bool isSet(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

// A large item's call runs on a thread started for it, as a front end's
// single call does. glibc keeps the blocks a long-lived thread's calls have
// freed (its mmap threshold rises to their size, so later ones come from the
// thread's arena and stay there): a stack of 1024 x 1024 maps on 15 threads
// peaked some 300 MiB higher when every item ran on the same worker.
constexpr std::int64_t kElementsOnOwnThread = std::int64_t{1} << 18;

template <typename Call>
void onThreadOfItsOwn(Call&& call) {
  std::exception_ptr failure;
  std::thread thread;
  try {
    thread = std::thread([&] {
      try {
        call();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    call();  // no thread to be had: here, then
    return;
  }
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

template <typename T>
void runStack(const T* input, const StackLayout& in, float* output, const StackLayout& out,
              std::int64_t count, const Grid& item, const StackOptions& options, const ItemCall& call) {
  const bool readInPlace =
      std::is_same_v<T, float> && options.mask == nullptr && isColumnMajor(in.strides, item);
  const bool writeInPlace = isColumnMajor(out.strides, item);
  const bool qualityInPlace = options.quality == nullptr || isColumnMajor(options.qualityLayout.strides, item);
  const bool empty = count <= 0 || item.M <= 0 || item.N <= 0 || item.K <= 0;
  // Within the limits an item's element count fits 32 bits.
  const std::int64_t elements = empty || !withinLimits(item) ? 0 : item.M * item.N * item.K;
  // An item read in place is copied when it is to be folded.
  const std::uint64_t copies =
      static_cast<std::uint64_t>(elements) * sizeof(float) *
      ((readInPlace && !options.foldBeyondOneTurn ? 0 : 1) + (writeInPlace ? 0 : 1) + (qualityInPlace ? 0 : 1));
  if (const Preflight check = preflight(item, copies); check.refusal) throw UnwrapError(*check.refusal);
  if (isSet(options.cancel)) throw UnwrapError(UnwrapErrc::cancelled);
  if (empty) return;

  // A failure names the lowest item that fails, whatever the timing: it
  // stops the running items above it, and those below it run on (the batch
  // starts items in order, and none after a failure).
  std::mutex failureMutex;
  std::optional<StackError> failure;
  std::vector<std::pair<std::int64_t, std::atomic<bool>*>> running;
  const int atOnce = options.itemsAtOnce > 0 ? options.itemsAtOnce : threadsOrCores(options.threads);
  running.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, atOnce)));  // as many as run at once
  const auto size = static_cast<std::size_t>(elements);
  auto job = [&](std::int64_t i, int threads) {
    std::atomic<bool> stop{false};
    {
      std::lock_guard lock(failureMutex);
      if (failure && failure->item() < i) return JobResult::failed;
      running.emplace_back(i, &stop);
    }
    struct Leave {
      std::mutex& mutex;
      std::vector<std::pair<std::int64_t, std::atomic<bool>*>>& running;
      const std::atomic<bool>* stop;
      ~Leave() {
        std::lock_guard lock(mutex);
        std::erase_if(running, [this](const auto& r) { return r.second == stop; });
      }
    } leave{failureMutex, running, &stop};
    RandSequence draws(options.seed);
    UnwrapOptions itemOptions{.draws = &draws, .threads = threads, .cancel = options.cancel};
    const T* from = input + i * in.itemStride;
    float* to = output + i * out.itemStride;
    try {
      std::unique_ptr<float[]> inCopy, outCopy, qualityCopy;
      if (options.quality != nullptr) {
        const float* quality = options.quality + i * options.qualityLayout.itemStride;
        if (!qualityInPlace) {
          qualityCopy = std::make_unique_for_overwrite<float[]>(size);
          gatherQuality(quality, options.qualityLayout.strides, item, qualityCopy.get());
          quality = qualityCopy.get();
        }
        itemOptions.quality = quality;
      }
      const float* source = nullptr;
      if constexpr (std::is_same_v<T, float>) {
        if (readInPlace) source = from;
      }
      if (!readInPlace) {
        inCopy = std::make_unique_for_overwrite<float[]>(size);
        const std::uint8_t* mask = options.mask ? options.mask + i * options.maskLayout.itemStride : nullptr;
        gather(from, in.strides, mask, options.maskLayout.strides, item, inCopy.get());
        source = inCopy.get();
      }
      const bool folded = options.foldBeyondOneTurn && hasJumpsBeyondThreePi(source, item);
      if (folded) {
        if (!inCopy) inCopy = std::make_unique_for_overwrite<float[]>(size);
        foldIntoOneTurn(source, inCopy.get(), size);
        source = inCopy.get();
      }
      if (!writeInPlace) outCopy = std::make_unique_for_overwrite<float[]>(size);
      float* target = writeInPlace ? to : outCopy.get();
      if (elements >= kElementsOnOwnThread) {
        onThreadOfItsOwn([&] { call(source, target, item, itemOptions, stop); });
      } else {
        call(source, target, item, itemOptions, stop);
      }
      if (!writeInPlace) scatter(outCopy.get(), to, out.strides, item);
      // Counted once the item is done: one refused for memory runs again.
      if (folded && options.itemsFolded != nullptr) options.itemsFolded->fetch_add(1);
      if (options.itemsDone != nullptr) options.itemsDone->fetch_add(1);
      return JobResult::done;
    } catch (const UnwrapError& e) {
      if (e.code() == UnwrapErrc::outOfMemory) return JobResult::noMemory;
      // A cancelled item is the caller's cancel or another item's failure.
      if (e.code() != UnwrapErrc::cancelled) {
        std::lock_guard lock(failureMutex);
        if (!failure || i < failure->item()) failure.emplace(i, e);
        for (const auto& [j, itemStop] : running) {
          if (j > i) itemStop->store(true);
        }
      }
    } catch (const std::bad_alloc&) {
      return JobResult::noMemory;
    }
    return JobResult::failed;
  };
  const BatchOutcome outcome = runBatch(count,
                                        {.jobsAtOnce = options.itemsAtOnce,
                                         .threads = options.threads,
                                         .stopAtFailure = true,
                                         .cancel = options.cancel},
                                        job);
  if (outcome.failed == 0 && outcome.notStarted == 0) return;
  if (isSet(options.cancel)) throw UnwrapError(UnwrapErrc::cancelled);
  if (failure) throw *failure;
  // Otherwise the item was refused for memory while it ran alone.
  throw StackError(outcome.firstFailure, UnwrapErrc::outOfMemory);
}

const ItemCall& engineCall() {
  static const ItemCall call = [](const float* input, float* output, const Grid& grid,
                                  const UnwrapOptions& options, const std::atomic<bool>& stackStop) {
    unwrapPhaseAlsoCancelledBy(input, output, grid, options, stackStop);
  };
  return call;
}

}  // namespace

void unwrapStackWith(const float* input, const StackLayout& inputLayout, float* output,
                     const StackLayout& outputLayout, std::int64_t count, const Grid& item,
                     const StackOptions& options, const ItemCall& call) {
  runStack(input, inputLayout, output, outputLayout, count, item, options, call);
}

void unwrapStackWith(const double* input, const StackLayout& inputLayout, float* output,
                     const StackLayout& outputLayout, std::int64_t count, const Grid& item,
                     const StackOptions& options, const ItemCall& call) {
  runStack(input, inputLayout, output, outputLayout, count, item, options, call);
}

void unwrapStack(const float* input, const StackLayout& inputLayout, float* output,
                 const StackLayout& outputLayout, std::int64_t count, const Grid& item,
                 const StackOptions& options) {
  runStack(input, inputLayout, output, outputLayout, count, item, options, engineCall());
}

void unwrapStack(const double* input, const StackLayout& inputLayout, float* output,
                 const StackLayout& outputLayout, std::int64_t count, const Grid& item,
                 const StackOptions& options) {
  runStack(input, inputLayout, output, outputLayout, count, item, options, engineCall());
}

}  // namespace keltrix
