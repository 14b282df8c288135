// The layout of a variable in a MAT version 5 file, checked before libmatio
// reads it: the element must lie inside the file, a compressed one must
// inflate completely to the size it declares, and its stored values must be
// exactly as many as its dimensions say. libmatio itself reads past the
// values, or leaves them unread, without a word.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "map_file.h"
#include "safe_file.h"

namespace keltrix::cli {

namespace {

constexpr std::uint32_t miINT8 = 1, miMATRIX = 14, miCOMPRESSED = 15;
constexpr std::size_t kHeader = 128;
// Enough of a variable's start for its flags, dimensions, name and the tag
// of its values.
constexpr std::size_t kStartKept = 1 << 16;

std::size_t sizeOfType(std::uint32_t type) {
  switch (type) {
    case 1: case 2: return 1;
    case 3: case 4: return 2;
    case 5: case 6: case 7: return 4;
    case 9: case 12: case 13: return 8;
    default: return 0;
  }
}

class Bytes {
 public:
  Bytes(const unsigned char* data, std::size_t size, bool swap) : data_(data), size_(size), swap_(swap) {}
  bool has(std::size_t at, std::size_t n) const { return at <= size_ && n <= size_ - at; }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, data_ + at, 4);
    return swap_ ? __builtin_bswap32(v) : v;
  }
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
  const unsigned char* at(std::size_t at) const { return data_ + at; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  bool swap_;
};

struct Tag {
  std::uint32_t type = 0;
  std::uint32_t bytes = 0;
  std::size_t data = 0;  // where the data starts
  std::size_t next = 0;  // where the next element starts
};

// A subelement's tag at `at` (which `b` must hold), in either the normal or
// the small format; its data must end by `end`, the element's size.
bool tagAt(const Bytes& b, std::size_t at, std::size_t end, Tag& t) {
  if (!b.has(at, 8) || at + 8 > end) return false;
  const std::uint32_t word = b.u32(at);
  if (word >> 16) {  // small: type and size in one word, data in the next
    t.type = word & 0xFFFF;
    t.bytes = word >> 16;
    if (t.bytes > 4) return false;
    t.data = at + 4;
    t.next = at + 8;
    return true;
  }
  t.type = word;
  t.bytes = b.u32(at + 4);
  t.data = at + 8;
  const std::uint64_t padded = (static_cast<std::uint64_t>(t.bytes) + 7) / 8 * 8;
  if (t.data + padded > end && t.data + t.bytes > end) return false;
  t.next = static_cast<std::size_t>(std::min<std::uint64_t>(t.data + padded, end));
  return true;
}

// The name of a matrix whose start (flags, dimensions, name) is in `b`.
bool nameOf(const Bytes& b, std::size_t end, std::string& name) {
  Tag flags, dims, label;
  if (!tagAt(b, 0, end, flags) || !tagAt(b, flags.next, end, dims) || !tagAt(b, dims.next, end, label)) {
    return false;
  }
  if (label.type != miINT8 || !b.has(label.data, label.bytes)) return false;
  name.assign(reinterpret_cast<const char*>(b.at(label.data)), label.bytes);
  return true;
}

// The matrix's values must be as many as its dimensions say. `declared`
// is the matrix element's size, of which `b` holds the start.
void checkMatrix(const Bytes& b, std::size_t declared, const std::string& what) {
  const std::size_t end = declared;
  Tag flags, dims, label, real;
  if (!tagAt(b, 0, end, flags) || !tagAt(b, flags.next, end, dims) || !tagAt(b, dims.next, end, label) ||
      !tagAt(b, label.next, end, real)) {
    throw FileError(what + " is malformed: its description is cut short");
  }
  if (dims.bytes % 4 != 0 || !b.has(dims.data, dims.bytes)) throw FileError(what + " is malformed: bad dimensions");
  std::uint64_t count = 1;
  for (std::size_t d = 0; d < dims.bytes / 4; ++d) {
    const std::int32_t n = b.i32(dims.data + 4 * d);
    if (n < 0) throw FileError(what + " is malformed: a negative dimension");
    count *= static_cast<std::uint64_t>(n);
    if (count > (std::uint64_t{1} << 40)) throw FileError(what + " is malformed: its dimensions overflow");
  }
  const std::size_t width = sizeOfType(real.type);
  if (width == 0) throw FileError(what + " stores its values in an unknown type " + std::to_string(real.type));
  if (static_cast<std::uint64_t>(real.bytes) != count * width) {
    throw FileError(what + " is inconsistent: its dimensions say " + std::to_string(count) +
                    " values, but it stores " + std::to_string(real.bytes / width));
  }
  // The values themselves must lie inside the element.
  if (static_cast<std::uint64_t>(real.data) + real.bytes > declared) {
    throw FileError(what + " is truncated: its values run past its end");
  }
}

struct Inflated {
  std::vector<unsigned char> start;  // the first kStartKept bytes at most
  std::uint64_t length = 0;          // of the whole, when inflated whole
};

// Inflates a compressed element of `size` bytes at `offset`, keeping its
// start; with `whole`, to its end, which must come before `size` runs out.
Inflated inflateElement(const InputFile& file, std::uint64_t offset, std::uint32_t size,
                                          bool whole, const std::string& what) {
  z_stream z = {};
  if (inflateInit(&z) != Z_OK) throw FileError("out of memory for inflating " + what);
  std::vector<unsigned char> kept;
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  std::uint64_t consumed = 0, produced = 0;
  int rc = Z_OK;
  try {
    while (rc != Z_STREAM_END) {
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
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
      const std::size_t got = out.size() - z.avail_out;
      if (kept.size() < kStartKept) {
        kept.insert(kept.end(), out.data(), out.data() + std::min(got, kStartKept - kept.size()));
      }
      produced += got;
      if (!whole && kept.size() >= 8 + 256) break;
      if (rc == Z_BUF_ERROR && z.avail_in != 0) break;
    }
  } catch (...) {
    inflateEnd(&z);
    throw;
  }
  inflateEnd(&z);
  if (whole && rc != Z_STREAM_END) {
    throw FileError(what + " is truncated: its compressed data ends early or is damaged");
  }
  return {std::move(kept), produced};
}

}  // namespace

void checkMatV5Variable(const InputFile& file, const std::string& name) {
  unsigned char header[kHeader];
  if (file.size() < kHeader) throw FileError("not a .mat file (it is too short)");
  file.readAt(0, header, kHeader);
  const bool swap = header[126] == 'M' && header[127] == 'I';
  if (!swap && !(header[126] == 'I' && header[127] == 'M')) throw FileError("not a version 5 .mat file");
  const std::string what = "variable \"" + name + "\"";
  std::uint64_t at = kHeader;
  while (at + 8 <= file.size()) {
    unsigned char tag[8];
    file.readAt(at, tag, 8);
    const Bytes t(tag, 8, swap);
    const std::uint32_t type = t.u32(0), size = t.u32(4);
    const std::uint64_t end = at + 8 + size;
    const bool complete = end <= file.size();
    if (type == miCOMPRESSED) {
      const auto start =
          inflateElement(file, at + 8, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, file.size() - at - 8)),
                         false, what).start;
      std::string found;
      const Bytes s(start.data(), start.size(), swap);
      if (start.size() >= 8 && s.u32(0) == miMATRIX &&
          nameOf(Bytes(start.data() + 8, start.size() - 8, swap), s.u32(4), found) && found == name) {
        if (!complete) throw FileError(what + " is truncated: the file ends inside it");
        const Inflated whole = inflateElement(file, at + 8, size, true, what);
        const std::uint32_t declared = Bytes(whole.start.data(), whole.start.size(), swap).u32(4);
        if (whole.length < 8 + static_cast<std::uint64_t>(declared)) {
          throw FileError(what + " is truncated: it inflates to less than it declares");
        }
        checkMatrix(Bytes(whole.start.data() + 8, whole.start.size() - 8, swap), declared, what);
        return;
      }
    } else if (type == miMATRIX) {
      std::vector<unsigned char> start(static_cast<std::size_t>(std::min<std::uint64_t>(
          {static_cast<std::uint64_t>(size), kStartKept, file.size() - at - 8})));
      file.readAt(at + 8, start.data(), start.size());
      std::string found;
      if (nameOf(Bytes(start.data(), start.size(), swap), size, found) && found == name) {
        if (!complete) throw FileError(what + " is truncated: the file ends inside it");
        checkMatrix(Bytes(start.data(), start.size(), swap), size, what);
        return;
      }
    }
    if (!complete) break;
    at = end;
    if (type == miMATRIX) at = (at + 7) / 8 * 8;  // matrices end on 8 bytes
  }
  throw FileError(what + " is truncated or damaged: its data could not be found whole");
}

}  // namespace keltrix::cli
