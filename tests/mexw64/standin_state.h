// The stand-in MATLAB's own state, shared by its libmx.dll, libmex.dll and
// libut.dll and by the host program: the arrays, the call in progress, the
// error jump, the warnings and the Ctrl-C schedule. One DLL (mex_standin.dll) holds it, so
// that the three DLLs the module imports export the MEX entries alone.
//
// Any misuse it sees (a handle it never made, a call of the API from a
// thread other than the caller's, a write past an array's data) ends the
// process at once with a line on standard error that starts "stand-in:".
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "mex.h"

#if defined(KELTRIX_BUILDING_STANDIN)
#define STANDIN_API __declspec(dllexport)
#else
#define STANDIN_API __declspec(dllimport)
#endif

inline constexpr int kStandinMaxDims = 32;

// The stand-in's mxArray. Its data ends just before a page that cannot be
// read or written (reads past the end fault); the bytes between the data's
// end and that page carry a pattern checked when the array is destroyed.
struct mxArray_tag {
  std::uint64_t magic;
  mxClassID classId;
  bool complex;
  bool sparse;
  bool madeInCall;  // by the module, during the call in progress
  int ndims;
  mwSize dims[kStandinMaxDims];
  std::size_t bytes;  // of the real data (the imaginary part: as many)
  void* real;
  void* imag;
  mxArray_tag* next;  // the list of live arrays
};

extern "C" {

// A new array as MATLAB makes it: fewer than 2 dimensions become 2, trailing
// singleton dimensions past the second are dropped, data zero-filled. With
// `withData` false it has the shape and no data (mxGetData gives null): for
// shapes too large to hold, which the module must refuse before it reads.
STANDIN_API mxArray* standin_create(mxClassID classId, int ndims, const mwSize* dims,
                                    bool complex, bool sparse, bool withData);
STANDIN_API void standin_destroy(mxArray* array);
// The array behind a handle the module passed, after checking it is one of
// the stand-in's live arrays and that the caller's thread is asking.
STANDIN_API mxArray* standin_checked(const mxArray* handle, const char* entry);
STANDIN_API std::int64_t standin_live_arrays();

// A call of mexFunction: arrays made until it ends are the module's. When it
// ends in an error, they are destroyed, as MATLAB frees what a MEX function
// made before its error; `returned` (plhs[0] of a call that returned, or
// null) is what the caller keeps. Gives the number of arrays the module made
// and left neither returned nor freed.
STANDIN_API void standin_begin_call(std::jmp_buf* errorJump);
STANDIN_API int standin_end_call(bool failed, const mxArray* returned);
STANDIN_API void standin_check_thread(const char* entry);

// mexErrMsgIdAndTxt: keeps the identifier and the text and jumps back to the
// host's setjmp of this call; never returns.
[[noreturn]] STANDIN_API void standin_raise(const char* id, const char* text);
STANDIN_API const char* standin_error_id();
STANDIN_API const char* standin_error_text();

// mexWarnMsgIdAndTxt: counts the warnings of the call in progress (or of
// the last call) and keeps the last one's identifier and text.
STANDIN_API void standin_warn(const char* id, const char* text);
STANDIN_API int standin_warnings();
STANDIN_API const char* standin_warning_id();
STANDIN_API const char* standin_warning_text();

// Ctrl-C: from `milliseconds` after the next call begins, utIsInterruptPending
// says yes until that call ends; a negative delay, never.
STANDIN_API void standin_press_ctrl_c_after(int milliseconds);
STANDIN_API bool standin_interrupt_pending();
STANDIN_API int standin_interrupt_asks();
STANDIN_API int standin_interrupt_yeses();

[[noreturn]] STANDIN_API void standin_fail(const char* what, const char* detail);

}  // extern "C"
