// The MEX gateway: B = keltrix(A) in MATLAB and GNU Octave, for a map (two
// dimensions) or a volume (three).
//
// Checks the call, creates the result array and runs the engine on the data
// of both. Errors go through the host's error call, which does not return:
// the engine's working memory is released (and every C++ object destroyed)
// before it is made, and no exception ever crosses into the host. The
// engine runs on a thread of its own while the host's thread watches for
// Ctrl-C, which cancels the call with the error keltrix:cancelled. The host
// puts "keltrix: " before every message itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mex.h"
#include "mex_call.h"
#include <keltrix/phase_unwrap.h>
#include <keltrix/watched_call.h>

namespace {

using keltrix_mex::Failure;

bool isRealSingleMapOrVolume(const mxArray* a) {
  const mwSize ndims = mxGetNumberOfDimensions(a);
  return mxIsSingle(a) && !mxIsComplex(a) && !mxIsSparse(a) && (ndims == 2 || ndims == 3);
}

Failure unwrap(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 1) {
    return {"keltrix:notEnoughInputs",
            "not enough input arguments; call it as B = keltrix(A) "
            "with A a single-precision map or volume of wrapped phase"};
  }
  if (nlhs > 1) {
    return {"keltrix:tooManyOutputs",
            "too many output arguments; keltrix returns one array"};
  }
  const mxArray* in = prhs[0];
  if (!isRealSingleMapOrVolume(in)) {
    std::string message = "A must be a real, full, single-precision "
                          "array with two or three dimensions, but a " + keltrix_mex::describe(in) +
                          " array was given";
    if (mxIsDouble(in) && !mxIsComplex(in) && !mxIsSparse(in)) {
      message += "; single(A) converts a double map";
    } else if (mxIsComplex(in)) {
      message += "; angle(A) gives the phase of a complex map";
    }
    return {"keltrix:invalidInput", nullptr, message};
  }
  const float* input = static_cast<const float*>(mxGetData(in));
  const mwSize ndims = mxGetNumberOfDimensions(in);
  const mwSize* dims = mxGetDimensions(in);
  const keltrix_mex::Extents extents(in);
  const keltrix::Grid grid = extents.grid();
  // The limits, and room for the result beside the engine's work, before
  // either is obtained: the host would otherwise be ended by the system once
  // the pages are touched. (Beyond the limits the product is not used.)
  const keltrix::Preflight check = keltrix::preflight(grid, extents.count() * sizeof(float));
  if (check.refusal) return Failure::of(*check.refusal);
  mxArray* out = mxCreateNumericArray(ndims, dims, mxSINGLE_CLASS, mxREAL);
  plhs[0] = out;  // set even when the caller asks for no result
  float* output = reinterpret_cast<float*>(mxGetPr(out));
  if (extents.empty()) return {};  // empty in, empty out
  keltrix::unwrapWatched(input, output, grid, {}, keltrix_mex::interruptPending);
  return {};
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                            const mxArray* prhs[]) {
  std::optional<keltrix_mex::Message> message;
  {
    // Everything that can fail, with nothing of the engine's left allocated
    // and no exception escaping when it returns.
    const Failure failure =
        keltrix_mex::guarded([&] { return unwrap(nlhs, plhs, nrhs, prhs); });
    if (failure.id == nullptr) return;
    message.emplace(failure);
  }
  mexErrMsgIdAndTxt(message->id, "%s", message->text);
}
