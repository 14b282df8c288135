// NIfTI-1 and NIfTI-2 single files (.nii), gzip-compressed (.nii.gz) or not:
// the MRI volumes of dcm2niix, FSL, SPM and NiBabel. The headers are the
// NIfTI library's own structures (nifti1.h, nifti2.h), checked and made by
// its functions; the bytes go through the program's own checked files, and
// through zlib when compressed.
//
// Values are float32 or float64 radians, or with --phase-range integers or
// floats in a scanner's units (a mask any of them), scaled by the header's
// scl_slope and scl_inter where it sets them. Voxel (i, j, k) is
// row i, column j, slice k: NIfTI's order is the engine's. With --stack-axis
// a time series (i, j, k, t) is a stack of volumes along axis 3. A NIfTI
// output of a NIfTI input is the input's header and extensions byte for
// byte, in its byte order, with float32 values and no scaling; any other
// input gets a header of its own, unit voxel sizes and no orientation.
#include <nifti2_io.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "files/input_file.h"
#include "files/paths.h"
#include "files/pending_file.h"
#include "formats/array_shape.h"
#include "formats/format_table.h"
#include "formats/mask_values.h"
#include "formats/nifti/nifti_pair.h"
#include "formats/phase_range.h"

namespace keltrix::formats {

namespace {

using files::InputFile;
using files::PendingFile;
using files::bytesInWords;

constexpr std::uint64_t kLongestExtensions = std::uint64_t{256} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

bool isGzip(const unsigned char* p) { return p[0] == 0x1F && p[1] == 0x8B; }

std::uint32_t reversed(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// The file's bytes from the start, in order, inflated when compressed.
class NiftiSource {
 public:
  explicit NiftiSource(InputFile& file) : file_(file) {
    unsigned char magic[2] = {0, 0};
    if (file.size() >= 2) file.readAt(0, magic, 2);
    gzip_ = isGzip(magic);
    if (gzip_) {
      if (inflateInit2(&z_, 15 + 16) != Z_OK) throw FileError("out of memory for the decompression");
      in_.resize(kChunk);
    }
  }
  ~NiftiSource() {
    if (gzip_) inflateEnd(&z_);
  }
  NiftiSource(const NiftiSource&) = delete;
  NiftiSource& operator=(const NiftiSource&) = delete;

  bool compressed() const { return gzip_; }

  // Exactly `bytes` bytes; FileError("truncated ...") when the file ends first.
  // A gzip file may be several members one after the other, read on as one
  // stream, as gzip -d and Python's gzip (and so NiBabel) read them.
  void read(void* into, std::size_t bytes, const char* what) {
    if (!gzip_) {
      if (file_.size() - std::min(file_.size(), at_) < bytes) truncated(what);
      file_.readAt(at_, into, bytes);
      at_ += bytes;
      return;
    }
    z_.next_out = static_cast<Bytef*>(into);
    z_.avail_out = static_cast<uInt>(bytes);
    while (z_.avail_out > 0) {
      if (ended_) {
        if (!nextMember()) truncated(what);
        continue;
      }
      if (z_.avail_in == 0 && !refill()) truncated(what);
      inflateOnce();
    }
  }

  // After the values: nothing more, and a compressed stream ends there,
  // its check sums and lengths verified, with nothing after its last member
  // but the zero bytes that may pad a gzip file.
  void finish() {
    const std::string more = "inconsistent: more data follows the values its header describes";
    if (!gzip_) {
      if (at_ < file_.size()) throw FileError(more);
      return;
    }
    unsigned char extra;
    for (;;) {
      if (ended_) {
        if (!nextMember(more + " (after its gzip stream)")) return;
        continue;
      }
      if (z_.avail_in == 0 && !refill()) truncated("compressed stream (its gzip trailer is missing)");
      z_.next_out = &extra;
      z_.avail_out = 1;
      inflateOnce();
      if (z_.avail_out == 0) throw FileError(more);
    }
  }

  // No deflate stream inflates to more than 1032 times its size.
  bool mayHold(std::uint64_t bytes) const {
    return !gzip_ || bytes / 1032 <= file_.size();
  }

  void skip(std::uint64_t bytes, const char* what) {
    std::vector<unsigned char> scratch(std::min<std::uint64_t>(bytes, kChunk));
    while (bytes > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, scratch.size()));
      read(scratch.data(), n, what);
      bytes -= n;
    }
  }

 private:
  [[noreturn]] void truncated(const char* what) {
    throw FileError(std::string("truncated: the file ends inside its ") + what);
  }

  // More compressed bytes into the input; false at the end of the file.
  bool refill() {
    const std::uint64_t left = file_.size() - at_;
    if (left == 0) return false;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_.size()));
    file_.readAt(at_, in_.data(), n);
    at_ += n;
    z_.next_in = in_.data();
    z_.avail_in = static_cast<uInt>(n);
    return true;
  }

  void inflateOnce() {
    const int result = inflate(&z_, Z_NO_FLUSH);
    ended_ = result == Z_STREAM_END;
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      throw FileError("damaged compressed data (" + std::string(z_.msg ? z_.msg : "zlib error") + ")");
    }
  }

  // After a member's end: the zero bytes that may pad the file, then the
  // next member (true), or the end of the file (false). Anything else is
  // no gzip member: `garbage` says so, as the message.
  bool nextMember(const std::string& garbage = "damaged compressed data (no gzip member follows the last)") {
    for (;;) {
      while (z_.avail_in > 0 && *z_.next_in == 0) {
        ++z_.next_in;
        --z_.avail_in;
      }
      if (z_.avail_in > 0) break;
      if (!refill()) return false;
    }
    if (*z_.next_in != 0x1F) throw FileError(garbage);
    if (inflateReset(&z_) != Z_OK) throw FileError("damaged compressed data");
    ended_ = false;
    return true;
  }

  InputFile& file_;
  bool gzip_ = false;
  bool ended_ = false;  // the compressed stream, at its end
  std::uint64_t at_ = 0;
  z_stream z_{};
  std::vector<unsigned char> in_;
};

// The header's fields that the program reads, from a header in this
// machine's byte order.
struct Layout {
  std::int64_t dim[8] = {};
  int datatype = 0;
  double voxOffset = 0;
  double slope = 0, inter = 0;
};

Layout layoutOf(const nifti_1_header& h) {
  Layout l;
  for (int d = 0; d < 8; ++d) l.dim[d] = h.dim[d];
  l.datatype = h.datatype;
  l.voxOffset = h.vox_offset;
  l.slope = h.scl_slope;
  l.inter = h.scl_inter;
  return l;
}

Layout layoutOf(const nifti_2_header& h) {
  Layout l;
  for (int d = 0; d < 8; ++d) l.dim[d] = h.dim[d];
  l.datatype = h.datatype;
  l.voxOffset = static_cast<double>(h.vox_offset);
  l.slope = h.scl_slope;
  l.inter = h.scl_inter;
  return l;
}

// The header's bytes, sizeof_hdr first, as a structure in this machine's
// byte order.
template <typename Header>
Header nativeHeader(const std::vector<unsigned char>& bytes, bool swapped, int version) {
  Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (swapped) swap_nifti_header(&h, version);
  return h;
}

bool isFloat(int datatype) { return datatype == NIFTI_TYPE_FLOAT32 || datatype == NIFTI_TYPE_FLOAT64; }

bool isInteger(int datatype) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8: case NIFTI_TYPE_INT8: case NIFTI_TYPE_INT16: case NIFTI_TYPE_UINT16:
    case NIFTI_TYPE_INT32: case NIFTI_TYPE_UINT32: case NIFTI_TYPE_INT64: case NIFTI_TYPE_UINT64:
      return true;
    default:
      return false;
  }
}

// One value of the file (in its byte order) as a double: integers as
// themselves (64-bit ones rounded to double, as NiBabel's float64 rounds
// them).
// A float32 of the file (in its byte order), as its bits.
float floatAt(const unsigned char* p, bool swapped) {
  unsigned char b[4];
  std::memcpy(b, p, 4);
  if (swapped) std::reverse(b, b + 4);
  float f;
  std::memcpy(&f, b, 4);
  return f;
}

double valueAt(const unsigned char* p, int datatype, int width, bool swapped) {
  unsigned char b[8];
  std::memcpy(b, p, static_cast<std::size_t>(width));
  if (swapped) std::reverse(b, b + width);
  auto as = [&b]<typename T>(T) {
    T v;
    std::memcpy(&v, b, sizeof v);
    return static_cast<double>(v);
  };
  switch (datatype) {
    case NIFTI_TYPE_FLOAT32: return as(float{});
    case NIFTI_TYPE_FLOAT64: return as(double{});
    case NIFTI_TYPE_UINT8: return as(std::uint8_t{});
    case NIFTI_TYPE_INT8: return as(std::int8_t{});
    case NIFTI_TYPE_UINT16: return as(std::uint16_t{});
    case NIFTI_TYPE_INT16: return as(std::int16_t{});
    case NIFTI_TYPE_UINT32: return as(std::uint32_t{});
    case NIFTI_TYPE_INT32: return as(std::int32_t{});
    case NIFTI_TYPE_UINT64: return as(std::uint64_t{});
    case NIFTI_TYPE_INT64: return as(std::int64_t{});
    default: return 0;
  }
}

// A value in a scanner's units as its phase; one outside the range says
// that the range is of the scaled values.
float scaledPhase(const PhaseRange& range, double v, bool scaled, const Layout& l) {
  try {
    return range.phaseOf(v);
  } catch (const FileError& e) {
    if (!scaled) throw;
    char scaling[96];
    std::snprintf(scaling, sizeof scaling, "%.9g and scl_inter %.9g", l.slope, l.inter);
    throw FileError(std::string(e.what()) + "; the range is of the values its scl_slope " + scaling +
                    " give, as NiBabel's get_fdata gives them");
  }
}

PhaseMap readNifti(InputFile& file, const ReadOptions& options) {
  const bool mask = options.mask;
  nifti_set_debug_level(0);  // errors are reported by us, once
  NiftiSource source(file);
  NiftiHeader header;
  header.bytes.resize(4);
  source.read(header.bytes.data(), 4, "header");
  std::uint32_t size;
  std::memcpy(&size, header.bytes.data(), 4);
  const std::uint32_t swappedSize = reversed(size);
  if (size == 348 || swappedSize == 348) {
    header.version = 1;
  } else if (size == 540 || swappedSize == 540) {
    header.version = 2;
  } else {
    throw FileError("not a NIfTI file (its header size is neither NIfTI-1's 348 nor NIfTI-2's 540)");
  }
  header.swapped = size != 348 && size != 540;
  const std::size_t headerSize = header.version == 1 ? 348 : 540;
  header.bytes.resize(headerSize);
  source.read(header.bytes.data() + 4, headerSize - 4, "header");

  Layout l;
  if (header.version == 1) {
    const auto h = nativeHeader<nifti_1_header>(header.bytes, header.swapped, 1);
    if (std::memcmp(h.magic, "ni1", 4) == 0) throw FileError(niftiPairAdvice(file.path()));
    if (std::memcmp(h.magic, "n+1", 4) != 0) throw FileError("not a NIfTI-1 file (no \"n+1\" magic)");
    if (!nifti_hdr1_looks_good(&h)) throw FileError("a damaged NIfTI-1 header");
    l = layoutOf(h);
  } else {
    const auto h = nativeHeader<nifti_2_header>(header.bytes, header.swapped, 2);
    if (std::memcmp(h.magic, "ni2", 4) == 0) throw FileError(niftiPairAdvice(file.path()));
    if (std::memcmp(h.magic, "n+2", 4) != 0) throw FileError("not a NIfTI-2 file (no \"n+2\" magic)");
    if (!nifti_hdr2_looks_good(&h)) throw FileError("a damaged NIfTI-2 header");
    l = layoutOf(h);
  }

  const std::int64_t axes = l.dim[0];
  if (axes < 2 || axes > 7) {
    throw FileError("holds " + std::to_string(axes) + " dimension" + (axes == 1 ? "" : "s") +
                    "; a map (2) or a volume (3) is read, or a stack (3 or 4) with --stack-axis");
  }
  // Dimensions past dim[0] are 1, whatever the header holds there.
  PhaseMap map = shapeToRead({{l.dim + 1, l.dim + 1 + axes}, true}, options, "the file");
  if (!isFloat(l.datatype) && !isInteger(l.datatype)) {
    throw FileError(std::string("holds ") + nifti_datatype_string(l.datatype) + " values; " +
                    (mask ? "a mask holds integers or floats" : "phase must be FLOAT32 or FLOAT64 radians"));
  }
  if (isInteger(l.datatype) && !mask && !options.phaseRange) {
    throw integerPhaseRefused(std::string(nifti_datatype_string(l.datatype)) + " values");
  }
  if (!std::isfinite(l.voxOffset) || l.voxOffset < static_cast<double>(headerSize) ||
      l.voxOffset - static_cast<double>(headerSize) > static_cast<double>(kLongestExtensions)) {
    throw FileError("a damaged header: its values would start at byte " + std::to_string(l.voxOffset));
  }
  const auto voxOffset = static_cast<std::uint64_t>(l.voxOffset);
  if (source.compressed() ? !source.mayHold(voxOffset) : voxOffset > file.size()) {
    throw FileError("truncated: its values would start at byte " + std::to_string(voxOffset) + ", beyond what " +
                    bytesInWords(file.size()) + (source.compressed() ? " of compressed data" : "") + " can hold");
  }
  // The extensions, kept for a NIfTI output.
  std::vector<unsigned char> extensions(static_cast<std::size_t>(voxOffset) - headerSize);
  source.read(extensions.data(), extensions.size(), "header extensions");
  header.bytes.insert(header.bytes.end(), extensions.begin(), extensions.end());

  int width = 0, swapSize = 0;
  nifti_datatype_sizes(l.datatype, &width, &swapSize);
  const std::uint64_t count = static_cast<std::uint64_t>(map.rows) * static_cast<std::uint64_t>(map.cols) *
                              static_cast<std::uint64_t>(map.slices) * static_cast<std::uint64_t>(map.frames);
  if (!source.compressed()) {
    checkHolds(file, voxOffset, count * static_cast<std::uint64_t>(width), "the shape " + shapeText(map));
  } else if (!source.mayHold(voxOffset + count * static_cast<std::uint64_t>(width))) {
    throw FileError("truncated: the shape " + shapeText(map) + " needs " +
                    bytesInWords(count * static_cast<std::uint64_t>(width)) + " of data, more than " +
                    bytesInWords(file.size()) + " of compressed data can hold");
  }
  // Scaled when the header says so (a slope of 0, NaN or Inf says it does
  // not); a slope without a finite intercept is damaged, as NiBabel says.
  const bool scaled = std::isfinite(l.slope) && l.slope != 0 && !(l.slope == 1 && l.inter == 0);
  if (scaled && !std::isfinite(l.inter)) {
    throw FileError("a damaged header: scl_slope is " + std::to_string(l.slope) + " but scl_inter is not finite");
  }
  allocateArray(map, options);
  const PhaseRange* range = mask || !options.phaseRange ? nullptr : &*options.phaseRange;
  std::vector<unsigned char> chunk(kChunk - kChunk % static_cast<std::size_t>(width));
  for (std::uint64_t first = 0; first < count;) {
    const std::uint64_t n = std::min<std::uint64_t>(chunk.size() / static_cast<std::size_t>(width), count - first);
    source.read(chunk.data(), static_cast<std::size_t>(n) * static_cast<std::size_t>(width), "values");
    for (std::uint64_t j = 0; j < n; ++j) {
      const double v = valueAt(chunk.data() + j * static_cast<std::uint64_t>(width), l.datatype, width,
                               header.swapped);
      float& out = map.values[static_cast<std::size_t>(first + j)];
      if (mask && !options.quality) {
        // The value is the scaled one, as the standard and NiBabel's
        // get_fdata give it, tested in double.
        out = maskValue(scaled ? v * l.slope + l.inter : v);
      } else if (l.datatype == NIFTI_TYPE_FLOAT32 && !scaled) {
        // The value's own bits, NaN payloads included: through a double a
        // signalling NaN would come back quiet.
        const float f = floatAt(chunk.data() + j * static_cast<std::uint64_t>(width), header.swapped);
        out = range ? range->phaseOf(f) : f;
      } else if (range) {
        out = scaledPhase(*range, scaled ? v * l.slope + l.inter : v, scaled, l);
      } else {
        out = static_cast<float>(scaled ? v * l.slope + l.inter : v);
      }
    }
    first += n;
  }
  source.finish();
  map.nifti = std::move(header);
  return map;
}

// The bytes before the values of a NIfTI output.
std::vector<unsigned char> outputHeader(const PhaseMap& map, bool& swapped) {
  if (map.nifti) {
    // The input's header, its values now float32 and unscaled.
    std::vector<unsigned char> bytes = map.nifti->bytes;
    swapped = map.nifti->swapped;
    const auto patch = [&](auto h) {
      h.datatype = NIFTI_TYPE_FLOAT32;
      h.bitpix = 32;
      h.scl_slope = 1;
      h.scl_inter = 0;
      h.cal_min = 0;
      h.cal_max = 0;
      if (swapped) swap_nifti_header(&h, map.nifti->version);
      std::memcpy(bytes.data(), &h, sizeof h);
    };
    if (map.nifti->version == 1) {
      patch(nativeHeader<nifti_1_header>(bytes, swapped, 1));
    } else {
      patch(nativeHeader<nifti_2_header>(bytes, swapped, 2));
    }
    return bytes;
  }
  swapped = false;
  // As the standard asks: the dimensions past dim[0] and every voxel size
  // 1 (qfac too), the values unscaled; no orientation (qform and sform 0).
  const std::int64_t dims[8] = {map.rank, map.rows, map.cols, map.slices, map.frames, 1, 1, 1};
  // NIfTI-1 counts in 16 bits.
  const bool wide = map.rows > 32767 || map.cols > 32767 || map.slices > 32767 || map.frames > 32767;
  std::vector<unsigned char> bytes(wide ? 544 : 352, 0);
  const auto fill = [&dims](auto& h) {
    for (int d = 0; d < 8; ++d) {
      h.dim[d] = static_cast<std::remove_reference_t<decltype(h.dim[0])>>(dims[d]);
      h.pixdim[d] = 1;
    }
    h.scl_slope = 1;
    h.scl_inter = 0;
  };
  if (!wide) {
    std::unique_ptr<nifti_1_header, decltype(&free)> h(nifti_make_new_n1_header(dims, NIFTI_TYPE_FLOAT32), &free);
    if (!h) throw FileError("out of memory for the header");
    fill(*h);
    h->vox_offset = 352;
    std::memcpy(h->magic, "n+1", 4);
    std::memcpy(bytes.data(), h.get(), sizeof *h);
  } else {
    std::unique_ptr<nifti_2_header, decltype(&free)> h(nifti_make_new_n2_header(dims, NIFTI_TYPE_FLOAT32), &free);
    if (!h) throw FileError("out of memory for the header");
    fill(*h);
    h->vox_offset = 544;
    std::memcpy(h->magic, "n+2\0\r\n\032\n", 8);
    std::memcpy(bytes.data(), h.get(), sizeof *h);
  }
  return bytes;
}

// Writes through zlib's gzip stream when compressed, else as it is.
class NiftiSink {
 public:
  NiftiSink(PendingFile& out, bool gzip) : out_(out), gzip_(gzip) {
    if (gzip_ && deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw FileError("out of memory for the compression");
    }
    if (gzip_) buffer_.resize(kChunk);
  }
  ~NiftiSink() {
    if (gzip_) deflateEnd(&z_);
  }
  NiftiSink(const NiftiSink&) = delete;
  NiftiSink& operator=(const NiftiSink&) = delete;

  void write(const void* bytes, std::size_t count) {
    if (!gzip_) return out_.write(bytes, count);
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    z_.avail_in = static_cast<uInt>(count);
    pump(Z_NO_FLUSH);
  }
  void finish() {
    if (gzip_) pump(Z_FINISH);
  }

 private:
  void pump(int flush) {
    for (;;) {
      z_.next_out = buffer_.data();
      z_.avail_out = static_cast<uInt>(buffer_.size());
      const int result = deflate(&z_, flush);
      if (result == Z_STREAM_ERROR) throw FileError("cannot compress it");
      out_.write(buffer_.data(), buffer_.size() - z_.avail_out);
      if (flush == Z_FINISH ? result == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0) return;
    }
  }

  PendingFile& out_;
  bool gzip_;
  z_stream z_{};
  std::vector<unsigned char> buffer_;
};

void writeNifti(PendingFile& out, const PhaseMap& map, const WriteOptions&) {
  nifti_set_debug_level(0);
  bool swapped = false;
  const std::vector<unsigned char> header = outputHeader(map, swapped);
  NiftiSink sink(out, files::endsWithNoCase(out.target(), ".gz"));
  sink.write(header.data(), header.size());
  // The values in NIfTI's order, the engine's own, in the header's byte order.
  std::vector<unsigned char> chunk(kChunk);
  for (std::size_t first = 0; first < map.values.size();) {
    const std::size_t n = std::min(chunk.size() / 4, map.values.size() - first);
    for (std::size_t j = 0; j < n; ++j) {
      std::uint32_t bits = std::bit_cast<std::uint32_t>(map.values[first + j]);
      if (swapped) bits = reversed(bits);
      if constexpr (std::endian::native == std::endian::big) bits = reversed(bits);
      for (int b = 0; b < 4; ++b) chunk[j * 4 + static_cast<std::size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    sink.write(chunk.data(), n * 4);
    first += n;
  }
  sink.finish();
}

}  // namespace

extern const MapFormat niftiFormat = {
    .name = "NIfTI",
    .extensions = {"nii", "nii.gz"},
    .read = readNifti,
    .write = writeNifti,
    .holdsVolumes = true,
    .holdsStacks = true,
    .besideData = [](const std::string& path) {
      return files::extensionOf(path) == "hdr" && isPairHeader(path) ? niftiPairAdvice(path) : std::string();
    },
    .help = "NIfTI-1 or NIfTI-2 float32 or float64, a volume or with\n"
            "--stack-axis a time series (written float32; from a NIfTI\n"
            "input with its header: dimensions, voxel sizes, orientation)",
};

}  // namespace keltrix::formats
