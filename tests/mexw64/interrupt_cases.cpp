// Ctrl-C through libut's utIsInterruptPending: the call stops with
// keltrix:cancelled and takes no draws.
#include <cstdio>

#include "host.h"
#include "standin_state.h"

namespace mexhost {

void interruptCases(const std::string& path) {
  Module module(path);
  Reference reference;
  {
    // Pressed 100 ms into a call of several hundred.
    const Dims dims = {4096, 4096};
    const Array map = Array::single(dims, noise(elements(dims), 31));
    standin_press_ctrl_c_after(100);
    const Outcome got = module.call({map.get()});
    std::printf("asked %d times, %d of them after Ctrl-C\n", standin_interrupt_asks(),
                standin_interrupt_yeses());
    if (got.returned) {
      fail("the call finished before Ctrl-C was pressed");
    } else {
      expectError("interrupted", got, "keltrix:cancelled");
    }
    if (standin_interrupt_yeses() != 1) fail("utIsInterruptPending was asked again after it said yes");
  }
  expectNoArraysLive("after the interrupted call");
  {
    // The next call gives the bits of a fresh session's first call.
    const std::vector<float> values = noise(7 * 9, 5);
    const Array small = Array::single({7, 9}, values);
    expectResult("first call after the interrupted one", module.call({small.get()}), {7, 9},
                 reference.next({7, 9}, values));
  }
  {
    // Watched and never interrupted: the engine's bits.
    const Dims dims = {2048, 1024};
    const std::vector<float> big = wrapped(dims, 0.02, -0.03, 0);
    const Array map = Array::single(dims, big);
    expectResult("watched, not interrupted", module.call({map.get()}), dims,
                 reference.next(dims, big));
    std::printf("a watched call of 2048x1024 asked %d times\n", standin_interrupt_asks());
  }
  expectNoArraysLive("after the watched call");
}

}  // namespace mexhost
