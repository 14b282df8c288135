// The compiled part of the Python module: one float32 map or volume in
// Fortran order in, its unwrapped map or volume out. It is unwrapped on a
// thread of its own
// with the interpreter lock released, while the calling thread looks for
// signals, so that Ctrl-C stops the call within a short while and raises
// KeyboardInterrupt. Calls on other threads, which never see signals, can be
// stopped through a StopFlag shared with whoever does (unwrap_stack).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include <keltrix/watched_call.h>

namespace py = pybind11;

namespace {

using FortranFloats = py::array_t<float, py::array::f_style | py::array::forcecast>;
using Periodic = std::array<bool, 3>;

// A map's or a volume's extents: rows, columns and slices (1 for a map).
struct Extents {
  std::int64_t rows, cols, slices;
  bool volume;

  static Extents of(const std::vector<std::int64_t>& shape) {
    if (shape.size() != 2 && shape.size() != 3) {
      throw py::value_error("phase must be two- or three-dimensional");
    }
    return {shape[0], shape[1], shape.size() == 3 ? shape[2] : 1, shape.size() == 3};
  }
  bool empty() const { return rows <= 0 || cols <= 0 || slices <= 0; }
  std::string text() const {
    return std::to_string(rows) + "x" + std::to_string(cols) +
           (volume ? "x" + std::to_string(slices) : std::string());
  }
  const char* noun() const { return volume ? "volume" : "map"; }
};

// Raises, in the engine's words, for a grid the engine would refuse: a
// periodic axis shorter than 3 or a grid beyond the limits (ValueError), or
// a result, the engine's work and `extra` bytes (a converted copy of the
// input) that cannot all be had (MemoryError), before any of them is
// allocated.
void checkGridMemory(const std::vector<std::int64_t>& shape, Periodic periodic, std::uint64_t extra) {
  const Extents e = Extents::of(shape);
  const std::uint64_t values = e.empty() ? 0
                                         : static_cast<std::uint64_t>(e.rows) * static_cast<std::uint64_t>(e.cols) *
                                               static_cast<std::uint64_t>(e.slices) * 4;
  const keltrix::Preflight check = keltrix::preflight({e.rows, e.cols, e.slices, periodic}, values + extra);
  if (!check.refusal) return;
  const char* words = keltrix::errorMessage(*check.refusal);
  if (*check.refusal != keltrix::UnwrapErrc::outOfMemory) throw py::value_error(e.text() + ": " + words);
  PyErr_SetString(PyExc_MemoryError,
                  (std::string(words) + " (a " + e.text() + " " + e.noun() + " needs " +
                   std::to_string(check.bytesNeeded >> 20) +
                   " MiB with its result, more than the system has available)")
                      .c_str());
  throw py::error_already_set();
}

// Set once, from any thread, to stop every call that was handed it.
struct StopFlag {
  std::atomic<bool> set{false};
};

FortranFloats unwrap(FortranFloats phase, std::optional<std::uint32_t> seed,
                     std::optional<int> threads, const StopFlag* stop, Periodic periodic) {
  std::vector<std::int64_t> shape;
  for (py::ssize_t d = 0; d < phase.ndim(); ++d) shape.push_back(phase.shape(d));
  const Extents e = Extents::of(shape);
  checkGridMemory(shape, periodic, 0);
  FortranFloats result(std::vector<py::ssize_t>(shape.begin(), shape.end()));
  if (e.empty()) return result;
  keltrix::RandSequence own(seed.value_or(1));
  const keltrix::UnwrapOptions options{.draws = seed ? &own : nullptr, .threads = threads.value_or(0)};
  const float* in = phase.data();
  float* out = result.mutable_data();
  std::optional<keltrix::UnwrapErrc> failure;
  bool interrupted = false;
  bool stopped = false;
  {
    py::gil_scoped_release release;  // other Python threads run meanwhile
    try {
      keltrix::unwrapWatched(in, out, {e.rows, e.cols, e.slices, periodic}, options,
                             [&] {
                               if (stop != nullptr && stop->set.load()) return stopped = true;
                               py::gil_scoped_acquire acquire;
                               // Runs the Python handlers; KeyboardInterrupt stays set to be raised.
                               interrupted = PyErr_CheckSignals() != 0;
                               return interrupted;
                             });
    } catch (const keltrix::UnwrapError& e) {
      failure = e.code();
    } catch (const std::bad_alloc&) {
      failure = keltrix::UnwrapErrc::outOfMemory;
    }
  }
  if (interrupted) throw py::error_already_set();
  if (stopped) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  if (failure == keltrix::UnwrapErrc::outOfMemory) {
    PyErr_SetString(PyExc_MemoryError, keltrix::errorMessage(*failure));
    throw py::error_already_set();
  }
  if (failure == keltrix::UnwrapErrc::miscompiled) {
    // RuntimeError: the build is at fault, not the map.
    throw std::runtime_error(keltrix::errorMessage(*failure));
  }
  if (failure) throw py::value_error(keltrix::errorMessage(*failure));
  return result;
}

}  // namespace

PYBIND11_MODULE(_keltrix, m) {
  m.doc() = "Compiled core of keltrix; use keltrix.unwrap.";
  m.attr("__version__") = KELTRIX_VERSION;
  py::class_<StopFlag>(m, "StopFlag")
      .def(py::init<>())
      .def("set", [](StopFlag& flag) { flag.set.store(true); },
           "Stops, within a short while, every call that was handed this flag.");
  m.def("unwrap", &unwrap, py::arg("phase"), py::arg("seed") = py::none(),
        py::arg("threads") = py::none(), py::arg("stop") = nullptr,
        py::arg("periodic") = Periodic{});
  m.def("check_grid_memory", &checkGridMemory, py::arg("shape"), py::arg("periodic"), py::arg("extra"),
        "Raises ValueError for a map or volume beyond the limits or with a periodic axis shorter "
        "than 3, and MemoryError when it, its result and the engine's work cannot all be had.");
}
