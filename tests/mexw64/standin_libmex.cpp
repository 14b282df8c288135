// The stand-in libmex.dll: mexErrMsgIdAndTxt, which does not return (as
// MATLAB's does not): it jumps back into the host's call of mexFunction.
#include <cstdarg>
#include <cstdio>

#include "standin_state.h"

extern "C" void mexErrMsgIdAndTxt(const char* errorid, const char* errormsg, ...) {
  standin_check_thread("mexErrMsgIdAndTxt");
  char text[4096];
  va_list args;
  va_start(args, errormsg);
  std::vsnprintf(text, sizeof text, errormsg, args);
  va_end(args);
  standin_raise(errorid, text);
}
