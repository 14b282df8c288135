/*
 * Turns a variable's class, flags and dimensions into the tail of an error message. The decision
 * lies in whyNotRead, where the first refusal wins: class, then complex, sparse and logical, then
 * rank. Its empty answer means the variable is readable, and the version 5 reader picks its
 * candidates by that, so changing a test here changes what is read. noneReadWords joins those
 * answers over a file, while missingWords lists names only.
 */
#include "formats/mat/mat_variables.h"

#include "formats/array_shape.h"

namespace keltrix::formats {

namespace {

constexpr int kSparse = 5, kDouble = 6, kSingle = 7;

const char* kindOf(int cls) {
  switch (cls) {
    case 1: return "a cell array";
    case 2: return "a struct";
    case 3: return "an object";
    case 4: return "text (char)";
    case 16: return "a function handle";
    case 17: return "an object (a table, a string or the like)";
    default: return nullptr;
  }
}

// Class 8 gives names[0], "int8", and class 15 names[7], "uint64"; any other gives null, so
// callers also use it as the test for an integer class.
const char* integerClass(int cls) {
  static const char* const names[] = {"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"};
  return cls >= 8 && cls <= 15 ? names[cls - 8] : nullptr;
}

}  // namespace

std::string whyNotRead(const MatVariable& v, const ReadOptions& options) {
  const std::string& n = v.name;
  if (const char* kind = kindOf(v.cls)) return std::string("is ") + kind + ", not a numeric array";
  if (v.cls != kSparse && v.cls != kDouble && v.cls != kSingle && !integerClass(v.cls)) {
    return "is of an unknown class " + std::to_string(v.cls);
  }
  if (v.complex) {
    return options.mask ? std::string("is complex; a ") + options.maskName() + " is real or logical"
                        : "is complex: save its phase, single(angle(" + n + ")), and give that";
  }
  // Tested before the logical flag, so a sparse logical variable asked for as phase gets these
  // words.
  if (v.cls == kSparse && !options.mask) return "is sparse: save it full, single(full(" + n + ")), and give that";
  if (!options.mask && v.logical) return "is logical: a mask, not phase";
  if (!options.mask && !options.phaseRange && integerClass(v.cls)) {
    return std::string("is of class ") + integerClass(v.cls) + ": phase is single or double, in radians, or " +
           integerPhaseAdvice();
  }
  if (!readableRank({v.dims, true}, options)) {
    const std::string shape = shapeText(v.dims);
    // The rank is tried again on a copy of the options, only to choose the advice; the caller's
    // options stay as they were.
    ReadOptions asStack = options;
    asStack.stackAxis = 3;
    if (!options.mask && !options.stackAxis && readableRank({v.dims, true}, asStack)) {
      return "is four-dimensional (" + shape + "): --stack-axis 3 reads it as a stack of volumes";
    }
    if (options.stackAxis) {
      ReadOptions plain = options;
      plain.stackAxis.reset();
      if (readableRank({v.dims, true}, plain)) {
        return "is " + shape + ", not " + dimensionsRead(options) + " (without --stack-axis it is one map or volume)";
      }
    }
    return "is " + shape + ", not " + dimensionsRead(options);
  }
  return "";
}

std::string noneReadWords(const std::vector<MatVariable>& all, const ReadOptions& options) {
  std::string text = "holds no " + dimensionsRead(options) + " real numeric variable";
  if (all.empty()) return text + " (it holds no variable at all)";
  std::string reasons;
  for (const MatVariable& v : all) {
    const std::string why = whyNotRead(v, options);
    // The first reason opens with a colon and later ones with a semicolon, as in: "a" is a struct,
    // not a numeric array; "b" is logical: a mask, not phase.
    if (!why.empty()) reasons += (reasons.empty() ? ": \"" : "; \"") + v.name + "\" " + why;
  }
  return text + reasons;
}

std::string missingWords(const std::string& name, const std::vector<MatVariable>& all) {
  std::string list;
  for (const MatVariable& v : all) list += (list.empty() ? "" : ", ") + v.name;
  return "has no variable \"" + name + "\" (" + (list.empty() ? "it holds none" : "it holds " + list) + ")";
}

}  // namespace keltrix::formats
