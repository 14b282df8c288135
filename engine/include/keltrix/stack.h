// Stacks of maps or volumes, for front ends: every item unwrapped on its own,
// several at once, each with a generator of its own started at the same
// seed, so that no result depends on which thread took which item or when.
// The items lie wherever the caller's array puts them (any strides, of any
// sign); each is a grid of its own, M x N x K with its periodic axes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "keltrix/phase_unwrap.h"

namespace keltrix {

// Where the elements of a stack's items lie: element (r, c, s) of item i at
// base[i * itemStride + r * strides[0] + c * strides[1] + s * strides[2]],
// in elements, not bytes. An item stride of 0 gives every item the same
// elements (one mask for all).
struct StackLayout {
  std::int64_t itemStride = 0;
  std::array<std::int64_t, 3> strides{};

  // Items one after another, each column-major: (r, c, s) of item i at
  // i*M*N*K + r + M*c + M*N*s.
  static StackLayout columnMajor(const Grid& item) noexcept {
    return {item.M * item.N * item.K, {1, item.M, item.M * item.N}};
  }
};

struct StackOptions {
  // Every item's draws come from RandSequence(seed), as if each were the
  // first map of a fresh process.
  std::uint32_t seed = 1;
  int threads = 0;      // for all items together; 0: all cores
  int itemsAtOnce = 0;  // each on its share of the threads; 0: as many as threads
  // Invalid elements: where the byte is not zero the element counts as NaN
  // (the input is not changed). Null: none.
  const std::uint8_t* mask = nullptr;
  StackLayout maskLayout{};
  // Once set (from any thread, a signal handler included), no further item
  // starts and the running ones stop within a short while; then
  // unwrapStack throws UnwrapError(cancelled), unless every item had
  // finished.
  const std::atomic<bool>* cancel = nullptr;
  // Counts the items finished (their output written), as they finish; any
  // thread may read it meanwhile.
  std::atomic<std::int64_t>* itemsDone = nullptr;
  // An item whose neighbours differ by more than 3*pi (input_range.h) is
  // unwrapped folded into [-pi, pi] (its mask applied first), and counted in
  // itemsFolded when given; items without such jumps are unwrapped as they
  // are.
  bool foldBeyondOneTurn = false;
  std::atomic<std::int64_t>* itemsFolded = nullptr;
};

// An item failed, and the stack with it: which item, and why (what() is
// errorMessage(code())).
class StackError : public UnwrapError {
 public:
  StackError(std::int64_t item, UnwrapErrc code);
  std::int64_t item() const noexcept { return item_; }

 private:
  std::int64_t item_;
};

// Unwraps `count` items of the grid `item` from `input` into `output` (each
// laid out as its layout says; they may not overlap): the bits of
// unwrapPhase on each item, copied out column-major, with its own
// RandSequence(options.seed). An item that lies whole and column-major and
// needs no mask is read in place, and one whose output does is written in
// place; others are copied, one copy per running item.
//
// Before anything: preflight of one item's grid with its copies (throws
// UnwrapError: periodicAxisTooShort, tooLarge, outOfMemory) and a look at
// the cancel flag. Then the items run in order of index, itemsAtOnce at
// once. An item refused for memory while others ran beside it runs again
// once fewer run at once; one refused while it ran alone has failed. The
// first failure stops the stack: no further item starts, the running ones
// are cancelled, and StackError names the item. Items finished are written;
// the output of the others is left as it was. Every thread the call starts
// has ended when it returns or throws.
void unwrapStack(const float* input, const StackLayout& inputLayout, float* output,
                 const StackLayout& outputLayout, std::int64_t count, const Grid& item,
                 const StackOptions& options = {});

// The same from double values, each converted as static_cast<float> does
// (to nearest, ties to even; NaN stays NaN), as NumPy's astype(float32).
void unwrapStack(const double* input, const StackLayout& inputLayout, float* output,
                 const StackLayout& outputLayout, std::int64_t count, const Grid& item,
                 const StackOptions& options = {});

}  // namespace keltrix
