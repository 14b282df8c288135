// The stand-in MATLAB host: loads a MEX module for 64-bit Windows with
// LoadLibrary, calls its mexFunction on arrays of the stand-in's libmx and
// checks what comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <keltrix/phase_unwrap.h>

#include "mex.h"

namespace mexhost {

using Dims = std::vector<mwSize>;

// An array of the stand-in's, destroyed with its owner (the host's variable).
class Array {
 public:
  static Array single(const Dims& dims, const std::vector<float>& values);
  static Array doubles(const Dims& dims, const std::vector<double>& values);
  static Array logical(const Dims& dims, const std::vector<bool>& values);
  // A 1 x N char array, as MATLAB holds 'text' (UTF-16).
  static Array text(const std::string& chars);
  // Zero-filled, of any class.
  static Array of(mxClassID classId, const Dims& dims, bool complex = false, bool sparse = false);
  // The shape alone, no data: for maps too large to hold.
  static Array shapeOnly(mxClassID classId, const Dims& dims);

  Array(Array&& other) noexcept : array_(other.array_) { other.array_ = nullptr; }
  Array& operator=(Array&&) = delete;
  ~Array();
  const mxArray* get() const { return array_; }

 private:
  explicit Array(mxArray* array) : array_(array) {}
  mxArray* array_;
};

// What one call of mexFunction gave.
struct Outcome {
  bool returned = false;  // false: it raised an error through mexErrMsgIdAndTxt
  std::string id;
  std::string text;
  bool resultSet = false;  // plhs[0]
  mxClassID classId = mxUNKNOWN_CLASS;
  bool complex = false;
  Dims dims;
  std::vector<std::uint32_t> bits;
  int warnings = 0;  // through mexWarnMsgIdAndTxt
  std::string warningId;
};

class Module {
 public:
  // Loads the module (fails the run when it cannot) and finds mexFunction.
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // One call as MATLAB makes it: room for at least one result whatever
  // nlhs says, the arguments read-only. Fails the run when a C++ exception
  // comes out of the module, when an argument's data changed, or when the
  // module made arrays it neither returned nor freed.
  Outcome call(int nlhs, const std::vector<const mxArray*>& args);
  Outcome call(const std::vector<const mxArray*>& args) { return call(1, args); }

 private:
  std::string path_;
  void* handle_ = nullptr;
  void (*mexFunction_)(int, mxArray*[], int, const mxArray*[]) = nullptr;
};

// The engine's own results (this program's copy of the engine), with the
// module's process-wide sequence of draws followed call by call.
class Reference {
 public:
  std::vector<std::uint32_t> next(const Dims& dims, const std::vector<float>& input);
  void restart() { draws_ = keltrix::RandSequence(1); }

 private:
  keltrix::RandSequence draws_{1};
};

// Checks: each failure prints a line "FAIL: ..." and is counted.
void fail(const std::string& what);
int failures();
void expectResult(const std::string& name, const Outcome& got, const Dims& dims,
                  const std::vector<std::uint32_t>& bits);
void expectError(const std::string& name, const Outcome& got, const std::string& id,
                 const std::vector<std::string>& mentions = {});
void expectNoArraysLive(const std::string& name);

// Test maps: values in [-pi, pi] from a seed, and a smooth field wrapped.
std::vector<float> noise(std::size_t count, std::uint32_t seed);
std::vector<float> wrapped(const Dims& dims, double perRow, double perColumn, double perSlice);
std::size_t elements(const Dims& dims);
std::vector<std::uint32_t> bitsOf(const std::vector<float>& values);

// Bytes the C runtime's heap holds in allocated blocks: the module's
// allocations and this program's (the stand-in keeps its arrays apart).
std::size_t heapBytesInUse();
// The process's private bytes.
std::size_t privateBytes();
// Runs `round` `warmUp` times, then `rounds` times, and fails the run when
// the heap or the private bytes grew over the measured rounds.
void expectFlatMemory(const std::string& name, int warmUp, int rounds,
                      const std::function<void(int)>& round);

// The case groups, one a process (each starts the module's draws afresh).
void valueCases(const std::string& module);
void reloadCase(const std::string& module);
void errorCases(const std::string& module);
void soakCase(const std::string& module);
void interruptCases(const std::string& module);
void probeCase(const std::string& module, int behaviour);
// keltrix_unwrap.mexw64: its options, warning and errors; Ctrl-C.
void optionCases(const std::string& module);
void optionInterruptCases(const std::string& module);

}  // namespace mexhost
