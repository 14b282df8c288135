// The engine's time with a quality rule, against its time without one, on
// the maps of bench/quality_cases.py.
//   keltrix_quality_timing CASE_DIR [--rules R1,...] [--cases FILTER] [--threads T] [--repeats N]
// The call is the engine's own stages in the driver's order, with one more
// pass between the roughness and the pairs: the largest quality of a valid
// pixel, then each interior pixel's roughness through the rule (a per-pixel
// rule; a key rule's keys are made again from the pairs, through its
// std::function). Built into the roughness stage, a per-pixel rule would cost
// no more than this pass. The rules "quality:P" are built into the pair builders
// instead, as the engine would have it (on a map with invalid pixels, a pass
// over the pairs that buildValidPairs left). Every result
// is checked bit for bit against the plain unwrapper with the same rule.
// Prints, per case, the median and the worst of N interleaved runs of the
// engine's call as it is, of these stages with no rule, and of each rule.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/grid_shape.h"
#include "internal/order_and_join.h"
#include "internal/pair_ordering.h"
#include "internal/parallel_joining.h"
#include "internal/stages.h"
#include "internal/thread_pool.h"
#include "internal/working_memory.h"
#include <keltrix/phase_unwrap.h>
#include "quality_case_files.h"
#include "quality_rules.h"

namespace keltrix::quality {
namespace {

using Clock = std::chrono::steady_clock;

// The largest quality of a valid pixel, over the pool's chunks.
float largestOf(const float* phase, const float* quality, std::int64_t count, ThreadPool* pool) {
  float largest = 0.0f;
  std::mutex merging;
  forChunks(pool, count, [&](std::int64_t begin, std::int64_t end) {
    float most = 0.0f;
    for (std::int64_t k = begin; k < end; ++k) {
      if (isValid(phase[k]) && quality[k] > most) most = quality[k];
    }
    std::lock_guard lock(merging);
    largest = std::max(largest, most);
  });
  return largest;
}

// The roughness of every interior pixel that has one from its lines (on
// these maps, all below the border's) through the rule.
void weighRoughness(const float* phase, const float* quality, float* roughness, float largest,
                    const GridShape& shape, const Rule& rule, ThreadPool* pool) {
  const std::int64_t M = shape.rows(), N = shape.cols();
  const float border = static_cast<float>(kBorderRoughnessBase);
  forChunks(pool, N - 2, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t c = begin + 1; c < end + 1; ++c) {
      for (std::int64_t k = M * c + 1; k < M * c + M - 1; ++k) {
        if (!isValid(phase[k]) || !(roughness[k] < border)) continue;
        roughness[k] = capped(rule.pixel(roughness[k], quality[k] / largest), kRoughnessCap);
      }
    }
  });
}

// A key rule's keys, made again from each pair's position.
void rekeyPairs(const float* phase, const float* quality, const float* roughness, float largest,
                PixelPair* pairs, std::int64_t count, const GridShape& shape, const Rule& rule,
                ThreadPool* pool) {
  const PairLayout layout(shape);
  const float border = static_cast<float>(kBorderRoughnessBase);
  // Border pixels, and pixels with no whole line, hold the border's roughness.
  const auto lined = [&](std::int64_t k) { return isValid(phase[k]) && roughness[k] < border; };
  forChunks(pool, count, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const PixelPair pair = pairs[i];
      const PairPixels p = layout(pair.position());
      if (!lined(p.first) || !lined(p.second)) continue;
      const auto u = [&](std::int64_t k) {
        return rule.unreliability ? rule.unreliability(quality[k], largest) : quality[k] / largest;
      };
      const float key =
          capped(rule.key(roughness[p.first], roughness[p.second], u(p.first), u(p.second)), kKeyCap);
      pairs[i] = PixelPair::make(std::bit_cast<std::uint32_t>(key), pair.position(),
                                 pair.cycleStep());
    }
  });
}

// The recommended rule written as the engine would build it into its pair
// builders: no call through a std::function, each pixel's u made from its
// quality where a pair needs it (no array of its own), and the key of two
// lined pixels (both below the border's roughness) (r1 + r2) * (u1 + u2).
template <QualityPower power>
inline std::uint32_t pairKeyOf(float ra, float rb, float qa, float qb, float largest) {
  const float border = static_cast<float>(kBorderRoughnessBase);
  if (!(ra < border && rb < border)) return pairKey(ra, rb);
  return std::bit_cast<std::uint32_t>(qualityKey(ra, rb, qualityUnreliability(qa, largest, power),
                                                 qualityUnreliability(qb, largest, power)));
}

// The down and across pairs of a map with no invalid pixel, keyed so.
template <QualityPower power>
void buildQualityPairs(const float* phase, const float* quality, const float* roughness,
                       float largest, PixelPair* pairs, const GridShape& shape, ThreadPool* pool) {
  const std::int64_t M = shape.rows(), N = shape.cols();
  const auto pair = [&](std::int64_t a, std::int64_t b, std::int64_t position) {
    pairs[position] = PixelPair::make(
        pairKeyOf<power>(roughness[a], roughness[b], quality[a], quality[b], largest),
        static_cast<std::int32_t>(position), cycleStepOf(phase[a] - phase[b]));
  };
  forChunks(pool, N, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t c = begin; c < end; ++c) {
      for (std::int64_t r = 0; r + 1 < M; ++r) pair(r + M * c, r + M * c + 1, c * (M - 1) + r);
    }
  });
  const std::int64_t start = N * (M - 1);
  forChunks(pool, N - 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = M * begin; k < M * end; ++k) pair(k, k + M, start + k);
  });
}

// The same keys for the pairs buildValidPairs left (a map with invalid pixels).
template <QualityPower power>
void rekeyQualityPairs(const float* quality, const float* roughness, float largest,
                       PixelPair* pairs, std::int64_t count, const GridShape& shape,
                       ThreadPool* pool) {
  const PairLayout layout(shape);
  forChunks(pool, count, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const PixelPair p = pairs[i];
      const PairPixels ab = layout(p.position());
      pairs[i] = PixelPair::make(pairKeyOf<power>(roughness[ab.first], roughness[ab.second],
                                                  quality[ab.first], quality[ab.second], largest),
                                 p.position(), p.cycleStep());
    }
  });
}

// The driver's stages on one map, with the rule (or none).
void unwrapStages(const Case& c, const Rule* rule, float* output, int threads) {
  const GridShape shape(c.M, c.N);
  const auto count = static_cast<std::int32_t>(shape.elementCount());
  const auto pairCount = static_cast<std::int32_t>(shape.pairCount());
  auto pixels = obtainRecords<Pixel>(static_cast<std::size_t>(count));
  auto roughness = obtainRecords<float>(static_cast<std::size_t>(count));
  auto pairs = obtainRecords<PixelPair>(static_cast<std::size_t>(pairCount));
  std::optional<ThreadPool> workers;
  if (threads > 1) workers.emplace(threads);
  ThreadPool* pool = workers ? &*workers : nullptr;
  const int started = workersOf(pool);
  PairOrdering ordering(pairCount, started);
  ParallelJoin joining(shape, started);
  std::vector<std::int64_t> scratch(static_cast<std::size_t>(started) + 1);
  RandSequence draws(1);
  const float* phase = c.phase.data();
  const bool anyInvalid = initPixels(phase, pixels.get(), roughness.get(), shape, draws, pool);
  computeRoughness(phase, roughness.get(), shape, pool);
  float largest = 0.0f;
  if (rule != nullptr) largest = largestOf(phase, c.quality.data(), count, pool);
  const bool guided = rule != nullptr && largest > 0.0f;
  if (guided && rule->pixel) {
    weighRoughness(phase, c.quality.data(), roughness.get(), largest, shape, *rule, pool);
  }
  std::int32_t ordered = pairCount;
  const bool inline_ = guided && rule->power.has_value();
  // One instance per power, as an engine would have the power fixed.
  const auto withPower = [&](auto&& body) {
    switch (*rule->power) {
      case QualityPower::half:
        return body(std::integral_constant<QualityPower, QualityPower::half>{});
      case QualityPower::one:
        return body(std::integral_constant<QualityPower, QualityPower::one>{});
      case QualityPower::two:
        return body(std::integral_constant<QualityPower, QualityPower::two>{});
    }
  };
  if (inline_ && !anyInvalid) {
    withPower([&](auto p) {
      buildQualityPairs<p()>(phase, c.quality.data(), roughness.get(), largest, pairs.get(),
                             shape, pool);
    });
  } else if (anyInvalid) {
    ordered = static_cast<std::int32_t>(
        buildValidPairs(phase, roughness.get(), pairs.get(), shape, scratch.data(), pool));
  } else {
    buildDownPairs(phase, roughness.get(), pairs.get(), shape, pool);
    buildAcrossPairs(phase, roughness.get(), pairs.get(), shape, pool);
  }
  if (inline_ && anyInvalid) {
    withPower([&](auto p) {
      rekeyQualityPairs<p()>(c.quality.data(), roughness.get(), largest, pairs.get(), ordered,
                             shape, pool);
    });
  } else if (guided && rule->key && !inline_) {
    rekeyPairs(phase, c.quality.data(), roughness.get(), largest, pairs.get(), ordered, shape,
               *rule, pool);
  }
  roughness.reset();
  ordering.start(pairs.get(), ordered, pool);
  joining.begin(pixels.get(), pairs.get(), ordered, &ordering.prefix());
  orderAndJoin(ordering, joining, pool);
  pairs.reset();
  writeUnwrapped(phase, pixels.get(), output, shape, anyInvalid, pool);
}

struct Spread {
  double median, worst;
};

Spread spreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s CASE_DIR [--rules R1,...] [--cases FILTER] [--threads T] "
                 "[--repeats N]\n",
                 argv[0]);
    return 2;
  }
  std::string dir = argv[1], filter, ruleList = "quality:1";
  int threads = 8, repeats = 15;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rules")) ruleList = argv[i + 1];
    else if (!std::strcmp(argv[i], "--cases")) filter = argv[i + 1];
    else if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--repeats")) repeats = std::atoi(argv[i + 1]);
  }
  std::vector<Rule> rules = rulesNamed(ruleList);
  const std::vector<Case> cases = readCases(dir, filter);
  std::printf("%d threads, %d interleaved runs each; milliseconds, median (worst)\n\n", threads,
              repeats);
  std::printf("| case | engine call | stages, no rule |");
  for (const auto& rule : rules) std::printf(" %s | %s vs no rule |", rule.name.c_str(), rule.name.c_str());
  std::printf("\n|---|---:|---:|");
  for (std::size_t r = 0; r < rules.size(); ++r) std::printf("---:|---:|");
  std::printf("\n");
  for (const Case& c : cases) {
    const std::size_t count = c.phase.size();
    std::vector<float> out(count), expected(count);
    // Bits first: the stages with no rule are the engine, and with a rule
    // the plain unwrapper with it.
    RandSequence engineDraws(1);
    unwrapPhaseMap(c.phase.data(), expected.data(), c.M, c.N,
                   UnwrapOptions{.draws = &engineDraws, .threads = threads});
    unwrapStages(c, nullptr, out.data(), threads);
    if (std::memcmp(out.data(), expected.data(), count * sizeof(float)) != 0) {
      std::fprintf(stderr, "%s: the stages differ from the engine\n", c.name.c_str());
      return 1;
    }
    for (const Rule& rule : rules) {
      RandSequence draws(1);
      unwrapWithRule(c.phase.data(), c.quality.data(), expected.data(), c.M, c.N, rule, draws);
      unwrapStages(c, &rule, out.data(), threads);
      if (std::memcmp(out.data(), expected.data(), count * sizeof(float)) != 0) {
        std::fprintf(stderr, "%s: rule %s in the engine's stages differs from the plain unwrapper\n",
                     c.name.c_str(), rule.name.c_str());
        return 1;
      }
    }
    std::vector<std::vector<double>> ms(rules.size() + 2);
    std::vector<std::vector<double>> ratio(rules.size());
    for (int rep = 0; rep < repeats; ++rep) {
      const auto timed = [&](auto&& call) {
        const auto t0 = Clock::now();
        call();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      };
      ms[0].push_back(timed([&] {
        RandSequence draws(1);
        unwrapPhaseMap(c.phase.data(), out.data(), c.M, c.N,
                       UnwrapOptions{.draws = &draws, .threads = threads});
      }));
      const double plain = timed([&] { unwrapStages(c, nullptr, out.data(), threads); });
      ms[1].push_back(plain);
      for (std::size_t r = 0; r < rules.size(); ++r) {
        const double t = timed([&] { unwrapStages(c, &rules[r], out.data(), threads); });
        ms[r + 2].push_back(t);
        ratio[r].push_back(t / plain);
      }
    }
    std::printf("| %s |", c.name.c_str());
    for (std::size_t i = 0; i < 2; ++i) {
      const Spread s = spreadOf(ms[i]);
      std::printf(" %.1f (%.1f) |", s.median, s.worst);
    }
    for (std::size_t r = 0; r < rules.size(); ++r) {
      const Spread s = spreadOf(ms[r + 2]);
      const Spread q = spreadOf(ratio[r]);
      std::printf(" %.1f (%.1f) | %+.1f %% (%+.1f %%) |", s.median, s.worst, 100 * (q.median - 1),
                  100 * (q.worst - 1));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace keltrix::quality

int main(int argc, char** argv) {
  try {
    return keltrix::quality::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
