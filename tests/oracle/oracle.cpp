/*
 * Unwraps the phases of a map or volume by joining neighbouring pixels into groups, pair after
 * pair in the order sortPairs gives them. unwrap runs the steps: initPixels and computeRoughness
 * rate the pixels, the build functions append pairs one after another, and joinGroups settles how
 * many turns each pixel gets before applyCycles adds them. Pixels lie at r + M * c + M * N * s.
 * Pairs and groups hold pointers into the pixel array, so it must not move while they are in use.
 * Float results depend on the order of operations, so reordering a sum can change the bits.
 */
#include "oracle.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace keltrix::oracle {

// Every pixel starts as a group of its own. One draw is taken per pixel in storage order, for
// invalid and interior ones too, so a 3x3 map uses 9 draws whatever its values.
void initPixels(const float* input, Pixel* pixels, const Grid& grid, DrawSource& draws) {
  const std::int32_t count = grid.M * grid.N * grid.K;
  for (std::int32_t k = 0; k < count; ++k) {
    Pixel& px = pixels[k];
    px.cycles = 0;
    px.groupSize = 1;
    std::memcpy(&px.phase, &input[k], sizeof(float));
    const std::int32_t draw = draws.next();
    px.leader = &px;
    px.tail = &px;
    px.follower = nullptr;
    px.mark = 0;
    px.tag = -1;
    // A provisional roughness: computeRoughness replaces it where a pixel has at least one usable
    // line, and the others keep it.
    px.roughness = static_cast<float>(draw + kBorderRoughnessBase);
  }
}

// Brings a difference back by one turn at most: 3 - (-3) = 6 becomes about -0.283. Exactly pi or
// -pi stays as it is, and NaN fails both tests and comes back as NaN.
float foldDifference(float a, float b) {
  const float d = a - b;
  if (d > kPi) return d - kTwoPi;
  if (d < -kPi) return d + kTwoPi;
  return d;
}

static bool isValid(float value) { return std::isfinite(value); }

// A line's step along the rows, the columns and the slices.
struct Step {
  std::int32_t dr, dc, ds;
};

// A map's four lines, then a volume's other nine, in the order their
// squares are summed.
static const Step kLines[13] = {
    {0, 1, 0},  {1, 0, 0},  {1, 1, 0},  {-1, 1, 0}, {0, 0, 1},  {1, 0, 1},   {-1, 0, 1},
    {0, 1, 1},  {0, -1, 1}, {1, 1, 1},  {-1, 1, 1}, {1, -1, 1}, {-1, -1, 1},
};

// Each line has two ends, so 4 lines cover a map's 8 neighbours and 13 lines a volume's 26.
static std::int32_t lineCount(const Grid& g) { return g.K > 1 ? 13 : 4; }

// Not on the first or last index of the axis, or the axis wraps around; a
// map has no slice axis.
static bool inside(std::int32_t i, std::int32_t n, bool periodic) {
  // An axis of length 1 or 2 that does not wrap has no inside index at all.
  return periodic || (i > 0 && i < n - 1);
}

static bool isInterior(const Grid& g, std::int32_t r, std::int32_t c, std::int32_t s) {
  return inside(r, g.M, g.periodic[0]) && inside(c, g.N, g.periodic[1]) &&
         (g.K == 1 || inside(s, g.K, g.periodic[2]));
}

// The index of (r + dr, c + dc, s + ds), through the seams.
static std::int32_t at(const Grid& g, std::int32_t r, std::int32_t c, std::int32_t s,
                       std::int32_t dr, std::int32_t dc, std::int32_t ds) {
  // The length is added before the remainder because C++ gives a negative dividend a negative
  // remainder: r = 0, dr = -1, M = 5 gives 4 % 5 = 4, the last row. This covers steps down to -1
  // on any axis.
  const std::int32_t rr = (r + dr + g.M) % g.M;
  const std::int32_t cc = (c + dc + g.N) % g.N;
  const std::int32_t ss = (s + ds + g.K) % g.K;
  return rr + g.M * cc + g.M * g.N * ss;
}

// All 8 (map) or 26 (volume) neighbours and the pixel itself are valid.
static bool neighbourhoodValid(const float* v, const Grid& g, std::int32_t r, std::int32_t c,
                               std::int32_t s) {
  const std::int32_t reach = g.K > 1 ? 1 : 0;
  for (std::int32_t ds = -reach; ds <= reach; ++ds) {
    for (std::int32_t dc = -1; dc <= 1; ++dc) {
      for (std::int32_t dr = -1; dr <= 1; ++dr) {
        if (!isValid(v[at(g, r, c, s, dr, dc, ds)])) return false;
      }
    }
  }
  return true;
}

// Sums the squared second differences along the lines through each interior pixel, so an even ramp
// scores about 0 and a kink scores high. It reads the raw input, not the pixels, and leaves
// skipped pixels with their drawn roughness.
void computeRoughness(const float* v, Pixel* pixels, const Grid& g) {
  const std::int32_t lines = lineCount(g);
  for (std::int32_t s = 0; s < g.K; ++s) {
    for (std::int32_t c = 0; c < g.N; ++c) {
      for (std::int32_t r = 0; r < g.M; ++r) {
        if (!isInterior(g, r, c, s)) continue;
        const std::int32_t k = at(g, r, c, s, 0, 0, 0);
        if (!isValid(v[k])) continue;
        float squares[13];
        bool lineWhole[13];
        for (std::int32_t l = 0; l < lines; ++l) {
          const Step& d = kLines[l];
          const float before = v[at(g, r, c, s, -d.dr, -d.dc, -d.ds)];
          const float after = v[at(g, r, c, s, d.dr, d.dc, d.ds)];
          lineWhole[l] = isValid(before) && isValid(after);
          // With before 0, centre 1 and after 3 this is -1 - (-2) = 1. An invalid end makes it
          // meaningless, which is why lineWhole is consulted before such a square is used.
          const float difference = foldDifference(before, v[k]) - foldDifference(v[k], after);
          squares[l] = difference * difference;
        }
        if (neighbourhoodValid(v, g, r, c, s)) {
          // Starts from the first two squares and adds the rest left to right; float addition is
          // not associative, so another order could round differently.
          float sum = squares[0] + squares[1];
          for (std::int32_t l = 2; l < lines; ++l) sum = sum + squares[l];
          pixels[k].roughness = sum;
          continue;
        }
        // With an invalid neighbour only the lines whose ends are both valid
        // count, summed from 0 and scaled up to all lines; with none, the
        // pixel keeps the roughness of a border pixel.
        float sum = 0.0f;
        std::int32_t counted = 0;
        for (std::int32_t l = 0; l < lines; ++l) {
          if (!lineWhole[l]) continue;
          sum = sum + squares[l];
          counted += 1;
        }
        // Also keeps the division below from being 0 / 0.
        if (counted == 0) continue;
        // Multiplied first and divided afterwards: 3 whole lines of a map's 4 with a sum of 6 give
        // 6 * 4 / 3 = 8.
        const float allLines = sum * static_cast<float>(lines);
        pixels[k].roughness = allLines / static_cast<float>(counted);
      }
    }
  }
}

// The step is what the second pixel's cycles fall behind the first's: phases 3 and -3 differ by 6,
// the step is -1, and joinGroups gives the second pixel one turn more, about 3.283.
std::int32_t cycleStepOf(float difference) {
  if (difference > kPi) return -1;
  if (difference < -kPi) return 1;
  return 0;
}

// A pair that touches an invalid pixel is left out; the others follow each
// other in storage order. Returns the next free place.
static std::int32_t addPair(PixelPair* pairs, std::int32_t place, Pixel* a, Pixel* b) {
  if (!isValid(a->phase) || !isValid(b->phase)) return place;
  PixelPair& pair = pairs[place];
  pair.first = a;
  pair.second = b;
  // unwrap may replace this key when there are quality values; the step beside it stays.
  pair.key = a->roughness + b->roughness;
  pair.cycleStep = cycleStepOf(a->phase - b->phase);
  return place + 1;
}

// Pairs each pixel with the next row of its column. The loop stops at M - 2 so that k + 1 never
// runs into the next column; a single row gives no pairs.
std::int32_t buildDownPairs(Pixel* pixels, PixelPair* pairs, const Grid& g) {
  std::int32_t place = 0;
  for (std::int32_t s = 0; s < g.K; ++s) {
    for (std::int32_t c = 0; c < g.N; ++c) {
      for (std::int32_t r = 0; r <= g.M - 2; ++r) {
        const std::int32_t k = at(g, r, c, s, 0, 0, 0);
        place = addPair(pairs, place, &pixels[k], &pixels[k + 1]);
      }
    }
  }
  return place;
}

// `start` is the place the previous builder returned, so the pairs stay packed without gaps; a
// neighbour in the next column lies M further on.
std::int32_t buildAcrossPairs(Pixel* pixels, PixelPair* pairs, std::int32_t start,
                              const Grid& g) {
  std::int32_t place = start;
  for (std::int32_t s = 0; s < g.K; ++s) {
    for (std::int32_t c = 0; c <= g.N - 2; ++c) {
      for (std::int32_t r = 0; r < g.M; ++r) {
        const std::int32_t k = at(g, r, c, s, 0, 0, 0);
        place = addPair(pairs, place, &pixels[k], &pixels[k + g.M]);
      }
    }
  }
  return place;
}

std::int32_t buildSlicePairs(Pixel* pixels, PixelPair* pairs, std::int32_t start,
                             const Grid& g) {
  std::int32_t place = start;
  for (std::int32_t s = 0; s <= g.K - 2; ++s) {
    for (std::int32_t c = 0; c < g.N; ++c) {
      for (std::int32_t r = 0; r < g.M; ++r) {
        const std::int32_t k = at(g, r, c, s, 0, 0, 0);
        place = addPair(pairs, place, &pixels[k], &pixels[k + g.M * g.N]);
      }
    }
  }
  return place;
}

// The last row, column or slice with the first, as the pair that continues
// the axis through its seam.
std::int32_t buildSeamPairs(Pixel* pixels, PixelPair* pairs, std::int32_t start,
                            const Grid& g) {
  // The last index comes first in the pair, matching the other builders, where the second pixel is
  // the next one along the axis. On a wrapping axis of length 1 a pixel is paired with itself,
  // which joinGroups skips as one group.
  std::int32_t place = start;
  if (g.periodic[0]) {
    for (std::int32_t s = 0; s < g.K; ++s) {
      for (std::int32_t c = 0; c < g.N; ++c) {
        place = addPair(pairs, place, &pixels[at(g, g.M - 1, c, s, 0, 0, 0)],
                        &pixels[at(g, 0, c, s, 0, 0, 0)]);
      }
    }
  }
  if (g.periodic[1]) {
    for (std::int32_t s = 0; s < g.K; ++s) {
      for (std::int32_t r = 0; r < g.M; ++r) {
        place = addPair(pairs, place, &pixels[at(g, r, g.N - 1, s, 0, 0, 0)],
                        &pixels[at(g, r, 0, s, 0, 0, 0)]);
      }
    }
  }
  if (g.periodic[2]) {
    for (std::int32_t c = 0; c < g.N; ++c) {
      for (std::int32_t r = 0; r < g.M; ++r) {
        place = addPair(pairs, place, &pixels[at(g, r, c, g.K - 1, 0, 0, 0)],
                        &pixels[at(g, r, c, 0, 0, 0, 0)]);
      }
    }
  }
  return place;
}

// NaN is the one value unequal to itself. Reading it as infinity puts it after the finite keys and
// keeps the comparisons of the sort consistent.
static float orderOf(float key) {
  return key != key ? std::numeric_limits<float>::infinity() : key;
}

// Returns true when the part needs no further splitting, and then leaves `pivot` unset. Otherwise
// the pivot is the median of the first, middle and last keys, or a larger one on ties: keys 4, 9,
// 7 give 7. It is always above some key of the part and equal to another, so partitionPairs leaves
// neither side empty and sortPairs comes to an end.
bool choosePivot(const PixelPair* pairs, std::ptrdiff_t first,
                 std::ptrdiff_t last, float& pivot) {
  if (last < first) return true;
  const std::ptrdiff_t mid = first + (last - first) / 2;
  float a = orderOf(pairs[first].key);
  float b = orderOf(pairs[mid].key);
  float c = orderOf(pairs[last].key);
  if (a > b) std::swap(a, b);
  if (a > c) std::swap(a, c);
  if (b > c) std::swap(b, c);
  if (b > a) {
    pivot = b;
    return false;
  }
  if (c > b) {
    pivot = c;
    return false;
  }
  if (first + 1 > last) return true;
  const float k0 = orderOf(pairs[first].key);
  const float k1 = orderOf(pairs[first + 1].key);
  if (k1 == k0) return true;
  pivot = k0 > k1 ? k0 : k1;
  return false;
}

// Returns the start of the right part: keys before it are below the pivot, the rest are not. With
// keys 4, 9, 7 and pivot 7, i stops at 1 and j at 0, so the split is 1. Swaps can change the order
// of equal keys, so the outcome for ties depends on these exact steps.
std::ptrdiff_t partitionPairs(PixelPair* pairs, std::ptrdiff_t first,
                              std::ptrdiff_t last, float pivot) {
  if (last < first) return first;
  const float p = orderOf(pivot);
  std::ptrdiff_t i = first;
  std::ptrdiff_t j = last;
  for (;;) {
    while (i <= last && orderOf(pairs[i].key) < p) ++i;
    while (j >= first && orderOf(pairs[j].key) >= p) --j;
    if (i >= j) return i;
    std::swap(pairs[i], pairs[j]);
    ++i;
    --j;
    if (i > j) return i;
  }
}

// The literal loop of the rules: nested call on the left part, loop on the
// right. Pending left parts are kept on an explicit stack instead of the call
// stack, which leaves the arrangement as it is.
void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last) {
  std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> pending{{first, last}};
  while (!pending.empty()) {
    auto [lo, hi] = pending.back();
    pending.pop_back();
    float pivot;
    while (!choosePivot(pairs, lo, hi, pivot)) {
      const std::ptrdiff_t split = partitionPairs(pairs, lo, hi, pivot);
      pending.emplace_back(lo, split - 1);
      lo = split;
    }
  }
}

// A group is a chain from its leader through `follower` to its tail. Every member points to the
// leader, and only the leader's groupSize and tail are kept up to date. Each join makes the second
// pixel's cycles equal the first's minus the step.
void joinGroups(PixelPair* pairs, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    Pixel* f = pairs[i].first;
    Pixel* s = pairs[i].second;
    Pixel* lf = f->leader;
    Pixel* ls = s->leader;
    const std::int32_t t = pairs[i].cycleStep;
    // Earlier pairs have already fixed the cycles between these two, so this pair is dropped even
    // if its step disagrees.
    if (lf == ls) continue;
    if (s->leader == s && s->follower == nullptr) {
      lf->tail->follower = s;
      lf->tail = s;
      lf->groupSize += 1;
      s->leader = lf;
      s->cycles = f->cycles - t;
    } else if (f->leader == f && f->follower == nullptr) {
      ls->tail->follower = f;
      ls->tail = f;
      ls->groupSize += 1;
      f->leader = ls;
      f->cycles = t + s->cycles;
    } else if (lf->groupSize > ls->groupSize) {
      lf->tail->follower = ls;
      lf->tail = ls->tail;
      lf->groupSize += ls->groupSize;
      // Worked out before the loop, which changes s->cycles: with f at 2, step -1 and s at 5,
      // delta is -2, and s ends at 3 = 2 - (-1).
      const std::int32_t delta = f->cycles - t - s->cycles;
      // Starting at the old leader visits just the absorbed group, as its last member still has no
      // follower.
      for (Pixel* m = ls; m != nullptr; m = m->follower) {
        m->cycles += delta;
        m->leader = lf;
      }
    } else {
      // Groups of equal size come here too, so the first pixel's group is the one renumbered on a
      // tie.
      ls->tail->follower = lf;
      ls->tail = lf->tail;
      ls->groupSize += lf->groupSize;
      const std::int32_t delta = t - f->cycles + s->cycles;
      for (Pixel* m = lf; m != nullptr; m = m->follower) {
        m->cycles += delta;
        m->leader = ls;
      }
    }
  }
}

void applyCycles(Pixel* pixels, const Grid& g) {
  const std::int32_t count = g.M * g.N * g.K;
  for (std::int32_t k = 0; k < count; ++k) {
    // Zero cycles still add +0.0, which turns a phase of -0.0 into +0.0. Invalid pixels are in no
    // pair and have zero cycles.
    const float shift = static_cast<float>(pixels[k].cycles) * kTwoPi;
    pixels[k].phase = shift + pixels[k].phase;
  }
}

void writeUnwrapped(const float* input, const Pixel* pixels, float* output, const Grid& g) {
  const std::int32_t count = g.M * g.N * g.K;
  for (std::int32_t k = 0; k < count; ++k) {
    // An invalid pixel comes back exactly as it came in.
    const float* value = isValid(input[k]) ? &pixels[k].phase : &input[k];
    // Copying bytes through a pointer keeps a NaN's payload, which float arithmetic need not do.
    std::memcpy(&output[k], value, sizeof(float));
  }
}

std::int64_t firstBadQuality(const float* input, const float* quality, const Grid& g) {
  const std::int64_t count = std::int64_t{g.M} * g.N * g.K;
  for (std::int64_t k = 0; k < count; ++k) {
    if (!isValid(input[k])) continue;
    const float q = quality[k];
    // The negated test catches NaN as well as negative values; 0 and -0.0 pass.
    if (!(q >= 0.0f) || std::isinf(q)) return k;
  }
  return -1;
}

// Gives 0 when no valid pixel has a quality above 0, and unwrap then leaves the keys unweighted.
float largestQuality(const float* input, const float* quality, const Grid& g) {
  const std::int64_t count = std::int64_t{g.M} * g.N * g.K;
  float largest = 0.0f;
  for (std::int64_t k = 0; k < count; ++k) {
    if (isValid(input[k]) && quality[k] > largest) largest = quality[k];
  }
  return largest;
}

// Marks the pixels whose roughness computeRoughness worked out from lines rather than left as
// drawn. The conditions must stay the same as there, or drawn values would be capped and weighted
// as if measured.
std::vector<char> linedPixels(const float* v, const Grid& g) {
  std::vector<char> lined(static_cast<std::size_t>(g.M * g.N * g.K), 0);
  for (std::int32_t s = 0; s < g.K; ++s) {
    for (std::int32_t c = 0; c < g.N; ++c) {
      for (std::int32_t r = 0; r < g.M; ++r) {
        const std::int32_t k = at(g, r, c, s, 0, 0, 0);
        if (!isInterior(g, r, c, s) || !isValid(v[k])) continue;
        for (std::int32_t l = 0; l < lineCount(g); ++l) {
          const Step& d = kLines[l];
          if (isValid(v[at(g, r, c, s, -d.dr, -d.dc, -d.ds)]) &&
              isValid(v[at(g, r, c, s, d.dr, d.dc, d.ds)])) {
            lined[static_cast<std::size_t>(k)] = 1;
          }
        }
      }
    }
  }
  return lined;
}

// NaN fails the comparison and becomes the cap.
static float heldTo(float value, float cap) { return value <= cap ? value : cap; }

void unwrap(const float* input, float* output, const Grid& g, DrawSource& draws,
            const float* quality) {
  const std::int32_t elements = g.M * g.N * g.K;
  // The most pairs there can be, those with invalid pixels included: a 3x3 map has 2 * 3 + 3 * 2 =
  // 12, and 3 more for each wrapping axis.
  std::int32_t pairCount = (g.M - 1) * g.N * g.K + g.M * (g.N - 1) * g.K + g.M * g.N * (g.K - 1);
  if (g.periodic[0]) pairCount += g.N * g.K;
  if (g.periodic[1]) pairCount += g.M * g.K;
  if (g.periodic[2]) pairCount += g.M * g.N;
  // Checked before initPixels, so refused input takes no draws and leaves the output untouched.
  if (quality != nullptr && firstBadQuality(input, quality, g) >= 0) {
    throw std::invalid_argument("a quality value at a valid pixel is NaN, infinite or negative");
  }
  const float largest = quality != nullptr ? largestQuality(input, quality, g) : 0.0f;
  std::vector<Pixel> pixels(static_cast<std::size_t>(elements));
  std::vector<PixelPair> pairs(static_cast<std::size_t>(pairCount));
  initPixels(input, pixels.data(), g, draws);
  computeRoughness(input, pixels.data(), g);
  std::vector<char> lined;
  if (largest > 0.0f) {
    lined = linedPixels(input, g);
    for (std::int32_t k = 0; k < elements; ++k) {
      if (lined[static_cast<std::size_t>(k)]) {
        pixels[k].roughness = heldTo(pixels[k].roughness, kLinedRoughnessCap);
      }
    }
  }
  std::int32_t built = buildDownPairs(pixels.data(), pairs.data(), g);
  built = buildAcrossPairs(pixels.data(), pairs.data(), built, g);
  built = buildSlicePairs(pixels.data(), pairs.data(), built, g);
  built = buildSeamPairs(pixels.data(), pairs.data(), built, g);
  if (largest > 0.0f) {
    for (std::int32_t i = 0; i < built; ++i) {
      PixelPair& pair = pairs[i];
      const std::ptrdiff_t a = pair.first - pixels.data(), b = pair.second - pixels.data();
      // A pair with a drawn roughness on either side keeps its plain sum as key.
      if (!lined[static_cast<std::size_t>(a)] || !lined[static_cast<std::size_t>(b)]) continue;
      const float t = pair.first->roughness + pair.second->roughness;
      // Each ratio is at least 1: with largest 4 and qualities 4 and 1, u is 1 + 4 = 5, so lower
      // quality raises the key. A quality of 0 gives infinity, and fabs keeps -0.0 from making
      // that negative.
      const float u = largest / std::fabs(quality[a]) + largest / std::fabs(quality[b]);
      const float key = t * u;
      // Covers both an infinite key and the NaN of 0 times infinity, when t is 0.
      pair.key = heldTo(key, kQualityKeyCap);
    }
  }
  // Without pairs the last index is -1, which choosePivot takes as an empty part.
  sortPairs(pairs.data(), 0, static_cast<std::ptrdiff_t>(built) - 1);
  joinGroups(pairs.data(), built);
  applyCycles(pixels.data(), g);
  writeUnwrapped(input, pixels.data(), output, g);
}

void unwrap(const float* input, float* output, const Grid& g, DrawSource& draws) {
  unwrap(input, output, g, draws, nullptr);
}

void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, DrawSource& draws) {
  unwrap(input, output, Grid{M, N}, draws);
}

}  // namespace keltrix::oracle
