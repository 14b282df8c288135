// Loading the module and calling mexFunction as MATLAB does.
#include <windows.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"
#include "standin_state.h"

namespace mexhost {

namespace {

// For conditions after which further checks would mean nothing, where fail() would carry on.
// std::exit runs no destructors of local objects, so a live Module is not unloaded on this path.
[[noreturn]] void abandon(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// mexFunction between a setjmp and the stand-in's longjmp out of
// mexErrMsgIdAndTxt; nothing here has a destructor to skip.
__attribute__((noinline)) bool invoke(void (*function)(int, mxArray*[], int, const mxArray*[]),
                                      int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
  // The buffer lives in this frame, so the jump is valid only while the function called below is
  // running.
  std::jmp_buf jump;
  standin_begin_call(&jump);
  // setjmp gives 0 on the direct pass and a nonzero value when mexErrMsgIdAndTxt jumps back, which
  // is how false comes to mean an error was raised.
  if (setjmp(jump) != 0) return false;
  function(nlhs, plhs, nrhs, prhs);
  return true;
}

// Takes either kind of slash and drops the last one, so "C:\a\b.dll" gives "C:\a". A bare file
// name gives empty text.
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A null module stands for the running program itself, which the Module constructor uses to find
// its own folder.
std::string modulePath(HMODULE module) {
  char path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  return std::string(path, length);
}

}  // namespace

Array Array::single(const Dims& dims, const std::vector<float>& values) {
  Array array = of(mxSINGLE_CLASS, dims);
  // The count must match the shape exactly, or the copy below would overrun the array or leave
  // part of it zero.
  if (values.size() != elements(dims)) abandon("a map of the wrong number of values");
  if (!values.empty()) std::memcpy(array.array_->real, values.data(), values.size() * sizeof(float));
  return array;
}

Array Array::doubles(const Dims& dims, const std::vector<double>& values) {
  Array array = of(mxDOUBLE_CLASS, dims);
  if (values.size() != elements(dims)) abandon("an array of the wrong number of values");
  if (!values.empty()) std::memcpy(array.array_->real, values.data(), values.size() * sizeof(double));
  return array;
}

Array Array::logical(const Dims& dims, const std::vector<bool>& values) {
  Array array = of(mxLOGICAL_CLASS, dims);
  if (values.size() != elements(dims)) abandon("a mask of the wrong number of values");
  // std::vector<bool> packs its values and has no plain storage to copy from, so each is written
  // out as a byte of 1 or 0.
  auto* data = static_cast<unsigned char*>(array.array_->real);
  for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i] ? 1 : 0;
  return array;
}

Array Array::text(const std::string& chars) {
  Array array = of(mxCHAR_CLASS, {1, static_cast<mwSize>(chars.size())});
  auto* data = static_cast<std::uint16_t*>(array.array_->real);
  // Going through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (std::size_t i = 0; i < chars.size(); ++i) data[i] = static_cast<unsigned char>(chars[i]);
  return array;
}

Array Array::of(mxClassID classId, const Dims& dims, bool complex, bool sparse) {
  mxArray* array = standin_create(classId, static_cast<int>(dims.size()), dims.data(), complex,
                                  sparse, true);
  if (array == nullptr) abandon("the stand-in could not make an argument");
  return Array(array);
}

// Differs from of() in the last argument, which asks for no data. Module::call accepts such an
// argument and skips its before-and-after comparison when the data pointer is null.
Array Array::shapeOnly(mxClassID classId, const Dims& dims) {
  return Array(standin_create(classId, static_cast<int>(dims.size()), dims.data(), false, false,
                              false));
}

Array::~Array() { standin_destroy(array_); }

Module::Module(const std::string& path) {
  char full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  // GetFullPathNameA returns 0 on failure, and the size it needs when the buffer is too small, so
  // both ends are checked.
  if (length == 0 || length >= sizeof full) abandon("no such path: " + path);
  // The standard search: MATLAB's DLLs are found beside the program, as
  // they are beside MATLAB.exe; nothing is looked for beside the module.
  path_ = full;
  // The full path is also kept in path_, so that the destructor can ask about exactly this file.
  handle_ = LoadLibraryA(full);
  if (handle_ == nullptr) {
    abandon("LoadLibrary failed for " + std::string(full) + " (error " +
            std::to_string(GetLastError()) + ")");
  }
  // The step through void (*)() is the form that GCC's warning about casts between function types
  // accepts.
  mexFunction_ = reinterpret_cast<decltype(mexFunction_)>(reinterpret_cast<void (*)()>(
      GetProcAddress(static_cast<HMODULE>(handle_), "mexFunction")));
  if (mexFunction_ == nullptr) abandon("the module exports no mexFunction");
  const std::string here = folderOf(modulePath(nullptr));
  // A real MATLAB library picked up from elsewhere would make the checks meaningless. One that is
  // not loaded at all passes, since the module need not import all three.
  for (const char* dll : {"libmx.dll", "libmex.dll", "libut.dll"}) {
    HMODULE loaded = GetModuleHandleA(dll);
    if (loaded != nullptr && folderOf(modulePath(loaded)) != here) {
      abandon(std::string(dll) + " was loaded from " + modulePath(loaded) + ", not the stand-in's");
    }
  }
  // The module has to carry its GCC runtime inside itself. The lookup covers the whole process, so
  // this program must not load these DLLs either.
  for (const char* dll : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}) {
    if (GetModuleHandleA(dll) != nullptr) abandon(std::string("the module loaded ") + dll);
  }
}

// FreeLibrary gives back one reference. The second check finds a module that something else still
// holds, which would keep its sequence of draws from starting afresh on the next load.
Module::~Module() {
  if (!FreeLibrary(static_cast<HMODULE>(handle_))) fail("FreeLibrary refused the module");
  if (GetModuleHandleA(path_.c_str()) != nullptr) fail("the module stayed loaded after FreeLibrary");
}

Outcome Module::call(int nlhs, const std::vector<const mxArray*>& args) {
  // A byte copy of each argument, compared after the call. An argument without data gets an empty
  // copy.
  std::vector<std::vector<unsigned char>> before;
  for (const mxArray* a : args) {
    const auto* data = static_cast<const unsigned char*>(a->real);
    before.emplace_back(data, data + (data != nullptr ? a->bytes : 0));
  }
  // Eight null slots, so that a result set beyond the first shows up below.
  mxArray* plhs[8] = {};
  std::vector<const mxArray*> prhs = args;
  prhs.push_back(nullptr);  // never read: nrhs says how many there are
  Outcome outcome;
  try {
    outcome.returned = invoke(mexFunction_, nlhs, plhs, static_cast<int>(args.size()), prhs.data());
  } catch (...) {
    abandon("a C++ exception crossed into the host");
  }
  if (!outcome.returned) {
    outcome.id = standin_error_id();
    outcome.text = standin_error_text();
  }
  outcome.warnings = standin_warnings();
  outcome.warningId = standin_warning_id();
  // After an error plhs is ignored, whatever the module had already put there.
  mxArray* result = outcome.returned ? plhs[0] : nullptr;
  for (int i = 1; i < 8; ++i) {
    if (outcome.returned && plhs[i] != nullptr) fail("a result beyond the first was set");
  }
  // The result is passed in so that it does not count as left behind.
  const int leftBehind = standin_end_call(!outcome.returned, result);
  if (leftBehind != 0) {
    abandon("the module made arrays it neither returned nor freed (" + std::to_string(leftBehind) + ")");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto* data = static_cast<const unsigned char*>(args[i]->real);
    if (data != nullptr && std::memcmp(data, before[i].data(), before[i].size()) != 0) {
      abandon("the module wrote into argument " + std::to_string(i + 1));
    }
  }
  if (result != nullptr) {
    outcome.resultSet = true;
    outcome.classId = result->classId;
    outcome.complex = result->complex;
    outcome.dims.assign(result->dims, result->dims + result->ndims);
    // Counted in 4-byte words, so a 6x5 single result of 120 bytes gives 30. For other classes
    // this is not the element count, which is why expectResult looks at the class first.
    const std::size_t count = result->bytes / sizeof(std::uint32_t);
    outcome.bits.resize(count);
    if (count != 0) std::memcpy(outcome.bits.data(), result->real, count * sizeof(std::uint32_t));
    // Outcome holds its own copies by now, so it can outlive the array.
    standin_destroy(result);  // the caller's variable goes away
  }
  return outcome;
}

}  // namespace mexhost
