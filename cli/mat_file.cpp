// MATLAB .mat files through libmatio: the variable named by --var, or the
// only two-dimensional real numeric variable. Written as a version 5 file
// holding one single-precision variable named as the input's.
#include <matio.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "map_file.h"

namespace keltrix::cli {

namespace {

// unique_ptr calls its deleter only on a non-null pointer, so a failed open or read never reaches
// these frees.
struct MatClose {
  void operator()(mat_t* m) const noexcept { Mat_Close(m); }
};
struct VarFree {
  void operator()(matvar_t* v) const noexcept { Mat_VarFree(v); }
};
using MatFile = std::unique_ptr<mat_t, MatClose>;
using MatVar = std::unique_ptr<matvar_t, VarFree>;

bool isNumericClass(matio_classes c) {
  switch (c) {
    case MAT_C_DOUBLE: case MAT_C_SINGLE: case MAT_C_INT8: case MAT_C_UINT8:
    case MAT_C_INT16: case MAT_C_UINT16: case MAT_C_INT32: case MAT_C_UINT32:
    case MAT_C_INT64: case MAT_C_UINT64:
      return true;
    default:
      return false;
  }
}

// Filters the candidates when no variable was named. Logical arrays carry the uint8 class in
// libmatio, so the class test alone would let them through.
bool isMatrix(const matvar_t* v) {
  return v->rank == 2 && isNumericClass(v->class_type) && !v->isComplex && !v->isLogical;
}

}  // namespace

// With no name given, a first pass collects the candidates and goes on only if there is exactly
// one. Integer matrices count as candidates too, though the class check further down refuses them,
// so one integer and one double matrix still need --var.
PhaseMap readMat(const std::string& path, const std::string& variable) {
  Mat_LogInitFunc("keltrix", [](int, char*) {});  // errors are reported by us, once
  MatFile mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!mat) throw FileError("not a readable .mat file");
  std::string name = variable;
  if (name.empty()) {
    std::vector<std::string> candidates;
    // Reads descriptions without values; each returned variable belongs to the caller, hence the
    // owner inside the loop.
    while (matvar_t* info = Mat_VarReadNextInfo(mat.get())) {
      MatVar owned(info);
      if (isMatrix(info) && info->name) candidates.emplace_back(info->name);
    }
    if (candidates.empty()) throw FileError("holds no two-dimensional real numeric variable");
    if (candidates.size() > 1) {
      std::string list;
      for (const std::string& c : candidates) list += (list.empty() ? "" : ", ") + c;
      throw FileError("holds several matrices (" + list + "); name one with --var");
    }
    name = candidates.front();
  }
  MatVar var(Mat_VarRead(mat.get(), name.c_str()));
  if (!var) throw FileError("has no readable variable \"" + name + "\"");
  // A variable named by the caller has not been through isMatrix, so its rank and complexity are
  // tested here.
  if (var->rank != 2) {
    throw FileError("variable \"" + name + "\" is not two-dimensional (" + std::to_string(var->rank) +
                    " dimensions)");
  }
  if (var->isComplex) throw FileError("variable \"" + name + "\" is complex; give its phase");
  if (var->class_type != MAT_C_SINGLE && var->class_type != MAT_C_DOUBLE) {
    throw FileError("variable \"" + name + "\" has the wrong class; single or double is expected");
  }
  PhaseMap map;
  map.rows = static_cast<std::int64_t>(var->dims[0]);
  map.cols = static_cast<std::int64_t>(var->dims[1]);
  map.values = allocateValues(map.rows, map.cols);
  map.variable = name;
  const std::size_t count = map.values.size();
  if (var->data == nullptr) throw FileError("variable \"" + name + "\" holds no data");
  if (var->class_type == MAT_C_SINGLE) {
    // MATLAB stores arrays column by column, as PhaseMap does, so the values need no reordering:
    // in a 3x2 matrix, row 1, column 1 is element 4 in both.
    std::memcpy(map.values.data(), var->data, count * sizeof(float));
  } else {
    const auto* d = static_cast<const double*>(var->data);
    for (std::size_t k = 0; k < count; ++k) map.values[k] = static_cast<float>(d[k]);
  }
  return map;
}

void writeMat(const std::string& path, const PhaseMap& map) {
  Mat_LogInitFunc("keltrix", [](int, char*) {});
  MatFile mat(Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5));
  if (!mat) throw FileError("cannot open it for writing");
  std::size_t dims[2] = {static_cast<std::size_t>(map.rows), static_cast<std::size_t>(map.cols)};
  // Maps from formats without variable names leave this empty.
  const std::string name = map.variable.empty() ? "unwrapped" : map.variable;
  // The variable borrows the map's buffer: with this flag Mat_VarFree leaves the data alone, and
  // the vector stays its owner. The map must therefore outlive `var`. Declared after `mat`, `var`
  // is freed before the file is closed.
  MatVar var(Mat_VarCreate(name.c_str(), MAT_C_SINGLE, MAT_T_SINGLE, 2, dims,
                           const_cast<float*>(map.values.data()), MAT_F_DONT_COPY_DATA));
  if (!var || Mat_VarWrite(mat.get(), var.get(), MAT_COMPRESSION_NONE) != 0) {
    throw FileError("cannot write it");
  }
}

}  // namespace keltrix::cli
