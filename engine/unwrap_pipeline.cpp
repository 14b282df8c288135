// The driver: sizes and obtains the working arrays, runs the stages in their
// fixed order, and releases everything before it returns.
#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "internal/call_trace.h"
#include "internal/contraction_check.h"
#include "internal/free_cores.h"
#include "internal/grid_shape.h"
#include "internal/order_and_join.h"
#include "internal/pair_ordering.h"
#include "internal/parallel_joining.h"
#include "internal/process_draws.h"
#include "internal/quality_keys.h"
#include "internal/sorted_prefix.h"
#include "internal/stack_runner.h"
#include "internal/stages.h"
#include "internal/stop_request.h"
#include "internal/thread_pool.h"
#include "internal/unwrap_knobs.h"
#include "internal/working_memory.h"
#include "keltrix/batch.h"
#include "keltrix/system_memory.h"

namespace keltrix {

namespace {

// Below this many pixels per thread, more threads cost more than they give.
constexpr std::int64_t kPixelsPerThread = 1 << 15;
// From this many elements a call of all cores looks which are free first
// (a fraction of a millisecond, against tens of milliseconds of work).
constexpr std::int64_t kLookForFreeCoresFrom = std::int64_t{1} << 20;

int threadsFor(std::int64_t pixels, int wanted, std::int64_t grain) {
  wanted = wanted == 0 && pixels >= kLookForFreeCoresFrom ? freeCores() : threadsOrCores(wanted);
  const std::int64_t useful = std::max<std::int64_t>(1, pixels / grain);
  return static_cast<int>(std::min<std::int64_t>(wanted, useful));
}

}  // namespace

const char* errorId(UnwrapErrc code) noexcept {
  switch (code) {
    case UnwrapErrc::tooLarge:
      return "tooLarge";
    case UnwrapErrc::outOfMemory:
      return "outOfMemory";
    case UnwrapErrc::cancelled:
      return "cancelled";
    case UnwrapErrc::miscompiled:
      return "miscompiled";
    case UnwrapErrc::periodicAxisTooShort:
      return "periodicAxisTooShort";
    case UnwrapErrc::invalidQuality:
      return "invalidQuality";
  }
  return "unknown";
}

const char* errorMessage(UnwrapErrc code) noexcept {
  switch (code) {
    case UnwrapErrc::tooLarge:
      return "the map or volume is too large: its element count and its neighbour pair "
             "count must each be at most 2147483647 (at most 32768x32768 for a square map, "
             "894x894x894 for a cube)";
    case UnwrapErrc::outOfMemory:
      return "out of memory: the working arrays for the map could not be obtained";
    case UnwrapErrc::cancelled:
      return "cancelled";
    case UnwrapErrc::miscompiled:
      return "the engine is miscompiled: this build does not round each floating-point "
             "operation on its own (it fuses multiply-adds, or uses fast-math), which "
             "changes the results; compile it with -ffp-contract=off and without -ffast-math";
    case UnwrapErrc::periodicAxisTooShort:
      return "an axis that wraps around must be at least 3 long (rows, columns or slices; "
             "a map's one slice never wraps around)";
    case UnwrapErrc::invalidQuality:
      return "a quality value is NaN, infinite or negative where the phase is valid: a "
             "quality map must hold finite values of 0 or more there (larger = more reliable)";
  }
  return "unknown error";
}

UnwrapError::UnwrapError(UnwrapErrc code)
    : std::runtime_error(errorMessage(code)), code_(code) {}

UnwrapError::UnwrapError(UnwrapErrc code, const std::string& what, std::int64_t element)
    : std::runtime_error(what), code_(code), element_(element) {}

namespace {

GridShape shapeOf(const Grid& grid) noexcept {
  return GridShape(grid.M, grid.N, grid.K, grid.periodic);
}

// Beyond the limits the counts may not even be formed: the most there is.
std::size_t workingBytesOf(const GridShape& shape) noexcept {
  if (!shape.withinLimits()) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(shape.elementCount()) * (sizeof(Pixel) + sizeof(float)) +
         static_cast<std::size_t>(shape.pairCount()) * sizeof(PixelPair);
}

Preflight preflightOf(const GridShape& shape, std::uint64_t extraBytes) noexcept {
  if (shape.empty()) return {};
  if (!shape.periodicAxesValid()) return {.refusal = UnwrapErrc::periodicAxisTooShort};
  if (!shape.withinLimits()) return {.refusal = UnwrapErrc::tooLarge};
  const std::uint64_t work = workingBytesOf(shape);
  const std::uint64_t needed = extraBytes > ~std::uint64_t{0} - work ? ~std::uint64_t{0} : work + extraBytes;
  const bool fits = needed <= static_cast<std::size_t>(-1) &&
                    memoryObtainable(static_cast<std::size_t>(needed));
  return {.refusal = fits ? std::nullopt : std::optional(UnwrapErrc::outOfMemory), .bytesNeeded = needed};
}

}  // namespace

bool withinLimits(const Grid& grid) noexcept { return shapeOf(grid).withinLimits(); }

bool periodicAxesValid(const Grid& grid) noexcept { return shapeOf(grid).periodicAxesValid(); }

std::size_t workingBytes(const Grid& grid) noexcept { return workingBytesOf(shapeOf(grid)); }

Preflight preflight(const Grid& grid, std::uint64_t extraBytes) noexcept {
  return preflightOf(shapeOf(grid), extraBytes);
}

namespace {

void unwrapGrid(const float* input, float* output, const GridShape& shape,
                const UnwrapOptions& options, const UnwrapKnobs& knobs,
                const std::atomic<bool>* alsoCancel = nullptr) {
  struct Finished {
    UnwrapProgress* progress;
    ~Finished() {
      if (progress != nullptr) progress->stage.store(UnwrapProgress::finished, std::memory_order_relaxed);
    }
  } finished{options.progress};
  // Once per process; a build that would give other bits gives none.
  static const bool unfused = productsStayUnfused();
  if (!unfused) throw UnwrapError(UnwrapErrc::miscompiled);
  if (shape.empty()) return;
  if (!shape.periodicAxesValid()) throw UnwrapError(UnwrapErrc::periodicAxisTooShort);
  if (!shape.withinLimits()) throw UnwrapError(UnwrapErrc::tooLarge);
  const auto elementCount = static_cast<std::int32_t>(shape.elementCount());
  const auto pairCount = static_cast<std::int32_t>(shape.pairCount());
  CallTrace* const trace = knobs.trace;
  // The moment a stage ends, when the call is traced.
  const auto reached = [trace](double CallTrace::*moment, int index) {
    if (trace == nullptr) return;
    trace->*moment = trace->now();
    trace->faults[static_cast<std::size_t>(index)] = minorFaultsSoFar();
  };
  if (trace != nullptr) {
    trace->begun = CallTrace::Clock::now();
    trace->faults[0] = minorFaultsSoFar();
  }
  StopRequest stop(options.cancel, options.progress, alsoCancel);
  if (stop()) throw UnwrapError(UnwrapErrc::cancelled);
  // The engine's own working memory (the caller's buffers are the caller's).
  if (preflightOf(shape, 0).refusal) throw UnwrapError(UnwrapErrc::outOfMemory);

  // Everything that can fail comes before the first draw.
  auto pixels = obtainRecords<Pixel>(static_cast<std::size_t>(elementCount));
  auto roughness = obtainRecords<float>(static_cast<std::size_t>(elementCount));
  auto pairs = obtainRecords<PixelPair>(static_cast<std::size_t>(pairCount));
  if (!pixels || !roughness || (pairCount > 0 && !pairs)) {
    throw UnwrapError(UnwrapErrc::outOfMemory);
  }
  const std::int64_t grain = knobs.grain > 0 ? knobs.grain : kPixelsPerThread;
  std::optional<ThreadPool> workers;
  std::optional<PairOrdering> ordering;
  std::optional<ParallelJoin> joining;
  std::vector<std::int64_t> scratch;
  try {
    const int threads = threadsFor(elementCount, options.threads, grain);
    if (threads > 1) workers.emplace(threads);
    const int started = workersOf(workers ? &*workers : nullptr);
    ordering.emplace(pairCount, started, grain, &stop);
    joining.emplace(shape, started, knobs.rounds ? *knobs.rounds : JoinRounds{});
    scratch.resize(static_cast<std::size_t>(started) + 1);
  } catch (const std::bad_alloc&) {
    throw UnwrapError(UnwrapErrc::outOfMemory);
  }
  ThreadPool* pool = workers ? &*workers : nullptr;
  if (trace != nullptr) trace->workers = workersOf(pool);
  joining->traceInto(trace);
  // A quality map is looked over before the first draw, so that one it
  // refuses leaves everything as it was; one that is 0 wherever the phase
  // is valid says nothing, and the call is the call without it.
  QualityKeys keys;
  if (options.quality != nullptr) {
    const float largest = largestQuality(input, options.quality, shape, pool);
    if (largest > 0.0f) keys = {options.quality, largest};
  }
  reached(&CallTrace::obtained, 1);

  // Nothing from here on obtains anything, so nothing fails once the draws
  // are taken.
  RandSequence processDraws(0);
  DrawSource* draws = options.draws;
  auto* callerSequence = dynamic_cast<RandSequence*>(draws);
  const std::uint32_t callerState = callerSequence ? callerSequence->state() : 0;
  std::uint32_t processStart = 0;
  if (draws == nullptr) {
    processStart = reserveProcessDraws(static_cast<std::uint64_t>(elementCount));
    processDraws = RandSequence(processStart);
    draws = &processDraws;
  }
  // A stopped call gives its draws back, as far as they can be given back,
  // so that it leaves the sequence as a refused call does.
  const auto stopped = [&] {
    if (!stop.seen() && !stop()) return false;
    if (callerSequence) *callerSequence = RandSequence(callerState);
    if (draws == &processDraws) returnProcessDraws(processStart, static_cast<std::uint64_t>(elementCount));
    return true;
  };

  stop.reached(UnwrapProgress::preparing);
  const bool anyInvalid =
      initPixels(input, pixels.get(), roughness.get(), shape, *draws, pool, &stop);
  if (stopped()) throw UnwrapError(UnwrapErrc::cancelled);
  reached(&CallTrace::pixels, 2);
  computeRoughness(input, roughness.get(), shape, pool, &stop, keys.guided());
  reached(&CallTrace::roughness, 3);
  std::int32_t ordered = pairCount;
  if (anyInvalid) {
    // Pairs that touch an invalid pixel never join anything: they are left
    // out of the ordering altogether.
    ordered = static_cast<std::int32_t>(buildValidPairs(input, roughness.get(), pairs.get(),
                                                        shape, scratch.data(), pool, &stop, keys));
  } else {
    buildDownPairs(input, roughness.get(), pairs.get(), shape, pool, &stop, keys);
    buildAcrossPairs(input, roughness.get(), pairs.get(), shape, pool, &stop, keys);
    buildSlicePairs(input, roughness.get(), pairs.get(), shape, pool, &stop, keys);
    buildSeamPairs(input, roughness.get(), pairs.get(), shape, pool, &stop, keys);
  }
  if (stopped()) throw UnwrapError(UnwrapErrc::cancelled);
  reached(&CallTrace::pairsBuilt, 4);
  roughness.reset();
  stop.joining(ordered);
  stop.reached(UnwrapProgress::joining);
  ordering->start(pairs.get(), ordered, pool);
  reached(&CallTrace::splitTogether, 5);
  joining->begin(pixels.get(), pairs.get(), ordered, &ordering->prefix());
  orderAndJoin(*ordering, *joining, pool, [trace](int worker, JoinMoment moment) {
    if (trace == nullptr || worker >= CallTrace::kMaxWorkers) return;
    auto& at = moment == JoinMoment::started        ? trace->startedJob
               : moment == JoinMoment::leftOrdering ? trace->leftOrdering
                                                    : trace->leftPass;
    at[static_cast<std::size_t>(worker)] = trace->now();
  });
  reached(&CallTrace::joined, 6);
  // The last look: from here on the call finishes and writes its output.
  if (stopped()) throw UnwrapError(UnwrapErrc::cancelled);
  pairs.reset();
  stop.joined(ordered);
  stop.reached(UnwrapProgress::writing);
  writeUnwrapped(input, pixels.get(), output, shape, anyInvalid, pool);
  reached(&CallTrace::written, 7);
}

}  // namespace

void unwrapPhaseWith(const float* input, float* output, const Grid& grid,
                     const UnwrapOptions& options, const UnwrapKnobs& knobs) {
  unwrapGrid(input, output, shapeOf(grid), options, knobs);
}

void unwrapPhase(const float* input, float* output, const Grid& grid,
                 const UnwrapOptions& options) {
  unwrapGrid(input, output, shapeOf(grid), options, {});
}

void unwrapPhaseAlsoCancelledBy(const float* input, float* output, const Grid& grid,
                                const UnwrapOptions& options, const std::atomic<bool>& alsoCancel) {
  unwrapGrid(input, output, shapeOf(grid), options, {}, &alsoCancel);
}

void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, const UnwrapOptions& options) {
  unwrapPhase(input, output, {M, N, 1, options.periodic}, options);
}

void unwrapPhaseVolume(const float* input, float* output, std::int32_t M, std::int32_t N,
                       std::int32_t K, const UnwrapOptions& options) {
  unwrapPhase(input, output, {M, N, K, options.periodic}, options);
}

}  // namespace keltrix
