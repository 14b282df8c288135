// Single-image, single-channel floating-point TIFF through libtiff: float32,
// or float64 read as float32; strips or tiles, any compression libtiff
// knows. Written as float32 strips, as BigTIFF when classic TIFF's 32-bit
// offsets cannot reach the end. libtiff reads and writes through the
// program's own checked file handles.
#include <tiffio.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "map_file.h"
#include "safe_file.h"

namespace keltrix::cli {

namespace {

// libtiff reports through handlers; the last message becomes the error.
thread_local std::string lastTiffMessage;

// libtiff calls this for errors, and each call replaces the message before it, so tiffError()
// reports the latest one on this thread. vsnprintf cuts the text to 511 characters plus its
// terminator; the module name is added afterwards and is not cut.
void keepMessage(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  lastTiffMessage = (module ? std::string(module) + ": " : std::string()) + text;
}

// Warnings are dropped here, so they cannot overwrite an error kept by keepMessage().
void quiet(const char*, const char*, va_list) {}

// Closing a file opened for writing may still call writeProc, so the Handle must outlive the
// TiffFile. Both users declare the Handle first, which keeps that order when an exception unwinds
// too.
struct TiffClose {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffFile = std::unique_ptr<TIFF, TiffClose>;

FileError tiffError(const std::string& what) {
  return FileError(lastTiffMessage.empty() ? what : what + " (" + lastTiffMessage + ")");
}

// The file under libtiff: a descriptor, a position, and the first errno met.
struct Handle {
  int fd = -1;
  std::uint64_t position = 0;
  // Fixed at the file's length when reading; when writing it starts at 0 and writeProc raises it.
  // seekProc measures SEEK_END from it.
  std::uint64_t size = 0;
  int error = 0;
};

Handle* handleOf(thandle_t h) { return static_cast<Handle*>(h); }

// Reads with pread at the handle's own position, so the descriptor's offset is neither used nor
// moved. At the end of the file it returns the shorter count and leaves `error` alone: libtiff
// judges a short read, while `error` stands for a failed system call.
tmsize_t readProc(thandle_t h, void* into, tmsize_t bytes) {
  Handle* f = handleOf(h);
  tmsize_t done = 0;
  while (done < bytes) {
    const ssize_t got = pread(f->fd, static_cast<char*>(into) + done, static_cast<std::size_t>(bytes - done),
                              static_cast<off_t>(f->position));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      f->error = errno;
      return -1;
    }
    if (got == 0) break;
    done += got;
    f->position += static_cast<std::uint64_t>(got);
  }
  return done;
}

// Writes straight to the descriptor, past PendingFile's buffer. A partial pwrite continues from
// where it stopped, and `size` grows only when the position passes the old end, so rewriting an
// earlier offset leaves it unchanged.
tmsize_t writeProc(thandle_t h, void* from, tmsize_t bytes) {
  Handle* f = handleOf(h);
  tmsize_t done = 0;
  while (done < bytes) {
    const ssize_t put = pwrite(f->fd, static_cast<const char*>(from) + done, static_cast<std::size_t>(bytes - done),
                               static_cast<off_t>(f->position));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      // The first errno is kept, because libtiff may go on to further calls whose failures would
      // hide the original cause.
      if (f->error == 0) f->error = errno;
      return -1;
    }
    done += put;
    f->position += static_cast<std::uint64_t>(put);
  }
  f->size = std::max(f->size, f->position);
  return done;
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
  Handle* f = handleOf(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->position;
  if (whence == SEEK_END) base = f->size;
  // A negative offset arrives as a huge unsigned number and the sum wraps to the right place: from
  // position 100, an offset of -20 gives 80.
  f->position = base + offset;
  return f->position;
}

int closeProc(thandle_t) { return 0; }  // the descriptor is the caller's
toff_t sizeProc(thandle_t h) { return handleOf(h)->size; }
// Returning 0 tells libtiff that no mapping is available, so it falls back on readProc.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// libtiff keeps the address of `handle` for all later calls. The name serves only its messages; no
// file is opened by it. The message is cleared first, so that a failure here is not explained by
// an earlier file's error.
TiffFile openTiff(const std::string& name, const char* mode, Handle& handle) {
  TIFFSetErrorHandler(keepMessage);
  TIFFSetWarningHandler(quiet);
  lastTiffMessage.clear();
  return TiffFile(TIFFClientOpen(name.c_str(), mode, &handle, readProc, writeProc, seekProc, closeProc,
                                 sizeProc, mapProc, unmapProc));
}

std::string sampleInWords(std::uint16_t format, std::uint16_t bits) {
  const std::string b = std::to_string(bits) + "-bit ";
  switch (format) {
    case SAMPLEFORMAT_UINT: return b + "unsigned integers";
    case SAMPLEFORMAT_INT: return b + "signed integers";
    case SAMPLEFORMAT_IEEEFP: return b + "floats";
    case SAMPLEFORMAT_VOID: return b + "untyped data";
    case SAMPLEFORMAT_COMPLEXINT: return b + "complex integers";
    case SAMPLEFORMAT_COMPLEXIEEEFP: return b + "complex floats";
    default: return b + "samples of unknown format " + std::to_string(format);
  }
}

// Every strip or tile must lie inside the file; uncompressed data must be
// all there. Checked before the map's memory is obtained.
void checkPieces(TIFF* tif, const InputFile& file, std::uint64_t rawBytes) {
  const bool tiled = TIFFIsTiled(tif);
  const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  // libtiff owns both arrays, so they are not freed here.
  if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets ||
      !counts) {
    throw FileError("malformed TIFF: no strip or tile offsets");
  }
  std::uint64_t total = 0;
  for (std::uint32_t p = 0; p < pieces; ++p) {
    // Comparing with the room left after the offset avoids a sum that could overflow, and the
    // offset test before it keeps the subtraction from wrapping. In a file of 1000 bytes, a piece
    // at 900 with 200 bytes is refused, as 200 > 100.
    if (counts[p] == 0 || offsets[p] > file.size() || counts[p] > file.size() - offsets[p]) {
      throw FileError(std::string("truncated: ") + (tiled ? "tile " : "strip ") + std::to_string(p) +
                      " of " + std::to_string(pieces) + " lies beyond the end of the file (" +
                      bytesInWords(file.size()) + ")");
    }
    total += counts[p];
  }
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Compressed pieces may rightly be smaller than the image, so for them a shortage shows only
  // when they are decoded.
  if (compression == COMPRESSION_NONE && total < rawBytes) {
    throw FileError("truncated: the image needs " + bytesInWords(rawBytes) + " of data, but its strips hold " +
                    bytesInWords(total));
  }
}

}  // namespace

PhaseMap readTiff(InputFile& file, bool mask) {
  Handle handle{file.fd(), 0, file.size(), 0};
  // "m": read through the handle, never a mapping of the file.
  TiffFile tif = openTiff(file.path(), "rm", handle);
  if (!tif) throw tiffError("not a readable TIFF file");
  const auto pages = TIFFNumberOfDirectories(tif.get());
  if (pages != 1) {
    throw FileError("holds " + std::to_string(pages) +
                    " images (pages); only a TIFF file of one image is read");
  }
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 0, format = SAMPLEFORMAT_UINT;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
    throw FileError("malformed TIFF: no image width or length");
  }
  // Absent tags get libtiff's defaults. A file without a sample format counts as unsigned
  // integers, so it passes only as a mask, even if its 32 bits were meant as floats.
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  if (samples != 1) {
    throw FileError("not single-channel: " + std::to_string(samples) + " samples per pixel");
  }
  const bool floats = format == SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 64);
  const bool integers = (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT) &&
                        (bits == 8 || bits == 16 || bits == 32);
  if (!floats && !(mask && integers)) {
    throw FileError("wrong sample type (" + sampleInWords(format, bits) +
                    "); float32 or float64 is expected (8, 16 or 32-bit integers for a mask)");
  }
  checkShape(height, width);
  // Only 8, 16, 32 or 64 bits get this far, so the division is exact.
  const std::size_t bytes = bits / 8;
  // Widened before multiplying: 70000 x 70000 samples are 4.9 billion, already more than 32 bits
  // hold.
  checkPieces(tif.get(), file, static_cast<std::uint64_t>(width) * height * bytes);

  PhaseMap map;
  map.values = allocateValues(height, width);
  map.rows = height;
  map.cols = width;
  // Values are stored column by column: with a height of 3, row 1 of column 2 goes to index 1 + 3
  // * 2 = 7. memcpy is used because `p` points into a byte buffer. A floating-point mask keeps its
  // values; only integers become 0 or 1.
  auto store = [&](std::uint32_t r, std::uint32_t c, const unsigned char* p) {
    float v;
    if (!floats) {
      // A mask's integers count only as zero or not, in any byte order.
      bool any = false;
      for (std::size_t b = 0; b < bytes; ++b) any |= p[b] != 0;
      v = any ? 1.0f : 0.0f;
    } else if (bytes == 4) {
      std::memcpy(&v, p, 4);
    } else {
      double d;
      std::memcpy(&d, p, 8);
      v = static_cast<float>(d);
    }
    map.values[static_cast<std::size_t>(r) + static_cast<std::size_t>(height) * c] = v;
  };
  if (TIFFIsTiled(tif.get())) {
    // These stay 0 when a tag is missing, which the check below refuses.
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
    const tmsize_t tileSize = TIFFTileSize(tif.get());
    const auto needed = static_cast<std::uint64_t>(tw) * th * bytes;
    if (tw == 0 || th == 0 || tileSize <= 0 || static_cast<std::uint64_t>(tileSize) < needed) {
      throw FileError("malformed TIFF: tiles of " + std::to_string(tw) + "x" + std::to_string(th));
    }
    // The file chooses its tile size, so the buffer is bounded at 256 MiB: a float32 tile of
    // 8192x8192 just passes, a float64 one does not.
    if (needed > (std::uint64_t{256} << 20)) {
      throw FileError("tiles of " + std::to_string(tw) + "x" + std::to_string(th) + " are too large to read");
    }
    std::vector<unsigned char> tile(static_cast<std::size_t>(tileSize));
    // The last step is cut to what is left, so the counter lands on the height exactly and cannot
    // wrap: with a height of 100 and tiles of 64, y goes 0, 64, 100.
    for (std::uint32_t y = 0; y < height; y += std::min(th, height - y)) {
      for (std::uint32_t x = 0; x < width; x += std::min(tw, width - x)) {
        const tmsize_t got = TIFFReadEncodedTile(tif.get(), TIFFComputeTile(tif.get(), x, y, 0, 0), tile.data(), tileSize);
        // Tiles at the right and bottom edges are stored at full size with padding, so a whole
        // tile is required there too.
        if (got < static_cast<tmsize_t>(needed)) throw tiffError("truncated or malformed tile");
        for (std::uint32_t r = y; r < std::min(height, y + th); ++r) {
          for (std::uint32_t c = x; c < std::min(width, x + tw); ++c) {
            // The row stride is the full tile width even where the image ends inside the tile. In
            // a 64x64 float32 tile starting at (64, 64), row 65 and column 66 lie at byte (1 * 64
            // + 2) * 4 = 264.
            store(r, c, tile.data() + ((r - y) * static_cast<std::size_t>(tw) + (c - x)) * bytes);
          }
        }
      }
    }
  } else {
    // Line by line: libtiff holds one strip's stored bytes at a time, never a
    // whole decoded strip.
    const tmsize_t lineSize = TIFFScanlineSize(tif.get());
    if (lineSize <= 0 || static_cast<std::uint64_t>(lineSize) < static_cast<std::uint64_t>(width) * bytes) {
      throw tiffError("malformed scanline");
    }
    std::vector<unsigned char> line(static_cast<std::size_t>(lineSize));
    // Rows are read in rising order, which lets libtiff decode each compressed strip straight
    // through.
    for (std::uint32_t r = 0; r < height; ++r) {
      if (TIFFReadScanline(tif.get(), line.data(), r, 0) < 0) throw tiffError("truncated or malformed image data");
      for (std::uint32_t c = 0; c < width; ++c) store(r, c, line.data() + static_cast<std::size_t>(c) * bytes);
    }
  }
  // A failed read refuses the map even if libtiff carried on after it.
  if (handle.error != 0) throw FileError("cannot read it: " + reasonOf(handle.error));
  return map;
}

// Leaves the file open and uncommitted: closeProc does not close the descriptor, which PendingFile
// still needs for its sync and rename.
void writeTiff(PendingFile& out, const PhaseMap& map) {
  Handle handle{out.fd(), 0, 0, 0};
  const bool big = needsBigTiff(map.rows, map.cols);
  TiffFile tif = openTiff(out.target(), big ? "w8m" : "wm", handle);
  if (!tif) throw tiffError("cannot write it");
  const auto width = static_cast<std::uint32_t>(map.cols);
  const auto height = static_cast<std::uint32_t>(map.rows);
  TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // Set after the width and sample tags, since libtiff works out its default strip height from the
  // size of a line.
  TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif.get(), 0));
  std::vector<float> line(width);
  // The system's errno is preferred to libtiff's message, as it names the cause, such as a full
  // disk. Both branches throw, so this does not return.
  auto failed = [&] {
    if (handle.error != 0) PendingFile::failWrite(handle.error);
    throw tiffError("cannot write it");
  };
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::uint32_t c = 0; c < width; ++c) {
      // Gathers one row out of the column-by-column values, the reverse of the layout that
      // readTiff() fills.
      line[c] = map.values[static_cast<std::size_t>(r) + static_cast<std::size_t>(height) * c];
    }
    if (TIFFWriteScanline(tif.get(), line.data(), r, 0) < 0 || handle.error != 0) failed();
  }
  if (!TIFFWriteDirectory(tif.get()) || handle.error != 0) failed();
  // Closed here and not at the end of the scope, because TIFFClose returns no result: a write that
  // fails during it shows only in `handle.error`, tested next.
  tif.reset();
  if (handle.error != 0) failed();
}

}  // namespace keltrix::cli
