// What the MEX modules share: how the host says that Ctrl-C was pressed, a
// failure on its way to the host's error call, and the words for an
// argument's class and shape.
//
// The host's error call does not return, so a failure is copied into fixed
// buffers and every C++ object of the call destroyed before it is made; no
// exception ever crosses into the host. Everything here is inline, so a
// module imports only the host entries it uses.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "mex.h"
#include <keltrix/phase_unwrap.h>

#if defined(KELTRIX_MATLAB_INTERRUPT)
extern "C" bool utIsInterruptPending(void);  // libut
#elif defined(KELTRIX_OCTAVE_INTERRUPT)
extern "C" {
extern volatile sig_atomic_t octave_signal_caught;  // liboctave, quit.h
extern sig_atomic_t octave_interrupt_state;
}
#endif

namespace keltrix_mex {

inline bool interruptPending() {
#if defined(KELTRIX_MATLAB_INTERRUPT)
  return utIsInterruptPending();
#elif defined(KELTRIX_OCTAVE_INTERRUPT)
  return octave_signal_caught != 0 || octave_interrupt_state > 0;
#else
  return false;
#endif
}

// A fixed text needs no allocation, so it can be reported even when memory
// ran out; `detail`, when set, replaces it. An engine error carries its code,
// which names the identifier and the text (or its detail). No id: no
// failure.
struct Failure {
  const char* id = nullptr;
  const char* text = nullptr;
  std::string detail;
  std::optional<keltrix::UnwrapErrc> engine;

  static Failure of(keltrix::UnwrapErrc code) noexcept {
    Failure f;
    f.id = "";
    f.engine = code;
    return f;
  }
};

// An error identifier and its words, ready for the host's error call.
struct Message {
  char id[64] = {0};
  char text[1024] = {0};

  explicit Message(const Failure& failure) noexcept {
    if (failure.engine) {
      std::snprintf(id, sizeof id, "keltrix:%s", keltrix::errorId(*failure.engine));
      std::snprintf(text, sizeof text, "%s",
                    failure.detail.empty() ? keltrix::errorMessage(*failure.engine) : failure.detail.c_str());
    } else {
      std::snprintf(id, sizeof id, "%s", failure.id);
      std::snprintf(text, sizeof text, "%s",
                    failure.detail.empty() ? failure.text : failure.detail.c_str());
    }
  }
};

// `call()` with every exception turned into its failure.
template <typename Call>
Failure guarded(Call&& call) noexcept {
  try {
    return call();
  } catch (const keltrix::UnwrapError& e) {
    return Failure::of(e.code());
  } catch (const std::bad_alloc&) {
    return Failure::of(keltrix::UnwrapErrc::outOfMemory);
  } catch (const std::exception& e) {
    try {
      return {"keltrix:internal", nullptr, std::string("internal error: ") + e.what()};
    } catch (...) {  // no memory for the words: the fixed ones below
    }
  } catch (...) {
  }
  return {"keltrix:internal", "internal error"};
}

// A map's or volume's extents as the host gives them (a map has one slice).
// Beyond the engine's limits the element count is not to be used.
struct Extents {
  std::size_t rows = 0, cols = 0, slices = 1;

  explicit Extents(const mxArray* a) {
    const mwSize* dims = mxGetDimensions(a);
    rows = dims[0];
    cols = dims[1];
    if (mxGetNumberOfDimensions(a) == 3) slices = dims[2];
  }
  std::size_t count() const noexcept { return rows * cols * slices; }
  bool empty() const noexcept { return rows == 0 || cols == 0 || slices == 0; }
  keltrix::Grid grid(std::array<bool, 3> periodic = {}) const noexcept {
    return {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols),
            static_cast<std::int64_t>(slices), periodic};
  }
};

// "3x3 complex double", as the user would say what was given.
inline std::string describe(const mxArray* a) {
  std::string text;
  const mwSize ndims = mxGetNumberOfDimensions(a);
  const mwSize* dims = mxGetDimensions(a);
  for (mwSize d = 0; d < ndims; ++d) {
    if (d) text += "x";
    text += std::to_string(static_cast<unsigned long long>(dims[d]));
  }
  text += " ";
  if (mxIsSparse(a)) text += "sparse ";
  if (mxIsComplex(a)) text += "complex ";
  text += mxGetClassName(a);
  return text;
}

}  // namespace keltrix_mex
