// Runs the probe module with one misbehaviour; the test passes when the
// host reports it.
#include "host.h"

namespace mexhost {

void probeCase(const std::string& path, int behaviour) {
  Module module(path);
  expectFlatMemory("probe", 10, 200, [&](int) {
    const Array which = Array::doubles({1, 1}, {static_cast<double>(behaviour)});
    const Outcome got = module.call({which.get()});
    if (!got.returned) fail("the probe raised " + got.id);
  });
}

}  // namespace mexhost
