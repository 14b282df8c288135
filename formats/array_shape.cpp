#include "formats/array_shape.h"

#include <algorithm>
#include <new>
#include <utility>

#include <keltrix/phase_unwrap.h>
#include <keltrix/system_memory.h>
#include "files/file_error.h"

using keltrix::files::bytesInWords;

namespace keltrix::formats {

namespace {

std::uint64_t allocationCeiling = ~std::uint64_t{0};

std::string extentsText(std::int64_t rows, std::int64_t cols, std::int64_t slices) {
  return shapeText(slices != 1 ? std::vector{rows, cols, slices} : std::vector{rows, cols});
}

// The fewest and the most dimensions read.
std::pair<std::size_t, std::size_t> ranksRead(const ReadOptions& options) {
  if (options.mask) return {2, 4};
  if (!options.stackAxis) return {2, 3};
  return {std::max<std::size_t>(3, static_cast<std::size_t>(*options.stackAxis) + 1), 4};
}

std::vector<std::int64_t> asRead(const ArrayDims& array, const ReadOptions& options) {
  std::vector<std::int64_t> dims = array.dims;
  if (!array.onesImplied) return dims;
  const auto [fewest, most] = ranksRead(options);
  while (dims.size() > most && dims.back() == 1) dims.pop_back();
  while (dims.size() < fewest) dims.push_back(1);
  return dims;
}

// Room for `count` values and their result beside the engine's work on
// `grid` (one item's, for a stack), asked for at once: memory granted but
// untouched counts nowhere until it is too late. `needs` says what needs it,
// for the message.
std::vector<float> valuesWithRoom(std::size_t count, Grid grid, const std::string& needs) {
  const std::uint64_t own = 2 * static_cast<std::uint64_t>(count) * sizeof(float);
  Preflight check = preflight(grid, own);
  // Axes too short to wrap around are the program's to refuse, in its words.
  if (check.refusal == UnwrapErrc::periodicAxisTooShort) check = preflight({grid.M, grid.N, grid.K}, own);
  if (check.refusal == UnwrapErrc::outOfMemory || check.bytesNeeded > allocationCeiling) {
    throw FileError(std::string(errorMessage(UnwrapErrc::outOfMemory)) + " (" + needs + " needs " +
                    bytesInWords(check.bytesNeeded) + " with its result, more than the system has available)");
  }
  try {
    return std::vector<float>(count);
  } catch (const std::bad_alloc&) {
    throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  }
}

// Room for a mask's `count` values alone: it is never unwrapped.
std::vector<float> maskValues(std::uint64_t count, const ReadOptions& options) {
  if (!memoryObtainable(count * sizeof(float)) || count * sizeof(float) > allocationCeiling) {
    throw FileError(std::string(errorMessage(UnwrapErrc::outOfMemory)) + " (the " + options.maskName() + " needs " +
                    bytesInWords(count * sizeof(float)) + ", more than the system has available)");
  }
  try {
    return std::vector<float>(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  }
}

// A mask of more values than the map it is for cannot fit it, and nothing
// is allocated for one.
void checkMaskSize(std::uint64_t count, const std::string& shape, const ReadOptions& options) {
  if (options.maskLimit != 0 && count > options.maskLimit) {
    throw FileError(std::string("the ") + options.maskName() + " is " + shape + ", but " + options.maskFor);
  }
}

// Every extent at least 1 and within 32 bits; until then no product of the
// extents is formed: it could overflow.
void checkExtents(const std::vector<std::int64_t>& dims, const std::string& empty) {
  const std::string shape = shapeText(dims);
  for (const std::int64_t d : dims) {
    if (d <= 0) throw FileError(empty + " is empty (" + shape + ")");
    if (d > INT32_MAX) throw FileError(shape + ": " + errorMessage(UnwrapErrc::tooLarge));
  }
}

// The same, and fewer than 2^61 values in all.
void checkCount(const std::vector<std::int64_t>& dims, const std::string& empty) {
  checkExtents(dims, empty);
  const std::string shape = shapeText(dims);
  std::uint64_t count = 1;
  for (const std::int64_t d : dims) {
    if (count > (std::uint64_t{1} << 61) / static_cast<std::uint64_t>(d)) {
      throw FileError(shape + ": " + errorMessage(UnwrapErrc::tooLarge));
    }
    count *= static_cast<std::uint64_t>(d);
  }
}

}  // namespace

std::string dimensionsRead(const ReadOptions& options) {
  if (options.mask) return "two- to four-dimensional";
  return options.stackAxis ? "three- or four-dimensional" : "two- or three-dimensional";
}

bool readableRank(const ArrayDims& array, const ReadOptions& options) {
  const auto [fewest, most] = ranksRead(options);
  const std::size_t rank = asRead(array, options).size();
  return rank >= fewest && rank <= most;
}

PhaseMap shapeToRead(const ArrayDims& array, const ReadOptions& options, const std::string& what) {
  const std::optional<int> stackAxis = options.stackAxis;
  const std::vector<std::int64_t> dims = asRead(array, options);
  const std::size_t rank = dims.size();
  if (!readableRank(array, options)) {
    std::string has = what + " has " + std::to_string(rank) + (rank == 1 ? " dimension" : " dimensions");
    if (rank > 0) has += " (" + shapeText(dims) + ")";
    if (stackAxis && rank == 3) {  // three are read, but not along axis 3
      throw FileError("no axis " + std::to_string(*stackAxis) + " to stack along: " + has + "; axes count from 0");
    }
    const char* hint = !stackAxis && !options.mask && rank == 4
                           ? "; a series of volumes? --stack-axis N unwraps each on its own"
                           : "";
    throw FileError("not " + dimensionsRead(options) + ": " + has + hint);
  }
  PhaseMap map;
  map.rank = static_cast<int>(rank);
  map.rows = dims[0];
  map.cols = dims[1];
  map.slices = rank >= 3 ? dims[2] : 1;
  map.frames = rank >= 4 ? dims[3] : 1;
  if (options.mask) {
    checkCount(dims, std::string("the ") + options.maskName());
    return map;
  }
  if (!stackAxis) {
    checkShape(map.rows, map.cols, map.slices);
    return map;
  }
  const std::string shape = shapeText(dims);
  checkExtents(dims, "the stack");
  // Every item within the limits (below 2^31 elements) and fewer than 2^31
  // of them: the whole then counts in 64 bits, and must be addressable too.
  // Until then no product of the extents is formed: it could overflow.
  std::vector<std::int64_t> item = dims;
  item.erase(item.begin() + *stackAxis);
  item.resize(3, 1);
  if (!withinLimits({item[0], item[1], item[2]})) {
    item.resize(rank - 1);
    throw FileError(shape + ", a stack of " + shapeText(item) + (rank == 4 ? " volumes: " : " maps: ") +
                    errorMessage(UnwrapErrc::tooLarge));
  }
  const auto count = static_cast<std::uint64_t>(dims[*stackAxis]) *
                     static_cast<std::uint64_t>(item[0] * item[1] * item[2]);
  if (count > (std::uint64_t{1} << 61)) throw FileError(shape + ": " + errorMessage(UnwrapErrc::tooLarge));
  return map;
}

void allocateArray(PhaseMap& map, const ReadOptions& options) {
  if (options.mask) {
    const std::uint64_t count = static_cast<std::uint64_t>(map.rows) * static_cast<std::uint64_t>(map.cols) *
                                static_cast<std::uint64_t>(map.slices) * static_cast<std::uint64_t>(map.frames);
    checkMaskSize(count, shapeText(map), options);
    map.values = maskValues(count, options);
    return;
  }
  if (!options.stackAxis) {
    map.values = allocateValues(map.rows, map.cols, map.slices, options);
    return;
  }
  const StackItems items = itemsOf(map, *options.stackAxis);
  const auto count = static_cast<std::size_t>(map.rows) * static_cast<std::size_t>(map.cols) *
                     static_cast<std::size_t>(map.slices) * static_cast<std::size_t>(map.frames);
  // The values and the result, whole, and one item's work at a time.
  map.values = valuesWithRoom(count, {items.shape[0], items.shape[1], items.shape[2], options.periodic},
                              "a stack of " + std::to_string(items.count) + " " + items.shapeText() + " " +
                                  items.noun() + "s");
}

void checkShape(std::int64_t rows, std::int64_t cols, std::int64_t slices) {
  const bool volume = slices != 1;
  if (rows <= 0 || cols <= 0 || slices <= 0) {
    throw FileError(std::string(volume ? "the volume" : "the map") + " is empty (" +
                    extentsText(rows, cols, slices) + ")");
  }
  if (!withinLimits({rows, cols, slices})) {
    throw FileError(extentsText(rows, cols, slices) + ": " + errorMessage(UnwrapErrc::tooLarge));
  }
}

std::vector<float> allocateValues(std::int64_t rows, std::int64_t cols, std::int64_t slices,
                                  const ReadOptions& options) {
  checkShape(rows, cols, slices);
  const auto count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) *
                     static_cast<std::size_t>(slices);
  if (options.mask) {
    checkMaskSize(count, extentsText(rows, cols, slices), options);
    return maskValues(count, options);
  }
  return valuesWithRoom(count, {rows, cols, slices, options.periodic},
                        "a " + extentsText(rows, cols, slices) + (slices != 1 ? " volume" : " map"));
}

void limitAllocations(std::uint64_t bytes) { allocationCeiling = bytes; }

std::string StackItems::shapeText() const {
  return formats::shapeText(volumes ? std::vector{shape[0], shape[1], shape[2]} : std::vector{shape[0], shape[1]});
}

StackItems itemsOf(const PhaseMap& stack, int axis) {
  const std::int64_t dims[4] = {stack.rows, stack.cols, stack.slices, stack.frames};
  const std::int64_t strides[4] = {1, dims[0], dims[0] * dims[1], dims[0] * dims[1] * dims[2]};
  StackItems items;
  items.count = dims[axis];
  items.step = strides[axis];
  items.volumes = stack.rank == 4;
  items.contiguous = axis == stack.rank - 1;
  items.shape = {1, 1, 1};
  items.strides = {0, 0, 0};
  std::size_t k = 0;
  for (int d = 0; d < stack.rank; ++d) {
    if (d == axis) continue;
    items.shape[k] = dims[d];
    items.strides[k] = strides[d];
    ++k;
  }
  return items;
}

}  // namespace keltrix::formats
