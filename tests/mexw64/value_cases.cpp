// Maps, volumes and empty arrays: the engine's bits, call after call of one
// sequence of draws, as in a MATLAB session.
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "host.h"

namespace mexhost {

namespace {

struct ValueCase {
  const char* name;
  Dims dims;
  std::vector<float> values;
  // Bits known independently of the engine, for the first calls.
  std::optional<std::vector<std::uint32_t>> known = std::nullopt;
};

std::vector<float> withInvalid(std::vector<float> values) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  values[0] = nan;
  values[22] = nan;
  values[15] = inf;
  values[61] = -inf;
  // A signalling NaN and a NaN with a payload come back bit for bit.
  values[40] = std::bit_cast<float>(0x7F800001u);
  values[41] = std::bit_cast<float>(0xFFC01234u);
  return values;
}

std::vector<ValueCase> valueCases() {
  std::vector<float> volumeWithInvalid = noise(7 * 6 * 5, 14);
  volumeWithInvalid[3 * 7 * 6 + 2 * 7 + 2] = std::numeric_limits<float>::quiet_NaN();
  volumeWithInvalid[2] = -std::numeric_limits<float>::infinity();
  return {
      {"1x2 (3, -3)", {1, 2}, {3.0f, -3.0f}, std::vector<std::uint32_t>{0x40400000u, 0x40521FB6u}},
      {"2x1 (3, -3)", {2, 1}, {3.0f, -3.0f}, std::vector<std::uint32_t>{0x40400000u, 0x40521FB6u}},
      {"1x1 negative zero", {1, 1}, {-0.0f}, std::vector<std::uint32_t>{0u}},
      {"3x3", {3, 3}, {0.0f, 1.2f, 2.4f, 2.0f, -3.1f, -1.9f, -2.3f, -1.1f, 0.1f}},
      {"2x16 border only", {2, 16}, noise(32, 7)},
      {"2x16 again, later draws", {2, 16}, noise(32, 7)},
      {"6x5", {6, 5}, noise(30, 3)},
      {"1x40", {1, 40}, noise(40, 4)},
      {"40x1", {40, 1}, noise(40, 5)},
      {"20x30 wrapped ramp", {20, 30}, wrapped({20, 30}, 0.9, 0.5, 0)},
      {"64x64", {64, 64}, noise(64 * 64, 6)},
      {"10x8 with NaN, Inf and -Inf", {10, 8}, withInvalid(noise(80, 11))},
      {"5x5 all NaN", {5, 5}, std::vector<float>(25, std::numeric_limits<float>::quiet_NaN())},
      {"200x150", {200, 150}, noise(200 * 150, 8)},
      // Past 2^18 elements: the engine runs on a thread of its own while
      // the caller's thread watches for Ctrl-C, and on several workers.
      {"700x600", {700, 600}, noise(700 * 600, 9)},
      {"7x6x5 volume", {7, 6, 5}, noise(7 * 6 * 5, 14)},
      {"7x6x5 volume with NaN and -Inf", {7, 6, 5}, volumeWithInvalid},
      {"18x20x16 field through many turns", {18, 20, 16}, wrapped({18, 20, 16}, 0.3, -0.2, 1.1)},
      {"64x64x64 volume", {64, 64, 64}, noise(64 * 64 * 64, 15)},
  };
}

}  // namespace

void valueCases(const std::string& path) {
  Module module(path);
  Reference reference;
  for (const ValueCase& c : valueCases()) {
    const Array a = Array::single(c.dims, c.values);
    const Outcome got = module.call({a.get()});
    const std::vector<std::uint32_t> want = reference.next(c.dims, c.values);
    if (c.known && *c.known != want) fail(std::string(c.name) + ": the engine's own bits differ");
    expectResult(c.name, got, c.dims, c.known ? *c.known : want);
  }

  // MATLAB drops a trailing singleton: M x N x 1 is the M x N map.
  const std::vector<float> map = noise(4 * 9, 16);
  const Array oneSlice = Array::single({4, 9, 1}, map);
  expectResult("4x9x1", module.call({oneSlice.get()}), {4, 9}, reference.next({4, 9}, map));

  // Arguments after the first are ignored; the result is set with nlhs 0.
  const Array first = Array::single({6, 5}, noise(30, 3));
  const Array text = Array::of(mxCHAR_CLASS, {1, 7});
  const Array number = Array::doubles({1, 1}, {42.0});
  const Array cell = Array::of(mxCELL_CLASS, {0, 0});
  expectResult("extra arguments", module.call({first.get(), text.get(), number.get(), cell.get()}),
               {6, 5}, reference.next({6, 5}, noise(30, 3)));
  expectResult("no result asked for", module.call(0, {first.get()}), {6, 5},
               reference.next({6, 5}, noise(30, 3)));

  // Empty in, empty out, and no draws taken.
  for (const Dims& dims : std::vector<Dims>{{0, 0}, {0, 5}, {5, 0}, {0, 3, 3}, {3, 3, 0}}) {
    const Array empty = Array::single(dims, {});
    expectResult("empty", module.call({empty.get()}), dims, {});
  }
  const Array after = Array::single({6, 5}, noise(30, 3));
  expectResult("after the empty arrays", module.call({after.get()}), {6, 5},
               reference.next({6, 5}, noise(30, 3)));
}

// MATLAB's `clear keltrix` unloads the module; loaded again, its draws
// start afresh, as in a new session.
void reloadCase(const std::string& path) {
  Reference reference;
  const std::vector<float> map = {0.0f, 1.2f, 2.4f, 2.0f, -3.1f, -1.9f, -2.3f, -1.1f, 0.1f};
  const Array a = Array::single({3, 3}, map);
  Module module(path);
  expectResult("first call after loading again", module.call({a.get()}), {3, 3},
               reference.next({3, 3}, map));
}

}  // namespace mexhost
