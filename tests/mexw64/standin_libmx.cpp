// The stand-in libmx.dll: the entries the modules import from MATLAB's
// libmx.dll, exported under the names of gateway/mexw64/libmx.def.
#include "standin_state.h"

namespace {

const char* className(mxClassID id) {
  switch (id) {
    case mxCELL_CLASS: return "cell";
    case mxSTRUCT_CLASS: return "struct";
    case mxLOGICAL_CLASS: return "logical";
    case mxCHAR_CLASS: return "char";
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    case mxUINT8_CLASS: return "uint8";
    case mxINT16_CLASS: return "int16";
    case mxUINT16_CLASS: return "uint16";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxINT64_CLASS: return "int64";
    case mxUINT64_CLASS: return "uint64";
    case mxFUNCTION_CLASS: return "function_handle";
    default: return "unknown";
  }
}

}  // namespace

extern "C" {

mwSize mxGetNumberOfDimensions_700(const mxArray* pa) {
  return standin_checked(pa, "mxGetNumberOfDimensions_700")->ndims;
}

const mwSize* mxGetDimensions_700(const mxArray* pa) {
  return standin_checked(pa, "mxGetDimensions_700")->dims;
}

// MATLAB makes numeric arrays only, and ends the MEX function with an error
// when the memory cannot be had.
mxArray* mxCreateNumericArray_700(mwSize ndim, const mwSize* dims, mxClassID classid,
                                  mxComplexity flag) {
  standin_check_thread("mxCreateNumericArray_700");
  if (classid < mxDOUBLE_CLASS || classid > mxUINT64_CLASS) {
    standin_fail("mxCreateNumericArray_700 of a class that is not numeric", className(classid));
  }
  if (flag != mxREAL && flag != mxCOMPLEX) standin_fail("mxCreateNumericArray_700", "bad complexity");
  mxArray* array = standin_create(classid, ndim, dims, flag == mxCOMPLEX, false, true);
  if (array == nullptr) standin_raise("MATLAB:nomem", "Out of memory.");
  return array;
}

void* mxGetData(const mxArray* pa) { return standin_checked(pa, "mxGetData")->real; }

// The API with separate complex parts gives the real data of any numeric
// array here, whatever its class.
double* mxGetPr(const mxArray* pa) {
  return static_cast<double*>(standin_checked(pa, "mxGetPr")->real);
}

bool mxIsSingle(const mxArray* pa) {
  return standin_checked(pa, "mxIsSingle")->classId == mxSINGLE_CLASS;
}

bool mxIsDouble(const mxArray* pa) {
  return standin_checked(pa, "mxIsDouble")->classId == mxDOUBLE_CLASS;
}

bool mxIsComplex(const mxArray* pa) { return standin_checked(pa, "mxIsComplex")->complex; }

bool mxIsSparse(const mxArray* pa) { return standin_checked(pa, "mxIsSparse")->sparse; }

const char* mxGetClassName(const mxArray* pa) {
  return className(standin_checked(pa, "mxGetClassName")->classId);
}

mxClassID mxGetClassID(const mxArray* pa) { return standin_checked(pa, "mxGetClassID")->classId; }

// A char array's characters (MATLAB's are UTF-16) as the C string of at
// most buflen - 1 of them, non-ASCII ones as '?'; 1 when they did not all
// fit or the array holds no characters, as MATLAB's.
int mxGetString_700(const mxArray* pa, char* buf, mwSize buflen) {
  const mxArray* array = standin_checked(pa, "mxGetString_700");
  if (buflen <= 0) return 1;
  if (array->classId != mxCHAR_CLASS) {
    buf[0] = '\0';
    return 1;
  }
  const auto* chars = static_cast<const std::uint16_t*>(array->real);
  const std::size_t count = array->bytes / sizeof(std::uint16_t);
  const std::size_t room = static_cast<std::size_t>(buflen) - 1;
  const std::size_t copied = count < room ? count : room;
  for (std::size_t i = 0; i < copied; ++i) buf[i] = chars[i] < 128 ? static_cast<char>(chars[i]) : '?';
  buf[copied] = '\0';
  return count > room ? 1 : 0;
}

}  // extern "C"
