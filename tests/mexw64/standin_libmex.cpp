// The stand-in libmex.dll: mexErrMsgIdAndTxt, which does not return (as
// MATLAB's does not): it jumps back into the host's call of mexFunction;
// and mexWarnMsgIdAndTxt, which records the warning and returns.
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

extern "C" void mexWarnMsgIdAndTxt(const char* warningid, const char* warningmsg, ...) {
  standin_check_thread("mexWarnMsgIdAndTxt");
  char text[4096];
  va_list args;
  va_start(args, warningmsg);
  std::vsnprintf(text, sizeof text, warningmsg, args);
  va_end(args);
  standin_warn(warningid, text);
}
