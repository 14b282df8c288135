// What the cases check with: the engine's reference results, test maps,
// comparisons and the memory the process holds.
#include <windows.h>
#include <malloc.h>

#include <bit>
#include <cmath>
#include <cstdio>

#include "host.h"
#include "standin_state.h"

namespace mexhost {

namespace {

// fail() adds to it and main turns any count above zero into exit code 1. It is never reset, since
// each run of the program handles one group.
int failureCount = 0;

// Joins the sizes for messages, so {6, 5, 4} reads "6x5x4" and an empty list gives empty text.
std::string shapeOf(const Dims& dims) {
  std::string text;
  for (std::size_t d = 0; d < dims.size(); ++d) text += (d ? "x" : "") + std::to_string(dims[d]);
  return text;
}

}  // namespace

// It returns normally, so the caller decides whether to go on. The flush matters because
// reportFault ends the process with TerminateProcess, which leaves buffered output unwritten.
void fail(const std::string& what) {
  ++failureCount;
  std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
}

int failures() { return failureCount; }

// A zero in any dimension makes the product 0, and an empty list gives 1.
std::size_t elements(const Dims& dims) {
  std::size_t count = 1;
  for (const mwSize d : dims) count *= static_cast<std::size_t>(d);
  return count;
}

// Results are compared as bit patterns because float comparison would treat 0 and -0 as equal and
// a NaN as different from itself.
std::vector<std::uint32_t> bitsOf(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) bits[i] = std::bit_cast<std::uint32_t>(values[i]);
  return bits;
}

// The engine advances draws_ through the pointer, so each call starts where the last one ended.
// Call it once for each module call that takes draws, in the same order, or all later comparisons
// shift.
std::vector<std::uint32_t> Reference::next(const Dims& dims, const std::vector<float>& input) {
  std::vector<float> output(input.size());
  const std::int32_t slices = dims.size() > 2 ? dims[2] : 1;
  keltrix::unwrapPhaseVolume(input.data(), output.data(), dims[0], dims[1], slices,
                             {.draws = &draws_});
  return bitsOf(output);
}

// The first mismatch ends the check. The order matters: class and complexity come before the bits,
// which only stand for floats in a real single array, and the size test keeps the loop inside
// got.bits.
void expectResult(const std::string& name, const Outcome& got, const Dims& dims,
                  const std::vector<std::uint32_t>& bits) {
  if (!got.returned) return fail(name + ": error " + got.id + ": " + got.text);
  if (!got.resultSet) return fail(name + ": no result set");
  if (got.classId != mxSINGLE_CLASS || got.complex) return fail(name + ": not a real single result");
  if (got.dims != dims) return fail(name + ": result " + shapeOf(got.dims) + ", not " + shapeOf(dims));
  if (got.bits.size() != bits.size()) return fail(name + ": result of another size");
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (got.bits[i] != bits[i]) {
      char detail[96];
      std::snprintf(detail, sizeof detail, ": element %zu is 0x%08X, not 0x%08X", i,
                    static_cast<unsigned>(got.bits[i]), static_cast<unsigned>(bits[i]));
      // Only the first differing element is reported, so one wrong result counts as one failure.
      return fail(name + detail);
    }
  }
}

void expectError(const std::string& name, const Outcome& got, const std::string& id,
                 const std::vector<std::string>& mentions) {
  // A call that returned or raised another identifier stops here. The checks on the message below
  // are independent, so several of them can fail for one call.
  if (got.returned) return fail(name + ": returned instead of raising " + id);
  if (got.id != id) return fail(name + ": raised " + got.id + " (" + got.text + "), not " + id);
  if (got.text.empty()) fail(name + ": an error without a message");
  // MATLAB shows the function's name itself; the text does not repeat it.
  if (got.text.rfind("keltrix:", 0) == 0) fail(name + ": the message starts with the identifier");
  for (const std::string& word : mentions) {
    if (got.text.find(word) == std::string::npos) fail(name + ": the message does not say \"" + word + "\": " + got.text);
  }
}

void expectNoArraysLive(const std::string& name) {
  if (standin_live_arrays() != 0) {
    fail(name + ": " + std::to_string(standin_live_arrays()) + " arrays still live");
  }
}

// The same seed gives the same map, from a generator of its own that leaves the reference draws
// alone. A draw of 0 maps to -pi and one of 32767 to pi, as 32767 / 16383.5 - 1 is 1.
std::vector<float> noise(std::size_t count, std::uint32_t seed) {
  keltrix::RandSequence draws(seed);
  std::vector<float> values(count);
  for (float& v : values) {
    v = keltrix::kPi * (static_cast<float>(draws.next()) / 16383.5f - 1.0f);
  }
  return values;
}

// Elements run down the rows first, as MATLAB stores them: with dims {12, 10}, k = 15 is row 3,
// column 1, slice 0. At least two dimensions are needed.
std::vector<float> wrapped(const Dims& dims, double perRow, double perColumn, double perSlice) {
  std::vector<float> values(elements(dims));
  const std::size_t rows = dims[0], cols = dims[1];
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double r = static_cast<double>(k % rows);
    const double c = static_cast<double>(k / rows % cols);
    const double s = static_cast<double>(k / (rows * cols));
    values[k] = static_cast<float>(std::remainder(perRow * r + perColumn * c + perSlice * s,
                                                  2 * 3.14159265358979323846));
  }
  return values;
}

std::size_t heapBytesInUse() {
  // The zeroed entry makes _heapwalk start at the first block, and each call then moves the entry
  // on to the next one.
  _HEAPINFO entry{};
  std::size_t used = 0;
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) used += entry._size;
  }
  return used;
}

std::size_t privateBytes() {
  // Committed private pages, region by region (Wine reports no PrivateUsage).
  std::size_t bytes = 0;
  MEMORY_BASIC_INFORMATION region;
  // Each step jumps to the end of the region just reported. The walk stops when VirtualQuery no
  // longer fills the structure, past the last address it can describe.
  for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) bytes += region.RegionSize;
  }
  return bytes;
}

// The warm-up lets one-time allocations happen before the first reading. Round numbers run on
// through both loops: with 100 and 1000, the measured rounds get 100 to 1099.
void expectFlatMemory(const std::string& name, int warmUp, int rounds,
                      const std::function<void(int)>& round) {
  for (int i = 0; i < warmUp; ++i) round(i);
  const std::size_t heapBefore = heapBytesInUse();
  const std::size_t privateBefore = privateBytes();
  for (int i = 0; i < rounds; ++i) round(warmUp + i);
  const std::size_t heapAfter = heapBytesInUse();
  const std::size_t privateAfter = privateBytes();
  std::printf("%s: heap in use %zu bytes before, %zu after %d rounds; private %zu KiB before, %zu KiB after\n",
              name.c_str(), heapBefore, heapAfter, rounds, privateBefore / 1024, privateAfter / 1024);
  // Blocks in use may not grow by a single byte, so a round must free what it allocates.
  if (heapAfter > heapBefore) {
    fail(name + ": the module's heap grew by " + std::to_string(heapAfter - heapBefore) + " bytes");
  }
  // Private pages get 4 MiB of slack, since the allocator takes them in larger pieces and may keep
  // them after a free.
  if (privateAfter > privateBefore + (std::size_t{4} << 20)) {
    fail(name + ": the private bytes grew by " + std::to_string((privateAfter - privateBefore) >> 10) + " KiB");
  }
}

}  // namespace mexhost
