// The MEX gateway of B = keltrix_unwrap(A, Name, Value, ...) in MATLAB and
// GNU Octave: keltrix(A) with every option, given as name-value arguments
// (unwrap_options.h), a double A converted to single, a quality map read as
// single, and input with steps beyond one turn folded into [-pi, pi] first,
// with a warning.
//
// As in keltrix's gateway, the engine's working memory is released and
// every C++ object destroyed before the host's error or warning call (a
// warning can be made an error, which does not return either), and no
// exception crosses into the host. The result array is made before any
// memory of the module's own, so that the host's failure to make it leaves
// nothing behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mex.h"
#include "mex_call.h"
#include "unwrap_options.h"
#include <keltrix/input_range.h>
#include <keltrix/phase_unwrap.h>
#include <keltrix/watched_call.h>

namespace {

using keltrix_mex::Failure;

constexpr const char* kFoldedId = "keltrix:foldedInput";
constexpr const char* kFoldedText =
    "A holds neighbours more than 3*pi apart, which cannot be unwrapped as they stand; "
    "A was folded into [-pi, pi] first, as angle(exp(1i*A)) does";

struct Outcome {
  Failure failure;
  bool folded = false;
};

// Runs step(first, last) over [0, count) in blocks, asking between blocks
// whether Ctrl-C was pressed; false when it was. The copies before the
// engine's call run on the host's thread, so they ask themselves.
template <typename Step>
bool inBlocks(std::size_t count, Step&& step) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  for (std::size_t first = 0; first < count; first += kBlock) {
    if (first != 0 && keltrix_mex::interruptPending()) return false;
    step(first, std::min(count, first + kBlock));
  }
  return true;
}

bool isRealMapOrVolume(const mxArray* a) {
  const mwSize ndims = mxGetNumberOfDimensions(a);
  return (mxIsSingle(a) || mxIsDouble(a)) && !mxIsComplex(a) && !mxIsSparse(a) &&
         (ndims == 2 || ndims == 3);
}

Failure refusedInput(const mxArray* in) {
  std::string message = "A must be a real, full, single- or double-precision array with two or "
                        "three dimensions, but a " + keltrix_mex::describe(in) + " array was given";
  if (mxIsComplex(in)) {
    message += "; angle(A) gives the phase of a complex map";
  } else if (mxIsSparse(in)) {
    message += "; full(A) makes it full";
  }
  return {"keltrix:invalidInput", nullptr, message};
}

Outcome unwrap(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 1) {
    return {{"keltrix:notEnoughInputs",
             "not enough input arguments; call it as B = keltrix_unwrap(A) or "
             "B = keltrix_unwrap(A, Name, Value, ...) with A a map or volume of wrapped phase"}};
  }
  if (nlhs > 1) {
    return {{"keltrix:tooManyOutputs", "too many output arguments; keltrix_unwrap returns one array"}};
  }
  const mxArray* in = prhs[0];
  if (!isRealMapOrVolume(in)) return {refusedInput(in)};
  keltrix_mex::UnwrapRequest request;
  try {
    request = keltrix_mex::readOptions(prhs + 1, nrhs - 1, in);
  } catch (const keltrix_mex::OptionError& e) {
    return {{e.id, nullptr, e.message}};
  }

  const mwSize ndims = mxGetNumberOfDimensions(in);
  const mwSize* dims = mxGetDimensions(in);
  const keltrix_mex::Extents extents(in);
  const keltrix::Grid grid = extents.grid(request.periodic);
  const std::size_t count = extents.count();
  const std::size_t mapBytes = count * sizeof(float);
  const bool isDouble = mxIsDouble(in);
  // A converted or masked copy of A, made before the check for steps beyond
  // one turn, which looks at the values the engine would be given.
  const bool copied = isDouble || request.mask != nullptr;
  // A quality map that is not single is converted, in a copy of its own.
  const bool qualityCopied = request.quality != nullptr && !mxIsSingle(request.quality);
  const std::size_t qualityBytes = qualityCopied ? mapBytes : 0;
  keltrix::Preflight check = keltrix::preflight(grid, mapBytes * (copied ? 2 : 1) + qualityBytes);
  if (check.refusal) return {Failure::of(*check.refusal)};
  const bool empty = extents.empty();
  bool folded = false;
  if (!copied && !empty) {
    folded = keltrix::hasJumpsBeyondThreePi(static_cast<const float*>(mxGetData(in)), grid);
    if (folded) {
      check = keltrix::preflight(grid, mapBytes * 2 + qualityBytes);
      if (check.refusal) return {Failure::of(*check.refusal)};
    }
  }

  mxArray* out = mxCreateNumericArray(ndims, dims, mxSINGLE_CLASS, mxREAL);
  plhs[0] = out;  // set even when the caller asks for no result
  float* output = reinterpret_cast<float*>(mxGetPr(out));
  if (empty) return {};

  std::vector<float> values;
  const float* input = static_cast<const float*>(mxGetData(in));
  const Failure cancelled = Failure::of(keltrix::UnwrapErrc::cancelled);
  if (copied) {
    values.resize(count);
    const double* doubles = static_cast<const double*>(mxGetData(in));
    const bool done = inBlocks(count, [&](std::size_t first, std::size_t last) {
      for (std::size_t k = first; k < last; ++k) {
        values[k] = isDouble ? static_cast<float>(doubles[k]) : input[k];
      }
      if (request.mask != nullptr) keltrix_mex::applyMask(request.mask, values.data(), first, last);
    });
    if (!done) return {cancelled};
    folded = keltrix::hasJumpsBeyondThreePi(values.data(), grid);
  }
  if (folded) {
    if (!copied) values.resize(count);
    const float* from = copied ? values.data() : input;
    const bool done = inBlocks(count, [&](std::size_t first, std::size_t last) {
      keltrix::foldIntoOneTurn(from + first, values.data() + first, last - first);
    });
    if (!done) return {cancelled};
  }
  if (copied || folded) input = values.data();
  std::vector<float> qualities;
  if (qualityCopied) {
    qualities.resize(count);
    const bool done = inBlocks(count, [&](std::size_t first, std::size_t last) {
      keltrix_mex::copyQuality(request.quality, qualities.data(), first, last);
    });
    if (!done) return {cancelled};
  }

  keltrix::RandSequence seeded(request.seed.value_or(1));
  keltrix::UnwrapOptions options;
  options.draws = request.seed ? &seeded : nullptr;
  options.threads = request.threads;
  if (request.quality != nullptr) {
    options.quality = qualityCopied ? qualities.data() : static_cast<const float*>(mxGetData(request.quality));
  }
  try {
    keltrix::unwrapWatched(input, output, grid, options, keltrix_mex::interruptPending);
  } catch (const keltrix::UnwrapError& e) {
    if (e.code() != keltrix::UnwrapErrc::invalidQuality) throw;
    Failure refused = Failure::of(e.code());
    refused.detail = keltrix_mex::qualityRefusal(request.quality, e.element(), extents.rows, extents.cols,
                                                 extents.slices);
    return {std::move(refused)};
  }
  return {{}, folded};
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  std::optional<keltrix_mex::Message> message;
  bool folded = false;
  {
    const Failure failure = keltrix_mex::guarded([&] {
      Outcome outcome = unwrap(nlhs, plhs, nrhs, prhs);
      folded = outcome.folded;
      return std::move(outcome.failure);
    });
    if (failure.id != nullptr) message.emplace(failure);
  }
  if (message) mexErrMsgIdAndTxt(message->id, "%s", message->text);
  if (folded) mexWarnMsgIdAndTxt(kFoldedId, "%s", kFoldedText);
}
