#include "oracle.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace keltrix::oracle {

void initPixels(const float* input, Pixel* pixels, std::int32_t M,
                std::int32_t N, DrawSource& draws) {
  if (N <= 0) return;
  for (std::int32_t c = 0; c < N; ++c) {
    for (std::int32_t r = 0; r < M; ++r) {
      const std::int32_t k = r + M * c;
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
      px.roughness = static_cast<float>(draw + kBorderRoughnessBase);
    }
  }
}

float foldDifference(float a, float b) {
  const float d = a - b;
  if (d > kPi) return d - kTwoPi;
  if (d < -kPi) return d + kTwoPi;
  return d;
}

static bool isValid(float value) { return std::isfinite(value); }

static bool neighbourhoodValid(const float* v, std::int32_t k, std::int32_t M) {
  for (std::int32_t dc = -1; dc <= 1; ++dc) {
    for (std::int32_t dr = -1; dr <= 1; ++dr) {
      if (!isValid(v[k + dr + M * dc])) return false;
    }
  }
  return true;
}

// A valid pixel with an invalid neighbour: of its four lines (row, column,
// diagonal, anti-diagonal: the pixels k - d, k, k + d), those whose ends are
// both valid, their squared second differences summed from 0 in that order
// and scaled up to four lines. With no such line it keeps the roughness of
// a border pixel.
static void partialRoughness(const float* v, Pixel& pixel, std::int32_t k, std::int32_t M) {
  const std::int32_t lines[4] = {M, 1, M + 1, M - 1};
  float sum = 0.0f;
  std::int32_t whole = 0;
  for (std::int32_t d : lines) {
    if (!isValid(v[k - d]) || !isValid(v[k + d])) continue;
    const float difference = foldDifference(v[k - d], v[k]) - foldDifference(v[k], v[k + d]);
    const float square = difference * difference;
    sum = sum + square;
    whole += 1;
  }
  if (whole == 0) return;
  const float fourLines = sum * 4.0f;
  pixel.roughness = fourLines / static_cast<float>(whole);
}

void computeRoughness(const float* v, Pixel* pixels, std::int32_t M,
                      std::int32_t N) {
  if (M < 3 || N < 3) return;
  for (std::int32_t c = 1; c <= N - 2; ++c) {
    for (std::int32_t r = 1; r <= M - 2; ++r) {
      const std::int32_t k = r + M * c;
      if (!isValid(v[k])) continue;
      if (!neighbourhoodValid(v, k, M)) {
        partialRoughness(v, pixels[k], k, M);
        continue;
      }
      const float column = foldDifference(v[k - 1], v[k]) - foldDifference(v[k], v[k + 1]);
      const float row = foldDifference(v[k - M], v[k]) - foldDifference(v[k], v[k + M]);
      const float diagonal =
          foldDifference(v[k - M - 1], v[k]) - foldDifference(v[k], v[k + M + 1]);
      const float antiDiagonal =
          foldDifference(v[k - M + 1], v[k]) - foldDifference(v[k], v[k + M - 1]);
      float sum = row * row + column * column;
      sum = sum + diagonal * diagonal;
      sum = sum + antiDiagonal * antiDiagonal;
      pixels[k].roughness = sum;
    }
  }
}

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
  pair.key = a->roughness + b->roughness;
  pair.cycleStep = cycleStepOf(a->phase - b->phase);
  return place + 1;
}

std::int32_t buildDownPairs(Pixel* pixels, PixelPair* pairs, std::int32_t M,
                            std::int32_t N) {
  std::int32_t place = 0;
  for (std::int32_t c = 0; c < N; ++c) {
    for (std::int32_t r = 0; r <= M - 2; ++r) {
      const std::int32_t k = r + M * c;
      place = addPair(pairs, place, &pixels[k], &pixels[k + 1]);
    }
  }
  return place;
}

std::int32_t buildAcrossPairs(Pixel* pixels, PixelPair* pairs, std::int32_t start,
                              std::int32_t M, std::int32_t N) {
  std::int32_t place = start;
  for (std::int32_t c = 0; c <= N - 2; ++c) {
    for (std::int32_t r = 0; r < M; ++r) {
      const std::int32_t k = r + M * c;
      place = addPair(pairs, place, &pixels[k], &pixels[k + M]);
    }
  }
  return place;
}

static float orderOf(float key) {
  return key != key ? std::numeric_limits<float>::infinity() : key;
}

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

void joinGroups(PixelPair* pairs, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    Pixel* f = pairs[i].first;
    Pixel* s = pairs[i].second;
    Pixel* lf = f->leader;
    Pixel* ls = s->leader;
    const std::int32_t t = pairs[i].cycleStep;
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
      const std::int32_t delta = f->cycles - t - s->cycles;
      for (Pixel* m = ls; m != nullptr; m = m->follower) {
        m->cycles += delta;
        m->leader = lf;
      }
    } else {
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

void applyCycles(Pixel* pixels, std::int32_t M, std::int32_t N) {
  const std::int32_t count = M * N;
  for (std::int32_t k = 0; k < count; ++k) {
    const float shift = static_cast<float>(pixels[k].cycles) * kTwoPi;
    pixels[k].phase = shift + pixels[k].phase;
  }
}

void writeUnwrapped(const float* input, const Pixel* pixels, float* output, std::int32_t M,
                    std::int32_t N) {
  const std::int32_t count = M * N;
  for (std::int32_t k = 0; k < count; ++k) {
    // An invalid pixel comes back exactly as it came in.
    const float* value = isValid(input[k]) ? &pixels[k].phase : &input[k];
    std::memcpy(&output[k], value, sizeof(float));
  }
}

void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, DrawSource& draws) {
  const std::int32_t elements = N * M;
  const std::int32_t pairCount = (N - 1) * M + (M - 1) * N;
  std::vector<Pixel> pixels(static_cast<std::size_t>(elements));
  std::vector<PixelPair> pairs(static_cast<std::size_t>(pairCount));
  initPixels(input, pixels.data(), M, N, draws);
  computeRoughness(input, pixels.data(), M, N);
  const std::int32_t downCount = buildDownPairs(pixels.data(), pairs.data(), M, N);
  const std::int32_t built = buildAcrossPairs(pixels.data(), pairs.data(), downCount, M, N);
  sortPairs(pairs.data(), 0, static_cast<std::ptrdiff_t>(built) - 1);
  joinGroups(pairs.data(), built);
  applyCycles(pixels.data(), M, N);
  writeUnwrapped(input, pixels.data(), output, M, N);
}

}  // namespace keltrix::oracle
