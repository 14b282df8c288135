// Every argument outside the contract gives its error identifier, takes no
// draws and leaves the module working.
#include <cstdio>

#include "host.h"

namespace mexhost {

namespace {

struct ErrorCase {
  const char* name;
  mxClassID classId;
  Dims dims;
  bool complex = false;
  bool sparse = false;
  std::vector<std::string> mentions = {};
};

// The mentions are fragments that the message must hold: the size and class as given, and for some
// a conversion to try, such as single(A). The empty double shows that a wrong class is refused
// even when there are no elements.
const std::vector<ErrorCase>& invalidArguments() {
  static const std::vector<ErrorCase> cases = {
      {"double map", mxDOUBLE_CLASS, {3, 3}, false, false, {"3x3 double", "single(A)"}},
      {"double volume", mxDOUBLE_CLASS, {2, 2, 2}, false, false, {"2x2x2 double", "single(A)"}},
      {"complex single", mxSINGLE_CLASS, {2, 2}, true, false, {"complex single", "angle(A)"}},
      {"complex double", mxDOUBLE_CLASS, {2, 3}, true, false, {"2x3 complex double", "angle(A)"}},
      {"sparse double", mxDOUBLE_CLASS, {3, 3}, false, true, {"3x3 sparse double"}},
      {"sparse logical", mxLOGICAL_CLASS, {3, 3}, false, true, {"sparse logical"}},
      {"4-D single", mxSINGLE_CLASS, {2, 2, 2, 2}, false, false, {"2x2x2x2 single"}},
      {"5-D single", mxSINGLE_CLASS, {1, 2, 1, 2, 3}, false, false, {"1x2x1x2x3 single"}},
      {"int8", mxINT8_CLASS, {2, 2}, false, false, {"int8"}},
      {"uint8", mxUINT8_CLASS, {2, 2}, false, false, {"uint8"}},
      {"int16", mxINT16_CLASS, {2, 2}, false, false, {"2x2 int16"}},
      {"uint16", mxUINT16_CLASS, {2, 2}, false, false, {"uint16"}},
      {"int32", mxINT32_CLASS, {2, 2}, false, false, {"int32"}},
      {"uint32", mxUINT32_CLASS, {2, 2}, false, false, {"uint32"}},
      {"int64", mxINT64_CLASS, {2, 2}, false, false, {"int64"}},
      {"uint64", mxUINT64_CLASS, {2, 2}, false, false, {"uint64"}},
      {"logical", mxLOGICAL_CLASS, {3, 3}, false, false, {"3x3 logical"}},
      {"char", mxCHAR_CLASS, {1, 4}, false, false, {"1x4 char"}},
      {"cell", mxCELL_CLASS, {1, 1}, false, false, {"1x1 cell"}},
      {"struct", mxSTRUCT_CLASS, {1, 1}, false, false, {"1x1 struct"}},
      {"empty double", mxDOUBLE_CLASS, {0, 0}, false, false, {"0x0 double"}},
      {"function handle", mxFUNCTION_CLASS, {1, 1}, false, false, {"function_handle"}},
  };
  return cases;
}

}  // namespace

void errorCases(const std::string& path) {
  Module module(path);
  Reference reference;
  const Array map = Array::single({2, 3}, noise(6, 21));

  expectError("no argument", module.call({}), "keltrix:notEnoughInputs", {"single-precision"});
  // Two faults at once: the missing input is reported before the surplus result.
  expectError("no argument, two results", module.call(2, {}), "keltrix:notEnoughInputs");
  expectError("two results", module.call(2, {map.get()}), "keltrix:tooManyOutputs");
  for (const ErrorCase& c : invalidArguments()) {
    const Array a = Array::of(c.classId, c.dims, c.complex, c.sparse);
    expectError(c.name, module.call({a.get()}), "keltrix:invalidInput", c.mentions);
  }

  // Beyond the engine's 32-bit counts: refused before the data is read (the
  // stand-in gives it none).
  const Array huge = Array::shapeOnly(mxSINGLE_CLASS, {32769, 32769});
  // A 32769x32769 map has 2 * 32769 * 32768 = 2,147,549,184 pairs of neighbours, just above the
  // largest signed 32-bit value, 2,147,483,647. With 32768 on each side there are 2,147,418,112,
  // which still fit.
  expectError("32769x32769", module.call({huge.get()}), "keltrix:tooLarge");
  // These sizes multiply to 2^32 elements, a product that would wrap to 0 in 32 bits.
  const Array tall = Array::shapeOnly(mxSINGLE_CLASS, {1 << 16, 1 << 15, 2});
  expectError("65536x32768x2", module.call({tall.get()}), "keltrix:tooLarge");
  // Within the counts, but more than this machine can give, as the engine
  // judges it: refused before the result is made.
  const keltrix::Preflight check = keltrix::preflight({32768, 32768}, std::uint64_t{4} << 30);
  // The array made here has a shape but no data, so the call is made only when preflight foresees
  // a refusal; an accepted call would go on to read the values. The 4 GiB passed to preflight
  // equals 32768 * 32768 floats of 4 bytes.
  if (check.refusal == keltrix::UnwrapErrc::outOfMemory) {
    const Array big = Array::shapeOnly(mxSINGLE_CLASS, {32768, 32768});
    expectError("32768x32768", module.call({big.get()}), "keltrix:outOfMemory");
  } else {
    std::printf("skipping the out-of-memory case: the machine can hold a 32768x32768 map\n");
  }

  // None of them took a draw: the next call is a fresh session's first.
  const std::vector<float> values = noise(6, 21);
  // The values repeat those of map, and next is called once for each call that succeeds, in the
  // same order. The error between the two results must not use up a draw either, or the second
  // comparison would be out of step.
  expectResult("after the errors", module.call({map.get()}), {2, 3}, reference.next({2, 3}, values));
  expectError("an error after a result", module.call({}), "keltrix:notEnoughInputs");
  expectResult("a result after an error", module.call({map.get()}), {2, 3},
               reference.next({2, 3}, values));
}

}  // namespace mexhost
