/*
 * Turns the name of a rule into arithmetic and runs one unwrapping with it. A name is parsed into
 * a Rule that carries callables, and the unwrapping follows the oracle's own steps from pixels and
 * roughness to pairs, sort, joining and output. A rule acts at two points: it rewrites the
 * roughness of lined pixels before the pairs are built, or the keys of pairs of two lined pixels
 * before the sort. Either point comes after the quality map has been checked and scaled by its
 * largest valid value. Results are capped so that pairs touching a border pixel still sort last.
 */
#include "quality_rules.h"

#include <cmath>
#include <stdexcept>

#include "oracle.h"

namespace keltrix::quality {

namespace {

using PixelFn = std::function<float(float, float)>;
using KeyFn = std::function<float(float, float, float, float)>;

// Leaves key empty, so the rule works through the roughness and the pairs built from it.
Rule pixelRule(std::string name, std::string formula, PixelFn f) {
  return Rule{std::move(name), std::move(formula), std::move(f), {}};
}

// Leaves unreliability empty, so f receives w = q / qmax; the quality rule fills that member in
// afterwards and its key then receives u instead.
Rule keyRule(std::string name, std::string formula, KeyFn f) {
  return Rule{std::move(name), std::move(formula), {}, std::move(f), {}};
}

}  // namespace

// A hand-kept list that must follow the branches of ruleNamed. P and L are placeholders: passing
// "quality:P" back to ruleNamed throws, because P is not a number.
std::vector<std::string> ruleNames() {
  return {"none",    "quality:P", "div",     "div2",   "div3",    "divsqrt",     "oneminus",
          "keysum",  "keyinv",  "keyinvsqrt", "keyinv2", "keyinv3", "keyprod", "keymin",     "keymin2",
          "inv",     "neglog",  "blend-inv:L", "blend-inv2:L", "blend-log:L"};
}

// Each operation below is one single-precision operation, in the order
// written; the build never fuses them.
Rule ruleNamed(const std::string& name) {
  // "blend-inv:4" splits into base "blend-inv" and parameter "4". Without a colon, find gives npos
  // and substr(0, npos) takes the whole name.
  const auto colon = name.find(':');
  const std::string base = name.substr(0, colon);
  float lambda = 0.0f;
  // Runs before the base is looked at, so a parameter that does not start with a number throws
  // from std::stof whatever the rule.
  if (colon != std::string::npos) lambda = std::stof(name.substr(colon + 1));
  const std::string l = colon == std::string::npos ? "" : name.substr(colon + 1);
  // With pixel and key both empty, unwrapWithRule leaves roughness and keys alone.
  if (base == "none") return Rule{name, "r (no quality map)", {}, {}, {}};
  // The quality rule, operation by operation: per pixel s = qmax / q and u
  // = sqrt(s), s or s * s; per pair of two lined pixels (r1 + r2) * (u1 + u2).
  if (base == "quality") {
    QualityPower power;
    // Compares the text, not the number: "quality:1.0" gets through std::stof but is refused here,
    // as is "quality" without a power.
    if (l == "0.5") power = QualityPower::half;
    else if (l == "1") power = QualityPower::one;
    else if (l == "2") power = QualityPower::two;
    else throw std::invalid_argument("rule " + name + ": the power is 0.5, 1 or 2");
    Rule rule = keyRule(name, "key (r1 + r2) * (u1 + u2), u = (qmax / q)^" + l, qualityKey);
    // power is captured by value because the Rule outlives this call.
    rule.unreliability = [power](float q, float largest) {
      return qualityUnreliability(q, largest, power);
    };
    rule.power = power;
    return rule;
  }
  // At w = 0 this gives infinity, or NaN when r is 0 too; unwrapWithRule turns both into the cap,
  // so the rules below need no test for zero.
  if (base == "div") return pixelRule(name, "r / w", [](float r, float w) { return r / w; });
  if (base == "div2") {
    return pixelRule(name, "r / (w * w)", [](float r, float w) { return r / (w * w); });
  }
  if (base == "div3") {
    return pixelRule(name, "r / ((w * w) * w)", [](float r, float w) { return r / ((w * w) * w); });
  }
  if (base == "divsqrt") {
    return pixelRule(name, "r / sqrt(w)", [](float r, float w) { return r / std::sqrt(w); });
  }
  // No division here: w = 1 brings the roughness to 0 and w = 0 leaves r as it was.
  if (base == "oneminus") {
    return pixelRule(name, "r * (1 - w)", [](float r, float w) { return r * (1.0f - w); });
  }
  // One pixel of quality 0 does not force the cap: r1 = r2 = 1 with w1 = 1 and w2 = 0 gives 2 / 1
  // = 2, where keyinv gives infinity.
  if (base == "keysum") {
    return keyRule(name, "key (r1 + r2) / (w1 + w2)",
                   [](float r1, float r2, float w1, float w2) { return (r1 + r2) / (w1 + w2); });
  }
  if (base == "keyinv") {
    return keyRule(name, "key (r1 + r2) * (1/w1 + 1/w2)", [](float r1, float r2, float w1, float w2) {
      return (r1 + r2) * (1.0f / w1 + 1.0f / w2);
    });
  }
  if (base == "keyinvsqrt") {
    return keyRule(name, "key (r1 + r2) * (1/sqrt(w1) + 1/sqrt(w2))",
                   [](float r1, float r2, float w1, float w2) {
                     return (r1 + r2) * (1.0f / std::sqrt(w1) + 1.0f / std::sqrt(w2));
                   });
  }
  if (base == "keyinv2") {
    return keyRule(name, "key (r1 + r2) * (1/w1^2 + 1/w2^2)",
                   [](float r1, float r2, float w1, float w2) {
                     return (r1 + r2) * (1.0f / (w1 * w1) + 1.0f / (w2 * w2));
                   });
  }
  // The parentheses fix the order of the products, since float multiplication is not associative
  // and another grouping could change the last bit.
  if (base == "keyinv3") {
    return keyRule(name, "key (r1 + r2) * (1/w1^3 + 1/w2^3)",
                   [](float r1, float r2, float w1, float w2) {
                     return (r1 + r2) * (1.0f / ((w1 * w1) * w1) + 1.0f / ((w2 * w2) * w2));
                   });
  }
  if (base == "keyprod") {
    return keyRule(name, "key (r1 + r2) / (w1 * w2)",
                   [](float r1, float r2, float w1, float w2) { return (r1 + r2) / (w1 * w2); });
  }
  // The less reliable pixel decides alone: r1 + r2 = 2 with w1 = 1 and w2 = 0.25 gives 8.
  if (base == "keymin") {
    return keyRule(name, "key (r1 + r2) / min(w1, w2)", [](float r1, float r2, float w1, float w2) {
      return (r1 + r2) / (w1 < w2 ? w1 : w2);
    });
  }
  if (base == "keymin2") {
    return keyRule(name, "key (r1 + r2) / min(w1, w2)^2", [](float r1, float r2, float w1, float w2) {
      const float w = w1 < w2 ? w1 : w2;
      return (r1 + r2) / (w * w);
    });
  }
  // Ignores r, so lined pixels are ranked by quality alone.
  if (base == "inv") return pixelRule(name, "1 / w", [](float, float w) { return 1.0f / w; });
  // 0 - log(w) rather than -log(w): log(1) is +0, and a key must not be -0.
  if (base == "neglog") {
    return pixelRule(name, "-log w", [](float, float w) { return 0.0f - std::log(w); });
  }
  if (colon == std::string::npos) throw std::invalid_argument("rule " + name + " needs :LAMBDA");
  // At w = 1 the blends add 0 and keep r. With lambda 4 and w = 0.5, blend-inv adds 4 * (2 - 1) =
  // 4, blend-inv2 adds 4 * (4 - 1) = 12 and blend-log adds about 2.77.
  if (base == "blend-inv") {
    return pixelRule(name, "r + " + l + " * (1/w - 1)",
                     [lambda](float r, float w) { return r + lambda * (1.0f / w - 1.0f); });
  }
  if (base == "blend-inv2") {
    return pixelRule(name, "r + " + l + " * (1/w^2 - 1)",
                     [lambda](float r, float w) { return r + lambda * (1.0f / (w * w) - 1.0f); });
  }
  if (base == "blend-log") {
    return pixelRule(name, "r + " + l + " * (-log w)",
                     [lambda](float r, float w) { return r + lambda * (0.0f - std::log(w)); });
  }
  throw std::invalid_argument("unknown rule " + name);
}

std::vector<Rule> rulesNamed(const std::string& list) {
  std::vector<Rule> rules;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    // After the last comma, comma is npos and the length is larger than what remains, which substr
    // cuts to the end. A trailing comma leaves start at list.size(), which substr accepts and
    // answers with an empty name.
    const std::string name = list.substr(start, comma - start);
    if (!name.empty()) rules.push_back(ruleNamed(name));
    if (comma == std::string::npos) return rules;
    start = comma + 1;
  }
}

std::vector<char> linedPixels(const float* v, std::int32_t M, std::int32_t N) {
  std::vector<char> lined(static_cast<std::size_t>(M) * N, 0);
  const auto valid = [&](std::int64_t k) { return std::isfinite(v[k]); };
  for (std::int32_t c = 1; c + 1 < N; ++c) {
    for (std::int32_t r = 1; r + 1 < M; ++r) {
      // Maps are column-major: k - 1 and k + 1 are neighbours in the column, k - M and k + M in
      // the row. The loops leave out the outer rows and columns, so the eight neighbours exist.
      const std::int64_t k = r + static_cast<std::int64_t>(M) * c;
      if (!valid(k)) continue;
      const bool any = (valid(k - M) && valid(k + M)) || (valid(k - 1) && valid(k + 1)) ||
                       (valid(k - M - 1) && valid(k + M + 1)) ||
                       (valid(k - M + 1) && valid(k + M - 1));
      lined[static_cast<std::size_t>(k)] = any;
    }
  }
  return lined;
}

float largestQuality(const float* phase, const float* quality, std::int64_t count) {
  float largest = 0.0f;
  for (std::int64_t k = 0; k < count; ++k) {
    if (!std::isfinite(phase[k])) continue;
    const float q = quality[k];
    // Written as !(q >= 0) so that NaN is refused as well; -0 passes, since it compares equal to
    // 0.
    if (!(q >= 0.0f) || std::isinf(q)) {
      throw std::invalid_argument("quality of pixel " + std::to_string(k) +
                                  " is negative or not finite");
    }
    if (q > largest) largest = q;
  }
  return largest;
}

void unwrapWithRule(const float* phase, const float* quality, float* output, std::int32_t M,
                    std::int32_t N, const Rule& rule, DrawSource& draws) {
  using namespace keltrix::oracle;
  const Grid grid{M, N};
  const std::int64_t count = static_cast<std::int64_t>(M) * N;
  const auto at = [](std::int64_t k) { return static_cast<std::size_t>(k); };
  std::vector<Pixel> pixels(at(count));
  // One pair per neighbouring couple: a 48 x 64 map has 47 * 64 + 48 * 63 = 6032.
  std::vector<PixelPair> pairs(at((M - 1) * N + M * (N - 1)));
  initPixels(phase, pixels.data(), grid, draws);
  computeRoughness(phase, pixels.data(), grid);

  // A map that is 0 everywhere says nothing: it is as none.
  const float largest = quality != nullptr ? largestQuality(phase, quality, count) : 0.0f;
  // largestQuality has already run, so a bad map is refused even under "none". Requiring largest >
  // 0 keeps 0 / 0 out of w.
  const bool guided = (rule.pixel || rule.key) && largest > 0.0f;
  std::vector<float> w;  // w = q / qmax, or the rule's own u
  std::vector<char> lined;
  if (guided) {
    w.assign(at(count), 0.0f);
    for (std::int64_t k = 0; k < count; ++k) {
      // Invalid pixels keep w = 0, which is not used because lined pixels are valid.
      if (!std::isfinite(phase[k])) continue;
      w[at(k)] = rule.unreliability ? rule.unreliability(quality[k], largest) : quality[k] / largest;
    }
    lined = linedPixels(phase, M, N);
    for (std::int64_t k = 0; k < count; ++k) {
      if (!lined[at(k)]) continue;
      float& r = pixels[at(k)].roughness;
      if (rule.pixel) r = capped(rule.pixel(r, w[at(k)]), kRoughnessCap);
      // Held below the border's, so that the pairs can tell a lined pixel
      // by its roughness alone (only input far outside [-pi, pi] gets here).
      if (rule.unreliability) r = capped(r, kRoughnessCap);
    }
  }

  // Must follow the roughness changes above, which the pairs take their keys from. The pairs point
  // into pixels, so that vector must not be resized from here on.
  std::int32_t built = buildDownPairs(pixels.data(), pairs.data(), grid);
  built = buildAcrossPairs(pixels.data(), pairs.data(), built, grid);
  if (guided && rule.key) {
    for (std::int32_t i = 0; i < built; ++i) {
      PixelPair& pair = pairs[at(i)];
      const std::size_t a = at(pair.first - pixels.data());
      const std::size_t b = at(pair.second - pixels.data());
      // A pair with even one pixel that is not lined keeps its border key and so sorts after the
      // capped ones.
      if (!lined[a] || !lined[b]) continue;
      pair.key = capped(rule.key(pair.first->roughness, pair.second->roughness, w[a], w[b]),
                        kKeyCap);
    }
  }
  // Takes the index of the last pair, not the count, hence the signed type: no pairs gives -1.
  sortPairs(pairs.data(), 0, static_cast<std::ptrdiff_t>(built) - 1);
  // Joining goes through the pairs in sorted order, which is how a rule's keys reach the output.
  joinGroups(pairs.data(), built);
  applyCycles(pixels.data(), grid);
  writeUnwrapped(phase, pixels.data(), output, grid);
}

}  // namespace keltrix::quality
