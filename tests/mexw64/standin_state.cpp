/*
 * Makes and destroys the arrays a MEX module handles, and follows one call of mexFunction at a
 * time. standin_begin_call opens the call and notes its thread; handles then go through
 * standin_checked, which looks them up in the list of live arrays. standin_end_call closes the
 * call and sweeps up what was made meanwhile, also after standin_raise has jumped out of it. The
 * error, warning and interrupt records are plain globals that last until the next call begins, so
 * they can still be read after the call.
 */
#include "standin_state.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t kMagic = 0x6B656C7472697821u;
constexpr unsigned char kSlackPattern = 0xA5;

// Array headers come from a heap of the stand-in's own and data from whole
// pages, so the C runtime's heap holds only what the module (and the host)
// allocate, and the leak check can count it.
HANDLE headerHeap() {
  // The first caller makes the heap and later ones share it; the maximum size of 0 lets it grow.
  static const HANDLE heap = HeapCreate(0, 0, 0);
  return heap;
}

mxArray* liveArrays = nullptr;
std::int64_t liveCount = 0;

bool inCall = false;
DWORD callerThread = 0;
std::jmp_buf* errorJump = nullptr;
char errorId[256];
char errorText[4096];
int warningCount = 0;
char warningId[256];
char warningText[4096];

// The delay is set before a call and armed when that call begins; the end of the call puts back
// -1, so one request serves one call.
int ctrlCDelay = -1;
bool ctrlCArmed = false;
ULONGLONG callStart = 0;
int asks = 0;
int yeses = 0;

std::size_t elementSize(mxClassID id) {
  switch (id) {
    case mxLOGICAL_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
      return 1;
    case mxCHAR_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
      return 2;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
      return 4;
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
    case mxCELL_CLASS:    // one handle per element
    case mxSTRUCT_CLASS:  // one handle per element, one field
      return 8;
    default:
      return 0;
  }
}

// Rounds up to a multiple of `to`, which must not be 0: 20 bytes to 16 give 35 / 16 * 16 = 32.
std::size_t rounded(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

std::size_t pageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

// Zero-filled data of `bytes`, 16-byte aligned, ending at most 15 bytes
// before a page that faults on any access; the bytes between are the slack.
void* obtainData(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  const std::size_t page = pageSize();
  const std::size_t span = rounded(rounded(bytes, 16), page);
  auto* base = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, span + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base == nullptr) return nullptr;
  DWORD old = 0;
  if (!VirtualProtect(base + span, page, PAGE_NOACCESS, &old)) standin_fail("VirtualProtect", "refused");
  // The data is pushed against the guard page: 20 bytes take 32, so with 4096-byte pages they
  // start at base + 4064 and end at base + 4084, leaving 12 bytes of slack.
  unsigned char* data = base + span - rounded(bytes, 16);
  std::memset(data + bytes, kSlackPattern, rounded(bytes, 16) - bytes);
  return data;
}

// `bytes` must be the size given to obtainData, since the slack and the start of the pages are
// both worked out from it again; VirtualFree with MEM_RELEASE needs exactly that start and a size
// of 0.
void releaseData(void* data, std::size_t bytes, const char* part) {
  if (data == nullptr) return;
  const auto* bytesOf = static_cast<const unsigned char*>(data);
  for (std::size_t i = bytes; i < rounded(bytes, 16); ++i) {
    if (bytesOf[i] != kSlackPattern) standin_fail("written beyond the data of an array", part);
  }
  const std::size_t page = pageSize();
  const std::size_t span = rounded(rounded(bytes, 16), page);
  VirtualFree(const_cast<unsigned char*>(bytesOf) + rounded(bytes, 16) - span, 0, MEM_RELEASE);
}

// Holding the address of the link rather than the node lets the head and the middle of the list be
// cut out the same way.
void unlink(mxArray* array) {
  for (mxArray** at = &liveArrays; *at != nullptr; at = &(*at)->next) {
    if (*at == array) {
      *at = array->next;
      --liveCount;
      return;
    }
  }
  standin_fail("destroying an array that is not live", "");
}

}  // namespace

extern "C" {

mxArray* standin_create(mxClassID classId, int ndims, const mwSize* dims, bool complex,
                        bool sparse, bool withData) {
  if (ndims < 0 || ndims > kStandinMaxDims) standin_fail("array of too many dimensions", "");
  // Missing dimensions are 1, as are those MATLAB drops from the end.
  mwSize shape[kStandinMaxDims];
  // Two dimensions stay whatever their size: {4, 9, 1} is kept as {4, 9}, while {1, 1} stays as it
  // is.
  int kept = ndims < 2 ? 2 : ndims;
  for (int d = 0; d < kept; ++d) {
    shape[d] = d < ndims ? dims[d] : 1;
    if (shape[d] < 0) standin_fail("negative dimension", "");
  }
  while (kept > 2 && shape[kept - 1] == 1) --kept;

  auto* array = static_cast<mxArray*>(HeapAlloc(headerHeap(), HEAP_ZERO_MEMORY, sizeof(mxArray)));
  if (array == nullptr) return nullptr;
  array->magic = kMagic;
  array->classId = classId;
  array->complex = complex;
  array->sparse = sparse;
  array->madeInCall = inCall;
  array->ndims = kept;
  std::size_t elements = 1;
  for (int d = 0; d < kept; ++d) {
    array->dims[d] = shape[d];
    elements *= static_cast<std::size_t>(shape[d]);
  }
  array->bytes = withData ? elements * elementSize(classId) : 0;
  if (array->bytes != 0) {
    array->real = obtainData(array->bytes);
    array->imag = complex ? obtainData(array->bytes) : nullptr;
    if (array->real == nullptr || (complex && array->imag == nullptr)) {
      releaseData(array->real, array->bytes, "real");
      releaseData(array->imag, array->bytes, "imaginary");
      HeapFree(headerHeap(), 0, array);
      return nullptr;
    }
  }
  // Linked in only once complete, so a creation that failed leaves neither a live array nor a
  // count behind.
  array->next = liveArrays;
  liveArrays = array;
  ++liveCount;
  return array;
}

void standin_destroy(mxArray* array) {
  if (array == nullptr) return;
  if (array->magic != kMagic) standin_fail("destroying something that is not an array", "");
  unlink(array);
  releaseData(array->real, array->bytes, "real");
  releaseData(array->imag, array->bytes, "imaginary");
  array->magic = 0;
  HeapFree(headerHeap(), 0, array);
}

void standin_check_thread(const char* entry) {
  if (!inCall) standin_fail("an API call outside mexFunction", entry);
  if (GetCurrentThreadId() != callerThread) {
    standin_fail("the MEX API called from another thread than MATLAB's", entry);
  }
}

// The handle is only compared with the list's own pointers, so a stray one is refused without
// being read.
mxArray* standin_checked(const mxArray* handle, const char* entry) {
  standin_check_thread(entry);
  for (mxArray* a = liveArrays; a != nullptr; a = a->next) {
    if (a == handle && a->magic == kMagic) return a;
  }
  standin_fail("a handle that is no live array", entry);
}

std::int64_t standin_live_arrays() { return liveCount; }

void standin_begin_call(std::jmp_buf* jump) {
  if (inCall) standin_fail("a call inside a call", "");
  inCall = true;
  callerThread = GetCurrentThreadId();
  errorJump = jump;
  errorId[0] = errorText[0] = '\0';
  warningCount = 0;
  warningId[0] = warningText[0] = '\0';
  ctrlCArmed = ctrlCDelay >= 0;
  callStart = GetTickCount64();
  asks = yeses = 0;
}

int standin_end_call(bool failed, const mxArray* returned) {
  if (!inCall) standin_fail("the end of a call that did not begin", "");
  inCall = false;
  errorJump = nullptr;
  ctrlCArmed = false;
  ctrlCDelay = -1;
  int leftBehind = 0;
  for (mxArray* a = liveArrays; a != nullptr;) {
    // Read first, because standin_destroy frees the header that holds the link.
    mxArray* next = a->next;
    if (a->madeInCall) {
      // Cleared on the returned array too, or the end of a later call would take it for that
      // call's own and destroy it.
      a->madeInCall = false;
      if (failed || a != returned) {
        if (!failed) ++leftBehind;
        standin_destroy(a);
      }
    }
    a = next;
  }
  return leftBehind;
}

void standin_raise(const char* id, const char* text) {
  if (!inCall || errorJump == nullptr) standin_fail("an error raised outside mexFunction", id);
  // Copied before the jump, since the text may lie in a stack frame that longjmp abandons; longer
  // ones are cut to fit.
  std::snprintf(errorId, sizeof errorId, "%s", id != nullptr ? id : "");
  std::snprintf(errorText, sizeof errorText, "%s", text != nullptr ? text : "");
  std::longjmp(*errorJump, 1);
}

void standin_warn(const char* id, const char* text) {
  if (!inCall) standin_fail("a warning outside mexFunction", id);
  ++warningCount;
  std::snprintf(warningId, sizeof warningId, "%s", id != nullptr ? id : "");
  std::snprintf(warningText, sizeof warningText, "%s", text != nullptr ? text : "");
}

int standin_warnings() { return warningCount; }
const char* standin_warning_id() { return warningId; }
const char* standin_warning_text() { return warningText; }

const char* standin_error_id() { return errorId; }
const char* standin_error_text() { return errorText; }

void standin_press_ctrl_c_after(int milliseconds) { ctrlCDelay = milliseconds; }

bool standin_interrupt_pending() {
  ++asks;
  // The armed flag is tested before the cast, because a delay of -1 would turn into a huge
  // unsigned number.
  const bool yes = inCall && ctrlCArmed &&
                   GetTickCount64() - callStart >= static_cast<ULONGLONG>(ctrlCDelay);
  if (yes) ++yeses;
  return yes;
}

int standin_interrupt_asks() { return asks; }
int standin_interrupt_yeses() { return yeses; }

void standin_fail(const char* what, const char* detail) {
  if (detail == nullptr) detail = "";
  std::fprintf(stderr, "stand-in: %s%s%s\n", what, detail[0] ? ": " : "", detail);
  std::fflush(stderr);
  std::fflush(stdout);
  // Ends the process without running exit handlers, so the streams are flushed beforehand; the
  // loop below keeps the noreturn promise, as the compiler cannot tell that this call does not
  // come back.
  TerminateProcess(GetCurrentProcess(), 3);
  for (;;) {
  }
}

}  // extern "C"
