#include "one_turn.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <keltrix/input_range.h>

namespace keltrix::cli {

namespace {

// f(part) for every part, on a thread each but the first, here.
void inParts(int parts, const std::function<void(int)>& f) {
  std::vector<std::jthread> others;
  for (int p = 1; p < parts; ++p) others.emplace_back(f, p);
  f(0);
}

// Whether the grid holds such steps, looked for in parts along its last
// axis (columns of a map, slices of a volume). Each part overlaps the next
// by one column or slice and keeps the other axes' seams, so every pair of
// neighbours lies whole in a part; the last axis's seam, when periodic, is
// a grid of its own: its last column or slice beside its first.
bool hasJumps(const float* values, const Grid& grid, int parts) {
  const bool volume = grid.K > 1;
  const std::int64_t planes = volume ? grid.K : grid.N;
  const std::int64_t plane = volume ? grid.M * grid.N : grid.M;
  const std::size_t axis = volume ? 2 : 1;
  parts = static_cast<int>(std::min<std::int64_t>(parts, planes - 1));
  if (parts <= 1) return hasJumpsBeyondThreePi(values, grid);
  std::atomic<bool> found{false};
  inParts(parts, [&](int p) {
    const std::int64_t first = p * (planes - 1) / parts, last = (p + 1) * (planes - 1) / parts;
    Grid part = grid;
    (volume ? part.K : part.N) = last - first + 1;
    part.periodic[axis] = false;
    if (!found && hasJumpsBeyondThreePi(values + first * plane, part)) found = true;
  });
  if (found || !grid.periodic[axis]) return found;
  std::vector<float> seam(static_cast<std::size_t>(2 * plane));
  std::memcpy(seam.data(), values + (planes - 1) * plane, static_cast<std::size_t>(plane) * sizeof(float));
  std::memcpy(seam.data() + plane, values, static_cast<std::size_t>(plane) * sizeof(float));
  Grid two = grid;
  (volume ? two.K : two.N) = 2;
  two.periodic[axis] = false;
  return hasJumpsBeyondThreePi(seam.data(), two);
}

// Folds values [first, last), counting those that moved: in blocks, each
// compared with what it was, without a copy of the whole.
std::int64_t foldCounting(float* values, std::size_t first, std::size_t last) {
  std::array<float, 4096> before;
  std::int64_t moved = 0;
  for (std::size_t at = first; at < last; at += before.size()) {
    const std::size_t n = std::min(before.size(), last - at);
    std::memcpy(before.data(), values + at, n * sizeof(float));
    foldIntoOneTurn(before.data(), values + at, n);
    for (std::size_t k = 0; k < n; ++k) {
      moved += std::bit_cast<std::uint32_t>(before[k]) != std::bit_cast<std::uint32_t>(values[at + k]);
    }
  }
  return moved;
}

}  // namespace

std::optional<std::int64_t> foldIfBeyondOneTurn(float* values, const Grid& grid, int threads,
                                                std::int64_t smallestPart) {
  const std::int64_t count = grid.M * grid.N * grid.K;
  const int parts = static_cast<int>(
      std::clamp<std::int64_t>(count / std::max<std::int64_t>(1, smallestPart), 1, std::max(1, threads)));
  if (count == 0 || !hasJumps(values, grid, parts)) return std::nullopt;
  std::atomic<std::int64_t> moved{0};
  inParts(parts, [&](int p) {
    const auto first = static_cast<std::size_t>(p * count / parts);
    const auto last = static_cast<std::size_t>((p + 1) * count / parts);
    moved += foldCounting(values, first, last);
  });
  return moved.load();
}

}  // namespace keltrix::cli
