// The compiled part of the Python module: a float32 map or volume in Fortran
// order in, its unwrapped map or volume out; and a stack of them, by strides,
// through the engine's stack runner. The work runs on a thread of its own
// with the interpreter lock released, while the calling thread looks every
// 20 ms for signals (Ctrl-C raises KeyboardInterrupt) and moves the progress
// display, so that no worker is left running once a call has returned or
// raised.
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
#include <utility>
#include <vector>

#include <keltrix/input_range.h>
#include <keltrix/phase_unwrap.h>
#include <keltrix/stack.h>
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

// Raises the Python error for an engine's refusal, with a note (Python 3.11
// and later show it under the message) when one is given.
[[noreturn]] void raiseRefusal(keltrix::UnwrapErrc code, const std::string& note = {}) {
  using keltrix::UnwrapErrc;
  PyObject* type = code == UnwrapErrc::outOfMemory   ? PyExc_MemoryError
                   : code == UnwrapErrc::miscompiled ? PyExc_RuntimeError  // the build is at fault, not the map
                   : code == UnwrapErrc::cancelled   ? PyExc_KeyboardInterrupt
                                                     : PyExc_ValueError;
  py::object error = py::reinterpret_borrow<py::object>(type)(keltrix::errorMessage(code));
  if (!note.empty() && py::hasattr(error, "add_note")) error.attr("add_note")(note);
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

// What the calling thread does every 20 ms while the work runs: report(),
// which moves the progress display, then a look for signals. Says yes once
// the call is to stop; the error to raise (KeyboardInterrupt, or the
// display's own) is then pending, and `stopped` is set.
template <typename Report>
auto watcher(bool& stopped, Report report) {
  return [&stopped, report] {
    py::gil_scoped_acquire acquire;
    try {
      report();
    } catch (py::error_already_set& e) {
      e.restore();
      return stopped = true;
    }
    // Runs the Python handlers; KeyboardInterrupt stays set to be raised.
    stopped = PyErr_CheckSignals() != 0;
    return stopped;
  };
}

// Calls work() watched, with the interpreter lock released; afterwards
// raises the pending error of an interrupted call, or the Python error for
// the engine's refusal (`note` names a failed item of a stack).
template <typename Work, typename Watch>
void runReleased(Work&& work, std::atomic<bool>& cancel, bool ownThread, Watch&& watch, const bool& stopped,
                 const char* noun = nullptr) {
  std::optional<keltrix::UnwrapErrc> failure;
  std::int64_t failedItem = -1;
  {
    py::gil_scoped_release release;  // other Python threads run meanwhile
    try {
      keltrix::runWatched(work, cancel, ownThread, watch);
    } catch (const keltrix::StackError& e) {
      failure = e.code();
      failedItem = e.item();
    } catch (const keltrix::UnwrapError& e) {
      failure = e.code();
    } catch (const std::bad_alloc&) {
      failure = keltrix::UnwrapErrc::outOfMemory;
    }
  }
  if (stopped) throw py::error_already_set();
  if (!failure) return;
  if (failedItem < 0) raiseRefusal(*failure);
  raiseRefusal(*failure, "(" + std::string(noun) + " " + std::to_string(failedItem) + " of the stack)");
}

// A call on fewer elements runs on the calling thread: it is over before
// anyone could press Ctrl-C or look at a progress bar.
constexpr std::int64_t kElementsOnOwnThread = std::int64_t{1} << 18;

// The unwrapped map or volume, and whether it was unwrapped folded into
// [-pi, pi] for its steps of more than 3*pi between neighbours.
std::pair<FortranFloats, bool> unwrap(FortranFloats phase, std::optional<std::uint32_t> seed,
                                      std::optional<int> threads, Periodic periodic, py::object progress) {
  std::vector<std::int64_t> shape;
  for (py::ssize_t d = 0; d < phase.ndim(); ++d) shape.push_back(phase.shape(d));
  const Extents e = Extents::of(shape);
  checkGridMemory(shape, periodic, 0);
  FortranFloats result(std::vector<py::ssize_t>(shape.begin(), shape.end()));
  if (e.empty()) return {result, false};
  keltrix::RandSequence own(seed.value_or(1));
  keltrix::UnwrapProgress reached;
  std::atomic<bool> cancel{false};
  const keltrix::Grid grid{e.rows, e.cols, e.slices, periodic};
  const keltrix::UnwrapOptions options{
      .draws = seed ? &own : nullptr, .threads = threads.value_or(0), .cancel = &cancel, .progress = &reached};
  const float* in = phase.data();
  float* out = result.mutable_data();
  // Steps the engine cannot follow: the input folded, in a copy of its own.
  bool jumps = false;
  {
    py::gil_scoped_release release;
    jumps = keltrix::hasJumpsBeyondThreePi(in, grid);
  }
  std::vector<float> folded;
  if (jumps) {
    const auto count = static_cast<std::size_t>(e.rows * e.cols * e.slices);
    checkGridMemory(shape, periodic, static_cast<std::uint64_t>(count) * sizeof(float));
    folded.resize(count);
    keltrix::foldIntoOneTurn(in, folded.data(), count);
    in = folded.data();
  }
  bool stopped = false;
  const auto report = [&] {
    if (!progress.is_none()) progress(reached.stage.load(), reached.pairsJoined.load(), reached.pairCount.load());
  };
  const bool large = keltrix::withinLimits(grid) && e.rows * e.cols * e.slices >= kElementsOnOwnThread;
  runReleased([&] { keltrix::unwrapPhase(in, out, grid, options); }, cancel, large, watcher(stopped, report),
              stopped);
  return {result, jumps};
}

// An array's strides in elements; ValueError where one is not a whole
// number of elements.
std::vector<std::int64_t> elementStrides(const py::array& a) {
  std::vector<std::int64_t> strides;
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (a.strides(d) % a.itemsize() != 0) throw py::value_error("strides must be whole elements");
    strides.push_back(a.strides(d) / a.itemsize());
  }
  return strides;
}

// The items along `axis` of an array with these strides: the other axes, in
// order, are an item's rows, columns and slices.
keltrix::StackLayout itemsAlong(const std::vector<std::int64_t>& strides, int axis) {
  keltrix::StackLayout layout{.itemStride = strides[static_cast<std::size_t>(axis)]};
  std::size_t d = 0;
  for (std::size_t a = 0; a < strides.size(); ++a) {
    if (static_cast<int>(a) != axis) layout.strides[d++] = strides[a];
  }
  return layout;
}

// Unwraps every map (3-D) or volume (4-D) along `axis` of `stack` (float32
// or float64) into `out` (float32 of the same shape, any layout). `mask`:
// one byte per element, non-zero invalid, of the stack's shape or one item's.
// `progress(items done)` is called from the calling thread as items finish.
// Unwraps the stack into `out`; returns how many items were unwrapped folded
// into [-pi, pi] for their steps of more than 3*pi between neighbours.
std::int64_t unwrapStack(py::array stack, py::array out, int axis, std::optional<py::array> mask,
                         std::uint32_t seed, int threads, int itemsAtOnce, Periodic periodic, py::object progress) {
  const auto rank = static_cast<int>(stack.ndim());
  if (rank != 3 && rank != 4) throw py::value_error("stack must be three- or four-dimensional");
  if (axis < 0 || axis >= rank) throw py::value_error("axis out of range");
  std::vector<std::int64_t> shape(stack.shape(), stack.shape() + rank);
  if (out.ndim() != rank || !std::equal(shape.begin(), shape.end(), out.shape()) ||
      !py::isinstance<py::array_t<float>>(out) || !out.writeable()) {
    throw py::value_error("out must be a writeable float32 array of the stack's shape");
  }
  const bool doubles = py::isinstance<py::array_t<double>>(stack);
  if (!doubles && !py::isinstance<py::array_t<float>>(stack)) throw py::value_error("stack must be float32 or float64");
  const auto aligned = [](const py::array& a) {
    return reinterpret_cast<std::uintptr_t>(a.data()) % static_cast<std::uintptr_t>(a.itemsize()) == 0;
  };
  if (!aligned(stack) || !aligned(out)) throw py::value_error("arrays must be aligned");

  std::array<std::int64_t, 3> extents{1, 1, 1};
  for (int a = 0, d = 0; a < rank; ++a) {
    if (a != axis) extents[static_cast<std::size_t>(d++)] = shape[static_cast<std::size_t>(a)];
  }
  const keltrix::Grid item{extents[0], extents[1], extents[2], periodic};
  const std::int64_t count = shape[static_cast<std::size_t>(axis)];
  std::atomic<std::int64_t> folded{0};
  keltrix::StackOptions options{.seed = seed,
                                .threads = threads,
                                .itemsAtOnce = itemsAtOnce,
                                .foldBeyondOneTurn = true,
                                .itemsFolded = &folded};
  if (mask) {
    const bool perItem = mask->ndim() == rank - 1;
    std::vector<std::int64_t> expected = shape;
    if (perItem) expected.erase(expected.begin() + axis);
    if (mask->itemsize() != 1 || (mask->ndim() != rank && !perItem) ||
        !std::equal(expected.begin(), expected.end(), mask->shape())) {
      throw py::value_error("mask must be one byte per element, of the stack's shape or one item's");
    }
    std::vector<std::int64_t> strides = elementStrides(*mask);
    if (perItem) strides.insert(strides.begin() + axis, 0);  // the same mask for every item
    options.mask = static_cast<const std::uint8_t*>(mask->data());
    options.maskLayout = itemsAlong(strides, axis);
  }
  const keltrix::StackLayout inLayout = itemsAlong(elementStrides(stack), axis);
  const keltrix::StackLayout outLayout = itemsAlong(elementStrides(out), axis);
  const void* in = stack.data();
  auto* to = static_cast<float*>(out.mutable_data());

  std::atomic<bool> cancel{false};
  std::atomic<std::int64_t> done{0};
  options.cancel = &cancel;
  options.itemsDone = &done;
  bool stopped = false;
  const auto report = [&] {
    if (!progress.is_none()) progress(done.load());
  };
  const bool large = keltrix::withinLimits(item) && item.M * item.N * item.K * count >= kElementsOnOwnThread;
  runReleased(
      [&] {
        if (doubles) {
          keltrix::unwrapStack(static_cast<const double*>(in), inLayout, to, outLayout, count, item, options);
        } else {
          keltrix::unwrapStack(static_cast<const float*>(in), inLayout, to, outLayout, count, item, options);
        }
      },
      cancel, large, watcher(stopped, report), stopped, rank == 3 ? "map" : "volume");
  return folded.load();
}

}  // namespace

PYBIND11_MODULE(_keltrix, m) {
  m.doc() = "Compiled core of keltrix; use keltrix.unwrap and keltrix.unwrap_stack.";
  m.attr("__version__") = KELTRIX_VERSION;
  m.def("unwrap", &unwrap, py::arg("phase"), py::arg("seed") = py::none(), py::arg("threads") = py::none(),
        py::arg("periodic") = Periodic{}, py::arg("progress") = py::none(),
        "progress(stage, pairs joined, pairs): called from the calling thread while a large call runs.");
  m.def("unwrap_stack", &unwrapStack, py::arg("stack"), py::arg("out"), py::arg("axis"), py::arg("mask"),
        py::arg("seed"), py::arg("threads"), py::arg("items_at_once"), py::arg("periodic"),
        py::arg("progress") = py::none(),
        "progress(items done): called from the calling thread while a large stack runs.");
  m.def("check_grid_memory", &checkGridMemory, py::arg("shape"), py::arg("periodic"), py::arg("extra"),
        "Raises ValueError for a map or volume beyond the limits or with a periodic axis shorter "
        "than 3, and MemoryError when it, its result and the engine's work cannot all be had.");
}
