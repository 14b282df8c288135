// MAT version 5 files (MATLAB's -v6 and -v7, compressed or not), read by the
// program itself: libmatio reads past a variable's values, or leaves them
// unread, without a word, and allocates whatever a damaged header asks for.
// Every element must lie inside the file, a compressed one must inflate
// completely, and a matrix's values must be exactly as many as its
// dimensions say. Other variables (cells, structs, text) are skipped over
// unread.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <keltrix/phase_unwrap.h>
#include <keltrix/system_memory.h>

#include "formats/array_shape.h"
#include "formats/mask_values.h"
#include "formats/mat/mat_v5_reader.h"
#include "formats/mat/mat_variables.h"
#include "formats/phase_range.h"

namespace keltrix::formats {

namespace {

using files::InputFile;
using files::bytesInWords;

constexpr std::uint32_t miINT8 = 1, miMATRIX = 14, miCOMPRESSED = 15;
constexpr std::uint32_t kClassSparse = 5, kClassDouble = 6, kClassSingle = 7;
constexpr std::uint32_t kComplexFlag = 0x0800, kLogicalFlag = 0x0200;
constexpr std::size_t kHeader = 128;
// Enough of a variable's start for its flags, dimensions, name and the tag
// of its values; a matrix whose description is longer is refused.
constexpr std::size_t kStartKept = 1 << 16;
constexpr std::size_t kSlice = 1 << 20;

std::size_t sizeOfType(std::uint32_t type) {
  switch (type) {
    case 1: case 2: return 1;
    case 3: case 4: return 2;
    case 5: case 6: case 7: return 4;
    case 9: case 12: case 13: return 8;
    default: return 0;
  }
}

bool isNumericClass(std::uint32_t c) { return c >= kClassDouble && c <= 15; }

struct Reader {
  const unsigned char* data;
  std::size_t size;
  bool swap;

  bool has(std::size_t at, std::size_t n) const { return at <= size && n <= size - at; }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, data + at, 4);
    return swap ? __builtin_bswap32(v) : v;
  }
};

struct Tag {
  std::uint32_t type = 0;
  std::uint32_t bytes = 0;
  std::size_t data = 0;  // where the data starts, from the matrix's start
  std::size_t next = 0;  // where the next subelement starts
};

// A subelement's tag at `at` (which `r` must hold), in the normal or the
// small format; its data must end within `end`, the matrix's size.
bool tagAt(const Reader& r, std::size_t at, std::uint64_t end, Tag& t) {
  if (!r.has(at, 8) || at + 8 > end) return false;
  const std::uint32_t word = r.u32(at);
  if (word >> 16) {  // small: type and size in one word, data in the next
    t.type = word & 0xFFFF;
    t.bytes = word >> 16;
    if (t.bytes > 4) return false;
    t.data = at + 4;
    t.next = at + 8;
    return true;
  }
  t.type = word;
  t.bytes = r.u32(at + 4);
  t.data = at + 8;
  if (t.data + static_cast<std::uint64_t>(t.bytes) > end) return false;
  t.next = static_cast<std::size_t>(std::min<std::uint64_t>(t.data + (static_cast<std::uint64_t>(t.bytes) + 7) / 8 * 8, end));
  return true;
}

// What a matrix's start says of it.
struct Matrix {
  std::string name;
  std::uint32_t flags = 0;
  std::vector<std::int64_t> dims;
  Tag values;
  std::uint64_t size = 0;  // of the matrix element's data
  bool complete = false;   // the description could be read
  std::uint32_t cls() const { return flags & 0xFF; }
  MatVariable facts() const {
    return {name, static_cast<int>(cls()), (flags & kComplexFlag) != 0, (flags & kLogicalFlag) != 0, dims};
  }
};

Matrix describe(const Reader& r, std::uint64_t size) {
  Matrix m;
  m.size = size;
  Tag flags, dims, name;
  if (!tagAt(r, 0, size, flags) || flags.bytes < 4 || !r.has(flags.data, 4)) return m;
  m.flags = r.u32(flags.data);
  if (!tagAt(r, flags.next, size, dims) || dims.bytes % 4 != 0 || dims.bytes > 4 * 64 ||
      !r.has(dims.data, dims.bytes)) {
    return m;
  }
  for (std::size_t d = 0; d < dims.bytes / 4; ++d) {
    m.dims.push_back(static_cast<std::int32_t>(r.u32(dims.data + 4 * d)));
  }
  if (!tagAt(r, dims.next, size, name) || name.type != miINT8 || !r.has(name.data, name.bytes)) return m;
  m.name.assign(reinterpret_cast<const char*>(r.data + name.data), name.bytes);
  if (isNumericClass(m.cls()) && !tagAt(r, name.next, size, m.values)) return m;
  m.complete = true;
  return m;
}

// Inflates a compressed element's stream, handing each piece to `sink`
// until it returns false; with `whole`, the stream must end properly.
template <typename Sink>
void inflateElement(const InputFile& file, std::uint64_t offset, std::uint64_t size, bool whole,
                    const std::string& what, Sink&& sink) {
  z_stream z = {};
  if (inflateInit(&z) != Z_OK) throw FileError("out of memory for inflating " + what);
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  std::uint64_t consumed = 0;
  int rc = Z_OK;
  bool wanted = true;
  try {
    while (rc != Z_STREAM_END && wanted) {
      if (z.avail_in == 0) {
        if (consumed == size) break;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), size - consumed));
        file.readAt(offset + consumed, in.data(), n);
        consumed += n;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) break;
      wanted = sink(out.data(), out.size() - z.avail_out);
    }
  } catch (...) {
    inflateEnd(&z);
    throw;
  }
  inflateEnd(&z);
  if (whole && rc != Z_STREAM_END) {
    throw FileError(what + " is truncated: its compressed data ends early or is damaged");
  }
}

// A top-level variable: where it is and what it says of itself.
struct Variable {
  std::uint64_t offset = 0;  // of its data, after the tag
  std::uint64_t size = 0;    // of its data
  bool compressed = false;
  bool inFile = false;       // its data ends within the file
  Matrix matrix;
};

std::vector<Variable> variablesOf(const InputFile& file, bool swap) {
  std::vector<Variable> found;
  std::uint64_t at = kHeader;
  while (at + 8 <= file.size()) {
    unsigned char tag[8];
    file.readAt(at, tag, 8);
    const Reader t{tag, 8, swap};
    Variable v;
    const std::uint32_t type = t.u32(0);
    v.size = t.u32(4);
    v.offset = at + 8;
    v.inFile = v.offset + v.size <= file.size();
    const std::uint64_t available = std::min<std::uint64_t>(v.size, file.size() - v.offset);
    if (type == miMATRIX) {
      std::vector<unsigned char> start(static_cast<std::size_t>(std::min<std::uint64_t>(available, kStartKept)));
      file.readAt(v.offset, start.data(), start.size());
      v.matrix = describe({start.data(), start.size(), swap}, v.size);
      found.push_back(std::move(v));
    } else if (type == miCOMPRESSED) {
      v.compressed = true;
      std::vector<unsigned char> start;
      inflateElement(file, v.offset, available, false, "a variable", [&](const unsigned char* p, std::size_t n) {
        start.insert(start.end(), p, p + std::min(n, kStartKept - start.size()));
        return start.size() < kStartKept;
      });
      if (start.size() >= 8) {
        const Reader s{start.data(), start.size(), swap};
        if (s.u32(0) == miMATRIX) {
          v.matrix = describe({start.data() + 8, start.size() - 8, swap}, s.u32(4));
          found.push_back(std::move(v));
        }
      }
    }
    if (!v.inFile) break;  // nothing after it can be found
    at = v.offset + v.size;
    if (type == miMATRIX) at = (at + 7) / 8 * 8;
  }
  return found;
}

// A variable read as it is asked for: single or double phase; a mask also
// logical, of an integer class or sparse. MATLAB drops trailing dimensions
// of 1, so a stack of one map may have two.
bool isCandidate(const Matrix& m, const ReadOptions& options) {
  return m.complete && whyNotRead(m.facts(), options).empty();
}

// Converts stored values of `type` to floats, as MATLAB's class says: a
// single variable's values are floats, a double or integer variable's are
// taken through double; with a range, those values are mapped onto radians.
class Values {
 public:
  Values(float* into, std::uint32_t type, bool viaDouble, bool swap, bool mask = false,
         const PhaseRange* range = nullptr)
      : into_(into), type_(type), width_(sizeOfType(type)), viaDouble_(viaDouble), swap_(swap), mask_(mask),
        range_(range) {}

  void take(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (carried_ > 0 || n < width_) {
        const std::size_t k = std::min(n, width_ - carried_);
        std::memcpy(carry_ + carried_, p, k);
        carried_ += k;
        p += k;
        n -= k;
        if (carried_ == width_) {
          put(carry_);
          carried_ = 0;
        }
        continue;
      }
      const std::size_t whole = n / width_ * width_;
      for (std::size_t i = 0; i < whole; i += width_) put(p + i);
      p += whole;
      n -= whole;
    }
  }
  std::size_t count() const { return count_; }

 private:
  template <typename T>
  T load(const unsigned char* p) const {
    unsigned char b[sizeof(T)];
    std::memcpy(b, p, sizeof(T));
    if (swap_) std::reverse(b, b + sizeof(T));
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
  }
  // A mask's value is tested in the type it is stored in.
  template <typename T>
  float convert(T v) const {
    if (mask_) return maskValue(v);
    if constexpr (std::is_same_v<T, float>) {
      return range_ ? range_->phaseOf(v) : v;  // bit for bit, NaN payloads included
    } else if (!viaDouble_) {
      const float f = static_cast<float>(v);
      return range_ ? range_->phaseOf(f) : f;
    } else {
      const double d = static_cast<double>(v);
      return range_ ? range_->phaseOf(d) : static_cast<float>(d);
    }
  }
  void put(const unsigned char* p) {
    float v = 0;
    switch (type_) {
      case 1: v = convert(load<std::int8_t>(p)); break;
      case 2: v = convert(load<std::uint8_t>(p)); break;
      case 3: v = convert(load<std::int16_t>(p)); break;
      case 4: v = convert(load<std::uint16_t>(p)); break;
      case 5: v = convert(load<std::int32_t>(p)); break;
      case 6: v = convert(load<std::uint32_t>(p)); break;
      case 7: v = convert(load<float>(p)); break;
      case 9: v = convert(load<double>(p)); break;
      case 12: v = convert(load<std::int64_t>(p)); break;
      case 13: v = convert(load<std::uint64_t>(p)); break;
    }
    into_[count_++] = v;
  }

  float* into_;
  std::uint32_t type_;
  std::size_t width_;
  bool viaDouble_, swap_, mask_;
  const PhaseRange* range_;
  unsigned char carry_[8] = {};
  std::size_t carried_ = 0;
  std::size_t count_ = 0;
};

// The element's data, whole (inflated, after its matrix tag, when
// compressed), for a sparse matrix, whose parts are read together.
std::vector<unsigned char> wholeElement(const InputFile& file, const Variable& v, const std::string& what) {
  const std::uint64_t size = v.matrix.size;
  if (v.compressed && (8 + size) / 1032 > v.size) {
    throw FileError(what + " is truncated: it declares " + bytesInWords(size) + ", more than its " +
                    bytesInWords(v.size) + " of compressed data can hold");
  }
  if (!memoryObtainable(8 + size)) throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  std::vector<unsigned char> data;
  if (!v.compressed) {
    checkHolds(file, v.offset, size, what);
    data.resize(static_cast<std::size_t>(size));
    file.readAt(v.offset, data.data(), data.size());
    return data;
  }
  inflateElement(file, v.offset, v.size, true, what, [&](const unsigned char* p, std::size_t n) {
    data.insert(data.end(), p, p + std::min<std::size_t>(n, static_cast<std::size_t>(8 + size) - data.size()));
    return data.size() < 8 + size;
  });
  if (data.size() < 8 + size) throw FileError(what + " is truncated: it inflates to less than it declares");
  data.erase(data.begin(), data.begin() + 8);
  return data;
}

// A sparse mask (logical, or of numbers) made full: its stored values,
// tested in their own type, where its indices place them, zero elsewhere.
// The indices must be as MATLAB writes them: a start per column from 0,
// never decreasing, and rows inside the matrix.
PhaseMap readSparseMask(const InputFile& file, const Variable& v, bool swap, const ReadOptions& options,
                        const std::string& what) {
  const Matrix& m = v.matrix;
  if (m.dims.size() != 2) throw FileError(what + " is malformed: a sparse matrix of " + shapeText(m.dims));
  PhaseMap map = shapeToRead({m.dims, true}, options, what);
  const std::vector<unsigned char> data = wholeElement(file, v, what);
  const Reader r{data.data(), data.size(), swap};
  Tag flags, dims, name, ir, jc, pr;
  const std::string damaged = what + " is malformed: its sparse parts are damaged";
  if (!tagAt(r, 0, data.size(), flags) || !tagAt(r, flags.next, data.size(), dims) ||
      !tagAt(r, dims.next, data.size(), name) || !tagAt(r, name.next, data.size(), ir) ||
      !tagAt(r, ir.next, data.size(), jc) || !tagAt(r, jc.next, data.size(), pr)) {
    throw FileError(damaged);
  }
  const auto indexWidth = [](const Tag& t) { return t.type == 5 || t.type == 6 ? 4 : t.type == 12 || t.type == 13 ? 8 : 0; };
  const std::size_t irWidth = indexWidth(ir), jcWidth = indexWidth(jc), prWidth = sizeOfType(pr.type);
  if (irWidth == 0 || jcWidth == 0 || prWidth == 0) throw FileError(damaged);
  const auto index = [&](const Tag& t, std::size_t width, std::uint64_t k) -> std::int64_t {
    std::uint64_t v = 0;
    unsigned char b[8];
    std::memcpy(b, r.data + t.data + k * width, width);
    if (swap) std::reverse(b, b + width);
    if (width == 4) {
      std::uint32_t u;
      std::memcpy(&u, b, 4);
      v = t.type == 5 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(u))) : u;
    } else {
      std::memcpy(&v, b, 8);
    }
    return static_cast<std::int64_t>(v);
  };
  const std::int64_t rows = map.rows, cols = map.cols;
  const std::uint64_t irCount = ir.bytes / irWidth, jcCount = jc.bytes / jcWidth, prCount = pr.bytes / prWidth;
  const std::string inconsistent = what + " is inconsistent: its sparse indices ";
  if (jcCount != static_cast<std::uint64_t>(cols) + 1) {
    throw FileError(inconsistent + "give " + std::to_string(jcCount) + " column starts for its " +
                    std::to_string(cols) + " columns");
  }
  if (index(jc, jcWidth, 0) != 0) throw FileError(inconsistent + "do not start at 0");
  const std::int64_t stored = index(jc, jcWidth, static_cast<std::uint64_t>(cols));
  if (stored < 0 || static_cast<std::uint64_t>(stored) > irCount || static_cast<std::uint64_t>(stored) > prCount) {
    throw FileError(inconsistent + "count " + std::to_string(stored) + " values, but it stores " +
                    std::to_string(std::min(irCount, prCount)));
  }
  allocateArray(map, options);
  std::vector<float> values(static_cast<std::size_t>(stored));
  Values convert(values.data(), pr.type, false, swap, !options.quality);
  convert.take(r.data + pr.data, static_cast<std::size_t>(stored) * prWidth);
  for (std::int64_t c = 0, k = 0; c < cols; ++c) {
    const std::int64_t end = index(jc, jcWidth, static_cast<std::uint64_t>(c) + 1);
    if (end < k || end > stored) throw FileError(inconsistent + "of column " + std::to_string(c + 1) + " go back");
    for (; k < end; ++k) {
      const std::int64_t row = index(ir, irWidth, static_cast<std::uint64_t>(k));
      if (row < 0 || row >= rows) {
        throw FileError(inconsistent + "place a value in row " + std::to_string(row + 1) + " of " +
                        std::to_string(rows));
      }
      map.values[static_cast<std::size_t>(row + rows * c)] = values[static_cast<std::size_t>(k)];
    }
  }
  map.variable = m.name;
  return map;
}

}  // namespace

int matVersionOf(const InputFile& file) {
  unsigned char header[kHeader];
  if (file.size() < kHeader) return 0;
  file.readAt(0, header, kHeader);
  const bool little = header[126] == 'I' && header[127] == 'M';
  const bool big = header[126] == 'M' && header[127] == 'I';
  if (!little && !big) return 0;
  const unsigned version = little ? header[124] | (header[125] << 8) : (header[124] << 8) | header[125];
  return version == 0x0100 ? 5 : version == 0x0200 ? 73 : 0;
}

PhaseMap readMatV5(InputFile& file, const ReadOptions& options) {
  const std::string& variable = options.variable;
  const bool mask = options.mask;
  unsigned char header[kHeader];
  file.readAt(0, header, kHeader);
  const bool swap = header[126] == 'M' && header[127] == 'I';
  const std::vector<Variable> all = variablesOf(file, swap);
  std::vector<MatVariable> facts;
  for (const Variable& v : all) {
    if (v.matrix.complete) facts.push_back(v.matrix.facts());
  }
  const Variable* chosen = nullptr;
  if (variable.empty()) {
    std::vector<const Variable*> candidates;
    for (const Variable& v : all) {
      if (isCandidate(v.matrix, options)) candidates.push_back(&v);
    }
    if (candidates.empty()) {
      for (const Variable& v : all) {
        if (!v.inFile || !v.matrix.complete) throw FileError("truncated or damaged: a variable runs past its end");
      }
      throw FileError(noneReadWords(facts, options));
    }
    if (candidates.size() > 1) {
      std::string list;
      for (const Variable* c : candidates) list += (list.empty() ? "" : ", ") + c->matrix.name;
      throw FileError("holds several matrices (" + list + ")" + (mask ? std::string("; a ") + options.maskName() + " must hold one (--var names the input's)" : "; name one with --var"));
    }
    chosen = candidates.front();
  } else {
    for (const Variable& v : all) {
      if (v.matrix.name == variable) chosen = &v;
    }
    if (!chosen) throw FileError(missingWords(variable, facts));
  }
  const Matrix& m = chosen->matrix;
  const std::string what = "variable \"" + m.name + "\"";
  if (!chosen->inFile) throw FileError(what + " is truncated: the file ends inside it");
  if (!m.complete) throw FileError(what + " is malformed: its description is damaged");
  for (const std::int64_t d : m.dims) {
    if (d < 0) throw FileError(what + " is malformed: a negative dimension");
  }
  if (const std::string why = whyNotRead(m.facts(), options); !why.empty()) {
    // The number of dimensions is said as the shape's own message says it.
    if (m.cls() == kClassSingle || m.cls() == kClassDouble ||
        ((mask || options.phaseRange) && isNumericClass(m.cls()))) {
      if (!m.facts().complex && !(m.facts().logical && !mask)) shapeToRead({m.dims, true}, options, what);
    }
    throw FileError(what + " " + why);
  }
  if (m.cls() == kClassSparse) return readSparseMask(file, *chosen, swap, options, what);
  PhaseMap map = shapeToRead({m.dims, true}, options, what);
  const auto count = static_cast<std::uint64_t>(map.rows) * static_cast<std::uint64_t>(map.cols) *
                     static_cast<std::uint64_t>(map.slices) * static_cast<std::uint64_t>(map.frames);
  const std::size_t width = sizeOfType(m.values.type);
  if (width == 0) throw FileError(what + " stores its values in an unknown type " + std::to_string(m.values.type));
  if (static_cast<std::uint64_t>(m.values.bytes) != count * width) {
    throw FileError(what + " is inconsistent: its dimensions say " + std::to_string(count) +
                    " values, but it stores " + std::to_string(m.values.bytes / width));
  }
  if (!chosen->compressed) checkHolds(file, chosen->offset + m.values.data, m.values.bytes, what);
  // No deflate stream inflates to more than 1032 times its size.
  if (chosen->compressed && (8 + m.values.data + std::uint64_t{m.values.bytes}) / 1032 > chosen->size) {
    throw FileError(what + " is truncated: its " + std::to_string(count) + " values need " +
                    bytesInWords(m.values.bytes) + ", more than its " + bytesInWords(chosen->size) +
                    " of compressed data can hold");
  }

  allocateArray(map, options);
  map.variable = m.name;
  Values values(map.values.data(), m.values.type, m.cls() != kClassSingle, swap, mask && !options.quality,
                mask || !options.phaseRange ? nullptr : &*options.phaseRange);
  if (!chosen->compressed) {
    std::vector<unsigned char> slice(kSlice);
    for (std::uint64_t done = 0; done < m.values.bytes;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, m.values.bytes - done));
      file.readAt(chosen->offset + m.values.data + done, slice.data(), n);
      values.take(slice.data(), n);
      done += n;
    }
  } else {
    // The inflated stream: the matrix's tag, its description, then the values.
    const std::uint64_t from = 8 + m.values.data, to = from + m.values.bytes;
    std::uint64_t position = 0;
    inflateElement(file, chosen->offset, chosen->size, true, what, [&](const unsigned char* p, std::size_t n) {
      const std::uint64_t begin = std::max(position, from), end = std::min<std::uint64_t>(position + n, to);
      if (begin < end) values.take(p + (begin - position), static_cast<std::size_t>(end - begin));
      position += n;
      return true;
    });
    if (position < to) throw FileError(what + " is truncated: it inflates to less than it declares");
  }
  if (values.count() != count) throw FileError(what + " is truncated: not all its values could be read");
  return map;
}

}  // namespace keltrix::formats
