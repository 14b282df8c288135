// The stand-in libmex.dll: mexErrMsgIdAndTxt, which does not return (as
// MATLAB's does not): it jumps back into the host's call of mexFunction;
// and mexWarnMsgIdAndTxt, which records the warning and returns.
#include <cstdarg>
#include <cstdio>

#include "standin_state.h"

namespace {

struct Text {
  char chars[4096];
};

Text formatted(const char* format, va_list args) {
  Text text;
  std::vsnprintf(text.chars, sizeof text.chars, format, args);
  return text;
}

}  // namespace

extern "C" void mexErrMsgIdAndTxt(const char* errorid, const char* errormsg, ...) {
  standin_check_thread("mexErrMsgIdAndTxt");
  va_list args;
  va_start(args, errormsg);
  const Text text = formatted(errormsg, args);
  va_end(args);
  standin_raise(errorid, text.chars);
}

extern "C" void mexWarnMsgIdAndTxt(const char* warningid, const char* warningmsg, ...) {
  standin_check_thread("mexWarnMsgIdAndTxt");
  va_list args;
  va_start(args, warningmsg);
  const Text text = formatted(warningmsg, args);
  va_end(args);
  standin_warn(warningid, text.chars);
}
