// The part of MATLAB's MEX and C Matrix API that the gateways use, for
// building keltrix.mexw64 and keltrix_unwrap.mexw64 without MATLAB's headers. The gateway includes it
// as "mex.h" when this folder is on the include path (the Windows cross
// build); a build against MATLAB uses MATLAB's own mex.h and matrix.h.
//
// The module uses the API with 32-bit dimensions, as MATLAB's headers give
// it under MX_COMPAT_32 (`mex -compatibleArrayDims`): mwSize and mwIndex are
// int, and the functions whose dimensions changed width in MATLAB 7.3 take
// their _700 entry names. Every name below is imported from the DLL named
// in its table row, through the import libraries made from the .def files
// beside this header (libmx.def, libmex.def, libut.def).
//
// Where each name comes from:
//  - The documented C Matrix API and MEX API reference pages (MathWorks,
//    "C Matrix API", "C MEX API"): the functions, their parameters and
//    results, and the mxClassID and mxComplexity values; "Upgrade MEX Files
//    to Use 64-Bit API": MATLAB keeps the 32-bit API for MEX files built
//    with -compatibleArrayDims.
//  - matrix.h, libmx's external header (the R2018a-and-later form, whose
//    TARGET_API_VERSION 700 branch is the one MX_COMPAT_32 selects): under
//    MX_COMPAT_32 it maps mxGetNumberOfDimensions, mxGetDimensions and
//    mxCreateNumericArray, and mxGetString (whose buffer length is an mwSize),
//    to mxGetNumberOfDimensions_700, mxGetDimensions_700,
//    mxCreateNumericArray_700 and mxGetString_700, and leaves mxGetData,
//    mxGetPr, mxIsSingle, mxIsDouble, mxIsComplex, mxIsSparse,
//    mxGetClassName and mxGetClassID under their own names (only the R2018a
//    API, TARGET_API_VERSION 800, renames these, to _800). Its tmwtypes.h
//    makes mwSize and mwIndex int under MX_COMPAT_32.
//  - mex.h, libmex's header: mexErrMsgIdAndTxt and mexWarnMsgIdAndTxt keep
//    their own names outside the R2018a API (which renames them
//    mexErrMsgIdAndTxt_800 and mexWarnMsgIdAndTxt_800).
//  - utIsInterruptPending is not in MATLAB's headers or documentation:
//    libut.dll exports it, and MEX files that watch for Ctrl-C declare it
//    themselves as extern "C" bool utIsInterruptPending(void).
//
// keltrix.mexw64 takes the entries marked k, keltrix_unwrap.mexw64 those
// marked u:
//   entry                         DLL         as the gateways call it    by
//   mxGetNumberOfDimensions_700   libmx.dll   mxGetNumberOfDimensions    k u
//   mxGetDimensions_700           libmx.dll   mxGetDimensions            k u
//   mxCreateNumericArray_700      libmx.dll   mxCreateNumericArray       k u
//   mxGetString_700               libmx.dll   mxGetString                  u
//   mxGetData                     libmx.dll                              k u
//   mxGetPr                       libmx.dll                              k u
//   mxIsSingle                    libmx.dll                              k u
//   mxIsDouble                    libmx.dll                              k u
//   mxIsComplex                   libmx.dll                              k u
//   mxIsSparse                    libmx.dll                              k u
//   mxGetClassName                libmx.dll                              k u
//   mxGetClassID                  libmx.dll                                u
//   mexErrMsgIdAndTxt             libmex.dll                             k u
//   mexWarnMsgIdAndTxt            libmex.dll                               u
//   utIsInterruptPending          libut.dll                              k u
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque: only MATLAB (or a stand-in for it) knows what an array holds.
typedef struct mxArray_tag mxArray;

typedef int mwSize;
typedef int mwIndex;

typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxLOGICAL_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxVOID_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15,
  mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

// libmx
mwSize mxGetNumberOfDimensions_700(const mxArray* pa);
const mwSize* mxGetDimensions_700(const mxArray* pa);
mxArray* mxCreateNumericArray_700(mwSize ndim, const mwSize* dims, mxClassID classid,
                                  mxComplexity flag);
void* mxGetData(const mxArray* pa);
double* mxGetPr(const mxArray* pa);
bool mxIsSingle(const mxArray* pa);
bool mxIsDouble(const mxArray* pa);
bool mxIsComplex(const mxArray* pa);
bool mxIsSparse(const mxArray* pa);
const char* mxGetClassName(const mxArray* pa);
mxClassID mxGetClassID(const mxArray* pa);
// The characters of a char array as a C string of at most buflen - 1; 1
// when they did not fit (or pa is no char array), else 0.
int mxGetString_700(const mxArray* pa, char* buf, mwSize buflen);

// libmex: reports the error to MATLAB and does not return.
void mexErrMsgIdAndTxt(const char* errorid, const char* errormsg, ...);
// Reports a warning to MATLAB; returns, unless the user has made that
// warning an error.
void mexWarnMsgIdAndTxt(const char* warningid, const char* warningmsg, ...);

// libut
bool utIsInterruptPending(void);

#ifdef __cplusplus
}
#endif

#define mxGetNumberOfDimensions mxGetNumberOfDimensions_700
#define mxGetDimensions mxGetDimensions_700
#define mxCreateNumericArray mxCreateNumericArray_700
#define mxGetString mxGetString_700
