// Pixels off against the truth for every candidate quality rule on the maps
// of bench/quality_cases.py, each unwrapped by the plain unwrapper with the
// draws of a fresh process.
//   keltrix_quality_scores CASE_DIR [--rules R1,R2,...] [--cases FILTER] [--threads T]
//                          [--dump OUT_DIR]
// Prints a line per case, then per kind the mean, median and worst over its
// seeds for each rule, then how often each rule beats no quality map. The
// results of "none" are checked against the engine, bit for bit, and those
// of "quality:1" against the engine given the quality map. --dump
// writes each result as OUT_DIR/CASE.RULE.f32 (column-major float32).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include "quality_case_files.h"
#include "quality_rules.h"

namespace keltrix::quality {
namespace {

// What one rule did on one case. The worker fills it by position, so the order of the members
// matters.
struct Result {
  std::int64_t off = 0;
  std::int64_t steps = 0;
  double seconds = 0;
};

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: {1, 2,
// 3, 4} gives 2.5. v must not be empty; run ensures this by stopping when there are no cases.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Works in three stages: read the rules and cases, unwrap each case with each rule on a pool of
// threads, then print the tables from the finished results. Returns 2 for missing arguments, 1 for
// a failure or a disagreement with the engine, and 0 otherwise; the tables are printed only after
// the checks pass.
int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CASE_DIR [--rules R1,R2,...] [--cases FILTER] [--threads T]\n",
                 argv[0]);
    return 2;
  }
  std::string dir = argv[1], filter, dump;
  std::string ruleList =
      "none,div,div2,divsqrt,oneminus,keysum,keyinv,inv,neglog,blend-inv:4,blend-inv2:4,blend-log:4";
  int threads = 8;
  // Options come as a name and a value, hence the step of 2; i + 1 < argc keeps argv[i + 1] a real
  // argument.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rules")) ruleList = argv[i + 1];
    else if (!std::strcmp(argv[i], "--cases")) filter = argv[i + 1];
    else if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dump")) dump = argv[i + 1];
  }
  std::vector<Rule> rules = rulesNamed(ruleList);
  // "none" must be rule 0, because the code below uses job % R == 0 and results[i * R] as the
  // baseline. A list of "div,div2" becomes none, div, div2.
  if (rules.empty() || rules[0].name != "none") rules.insert(rules.begin(), ruleNamed("none"));
  const std::vector<Case> cases = readCases(dir, filter);
  if (cases.empty()) {
    std::fprintf(stderr, "no cases in %s\n", dir.c_str());
    return 1;
  }

  const std::size_t R = rules.size();
  // One row of R results per case: case i under rule r is at i * R + r. With R = 12, job 25 is
  // case 2 under rule 1.
  std::vector<Result> results(cases.size() * R);
  // char rather than bool: std::vector<bool> packs its flags into shared words, so threads setting
  // neighbouring flags would race.
  std::vector<char> engineAgrees(cases.size(), 0);
  std::atomic<std::size_t> next{0};
  std::mutex failing;
  std::string failure;
  const auto worker = [&] {
    // The atomic increment gives each job to one thread, so threads write to separate elements of
    // results and need no lock there.
    for (std::size_t job; (job = next++) < results.size();) {
      const Case& c = cases[job / R];
      const Rule& rule = rules[job % R];
      std::vector<float> out(c.phase.size());
      // Each job starts its own draws, so its result does not depend on which thread runs it or on
      // what ran before.
      RandSequence draws(1);
      const auto t0 = std::chrono::steady_clock::now();
      try {
        unwrapWithRule(c.phase.data(), c.quality.data(), out.data(), c.M, c.N, rule, draws);
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the process, so it is kept as text
        // and reported after the join. Later failures overwrite earlier ones, and the worker goes
        // on with the next job.
        std::lock_guard lock(failing);
        failure = c.name + ": " + e.what();
        continue;
      }
      const auto t1 = std::chrono::steady_clock::now();
      // Scoring is left out of the time, which covers the unwrapping alone.
      results[job] = {pixelsOff(c, out), wrongSteps(c, out),
                      std::chrono::duration<double>(t1 - t0).count()};
      if (!dump.empty()) {
        std::ofstream file(dump + "/" + c.name + "." + rule.name + ".f32", std::ios::binary);
        file.write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size() * sizeof(float)));
      }
      // These two rules have a counterpart in the engine; the other candidates exist only in the
      // plain unwrapper and have nothing to be compared with.
      const bool asTheEngine = job % R == 0 || rule.name == "quality:1";
      if (asTheEngine) {
        std::vector<float> engine(c.phase.size());
        // A second sequence from the same start: draws has already been advanced by the plain run,
        // and sharing it would make the two results differ.
        RandSequence engineDraws(1);
        unwrapPhaseMap(c.phase.data(), engine.data(), c.M, c.N,
                       UnwrapOptions{.draws = &engineDraws,
                                     .threads = 1,
                                     .quality = job % R == 0 ? nullptr : c.quality.data()});
        // Compares bytes, so that NaN pixels with the same bits count as equal.
        if (std::memcmp(engine.data(), out.data(), out.size() * sizeof(float)) != 0) {
          std::lock_guard lock(failing);
          failure = c.name + ": rule " + rule.name + " and the engine differ";
        } else if (job % R == 0) {
          engineAgrees[job / R] = 1;
        }
      }
    }
  };
  std::vector<std::thread> pool;
  // std::atoi gives 0 for text that is not a number, and the maximum then still leaves one worker.
  for (int t = 0; t < std::max(1, threads); ++t) pool.emplace_back(worker);
  // After the joins no worker is left, so failure, results and engineAgrees are read without the
  // lock.
  for (auto& t : pool) t.join();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!engineAgrees[i]) {
      std::fprintf(stderr, "%s: without a quality map the plain unwrapper and the engine differ\n",
                   cases[i].name.c_str());
      return 1;
    }
  }

  std::printf("Rules (w = q / largest q of a valid pixel; r = a pixel's roughness):\n\n");
  for (const auto& rule : rules) std::printf("- `%s`: %s\n", rule.name.c_str(), rule.formula.c_str());

  std::printf("\nPixels off per case (scored pixels in brackets):\n\n| case |");
  for (const auto& rule : rules) std::printf(" %s |", rule.name.c_str());
  std::printf("\n|---|");
  for (std::size_t r = 0; r < R; ++r) std::printf("---:|");
  std::printf("\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::printf("| %s (%lld) |", cases[i].name.c_str(),
                static_cast<long long>(scoredPixels(cases[i])));
    for (std::size_t r = 0; r < R; ++r) {
      std::printf(" %lld |", static_cast<long long>(results[i * R + r].off));
    }
    std::printf("\n");
  }

  // Per kind: mean over seeds (and the worst seed).
  std::vector<std::string> kinds;
  // Keeps the kinds in the order in which the cases first show them, which is the order of the
  // table rows.
  for (const auto& c : cases) {
    if (std::find(kinds.begin(), kinds.end(), c.kind) == kinds.end()) kinds.push_back(c.kind);
  }
  // Both are filled by perKind when tally is true and read by the last table.
  std::vector<int> kindsBetter(R, 0);
  std::vector<double> logRatio(R, 0.0);
  // figure picks the member to average. tally may be true in one call only, or the sums for the
  // last table would be counted twice; it belongs to the call for pixels off.
  const auto perKind = [&](const char* title, auto figure, bool tally) {
    std::printf("\n%s\n\n| kind | seeds |", title);
    for (const auto& rule : rules) std::printf(" %s |", rule.name.c_str());
    std::printf("\n|---|---:|");
    for (std::size_t r = 0; r < R; ++r) std::printf("---:|");
    std::printf("\n");
    for (const auto& kind : kinds) {
      int n = 0;
      for (const auto& c : cases) n += c.kind == kind;
      std::printf("| %s | %d |", kind.c_str(), n);
      double noneMean = 0;
      for (std::size_t r = 0; r < R; ++r) {
        double sum = 0;
        std::int64_t worst = 0;
        for (std::size_t i = 0; i < cases.size(); ++i) {
          if (cases[i].kind != kind) continue;
          const std::int64_t v = figure(results[i * R + r]);
          sum += static_cast<double>(v);
          worst = std::max(worst, v);
        }
        const double mean = sum / n;
        // Rule 0 comes first in the loop, so the baseline mean is set before another rule is
        // compared with it.
        if (r == 0) noneMean = mean;
        if (tally && r > 0 && mean < noneMean) kindsBetter[r] += 1;
        // Adding 1 to both means keeps a mean of 0 out of the logarithm and the division. A mean
        // of 9 against 19 adds log(10 / 20), about -0.69.
        if (tally) logRatio[r] += std::log((mean + 1) / (noneMean + 1));
        std::printf(" %.0f (%lld) |", mean, static_cast<long long>(worst));
      }
      std::printf("\n");
    }
  };
  perKind("Mean pixels off per kind over its seeds (worst seed in brackets):",
          [](const Result& x) { return x.off; }, true);
  perKind("Mean wrong steps per kind over its seeds (worst seed in brackets):",
          [](const Result& x) { return x.steps; }, false);

  // Seed by seed against none: the mean difference and its standard error,
  // and how many seeds had fewer and more pixels off.
  std::printf("\nPixels off against no quality map, seed by seed: mean difference +- its standard "
              "error (seeds with fewer / more):\n\n| kind |");
  for (std::size_t r = 1; r < R; ++r) std::printf(" %s |", rules[r].name.c_str());
  std::printf("\n|---|");
  for (std::size_t r = 1; r < R; ++r) std::printf("---:|");
  std::printf("\n");
  for (const auto& kind : kinds) {
    std::printf("| %s |", kind.c_str());
    for (std::size_t r = 1; r < R; ++r) {
      std::vector<double> d;
      int fewer = 0, more = 0;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].kind != kind) continue;
        // Both figures come from the same case, so differences in difficulty between seeds cancel
        // out of the comparison.
        const std::int64_t x = results[i * R + r].off, none = results[i * R].off;
        d.push_back(static_cast<double>(x - none));
        fewer += x < none;
        more += x > none;
      }
      double mean = 0, var = 0;
      for (const double x : d) mean += x;
      // d is not empty, because each kind was taken from a case.
      mean /= static_cast<double>(d.size());
      for (const double x : d) var += (x - mean) * (x - mean);
      const double n = static_cast<double>(d.size());
      // var is still the sum of squares here: dividing by n - 1 gives the sample variance, and by
      // n again the variance of the mean. Differences -4, -2 and 0 have sum 8, so the error is
      // sqrt(8 / 2 / 3), about 1.15. One seed has no spread to estimate and prints 0.
      const double se = d.size() > 1 ? std::sqrt(var / (n - 1) / n) : 0.0;
      std::printf(" %+.0f +- %.0f (%d / %d) |", mean, se, fewer, more);
    }
    std::printf("\n");
  }

  std::printf("\nAgainst no quality map, over %zu cases of %zu kinds:\n\n", cases.size(), kinds.size());
  std::printf("| rule | cases fewer off | cases equal | cases more off | kinds fewer off on average | "
              "mean off against none, geometric over kinds | all pixels off | all wrong steps | "
              "median time of the plain unwrapper (s) |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  // Starts at 0 so that "none" gets a row too: compared with itself, it has all cases equal and a
  // ratio of 1.000.
  for (std::size_t r = 0; r < R; ++r) {
    int better = 0, equal = 0, worse = 0;
    std::int64_t total = 0, steps = 0;
    std::vector<double> seconds;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::int64_t off = results[i * R + r].off, none = results[i * R].off;
      better += off < none;
      equal += off == none;
      worse += off > none;
      total += off;
      steps += results[i * R + r].steps;
      seconds.push_back(results[i * R + r].seconds);
    }
    // The exponential of the mean logarithm is a geometric mean, in which each kind weighs the
    // same however many pixels it has off: ratios of 0.5 and 2 over two kinds give 1.
    std::printf("| %s | %d | %d | %d | %d | %.3f | %lld | %lld | %.2f |\n", rules[r].name.c_str(),
                better, equal, worse, r == 0 ? 0 : kindsBetter[r],
                std::exp(logRatio[r] / static_cast<double>(kinds.size())),
                static_cast<long long>(total), static_cast<long long>(steps), median(seconds));
  }
  return 0;
}

}  // namespace
}  // namespace keltrix::quality

// Catches what run throws on this thread, such as an unknown name in --rules; exceptions from
// unwrapWithRule are caught in the workers.
int main(int argc, char** argv) {
  try {
    return keltrix::quality::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
