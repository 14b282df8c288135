// The compiled part of the Python module: one float32 map in Fortran order
// in, its unwrapped map out, with the interpreter lock released meanwhile.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "phase_unwrap.h"

namespace py = pybind11;

namespace {

// ValueError with the engine's own words for a map beyond its limits.
void check_limits(std::int64_t rows, std::int64_t cols) {
  if (!keltrix::withinLimits(rows, cols)) {
    throw py::value_error(std::to_string(rows) + "x" + std::to_string(cols) + ": " +
                          keltrix::errorMessage(keltrix::UnwrapErrc::tooLarge));
  }
}

using FortranFloats = py::array_t<float, py::array::f_style | py::array::forcecast>;

FortranFloats unwrap(FortranFloats phase, std::optional<std::uint32_t> seed,
                     std::optional<int> threads) {
  if (phase.ndim() != 2) throw py::value_error("phase must be two-dimensional");
  const auto rows = static_cast<std::int64_t>(phase.shape(0));
  const auto cols = static_cast<std::int64_t>(phase.shape(1));
  check_limits(rows, cols);
  FortranFloats result({rows, cols});
  if (rows == 0 || cols == 0) return result;
  keltrix::RandSequence own(seed.value_or(1));
  const keltrix::UnwrapOptions options{.draws = seed ? &own : nullptr,
                                       .threads = threads.value_or(0)};
  const float* in = phase.data();
  float* out = result.mutable_data();
  std::optional<keltrix::UnwrapErrc> failure;
  {
    py::gil_scoped_release release;  // other Python threads run meanwhile
    try {
      keltrix::unwrapPhaseMap(in, out, static_cast<std::int32_t>(rows),
                              static_cast<std::int32_t>(cols), options);
    } catch (const keltrix::UnwrapError& e) {
      failure = e.code();
    } catch (const std::bad_alloc&) {
      failure = keltrix::UnwrapErrc::outOfMemory;
    }
  }
  if (failure == keltrix::UnwrapErrc::outOfMemory) {
    throw std::bad_alloc();  // MemoryError in Python
  }
  if (failure) throw py::value_error(keltrix::errorMessage(*failure));
  return result;
}

}  // namespace

PYBIND11_MODULE(_keltrix, m) {
  m.doc() = "Compiled core of keltrix; use keltrix.unwrap.";
  m.attr("__version__") = KELTRIX_VERSION;
  m.def("unwrap", &unwrap, py::arg("phase"), py::arg("seed") = py::none(),
        py::arg("threads") = py::none());
  m.def("check_limits", &check_limits, py::arg("rows"), py::arg("cols"));
}
