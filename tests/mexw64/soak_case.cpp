// Thousands of calls and thousands of refused arguments leave the process's
// memory where it was: the arrays (counted by the stand-in), the C runtime's
// heap that the module allocates from, and the private bytes.
#include "host.h"

namespace mexhost {

void soakCase(const std::string& path) {
  Module module(path);
  Reference reference;
  expectFlatMemory("3000 calls and 6000 refusals", 300, 3000, [&](int i) {
    const Dims dims = {1 + i % 60, 1 + 7 * i % 50};
    const std::vector<float> values = noise(elements(dims), static_cast<std::uint32_t>(i));
    {
      const Array map = Array::single(dims, values);
      const Outcome got = module.call({map.get()});
      expectResult("soak map", got, dims, reference.next(dims, values));
      const Array doubleMap = Array::of(mxDOUBLE_CLASS, dims);
      expectError("soak double map", module.call({doubleMap.get()}), "keltrix:invalidInput");
      expectError("soak without arguments", module.call({}), "keltrix:notEnoughInputs");
    }
    expectNoArraysLive("soak");
  });
  // Maps past 2^18 elements: the engine's own thread beside the watching
  // caller, and its workers, started and ended on every call.
  expectFlatMemory("12 watched calls on workers", 2, 12, [&](int i) {
    const Dims dims = {513 + i % 3, 512};
    const std::vector<float> values = noise(elements(dims), static_cast<std::uint32_t>(i));
    {
      const Array map = Array::single(dims, values);
      expectResult("watched map", module.call({map.get()}), dims, reference.next(dims, values));
    }
    expectNoArraysLive("watched soak");
  });
}

}  // namespace mexhost
