// Shapes: from the dimensions a reader finds in a file to the map, volume or
// stack the program reads (one path for .npy, .mat and NIfTI), the memory
// for it, and the items of a stack as they are unwrapped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/phase_map.h"

namespace keltrix::formats {

// An array's extents as a file gives them, axis 0 first (the fastest in the
// engine's order). With `onesImplied` the array has as many trailing
// dimensions of 1 as are wanted, and those past the most that are read are
// none: MATLAB drops trailing dimensions of 1, and NIfTI counts the ones
// past dim[0] as 1. So a .mat M x N x K variable is, along --stack-axis 3, a
// stack of one volume, as it is in MATLAB.
struct ArrayDims {
  std::vector<std::int64_t> dims;
  bool onesImplied = false;
};

// Without a stack axis two dimensions are read as a map and three as a
// volume; with one, three as a stack of maps along it and four as a stack of
// volumes; a mask may have two to four (a map's, a volume's or a whole
// stack's shape). "two- or three-dimensional", "three- or four-dimensional"
// or "two- to four-dimensional".
std::string dimensionsRead(const ReadOptions& options);
// Whether the array has a number of dimensions that is read (for choosing
// among a file's variables).
bool readableRank(const ArrayDims& array, const ReadOptions& options);

// The shape of what is read (rows, cols, slices, frames and rank, no values
// yet), checked: the number of dimensions, no empty one, and the map or
// volume (for a stack, each item) within the engine's limits; a mask only
// within what memory can address. Throws FileError; `what` names the array
// in the message ("the array", "variable \"phi\"").
PhaseMap shapeToRead(const ArrayDims& array, const ReadOptions& options, const std::string& what);

// The values of a shape from shapeToRead, once there is room for them, the
// result and the engine's work (with the pairs of options.periodic): on the
// whole, or on one item of a stack (an item refused for memory beside others
// waits for room); for a mask, room for its values alone. Throws FileError.
void allocateArray(PhaseMap& map, const ReadOptions& options);

// A shape the engine can take, and room for it: its values, the result and
// the engine's working memory (a mask's values alone), before any of it is
// obtained. Slices beyond 1 make a volume.
void checkShape(std::int64_t rows, std::int64_t cols, std::int64_t slices = 1);
std::vector<float> allocateValues(std::int64_t rows, std::int64_t cols, std::int64_t slices,
                                  const ReadOptions& options);
// A ceiling below the system's for the allocations above, for the fuzz
// targets, whose allocator counts every byte asked for as a failure.
void limitAllocations(std::uint64_t bytes);

// The items of a stack along `axis`: its other axes, in order, are each
// item's rows, columns and (of a volume) slices. Element (r, c, s) of item i
// is values[i * step + r * strides[0] + c * strides[1] + s * strides[2]].
struct StackItems {
  std::int64_t count = 0;
  std::array<std::int64_t, 3> shape{};  // rows, cols, slices (1 for maps)
  std::array<std::int64_t, 3> strides{};
  std::int64_t step = 0;
  bool volumes = false;
  bool contiguous = false;  // each item lies whole, column by column

  const char* noun() const { return volumes ? "volume" : "map"; }
  std::string shapeText() const;  // "6x7", or "6x7x5" for volumes
};
StackItems itemsOf(const PhaseMap& stack, int axis);

}  // namespace keltrix::formats
