// A module that misbehaves on request, to show that the host notices each
// fault it checks for: probe(behaviour) with behaviour a double.
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "mex.h"

extern "C" void mexFunction(int, mxArray* plhs[], int, const mxArray* prhs[]) {
  const int behaviour = static_cast<int>(*static_cast<const double*>(mxGetData(prhs[0])));
  const mwSize dims[2] = {1, 3};
  mxArray* out = mxCreateNumericArray(2, dims, mxSINGLE_CLASS, mxREAL);
  float* data = reinterpret_cast<float*>(mxGetPr(out));
  plhs[0] = out;
  switch (behaviour) {
    case 1:
      throw std::runtime_error("out of mexFunction");
    case 2: {
      void* volatile kept = std::malloc(512);  // never freed
      static_cast<void>(kept);
      break;
    }
    case 3:
      data[3] = 1.0f;  // one past the end
      break;
    case 4:
      std::thread([&] { static_cast<void>(mxGetData(prhs[0])); }).join();
      break;
    case 5:
      mxCreateNumericArray(2, dims, mxSINGLE_CLASS, mxREAL);  // made and dropped
      break;
    case 6: {
      const volatile float* input = static_cast<const float*>(mxGetData(prhs[0]));
      data[0] = input[4];  // past the argument's one double
      break;
    }
    default:
      break;
  }
}
