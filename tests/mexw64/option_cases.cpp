// keltrix_unwrap.mexw64: its name-value options against the engine's own
// results (masks, quality maps, periodic axes, seeds, threads, double input,
// input folded into one turn with its warning), its error identifiers, no
// draws taken by refusals, flat memory, and Ctrl-C.
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <keltrix/input_range.h>

#include "host.h"
#include "standin_state.h"

namespace mexhost {

namespace {

// The module's own sequence of draws (calls without 'Seed'), followed here.
class Sequence {
 public:
  // Advances draws_, so it must be called once for each successful call without 'Seed', in the
  // order the module sees them.
  std::vector<std::uint32_t> next(const Dims& dims, const std::vector<float>& input,
                                  std::array<bool, 3> periodic = {}) {
    return unwrapped(dims, input, periodic, draws_);
  }
  // Starts a new generator from the seed and leaves draws_ alone. Being static, it cannot disturb
  // the sequence that the unseeded calls are checked against.
  static std::vector<std::uint32_t> seeded(std::uint32_t seed, const Dims& dims,
                                           const std::vector<float>& input,
                                           std::array<bool, 3> periodic = {},
                                           const std::vector<float>& quality = {}) {
    keltrix::RandSequence draws(seed);
    return unwrapped(dims, input, periodic, draws, quality);
  }

 private:
  static std::vector<std::uint32_t> unwrapped(const Dims& dims, const std::vector<float>& input,
                                              std::array<bool, 3> periodic,
                                              keltrix::DrawSource& draws,
                                              const std::vector<float>& quality = {}) {
    std::vector<float> output(input.size());
    // A two-dimensional shape becomes a grid of one slice. The periodic flags stand in the order
    // rows, columns, slices.
    const keltrix::Grid grid{dims[0], dims[1], dims.size() > 2 ? dims[2] : 1, periodic};
    // An empty quality vector is passed as null, so the engine runs without a quality map.
    keltrix::unwrapPhase(input.data(), output.data(), grid,
                         {.draws = &draws, .quality = quality.empty() ? nullptr : quality.data()});
    return bitsOf(output);
  }
  keltrix::RandSequence draws_{1};
};

// Takes the values by copy and marks the elements left out as NaN. The module's result with a mask
// is expected to equal the engine's result on this map.
std::vector<float> masked(std::vector<float> values, const std::vector<bool>& keep) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!keep[i]) values[i] = std::numeric_limits<float>::quiet_NaN();
  }
  return values;
}

// Leaves out every third element and keeps the other two: of indices 0 to 5, 1 and 4 are out and
// 0, 2, 3 and 5 stay.
std::vector<bool> everyThird(std::size_t count) {
  std::vector<bool> keep(count);
  for (std::size_t i = 0; i < count; ++i) keep[i] = i % 3 != 1;
  return keep;
}

void expectNoWarning(const std::string& name, const Outcome& got) {
  if (got.warnings != 0) fail(name + ": warned " + got.warningId);
}

// A 5 x 5 ramp whose centre is `turns` whole turns off.
std::vector<float> rampWithCentreOff(int turns) {
  std::vector<float> ramp(25);
  // k / 5 is the column and k % 5 the row, so neighbours differ by 0.3 or 0.2, far less than half
  // a turn.
  for (std::size_t k = 0; k < 25; ++k) ramp[k] = 0.3f * static_cast<float>(k / 5) + 0.2f * static_cast<float>(k % 5);
  // Index 12 is row 2, column 2, the centre, where the ramp is 0.6 + 0.4 = 1. With turns = 2 it
  // becomes about 13.57.
  ramp[12] += static_cast<float>(turns) * keltrix::kTwoPi;
  return ramp;
}

// Three calls here have no seed: the first, the double map and the last. Each is paired with one
// sequence.next in the same order. The others carry a seed and are checked with Sequence::seeded,
// so a seeded call that used up module draws would break the next unseeded comparison.
void valueCases(Module& module, Sequence& sequence) {
  const std::vector<float> map = noise(30, 3);
  const Array a = Array::single({6, 5}, map);
  const Outcome first = module.call({a.get()});
  expectResult("no options", first, {6, 5}, sequence.next({6, 5}, map));
  expectNoWarning("no options", first);

  const Array seedName = Array::text("Seed");
  const Array seven = Array::doubles({1, 1}, {7});
  expectResult("Seed 7", module.call({a.get(), seedName.get(), seven.get()}), {6, 5},
               Sequence::seeded(7, {6, 5}, map));

  std::vector<double> doubles(72);
  // The sine keeps the values within 3.1 of zero, inside [-pi, pi], so no folding comes into play.
  for (std::size_t i = 0; i < doubles.size(); ++i) doubles[i] = 3.1 * std::sin(1.7 * static_cast<double>(i) + 0.3);
  // The reference gets each double rounded to single, so the module has to convert its input the
  // same way to match bit for bit.
  std::vector<float> asSingle(doubles.begin(), doubles.end());
  const Array d = Array::doubles({8, 9}, doubles);
  expectResult("double A", module.call({d.get()}), {8, 9}, sequence.next({8, 9}, asSingle));

  const std::vector<float> holed = noise(80, 11);
  const std::vector<bool> keep = everyThird(80);
  const Array h = Array::single({10, 8}, holed);
  const Array maskName = Array::text("Mask");
  const Array mask = Array::logical({10, 8}, keep);
  const Array three = Array::doubles({1, 1}, {3});
  expectResult("logical Mask", module.call({h.get(), maskName.get(), mask.get(), seedName.get(), three.get()}),
               {10, 8}, Sequence::seeded(3, {10, 8}, masked(holed, keep)));
  std::vector<double> numericKeep(80);
  // Any nonzero number means keep, a negative one too. This gives the same mask as the logical
  // case, and so the same expected bits.
  for (std::size_t i = 0; i < 80; ++i) numericKeep[i] = keep[i] ? -2.5 : 0.0;
  const Array numericMask = Array::doubles({10, 8}, numericKeep);
  // An option name may be shortened and written in lower case: "ma" has to be taken as Mask.
  const Array shortMask = Array::text("ma");
  expectResult("double Mask as ma", module.call({h.get(), shortMask.get(), numericMask.get(), seedName.get(), three.get()}),
               {10, 8}, Sequence::seeded(3, {10, 8}, masked(holed, keep)));

  // A quality map, single (read where it lies) and double (converted), with
  // a mask; its values where the mask leaves elements out are never used.
  std::vector<float> coherence(80);
  // The values lie between 0.05 and 0.95, so each one is finite and positive, as a quality must
  // be.
  for (std::size_t i = 0; i < 80; ++i) coherence[i] = 0.05f + 0.9f * std::fabs(std::sin(0.37f * static_cast<float>(i)));
  const Array qualityName = Array::text("Quality");
  const Array singleQuality = Array::single({10, 8}, coherence);
  expectResult("single Quality", module.call({h.get(), qualityName.get(), singleQuality.get(), seedName.get(), three.get()}),
               {10, 8}, Sequence::seeded(3, {10, 8}, holed, {}, coherence));
  // Going from single to double and back is exact, so the converted map can be compared with the
  // engine's run on the single one.
  std::vector<double> doubleCoherence(coherence.begin(), coherence.end());
  for (std::size_t i = 0; i < 80; ++i) {
    // NaN goes only where the mask leaves elements out. The expected result uses the untouched
    // coherence, so the two agree only if the module neither refuses these values nor lets them
    // count.
    if (!keep[i]) doubleCoherence[i] = std::nan("");
  }
  const Array doubleQuality = Array::doubles({10, 8}, doubleCoherence);
  expectResult("double Quality with Mask",
               module.call({h.get(), qualityName.get(), doubleQuality.get(), maskName.get(), mask.get(), seedName.get(),
                            three.get()}),
               {10, 8}, Sequence::seeded(3, {10, 8}, masked(holed, keep), {}, coherence));

  // The step of 2 pi / 12 per row makes a thirteenth row equal the first, so the field closes on
  // itself along the rows. Along the columns, ten steps of 0.4 give 4 radians and do not close.
  const std::vector<float> ring = wrapped({12, 10}, 2 * 3.14159265358979 / 12, 0.4, 0);
  const Array r = Array::single({12, 10}, ring);
  const Array periodicName = Array::text("periodic");
  // One flag for each axis, rows first, so only the rows wrap here.
  const Array rowsWrap = Array::logical({1, 2}, {true, false});
  const Array four = Array::doubles({1, 1}, {4});
  expectResult("Periodic [true false]", module.call({r.get(), periodicName.get(), rowsWrap.get(), seedName.get(), four.get()}),
               {12, 10}, Sequence::seeded(4, {12, 10}, ring, {true, false, false}));

  const std::vector<float> volume = noise(6 * 5 * 4, 14);
  const Array v = Array::single({6, 5, 4}, volume);
  const Array wrapName = Array::text("WrapAround");
  const Array yes = Array::logical({1, 1}, {true});
  const Array five = Array::doubles({1, 1}, {5});
  // One true value applies to all three axes, and WrapAround has to act like Periodic.
  expectResult("volume, WrapAround true", module.call({v.get(), wrapName.get(), yes.get(), seedName.get(), five.get()}),
               {6, 5, 4}, Sequence::seeded(5, {6, 5, 4}, volume, {true, true, true}));

  // Past 2^18 elements: the engine on a thread of its own, on three workers.
  const std::vector<float> big = noise(700 * 600, 9);
  // 700 x 600 is 420000 elements, above the 262144 of 2^18.
  const Array b = Array::single({700, 600}, big);
  const Array threadsName = Array::text("Threads");
  const Array threads = Array::doubles({1, 1}, {3});
  // The reference is computed without any thread setting, so the result must not depend on the
  // number of workers.
  expectResult("Threads 3", module.call({b.get(), threadsName.get(), threads.get(), seedName.get(), five.get()}),
               {700, 600}, Sequence::seeded(5, {700, 600}, big));

  // Input beyond one turn: the engine's result on the folded input, and one
  // warning with its identifier.
  const Array one = Array::doubles({1, 1}, {1});
  for (const int turns : {2, 3, -3}) {
    const std::vector<float> off = rampWithCentreOff(turns);
    std::vector<float> folded(off.size());
    // The reference folds with the engine's own function first, so this checks that the module
    // folds in the same way before it unwraps.
    keltrix::foldIntoOneTurn(off.data(), folded.data(), off.size());
    const Array o = Array::single({5, 5}, off);
    const std::string name = "5x5 ramp, centre " + std::to_string(turns) + " turns off";
    const Outcome got = module.call({o.get(), seedName.get(), one.get()});
    expectResult(name, got, {5, 5}, Sequence::seeded(1, {5, 5}, folded));
    // Both the count and the identifier matter: one warning for the whole call, not one for each
    // folded element.
    if (got.warnings != 1 || got.warningId != "keltrix:foldedInput") {
      fail(name + ": " + std::to_string(got.warnings) + " warnings, the last " + got.warningId);
    }
  }
  // Without such jumps, far from [-pi, pi]: as it stands, without a warning.
  const std::vector<float> far = wrapped({9, 9}, 0.5, 0.7, 0);
  std::vector<float> shifted(far);
  // The wrapped values move to roughly 36.9 to 43.1. They still span no more than one turn, so no
  // two neighbours are further apart than before, and the reference takes them unfolded.
  for (float& x : shifted) x += 40.0f;
  const Array s = Array::single({9, 9}, shifted);
  const Outcome asItStands = module.call({s.get(), seedName.get(), one.get()});
  expectResult("shifted by 40 without jumps", asItStands, {9, 9}, Sequence::seeded(1, {9, 9}, shifted));
  expectNoWarning("shifted by 40 without jumps", asItStands);

  // Seeded calls took nothing from the module's sequence; nlhs 0 still
  // sets the result.
  expectResult("no result asked for", module.call(0, {a.get()}), {6, 5}, sequence.next({6, 5}, map));
}

// Runs after valueCases on the same module and sequence. A refusal must take no draws, so
// sequence.next is called only once, for the good call at the end, and a draw taken by any refusal
// would show there.
void errorCases(Module& module, Sequence& sequence) {
  const std::vector<float> values = noise(30, 21);
  const Array a = Array::single({6, 5}, values);
  // Two rows are too few for a periodic axis, which needs at least 3. The five columns are enough,
  // so the refusal comes from the rows.
  const Array two = Array::single({2, 5}, noise(10, 22));
  const Array integers = Array::of(mxINT16_CLASS, {6, 5});
  const Array number = Array::doubles({1, 1}, {5});
  const Array minusOne = Array::doubles({1, 1}, {-1});
  const Array zero = Array::doubles({1, 1}, {0});
  const Array mask = Array::text("Mask");
  const Array seed = Array::text("Seed");
  const Array threads = Array::text("Threads");
  const Array periodic = Array::text("Periodic");
  const Array foo = Array::text("Foo");
  // It has 30 elements like A, so only a comparison of the shapes themselves can refuse it. It
  // serves as the wrong Quality too.
  const Array wrongMask = Array::logical({5, 6}, std::vector<bool>(30, true));
  const Array quality = Array::text("Quality");
  std::vector<double> negative(30, 1.0);
  // Index 2 + 6 * 3 = 20 is the third row of the fourth column. The message has to name it counted
  // from 1, as Quality(3, 4).
  negative[2 + 6 * 3] = -0.5;
  const Array badQuality = Array::doubles({6, 5}, negative);
  const Array yes = Array::logical({1, 1}, {true});
  // The args are plain pointers to the arrays above, which must outlive the table. Each text in
  // mentions has to occur somewhere in the message.
  struct ErrorCase {
    const char* name;
    std::vector<const mxArray*> args;
    const char* id;
    std::vector<std::string> mentions;
  };
  const std::vector<ErrorCase> cases = {
      {"no argument", {}, "keltrix:notEnoughInputs", {"keltrix_unwrap(A, Name, Value"}},
      {"int16 A", {integers.get()}, "keltrix:invalidInput", {"6x5 int16"}},
      {"a number as a name", {a.get(), number.get(), number.get()}, "keltrix:invalidOptionName", {"argument 2"}},
      {"Foo", {a.get(), foo.get(), number.get()}, "keltrix:unknownOption", {"'Foo'", "'WrapAround'"}},
      {"Mask without a value", {a.get(), mask.get()}, "keltrix:missingOptionValue", {"'Mask'"}},
      {"Mask of another size", {a.get(), mask.get(), wrongMask.get()}, "keltrix:invalidOptionValue", {"5x6 logical", "6x5 A"}},
      {"Seed -1", {a.get(), seed.get(), minusOne.get()}, "keltrix:invalidOptionValue", {"'Seed'", "-1 was given"}},
      {"Threads 0", {a.get(), threads.get(), zero.get()}, "keltrix:invalidOptionValue", {"'Threads'"}},
      {"Periodic rows of 2", {two.get(), periodic.get(), yes.get()}, "keltrix:periodicAxisTooShort", {"at least 3"}},
      {"Quality of another size", {a.get(), quality.get(), wrongMask.get()}, "keltrix:invalidOptionValue",
       {"'Quality'", "5x6 logical", "6x5 A"}},
      {"Quality -0.5", {a.get(), quality.get(), badQuality.get()}, "keltrix:invalidQuality",
       {"Quality(3, 4) is -0.5 where A is valid", "finite and 0 or more"}},
  };
  for (const ErrorCase& c : cases) {
    const Outcome got = module.call(c.args);
    expectError(c.name, got, c.id, c.mentions);
    expectNoWarning(c.name, got);
  }
  // One result is the most the module gives, so a request for two is an error even with good
  // input.
  expectError("two results", module.call(2, {a.get()}), "keltrix:tooManyOutputs");

  // Refused before the data is read (the stand-in gives it none).
  const Array huge = Array::shapeOnly(mxSINGLE_CLASS, {32769, 32769});
  // 32769 x 32769 is 1073807361 elements, just over 2^30, while the 32768 x 32768 map below is
  // exactly 2^30 and is expected to fail for memory instead.
  expectError("32769x32769", module.call({huge.get()}), "keltrix:tooLarge");
  const Array hugeDouble = Array::shapeOnly(mxDOUBLE_CLASS, {32769, 32769});
  // The double map and the valid Seed check that the size is refused before any conversion to
  // single, which would need the data.
  expectError("32769x32769 double, seeded", module.call({hugeDouble.get(), seed.get(), number.get()}),
              "keltrix:tooLarge");
  // The engine is asked first whether this machine lacks the memory. If it does not, the module
  // would go on to read a map that has a shape but no data, so the case is skipped. 4 << 30 is 4
  // GiB, the size of 2^30 single values.
  if (keltrix::preflight({32768, 32768}, std::uint64_t{4} << 30).refusal == keltrix::UnwrapErrc::outOfMemory) {
    const Array big = Array::shapeOnly(mxSINGLE_CLASS, {32768, 32768});
    expectError("32768x32768", module.call({big.get()}), "keltrix:outOfMemory");
  } else {
    std::printf("skipping the out-of-memory case: the machine can hold a 32768x32768 map\n");
  }
  // None took a draw.
  expectResult("after the errors", module.call({a.get()}), {6, 5}, sequence.next({6, 5}, values));
}

}  // namespace

// One Module and one Sequence serve both groups, because the module's draws run on from the value
// cases into the error cases. The checks for live arrays come after each group returns, when its
// own arrays are gone.
void optionCases(const std::string& path) {
  Module module(path);
  Sequence sequence;
  valueCases(module, sequence);
  expectNoArraysLive("option values");
  errorCases(module, sequence);
  expectNoArraysLive("option errors");

  // Copies (double, masked, folded) and refusals leave the memory flat.
  expectFlatMemory("1000 calls with options and 1000 refusals", 100, 1000, [&](int i) {
    // Shapes change from round to round, with 3 to 42 rows and 3 to 32 columns. Round 100 gives 23
    // x 13.
    const Dims dims = {3 + i % 40, 3 + 7 * i % 30};
    const std::size_t count = elements(dims);
    const std::vector<float> values = noise(count, static_cast<std::uint32_t>(i));
    std::vector<double> doubles(values.begin(), values.end());
    // Folded, with its warning: an element kept by the mask, beside a kept one.
    const std::size_t far = count / 2 % 3 == 1 ? count / 2 - 1 : count / 2;
    // Adds four whole turns. The index is never one that everyThird leaves out: in round 0 the map
    // has 9 elements, index 4 would be masked, and 3 is used instead.
    doubles[far] += 4 * keltrix::kTwoPi;
    {
      // The inner block destroys these arrays before the check for live arrays at the end of the
      // round.
      const Array maskName = Array::text("Mask");
      const Array seedName = Array::text("Seed");
      const Array foo = Array::text("Foo");
      const Array map = Array::doubles(dims, doubles);
      const Array mask = Array::logical(dims, everyThird(count));
      // Every good call is seeded with the round number, so the soak takes nothing from the
      // module's own sequence.
      const Array seed = Array::doubles({1, 1}, {static_cast<double>(i)});
      const Outcome got = module.call({map.get(), maskName.get(), mask.get(), seedName.get(), seed.get()});
      // The warning is required each time, which shows that the folding path really ran in the
      // rounds being measured.
      if (!got.returned || got.warnings != 1) fail("soak call " + std::to_string(i) + ": " + got.id);
      expectError("soak refusal", module.call({map.get(), foo.get(), seed.get()}), "keltrix:unknownOption");
    }
    expectNoArraysLive("option soak");
  });
}

// The interrupted call has no seed, so it would draw from the module's own sequence. The small
// call at the end is compared with the first results of a new Sequence, which match only if the
// cancelled call left that sequence untouched.
void optionInterruptCases(const std::string& path) {
  Module module(path);
  Sequence sequence;
  {
    // Pressed 100 ms into a call of several hundred, on a masked copy.
    const Dims dims = {4096, 4096};
    const Array map = Array::single(dims, noise(elements(dims), 31));
    const Array maskName = Array::text("Mask");
    // An all-true mask leaves nothing out but still sends the call through the handling of masks.
    const Array mask = Array::logical(dims, std::vector<bool>(elements(dims), true));
    // The timer has to be set before the call, since this thread is busy inside the module until
    // the call ends.
    standin_press_ctrl_c_after(100);
    const Outcome got = module.call({map.get(), maskName.get(), mask.get()});
    if (got.returned) {
      fail("the call finished before Ctrl-C was pressed");
    } else {
      expectError("interrupted", got, "keltrix:cancelled");
    }
    expectNoWarning("interrupted", got);
    // Exactly one yes is expected: none would mean the module never saw the key press, and more
    // than one that it kept asking after being told to stop.
    if (standin_interrupt_yeses() != 1) fail("utIsInterruptPending was asked again after it said yes");
  }
  expectNoArraysLive("after the interrupted call");
  const std::vector<float> values = noise(7 * 9, 5);
  const Array small = Array::single({7, 9}, values);
  expectResult("first call after the interrupted one", module.call({small.get()}), {7, 9},
               sequence.next({7, 9}, values));
}

}  // namespace mexhost
