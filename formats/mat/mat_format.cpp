// MATLAB .mat files: the variable named by --var, or the only
// two- or three-dimensional real numeric variable (three- or four-dimensional
// for a stack). Version 5 files are read by
// mat_v5_file.cpp; libmatio reads version 7.3 and writes a version 5
// file holding one single-precision variable named as the input's (version
// 7.3 from 2 GiB of values on, as MATLAB does).
//
// libmatio neither says how much of a variable it read nor reports failed
// writes, so both are verified here: a variable is read twice into buffers
// filled with different bytes, and any byte the reads left alone differs;
// a written file is read back and compared bit for bit.
#include <hdf5.h>
#include <matio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <keltrix/phase_unwrap.h>
#include <keltrix/system_memory.h>

#include "files/input_file.h"
#include "files/pending_file.h"
#include "formats/array_shape.h"
#include "formats/format_table.h"
#include "formats/mat/mat_format.h"
#include "formats/mat/mat_v5_reader.h"
#include "formats/mat/mat_variables.h"
#include "formats/mask_values.h"

namespace keltrix::formats {

namespace {

using files::InputFile;
using files::PendingFile;
using files::bytesInWords;

struct MatClose {
  void operator()(mat_t* m) const noexcept { Mat_Close(m); }
};
struct VarFree {
  void operator()(matvar_t* v) const noexcept { Mat_VarFree(v); }
};
using MatFile = std::unique_ptr<mat_t, MatClose>;
using MatVar = std::unique_ptr<matvar_t, VarFree>;

// MATLAB drops trailing dimensions of 1, so a stack of one map may have two.
ArrayDims dimsOf(const matvar_t* v) {
  ArrayDims array{{}, true};
  for (int d = 0; d < v->rank; ++d) {
    array.dims.push_back(static_cast<std::int64_t>(std::min<std::size_t>(v->dims[d], INT64_MAX)));
  }
  return array;
}

void silence() {
  Mat_LogInitFunc("keltrix", [](int, char*) {});  // errors are reported by us, once
}

// Reads the whole variable into `into` (its class's element size); false
// when libmatio reports a failure. A version 5 variable (the outputs, read
// back) is read as one run of values, which its 32-bit size lets an int
// count: libmatio's slabs of more than three dimensions of a version 5 file
// come out of order.
bool readData(mat_t* mat, matvar_t* var, void* into) {
  if (var->rank < 1 || var->rank > 4) return false;
  if (Mat_GetVersion(mat) == MAT_FT_MAT5) {
    std::size_t count = 1;
    for (int d = 0; d < var->rank; ++d) count *= var->dims[d];
    if (count > INT_MAX) return false;
    return Mat_VarReadDataLinear(mat, var, into, 0, 1, static_cast<int>(count)) == 0;
  }
  int start[4] = {0, 0, 0, 0}, stride[4] = {1, 1, 1, 1}, edge[4] = {1, 1, 1, 1};
  for (int d = 0; d < var->rank; ++d) edge[d] = static_cast<int>(var->dims[d]);
  return Mat_VarReadData(mat, var, into, start, stride, edge) == 0;
}

// HDF5 gives its fill value for the parts of a dataset that were never
// written, and libmatio passes it on as data: a v7.3 variable must be
// stored whole, in no less than its values need (compressed, in no less
// than a 1032th: no deflate stream inflates to more). `bytes` 0: as many as
// the dataset's own extent and type say.
void checkStorage(const InputFile& file, const std::string& name, std::uint64_t bytes, const std::string& what) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors are reported by us, once
  struct Closing {
    hid_t id;
    herr_t (*close)(hid_t);
    ~Closing() {
      if (id >= 0) close(id);
    }
  };
  const Closing f{H5Fopen(file.nameForLibraries().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose};
  const Closing d{f.id < 0 ? -1 : H5Dopen2(f.id, ("/" + name).c_str(), H5P_DEFAULT), H5Dclose};
  const Closing plist{d.id < 0 ? -1 : H5Dget_create_plist(d.id), H5Pclose};
  const Closing space{d.id < 0 ? -1 : H5Dget_space(d.id), H5Sclose};
  if (plist.id < 0 || space.id < 0) throw FileError(what + " is malformed: HDF5 cannot describe its storage");
  if (H5Pget_layout(plist.id) == H5D_CHUNKED) {
    // Every chunk of the dataset's grid must be there.
    hsize_t extent[H5S_MAX_RANK], chunk[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space.id, extent, nullptr);
    hsize_t present = 0;
    if (rank < 0 || H5Pget_chunk(plist.id, rank, chunk) != rank || H5Dget_num_chunks(d.id, space.id, &present) < 0) {
      throw FileError(what + " is malformed: HDF5 cannot describe its storage");
    }
    std::uint64_t chunks = 1;
    for (int k = 0; k < rank; ++k) {
      if (chunk[k] == 0) throw FileError(what + " is malformed: HDF5 cannot describe its storage");
      chunks *= (extent[k] + chunk[k] - 1) / chunk[k];
    }
    if (present != chunks) {
      throw FileError(what + " is incomplete: " + std::to_string(chunks - std::min<std::uint64_t>(present, chunks)) +
                      " of its " + std::to_string(chunks) +
                      " chunks were never written (HDF5 would give its fill value for them)");
    }
  }
  if (bytes == 0) {  // the dataset's own extent and type
    const Closing type{H5Dget_type(d.id), H5Tclose};
    const hssize_t points = H5Sget_simple_extent_npoints(space.id);
    if (type.id < 0 || points < 0) throw FileError(what + " is malformed: HDF5 cannot describe its storage");
    bytes = static_cast<std::uint64_t>(points) * H5Tget_size(type.id);
  }
  const std::uint64_t stored = H5Dget_storage_size(d.id);
  const bool filtered = H5Pget_nfilters(plist.id) > 0;
  if (stored > file.size() || (filtered ? bytes / 1032 > stored : stored < bytes)) {
    throw FileError(what + " is inconsistent: its dimensions say " + bytesInWords(bytes) + " of values, but it stores " +
                    bytesInWords(stored) + (filtered ? " compressed" : "") + " in a file of " +
                    bytesInWords(file.size()));
  }
}

// Reads the variable twice, into buffers filled with different bytes: a
// byte that either read left alone differs. Returns the first read's bytes.
std::vector<unsigned char> readTwice(mat_t* mat, matvar_t* var, std::size_t bytes, const std::string& what) {
  if (!memoryObtainable(2 * static_cast<std::uint64_t>(bytes))) throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  std::vector<unsigned char> first, second;
  try {
    first.assign(bytes, 0x00);
    second.assign(bytes, 0xFF);
  } catch (const std::bad_alloc&) {
    throw FileError(std::string(errorMessage(UnwrapErrc::outOfMemory)) + " (for the variable's values)");
  }
  const std::string shortRead = what + " is truncated or inconsistent: libmatio could not read all its values";
  if (!readData(mat, var, first.data()) || !readData(mat, var, second.data()) || first != second) {
    throw FileError(shortRead);
  }
  return first;
}

// f(value) of the value of class `c` at `p`, loaded in that class's type;
// `otherwise` for a class of no numbers.
template <typename F, typename R>
R withClassValue(matio_classes c, const unsigned char* p, F f, R otherwise) {
  auto as = [&]<typename T>(T) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return f(v);
  };
  switch (c) {
    case MAT_C_DOUBLE: return as(double{});
    case MAT_C_SINGLE: return as(float{});
    case MAT_C_INT8: return as(std::int8_t{});
    case MAT_C_UINT8: return as(std::uint8_t{});
    case MAT_C_INT16: return as(std::int16_t{});
    case MAT_C_UINT16: return as(std::uint16_t{});
    case MAT_C_INT32: return as(std::int32_t{});
    case MAT_C_UINT32: return as(std::uint32_t{});
    case MAT_C_INT64: return as(std::int64_t{});
    case MAT_C_UINT64: return as(std::uint64_t{});
    default: return otherwise;
  }
}

// A value of a mask's class, tested in that class; of a quality map's, the
// value itself as float32.
float maskValueOf(matio_classes c, const unsigned char* p, bool quality) {
  return withClassValue(c, p, [quality](auto v) { return maskOrValue(v, quality); }, 1.0f);
}

// A value of a double or integer class as a double (64-bit integers
// rounded, as MATLAB's double() rounds them).
double classValue(matio_classes c, const unsigned char* p) {
  return withClassValue(c, p, [](auto v) { return static_cast<double>(v); }, 0.0);
}

std::size_t classBytes(matio_classes c) {
  switch (c) {
    case MAT_C_DOUBLE: case MAT_C_INT64: case MAT_C_UINT64: return 8;
    case MAT_C_SINGLE: case MAT_C_INT32: case MAT_C_UINT32: return 4;
    case MAT_C_INT16: case MAT_C_UINT16: return 2;
    case MAT_C_INT8: case MAT_C_UINT8: return 1;
    default: return 0;
  }
}

// The class whose values a stored type holds (a sparse matrix's data).
matio_classes classOfType(matio_types t) {
  switch (t) {
    case MAT_T_DOUBLE: return MAT_C_DOUBLE;
    case MAT_T_SINGLE: return MAT_C_SINGLE;
    case MAT_T_INT8: return MAT_C_INT8;
    case MAT_T_UINT8: return MAT_C_UINT8;
    case MAT_T_INT16: return MAT_C_INT16;
    case MAT_T_UINT16: return MAT_C_UINT16;
    case MAT_T_INT32: return MAT_C_INT32;
    case MAT_T_UINT32: return MAT_C_UINT32;
    case MAT_T_INT64: return MAT_C_INT64;
    case MAT_T_UINT64: return MAT_C_UINT64;
    default: return MAT_C_EMPTY;
  }
}

// A v7.3 sparse mask, made full as the v5 reader makes one: its group's
// datasets stored whole, then its indices as MATLAB writes them.
PhaseMap readSparseMask73(const InputFile& file, mat_t* mat, const std::string& name, const ReadOptions& options,
                          const std::string& what) {
  for (const char* part : {"/ir", "/jc", "/data"}) checkStorage(file, name + part, 0, what);
  MatVar var(Mat_VarRead(mat, name.c_str()));
  if (!var || var->class_type != MAT_C_SPARSE || var->rank != 2 || var->data == nullptr) {
    throw FileError(what + " is malformed: libmatio cannot read it");
  }
  PhaseMap map = shapeToRead(dimsOf(var.get()), options, what);
  const auto* sparse = static_cast<const mat_sparse_t*>(var->data);
  const std::string inconsistent = what + " is inconsistent: its sparse indices ";
  const matio_classes dataClass = classOfType(var->data_type);
  const std::size_t width = classBytes(dataClass);
  if (width == 0 || sparse->jc == nullptr || sparse->njc != static_cast<std::uint64_t>(map.cols) + 1) {
    throw FileError(inconsistent + "do not give a start for each column");
  }
  const std::uint64_t stored = sparse->jc[map.cols];
  if (sparse->jc[0] != 0 || stored > sparse->nir || stored > sparse->ndata || (stored > 0 && !sparse->ir)) {
    throw FileError(inconsistent + "count more values than it stores");
  }
  allocateArray(map, options);
  const auto* data = static_cast<const unsigned char*>(sparse->data);
  for (std::int64_t c = 0; c < map.cols; ++c) {
    if (sparse->jc[c + 1] < sparse->jc[c] || sparse->jc[c + 1] > stored) {
      throw FileError(inconsistent + "of column " + std::to_string(c + 1) + " go back");
    }
    for (std::uint64_t k = sparse->jc[c]; k < sparse->jc[c + 1]; ++k) {
      if (sparse->ir[k] >= map.rows) throw FileError(inconsistent + "place a value beyond its rows");
      map.values[static_cast<std::size_t>(sparse->ir[k] + map.rows * c)] = maskValueOf(dataClass, data + k * width, options.quality);
    }
  }
  map.variable = name;
  return map;
}

MatVariable factsOf(const matvar_t* v) {
  return {v->name ? v->name : "", static_cast<int>(v->class_type), v->isComplex != 0, v->isLogical != 0,
          dimsOf(v).dims};
}

PhaseMap readMat(InputFile& file, const ReadOptions& options) {
  const bool mask = options.mask;
  silence();
  if (file.size() == 0) throw FileError("not a .mat file (it is empty)");
  const int version = matVersionOf(file);
  if (version == 5) return readMatV5(file, options);
  if (version != 73) throw FileError("not a readable .mat file (neither MAT version 5, as -v6 and -v7 write, nor 7.3)");
  MatFile mat(Mat_Open(file.nameForLibraries().c_str(), MAT_ACC_RDONLY));
  if (!mat) throw FileError("not a readable .mat file");
  std::vector<MatVariable> facts;
  std::vector<std::string> candidates;
  while (matvar_t* info = Mat_VarReadNextInfo(mat.get())) {
    MatVar owned(info);
    if (!info->name) continue;
    facts.push_back(factsOf(info));
    if (whyNotRead(facts.back(), options).empty()) candidates.emplace_back(info->name);
  }
  std::string name = options.variable;
  if (name.empty()) {
    if (candidates.empty()) throw FileError(noneReadWords(facts, options));
    if (candidates.size() > 1) {
      std::string list;
      for (const std::string& c : candidates) list += (list.empty() ? "" : ", ") + c;
      throw FileError("holds several matrices (" + list + ")" + (mask ? std::string("; a ") + options.maskName() + " must hold one (--var names the input's)" : "; name one with --var"));
    }
    name = candidates.front();
  }
  // The description first: nothing is allocated for a shape beyond the
  // limits, beyond the memory, or beyond what the file can hold.
  MatVar var(Mat_VarReadInfo(mat.get(), name.c_str()));
  if (!var) throw FileError(missingWords(name, facts));
  const std::string what = "variable \"" + name + "\"";
  const MatVariable fact = factsOf(var.get());
  if (const std::string why = whyNotRead(fact, options); !why.empty()) {
    // The number of dimensions is said as the shape's own message says it.
    if (classBytes(var->class_type) != 0 && !fact.complex && (mask || (!fact.logical &&
        (options.phaseRange || var->class_type == MAT_C_SINGLE || var->class_type == MAT_C_DOUBLE)))) {
      shapeToRead(dimsOf(var.get()), options, what);
    }
    throw FileError(what + " " + why);
  }
  for (int d = 0; d < var->rank; ++d) {
    if (var->dims[d] > static_cast<std::size_t>(INT32_MAX)) checkShape(INT64_MAX / 2, 1);  // says "too large"
  }
  if (var->class_type == MAT_C_SPARSE) return readSparseMask73(file, mat.get(), name, options, what);
  PhaseMap map = shapeToRead(dimsOf(var.get()), options, what);
  const std::size_t width = classBytes(var->class_type);
  const auto count = static_cast<std::size_t>(map.rows) * static_cast<std::size_t>(map.cols) *
                     static_cast<std::size_t>(map.slices) * static_cast<std::size_t>(map.frames);
  checkStorage(file, name, count * width, what);
  allocateArray(map, options);
  map.variable = name;
  if (mask) {
    const std::vector<unsigned char> data = readTwice(mat.get(), var.get(), count * width, what);
    for (std::size_t k = 0; k < count; ++k) map.values[k] = maskValueOf(var->class_type, data.data() + k * width, options.quality);
    return map;
  }
  std::vector<unsigned char> data;
  if (!memoryObtainable(count * width)) throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  try {
    data.resize(count * width);
  } catch (const std::bad_alloc&) {
    throw FileError(std::string(errorMessage(UnwrapErrc::outOfMemory)) + " (for the variable's values)");
  }
  const std::string shortRead = what + " is truncated or inconsistent: libmatio could not read all " +
                                std::to_string(count) + " values";
  const PhaseRange* range = options.phaseRange ? &*options.phaseRange : nullptr;
  const bool single = var->class_type == MAT_C_SINGLE;
  // Value k of the data as phase: a single variable's as it is, a double or
  // integer variable's through double, mapped by the range when given.
  auto phaseAt = [&](std::size_t k) {
    const unsigned char* p = data.data() + k * width;
    if (single) {
      float f;
      std::memcpy(&f, p, 4);
      return range ? range->phaseOf(f) : f;
    }
    const double d = classValue(var->class_type, p);
    return range ? range->phaseOf(d) : static_cast<float>(d);
  };
  std::fill(data.begin(), data.end(), 0x00);
  if (!readData(mat.get(), var.get(), data.data())) throw FileError(shortRead);
  if (single && !range) {
    std::memcpy(map.values.data(), data.data(), count * 4);
  } else {
    for (std::size_t k = 0; k < count; ++k) map.values[k] = phaseAt(k);
  }
  std::fill(data.begin(), data.end(), 0xFF);
  if (!readData(mat.get(), var.get(), data.data())) throw FileError(shortRead);
  // Compared as the values made of each: a value the reads did not reach is
  // 0 in the first and all ones in the second.
  if (single && !range) {
    if (std::memcmp(map.values.data(), data.data(), count * 4) != 0) throw FileError(shortRead);
  } else {
    for (std::size_t k = 0; k < count; ++k) {
      float again;
      try {
        again = phaseAt(k);
      } catch (const FileError&) {
        throw FileError(shortRead);
      }
      if (std::memcmp(&again, &map.values[k], 4) != 0) throw FileError(shortRead);
    }
  }
  return map;
}

void checkMatWritable(PendingFile& out, const PhaseMap& map, const std::vector<FilesRead>&, const WriteOptions&) {
  const std::int64_t rows = map.rows, cols = map.cols * map.slices * map.frames;
  if (!needsMat73(rows, cols)) return;
  silence();
  MatFile probe(Mat_CreateVer(out.path().c_str(), nullptr, MAT_FT_MAT73));
  if (!probe) {
    throw FileError("a " + std::to_string(rows) + "x" + std::to_string(cols) +
                    " map needs a v7.3 .mat file, which this libmatio cannot write (it lacks HDF5); "
                    "use .npy, .tif or .f32");
  }
}

void writeMat(PendingFile& out, const PhaseMap& map, const WriteOptions&) {
  silence();
  const mat_ft version = needsMat73(map.rows, map.cols * map.slices * map.frames) ? MAT_FT_MAT73 : MAT_FT_MAT5;
  std::size_t dims[4] = {static_cast<std::size_t>(map.rows), static_cast<std::size_t>(map.cols),
                         static_cast<std::size_t>(map.slices), static_cast<std::size_t>(map.frames)};
  const std::string name = map.variable.empty() ? "unwrapped" : map.variable;
  {
    MatFile mat(Mat_CreateVer(out.path().c_str(), nullptr, version));
    if (!mat) throw FileError("cannot write it");
    // Created afresh by libmatio: the room is reserved again, for the
    // values at least, so that a full disk is reported as such.
    out.reserve(128 + map.values.size() * 4);
    MatVar var(Mat_VarCreate(name.c_str(), MAT_C_SINGLE, MAT_T_SINGLE, map.rank, dims,
                             const_cast<float*>(map.values.data()), MAT_F_DONT_COPY_DATA));
    if (!var || Mat_VarWrite(mat.get(), var.get(), MAT_COMPRESSION_NONE) != 0) {
      throw FileError("cannot write it");
    }
    var.reset();
    if (Mat_Close(mat.release()) != 0) throw FileError("cannot write it");
  }
  // libmatio does not report every failed write (a full disk, a file size
  // limit): read the file back.
  const std::string unreadable = "cannot write it: the written file does not read back whole "
                                 "(is the disk full?)";
  MatFile mat(Mat_Open(out.path().c_str(), MAT_ACC_RDONLY));
  if (!mat) throw FileError(unreadable);
  MatVar var(Mat_VarReadInfo(mat.get(), name.c_str()));
  if (!var || var->rank != map.rank || var->class_type != MAT_C_SINGLE ||
      !std::equal(dims, dims + map.rank, var->dims)) {
    throw FileError(unreadable);
  }
  // Twice, into different fillings, so that no value can pass unread.
  std::vector<float> back(map.values.size());
  for (const unsigned char fill : {0x00, 0xFF}) {
    std::memset(back.data(), fill, back.size() * 4);
    if (!readData(mat.get(), var.get(), back.data()) ||
        std::memcmp(back.data(), map.values.data(), back.size() * 4) != 0) {
      throw FileError(unreadable);
    }
  }
}

}  // namespace

bool needsMat73(std::int64_t rows, std::int64_t cols) {
  // A v5 variable's size field is 32 bits; MATLAB itself saves variables of
  // 2 GiB and more as v7.3.
  const auto bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 4;
  return bytes >= (std::uint64_t{1} << 31);
}

extern const MapFormat matFormat = {
    .name = "MATLAB",
    .extensions = {"mat"},
    .read = readMat,
    .checkWritable = checkMatWritable,
    .write = writeMat,
    .holdsVolumes = true,
    .holdsStacks = true,
    .takesVariable = true,
    .help = "MATLAB v5 or v7.3: the variable --var, or the only matrix or\n"
            "3-D array (3-D or 4-D for a stack; written v5, one single\n"
            "variable named as the input's)",
};

}  // namespace keltrix::formats
