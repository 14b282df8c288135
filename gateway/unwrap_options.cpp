/*
 * Turns the name-value arguments after A into an UnwrapRequest, and later reads the mask and
 * quality arrays that the request points to. readOptions takes the arguments in pairs, resolves
 * each name to a row of kOptions and calls that row's reader, which stores the value or returns
 * the words for what is wrong with it; the first problem ends the reading as a thrown OptionError.
 * The request keeps the host's own arrays, so copyQuality, applyMask and qualityRefusal depend on
 * the class and size checks the readers have made.
 */
#include "unwrap_options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "mex_call.h"
#include "option_names.h"

namespace keltrix_mex {

namespace {

// What an option's value turned out to be, when it is not what the option
// takes: the end of "..., but <problem>".
using Problem = std::optional<std::string>;

// A's shape, which some values must have.
struct Target {
  mwSize ndims;
  // Borrowed from the host's array A, so it is neither copied nor freed here.
  const mwSize* dims;
};

struct OptionRow {
  const char* name;
  const char* alias;    // an older name still taken, or null
  const char* expects;  // "must be <expects>"
  // Returns nullopt once the value is stored; when it returns a problem, the request is left as it
  // was.
  Problem (*read)(const mxArray* value, const Target& target, UnwrapRequest& request);
};

// The product of all dimensions, so one zero extent gives 0. Each factor is widened first, because
// mwSize can be a 32-bit int.
std::size_t elementCount(const mxArray* value) {
  const mwSize ndims = mxGetNumberOfDimensions(value);
  const mwSize* dims = mxGetDimensions(value);
  std::size_t count = 1;
  for (mwSize d = 0; d < ndims; ++d) count *= static_cast<std::size_t>(dims[d]);
  return count;
}

// Both tests must hold before elements are read one by one: a sparse array stores only its
// non-zeros, fewer than elementCount may say.
bool isRealFull(const mxArray* value) { return !mxIsComplex(value) && !mxIsSparse(value); }

// Calls visit(data, count) with the real data of a logical or numeric array
// as its own element type; false for any other class.
template <typename Visit>
bool visitElements(const mxArray* value, Visit&& visit) {
  const void* data = mxGetData(value);
  const std::size_t count = elementCount(value);
  // The visitor is instantiated for each element type, so it takes `const auto*`. Char, cell,
  // struct and other classes reach the default without a visit, which is how the readers tell that
  // a value is not numeric.
  switch (mxGetClassID(value)) {
    case mxLOGICAL_CLASS: visit(static_cast<const std::uint8_t*>(data), count); return true;
    case mxDOUBLE_CLASS: visit(static_cast<const double*>(data), count); return true;
    case mxSINGLE_CLASS: visit(static_cast<const float*>(data), count); return true;
    case mxINT8_CLASS: visit(static_cast<const std::int8_t*>(data), count); return true;
    case mxUINT8_CLASS: visit(static_cast<const std::uint8_t*>(data), count); return true;
    case mxINT16_CLASS: visit(static_cast<const std::int16_t*>(data), count); return true;
    case mxUINT16_CLASS: visit(static_cast<const std::uint16_t*>(data), count); return true;
    case mxINT32_CLASS: visit(static_cast<const std::int32_t*>(data), count); return true;
    case mxUINT32_CLASS: visit(static_cast<const std::uint32_t*>(data), count); return true;
    case mxINT64_CLASS: visit(static_cast<const std::int64_t*>(data), count); return true;
    case mxUINT64_CLASS: visit(static_cast<const std::uint64_t*>(data), count); return true;
    default: return false;
  }
}

std::string given(const mxArray* value) { return "a " + describe(value) + " array was given"; }

std::string shapeOf(const Target& target) {
  std::string text;
  for (mwSize d = 0; d < target.ndims; ++d) {
    text += (d ? "x" : "") + std::to_string(static_cast<unsigned long long>(target.dims[d]));
  }
  return text;
}

// Ten significant digits show any 32-bit seed in full: 4294967296, one past the limit, is printed
// as it is and not rounded to an exponent form.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

bool sameSize(const mxArray* value, const Target& target) {
  // The numbers of dimensions are compared first, so that the loop reads past neither list: a 4x3
  // value is refused for a 4x3x2 A here.
  if (mxGetNumberOfDimensions(value) != target.ndims) return false;
  const mwSize* dims = mxGetDimensions(value);
  for (mwSize d = 0; d < target.ndims; ++d) {
    if (dims[d] != target.dims[d]) return false;
  }
  return true;
}

// The value of a real numeric scalar (not logical); anything else: its problem.
Problem numericScalar(const mxArray* value, double& out) {
  // An empty array has no data[0], so the count is checked before the visit. A single character
  // passes this test and is refused below, when visitElements finds no numeric class.
  if (mxGetClassID(value) == mxLOGICAL_CLASS || !isRealFull(value) || elementCount(value) != 1) {
    return given(value);
  }
  const bool numeric = visitElements(value, [&](const auto* data, std::size_t) {
    out = static_cast<double>(data[0]);
  });
  if (!numeric) return given(value);
  return std::nullopt;
}

Problem readWhole(const mxArray* value, double lowest, double highest, double& out) {
  if (Problem p = numericScalar(value, out)) return p;
  // The range test is negated so that NaN, for which both comparisons are false, is refused too. A
  // value of 2.5 may pass the range but not the second test, as its floor is 2.
  if (!(out >= lowest && out <= highest) || std::floor(out) != out) return number(out) + " was given";
  return std::nullopt;
}

Problem readMask(const mxArray* value, const Target& target, UnwrapRequest& request) {
  if (!isRealFull(value) || !sameSize(value, target)) return given(value) + " for a " + shapeOf(target) + " A";
  bool nan = false;
  const bool numeric = visitElements(value, [&](const auto* data, std::size_t count) {
    // Only NaN differs from itself, so this finds NaN in floating-point masks and stays false for
    // the integer and logical classes.
    for (std::size_t k = 0; k < count; ++k) nan = nan || data[k] != data[k];
  });
  if (!numeric) return given(value) + " for a " + shapeOf(target) + " A";
  if (nan) return std::string("it holds NaN, which is neither true nor false");
  request.mask = value;
  return std::nullopt;
}

Problem readQuality(const mxArray* value, const Target& target, UnwrapRequest& request) {
  // The empty visitor reads nothing and only asks whether the class is numeric or logical. The
  // values are not judged here: the engine refuses bad ones, and qualityRefusal then words the
  // message.
  const bool numeric = visitElements(value, [](const auto*, std::size_t) {});
  if (!isRealFull(value) || !sameSize(value, target) || !numeric) {
    return given(value) + " for a " + shapeOf(target) + " A";
  }
  request.quality = value;
  return std::nullopt;
}

Problem readPeriodic(const mxArray* value, const Target& target, UnwrapRequest& request) {
  const std::size_t count = elementCount(value);
  const mwSize ndims = mxGetNumberOfDimensions(value);
  const mwSize* dims = mxGetDimensions(value);
  const bool vector = ndims == 2 && (dims[0] == 1 || dims[1] == 1);
  // A row or a column will do. The count is held to 1 or A's number of dimensions, which the
  // gateway has limited to 2 or 3, so the writes to flags below stay within its three entries.
  if (!isRealFull(value) || !vector || (count != 1 && count != static_cast<std::size_t>(target.ndims))) {
    return given(value);
  }
  std::array<bool, 3> flags{};
  Problem problem;
  const bool numeric = visitElements(value, [&](const auto* data, std::size_t n) {
    // Stops at the first value that is neither 0 nor 1, so the message names that one; NaN equals
    // neither and is caught as well.
    for (std::size_t k = 0; k < n && !problem; ++k) {
      const double v = static_cast<double>(data[k]);
      if (v != 0 && v != 1) problem = "it holds " + number(v);
      flags[k] = v == 1;
    }
  });
  if (!numeric) return given(value);
  if (problem) return problem;
  request.periodic = {};
  // One flag is spread over A's own dimensions: true for a map gives {true, true, false}, and for
  // a volume all three. The request is changed only after every flag has passed.
  for (mwSize axis = 0; axis < target.ndims; ++axis) {
    request.periodic[static_cast<std::size_t>(axis)] = count == 1 ? flags[0] : flags[static_cast<std::size_t>(axis)];
  }
  return std::nullopt;
}

// The 'Threads' row of kOptions spells this limit out in its text, so the two must change
// together.
constexpr int kMostThreads = 4096;

Problem readThreads(const mxArray* value, const Target&, UnwrapRequest& request) {
  double v = 0;
  if (Problem p = readWhole(value, 1, kMostThreads, v)) return p;
  request.threads = static_cast<int>(v);
  return std::nullopt;
}

Problem readSeed(const mxArray* value, const Target&, UnwrapRequest& request) {
  double v = 0;
  // The upper limit is 4294967295, as the 'Seed' row says, so the cast below loses nothing. A seed
  // of 0 still counts as given, because the gateway tests whether the optional is set, not its
  // value.
  if (Problem p = readWhole(value, 0, std::numeric_limits<std::uint32_t>::max(), v)) return p;
  request.seed = static_cast<std::uint32_t>(v);
  return std::nullopt;
}

// The options, in the order the help and the messages list them. A new
// option is a row here (and a field of UnwrapRequest that the call uses).
const OptionRow kOptions[] = {
    {"Mask", nullptr,
     "a logical or numeric array of A's size, true (non-zero) where the data is to be kept",
     readMask},
    {"Quality", nullptr,
     "a real numeric (or logical) array of A's size, larger where the phase is more reliable",
     readQuality},
    {"Periodic", "WrapAround",
     "true, false, or one logical value per dimension of A (rows, columns[, slices])",
     readPeriodic},
    {"Threads", nullptr, "a positive integer scalar, at most 4096", readThreads},
    {"Seed", nullptr, "an integer scalar from 0 to 4294967295", readSeed},
};

// Built on the first call and kept. An alias follows its main name with the same option index, so
// positions here and in kOptions part ways: 'WrapAround' is entry 3 but option 2.
const std::vector<OptionName>& optionNames() {
  static const std::vector<OptionName> names = [] {
    std::vector<OptionName> all;
    for (int i = 0; i < static_cast<int>(std::size(kOptions)); ++i) {
      all.push_back({kOptions[i].name, i});
      if (kOptions[i].alias) all.push_back({kOptions[i].alias, i});
    }
    return all;
  }();
  return names;
}

// "'Mask', 'Quality', 'Periodic' (or 'WrapAround'), 'Threads' and 'Seed'"
std::string optionList() {
  std::string text;
  const std::size_t count = std::size(kOptions);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += i + 1 == count ? " and " : ", ";
    text += "'" + std::string(kOptions[i].name) + "'";
    if (kOptions[i].alias) text += " (or '" + std::string(kOptions[i].alias) + "')";
  }
  return text;
}

// An argument's text, for a name: a character row vector of at most
// `size - 1` characters; false for anything else.
bool readName(const mxArray* value, char* text, int size) {
  if (mxGetClassID(value) != mxCHAR_CLASS || mxGetNumberOfDimensions(value) != 2) return false;
  const mwSize* dims = mxGetDimensions(value);
  // An empty 0x0 char array is let through as an empty name, which matchOptionName reports as
  // unknown; char matrices of several rows are refused.
  if (dims[0] > 1 || (dims[0] == 0 && dims[1] != 0)) return false;
  std::fill(text, text + size, '\0');
  // With the caller's 64-byte buffer, 63 characters fit. From 64 on the status is 1, and the
  // length test in the return tells that case from a real failure.
  const int status = mxGetString(value, text, size);
  text[size - 1] = '\0';
  // Longer than any name, it is shown shortened and matches nothing.
  return status == 0 || dims[1] >= static_cast<mwSize>(size);
}

// Throwing lets the strings in use be destroyed on the way to the gateway, which catches
// OptionError and makes a Failure of it. The host's error call would not return and must not be
// made from here.
[[noreturn]] void refuse(const char* id, std::string message) { throw OptionError{id, std::move(message)}; }

}  // namespace

// `a` must already have passed the gateway's check for a real, full map or volume. An option given
// twice is checked both times, and the later value replaces the earlier one.
UnwrapRequest readOptions(const mxArray* const* args, int count, const mxArray* a) {
  const Target target{mxGetNumberOfDimensions(a), mxGetDimensions(a)};
  const std::vector<OptionName>& names = optionNames();
  UnwrapRequest request;
  for (int i = 0; i < count; i += 2) {
    const int position = i + 2;  // in the call: A is argument 1
    char text[64];
    if (!readName(args[i], text, sizeof text)) {
      // MATLAB's strings ("Mask") are objects that the MEX API cannot read.
      const bool string = std::string_view(mxGetClassName(args[i])) == "string";
      refuse("keltrix:invalidOptionName",
             "argument " + std::to_string(position) + " must be an option name, a character vector such as 'Mask', but " +
                 given(args[i]) +
                 (string ? "; write names in single quotes, as character vectors"
                         : "; options come in name-value pairs after A, as in keltrix_unwrap(A, 'Mask', M)"));
    }
    const NameMatch match = matchOptionName(text, names);
    if (match.kind == NameMatch::unknown) {
      refuse("keltrix:unknownOption",
             "'" + std::string(text) + "' is not an option of keltrix_unwrap; its options are " + optionList());
    }
    if (match.kind == NameMatch::ambiguous) {
      std::string candidates;
      // Repeats the matcher's prefix test to list every name the text could stand for, aliases
      // included.
      for (const OptionName& name : names) {
        if (!beginsWithIgnoringCase(name.name, text)) continue;
        candidates += (candidates.empty() ? "'" : ", '") + std::string(name.name) + "'";
      }
      refuse("keltrix:ambiguousOption", "'" + std::string(text) + "' could be any of " + candidates +
                                            "; give more of the name");
    }
    const std::string_view name = names[static_cast<std::size_t>(match.name)].name;
    // Tested after the name is resolved, so a misspelt last argument is reported as an unknown
    // option rather than as one without a value.
    if (i + 1 >= count) {
      refuse("keltrix:missingOptionValue", "'" + std::string(name) +
                                               "' has no value; options come in name-value pairs, as in "
                                               "keltrix_unwrap(A, '" + std::string(name) + "', value)");
    }
    // Two lookups are needed, since match.name counts aliases: 'wrap' matches entry 3, whose
    // option is 2, the 'Periodic' row. Messages still use the matched name, 'WrapAround'.
    const OptionRow& row = kOptions[names[static_cast<std::size_t>(match.name)].option];
    if (const Problem problem = row.read(args[i + 1], target, request)) {
      refuse("keltrix:invalidOptionValue", "the value of '" + std::string(name) + "' must be " +
                                               row.expects + ", but " + *problem);
    }
  }
  return request;
}

// Fills only [first, last), so that the gateway can ask about Ctrl-C between blocks; `values` is
// the start of the whole copy, not of the block.
void copyQuality(const mxArray* quality, float* values, std::size_t first, std::size_t last) noexcept {
  visitElements(quality, [&](const auto* data, std::size_t n) {
    for (std::size_t k = first; k < last && k < n; ++k) values[k] = static_cast<float>(data[k]);
  });
}

std::string qualityRefusal(const mxArray* quality, std::int64_t k, std::size_t rows, std::size_t cols,
                           std::size_t slices) {
  double stored = 0, value = 0;  // as Q holds it, and as single(Q) has it: what the engine refused
  visitElements(quality, [&](const auto* data, std::size_t) {
    stored = static_cast<double>(data[k]);
    value = static_cast<float>(data[k]);
  });
  // Tells whether the conversion to single changed the value, so that both are shown: -0.1 held as
  // double reads "-0.1000000015 as single (-0.1)". Without the NaN clause a plain NaN would count
  // as changed, as it never equals itself.
  const bool converted = stored != value && !(std::isnan(stored) && std::isnan(value));
  const auto at = static_cast<std::size_t>(k);
  // Turns the zero-based, column-major element number into MATLAB's one-based subscripts. For 4
  // rows, 3 columns and k = 17: row 17 % 4 + 1 = 2, column 17 / 4 % 3 + 1 = 2 and slice 17 / 12 +
  // 1 = 2.
  std::string where = std::to_string(at % rows + 1) + ", " + std::to_string(at / rows % cols + 1);
  if (slices > 1) where += ", " + std::to_string(at / (rows * cols) + 1);
  return "Quality(" + where + ") is " + number(value) + (converted ? " as single (" + number(stored) + ")" : "") +
         " where A is valid: the values of 'Quality' must be finite and 0 or more wherever A is kept "
         "(larger = more reliable)";
}

// Writes into `values`, so it must be given the gateway's own copy and never the host's A; a mask
// is one of the reasons the gateway makes that copy.
void applyMask(const mxArray* mask, float* values, std::size_t first, std::size_t last) noexcept {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  visitElements(mask, [&](const auto* data, std::size_t n) {
    for (std::size_t k = first; k < last && k < n; ++k) {
      // Any non-zero value keeps the element, negative ones included. NaN would count as non-zero
      // here, but readMask has already refused masks that hold it.
      if (data[k] == 0) values[k] = nan;
    }
  });
}

}  // namespace keltrix_mex
