// The pair array: the down, across and slice pairs, then the seam pairs of
// the periodic axes (grid_shape.h), keyed for ordering. On a grid with
// invalid pixels the pairs that touch one are left out and the others close
// up, in the same order.
#include <bit>

#include "internal/grid_shape.h"
#include "internal/stages.h"
#include "internal/stop_request.h"
#include "internal/thread_pool.h"

namespace keltrix {

DivisionBy::DivisionBy(std::uint64_t d) noexcept {
  const int l = static_cast<int>(std::bit_width(d - 1));
  shift_ = 31 + l;
  multiplier_ = ((std::uint64_t{1} << shift_) + d - 1) / d;
}

PairLayout::PairLayout(const GridShape& shape) noexcept
    : M_(static_cast<std::int32_t>(shape.rows())),
      N_(static_cast<std::int32_t>(shape.cols())),
      K_(static_cast<std::int32_t>(shape.slices())),
      sliceSize_(static_cast<std::int32_t>(shape.sliceSize())),
      acrossStart_(static_cast<std::int32_t>(shape.acrossStart())),
      sliceStart_(static_cast<std::int32_t>(shape.sliceStart())),
      seamStart_(static_cast<std::int32_t>(shape.seamStart(kRowAxis))),
      seamStarts_{static_cast<std::int32_t>(shape.seamStart(kRowAxis)),
                  static_cast<std::int32_t>(shape.seamStart(kColumnAxis)),
                  static_cast<std::int32_t>(shape.seamStart(kSliceAxis))} {
  if (M_ >= 2) columnOf_ = DivisionBy(static_cast<std::uint64_t>(M_ - 1));
  if (N_ >= 2) sliceOf_ = DivisionBy(static_cast<std::uint64_t>(M_) * (N_ - 1));
}

PairPixels PairLayout::seamPixels(std::int32_t position) const noexcept {
  const std::int64_t M = M_, N = N_, S = sliceSize_;
  if (position < seamStarts_[kColumnAxis]) {
    const std::int64_t j = position - seamStarts_[kRowAxis];
    return {static_cast<std::int32_t>(M * j + M - 1), static_cast<std::int32_t>(M * j)};
  }
  if (position < seamStarts_[kSliceAxis]) {
    const std::int64_t q = position - seamStarts_[kColumnAxis];
    const std::int64_t k = q % M + S * (q / M);
    return {static_cast<std::int32_t>(k + M * (N - 1)), static_cast<std::int32_t>(k)};
  }
  const std::int64_t k = position - seamStarts_[kSliceAxis];
  return {static_cast<std::int32_t>(k + S * (K_ - 1)), static_cast<std::int32_t>(k)};
}

namespace {

// Keys by the sum of the two roughness values.
struct RoughnessKeys {
  std::uint32_t operator()(const float* roughness, std::int64_t a, std::int64_t b) const noexcept {
    return pairKey(roughness[a], roughness[b]);
  }
};

// Keys guided by a quality map where both pixels are lined.
struct GuidedKeys {
  QualityKeys keys;
  std::uint32_t operator()(const float* roughness, std::int64_t a, std::int64_t b) const noexcept {
    const float ra = roughness[a], rb = roughness[b];
    if (!(ra < kLinedBelow && rb < kLinedBelow)) return pairKey(ra, rb);
    return std::bit_cast<std::uint32_t>(
        qualityKey(ra, rb, keys.quality[a], keys.quality[b], keys.largest));
  }
};

// The pair of pixels a and b stored at `position`.
template <typename Keys>
inline PixelPair pairOf(const float* input, const float* roughness, std::int64_t a,
                        std::int64_t b, std::int64_t position, const Keys& keyOf) noexcept {
  return PixelPair::make(keyOf(roughness, a, b), static_cast<std::int32_t>(position),
                         cycleStepOf(input[a] - input[b]));
}

// build(keys) with the keys a call asks for: one instance of the builders
// each, so that a call without a quality map runs the plain one.
template <typename Build>
void withKeys(const QualityKeys& keys, Build&& build) {
  if (keys.guided()) {
    build(GuidedKeys{keys});
  } else {
    build(RoughnessKeys{});
  }
}

// Each kind of pair comes in runs: `runs` says how many, and pairsOf(u0, u1,
// pair) calls pair(a, b, position) for the pairs of runs [u0, u1), in
// storage order.

// Run j: the down pairs of column j.
struct DownPairs {
  const GridShape& shape;
  std::int64_t runs() const noexcept { return shape.rows() >= 2 ? shape.columnCount() : 0; }
  template <typename Pair>
  void pairsOf(std::int64_t u0, std::int64_t u1, Pair&& pair) const {
    const std::int64_t M = shape.rows();
    for (std::int64_t j = u0; j < u1; ++j) {
      for (std::int64_t r = 0; r <= M - 2; ++r) pair(r + M * j, r + M * j + 1, j * (M - 1) + r);
    }
  }
};

// Run u: the across pairs between column c and c + 1 of slice s, u = c +
// (N-1)*s.
struct AcrossPairs {
  const GridShape& shape;
  std::int64_t runs() const noexcept {
    return shape.cols() >= 2 ? (shape.cols() - 1) * shape.slices() : 0;
  }
  template <typename Pair>
  void pairsOf(std::int64_t u0, std::int64_t u1, Pair&& pair) const {
    const std::int64_t M = shape.rows(), N = shape.cols(), start = shape.acrossStart();
    for (std::int64_t u = u0; u < u1; ++u) {
      const std::int64_t k0 = M * (u % (N - 1) + N * (u / (N - 1)));
      for (std::int64_t r = 0; r < M; ++r) pair(k0 + r, k0 + r + M, start + M * u + r);
    }
  }
};

// Run j: the slice pairs from column j to the same column of the next slice.
struct SlicePairs {
  const GridShape& shape;
  std::int64_t runs() const noexcept {
    return shape.slices() >= 2 ? shape.cols() * (shape.slices() - 1) : 0;
  }
  template <typename Pair>
  void pairsOf(std::int64_t u0, std::int64_t u1, Pair&& pair) const {
    const std::int64_t M = shape.rows(), S = shape.sliceSize(), start = shape.sliceStart();
    for (std::int64_t k = M * u0; k < M * u1; ++k) pair(k, k + S, start + k);
  }
};

// Run j: the rows' seam pair of column j.
struct RowSeamPairs {
  const GridShape& shape;
  std::int64_t runs() const noexcept { return shape.periodic(kRowAxis) ? shape.columnCount() : 0; }
  template <typename Pair>
  void pairsOf(std::int64_t u0, std::int64_t u1, Pair&& pair) const {
    const std::int64_t M = shape.rows(), start = shape.seamStart(kRowAxis);
    for (std::int64_t j = u0; j < u1; ++j) pair(M * j + M - 1, M * j, start + j);
  }
};

// Run s: the columns' seam pairs of slice s.
struct ColumnSeamPairs {
  const GridShape& shape;
  std::int64_t runs() const noexcept { return shape.periodic(kColumnAxis) ? shape.slices() : 0; }
  template <typename Pair>
  void pairsOf(std::int64_t u0, std::int64_t u1, Pair&& pair) const {
    const std::int64_t M = shape.rows(), N = shape.cols(), S = shape.sliceSize();
    const std::int64_t start = shape.seamStart(kColumnAxis);
    for (std::int64_t s = u0; s < u1; ++s) {
      for (std::int64_t r = 0; r < M; ++r) pair(r + M * (N - 1) + S * s, r + S * s, start + r + M * s);
    }
  }
};

// Run c: the slices' seam pairs of column c.
struct SliceSeamPairs {
  const GridShape& shape;
  std::int64_t runs() const noexcept { return shape.periodic(kSliceAxis) ? shape.cols() : 0; }
  template <typename Pair>
  void pairsOf(std::int64_t u0, std::int64_t u1, Pair&& pair) const {
    const std::int64_t M = shape.rows(), last = shape.sliceSize() * (shape.slices() - 1);
    const std::int64_t start = shape.seamStart(kSliceAxis);
    for (std::int64_t k = M * u0; k < M * u1; ++k) pair(k + last, k, start + k);
  }
};

template <typename Kind>
void buildAll(const float* input, const float* roughness, PixelPair* pairs, const Kind& kind,
              ThreadPool* pool, const StopRequest* stop, const QualityKeys& keys) {
  withKeys(keys, [&](const auto& keyOf) {
    forChunks(pool, kind.runs(), [&](std::int64_t u0, std::int64_t u1) {
      for (std::int64_t u = u0; u < u1; ++u) {
        if (stopNow(stop)) return;
        kind.pairsOf(u, u + 1, [&](std::int64_t a, std::int64_t b, std::int64_t position) {
          pairs[position] = pairOf(input, roughness, a, b, position, keyOf);
        });
      }
    });
  });
}

// Places the valid pairs of `kind` in order from `start`: each worker counts
// its chunk's pairs first, so that it knows where its own go. Returns the
// place after the last.
template <typename Kind, typename Keys>
std::int64_t placeValidPairs(const float* input, const float* roughness, PixelPair* pairs,
                             const Kind& kind, std::int64_t start, std::int64_t* scratch,
                             ThreadPool* pool, const Keys& keyOf) {
  const auto valid = [&](std::int64_t a, std::int64_t b) {
    return isValid(input[a]) && isValid(input[b]);
  };
  const std::int64_t runs = kind.runs();
  if (runs == 0) return start;
  forNumberedChunks(pool, runs, [&](int worker, std::int64_t u0, std::int64_t u1) {
    std::int64_t n = 0;
    kind.pairsOf(u0, u1, [&](std::int64_t a, std::int64_t b, std::int64_t) { n += valid(a, b); });
    scratch[worker] = n;
  });
  std::int64_t place = start;
  for (int w = 0; w < workersOf(pool); ++w) {
    const std::int64_t mine = scratch[w];
    scratch[w] = place;
    place += mine;
  }
  forNumberedChunks(pool, runs, [&](int worker, std::int64_t u0, std::int64_t u1) {
    std::int64_t at = scratch[worker];
    kind.pairsOf(u0, u1, [&](std::int64_t a, std::int64_t b, std::int64_t position) {
      if (valid(a, b)) pairs[at++] = pairOf(input, roughness, a, b, position, keyOf);
    });
  });
  return place;
}

}  // namespace

void buildDownPairs(const float* input, const float* roughness, PixelPair* pairs,
                    const GridShape& shape, ThreadPool* pool, const StopRequest* stop,
                    const QualityKeys& keys) {
  if (!shape.empty()) buildAll(input, roughness, pairs, DownPairs{shape}, pool, stop, keys);
}

void buildAcrossPairs(const float* input, const float* roughness, PixelPair* pairs,
                      const GridShape& shape, ThreadPool* pool, const StopRequest* stop,
                      const QualityKeys& keys) {
  if (!shape.empty()) buildAll(input, roughness, pairs, AcrossPairs{shape}, pool, stop, keys);
}

void buildSlicePairs(const float* input, const float* roughness, PixelPair* pairs,
                     const GridShape& shape, ThreadPool* pool, const StopRequest* stop,
                     const QualityKeys& keys) {
  if (!shape.empty()) buildAll(input, roughness, pairs, SlicePairs{shape}, pool, stop, keys);
}

void buildSeamPairs(const float* input, const float* roughness, PixelPair* pairs,
                    const GridShape& shape, ThreadPool* pool, const StopRequest* stop,
                    const QualityKeys& keys) {
  if (shape.empty()) return;
  buildAll(input, roughness, pairs, RowSeamPairs{shape}, pool, stop, keys);
  buildAll(input, roughness, pairs, ColumnSeamPairs{shape}, pool, stop, keys);
  buildAll(input, roughness, pairs, SliceSeamPairs{shape}, pool, stop, keys);
}

std::int64_t buildValidPairs(const float* input, const float* roughness, PixelPair* pairs,
                             const GridShape& shape, std::int64_t* scratch,
                             ThreadPool* pool, const StopRequest* stop,
                             const QualityKeys& keys) {
  if (shape.empty()) return 0;
  std::int64_t place = 0;
  withKeys(keys, [&](const auto& keyOf) {
    const auto addKind = [&](const auto& kind) {
      if (stopNow(stop)) return;
      place = placeValidPairs(input, roughness, pairs, kind, place, scratch, pool, keyOf);
    };
    addKind(DownPairs{shape});
    addKind(AcrossPairs{shape});
    addKind(SlicePairs{shape});
    addKind(RowSeamPairs{shape});
    addKind(ColumnSeamPairs{shape});
    addKind(SliceSeamPairs{shape});
  });
  return place;
}

}  // namespace keltrix
