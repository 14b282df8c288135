#include "formats/png/picture.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "files/pending_file.h"
#include "formats/map_values.h"
#include "formats/png/picture_layout.h"

namespace keltrix::formats {

using files::PendingFile;

namespace {

struct Rgb {
  unsigned char r, g, b;
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kNaN{150, 150, 150};  // neutral grey for NaN pixels

// A cyclic map for wrapped phase: -pi and pi meet in the same colour.
Rgb cyclic(double t) {
  const double a = 2 * M_PI * t;
  auto channel = [&](double shift) {
    return static_cast<unsigned char>(std::lround(255 * (0.5 + 0.45 * std::cos(a - shift))));
  };
  return {channel(0.0), channel(2 * M_PI / 3), channel(4 * M_PI / 3)};
}

// A perceptually ordered map (viridis, by its anchor colours) for unwrapped phase.
Rgb ordered(double t) {
  static constexpr std::array<Rgb, 9> anchors = {{{68, 1, 84}, {71, 44, 122}, {59, 81, 139},
                                                  {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                                  {92, 200, 99}, {170, 220, 50}, {253, 231, 37}}};
  t = std::clamp(t, 0.0, 1.0) * (anchors.size() - 1);
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(t), anchors.size() - 2);
  const double f = t - static_cast<double>(i);
  auto mix = [&](unsigned char x, unsigned char y) {
    return static_cast<unsigned char>(std::lround(x + f * (y - x)));
  };
  return {mix(anchors[i].r, anchors[i + 1].r), mix(anchors[i].g, anchors[i + 1].g),
          mix(anchors[i].b, anchors[i + 1].b)};
}

// A 5 x 7 bitmap font for the labels.
const char* glyph(char c) {
  switch (c) {
    case '0': return "01110100011001110101110011000101110";
    case '1': return "00100011000010000100001000010001110";
    case '2': return "01110100010000100010001000100011111";
    case '3': return "11111000100010000010000011000101110";
    case '4': return "00010001100101010010111110001000010";
    case '5': return "11111100001111000001000011000101110";
    case '6': return "00110010001000011110100011000101110";
    case '7': return "11111000010001000100010000100001000";
    case '8': return "01110100011000101110100011000101110";
    case '9': return "01110100011000101111000010001001100";
    case '-': return "00000000000000011111000000000000000";
    case '.': return "00000000000000000000000000110001100";
    case 'e': return "00000000000111010001111111000001110";
    case '+': return "00000001000010011111001000010000000";
    case 'a': return "00000000000111000001011111000101111";
    case 'd': return "00001000010110110011100011000101111";
    case 'n': return "00000000001011011001100011000110001";
    case 'p': return "00000000001111010001111101000010000";
    case 'r': return "00000000001011011001100001000010000";
    case 'u': return "00000000001000110001100011001101101";
    case 'w': return "00000000001000110001101011010101010";
    case 's': return "00000000000111110000011100000111110";
    case 'l': return "01100001000010000100001000010001110";
    case 'i': return "00100000000110000100001000010001110";
    case 'c': return "00000000000111010000100001000101110";
    case 'o': return "00000000000111010001100011000101110";
    case 'f': return "00110010010100011100010000100001000";
    case 't': return "01000010001110001000010000100100110";
    default: return "00000000000000000000000000000000000";
  }
}

class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height),
        pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), kWhite) {}
  void set(int x, int y, Rgb c) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_) pixels_[static_cast<std::size_t>(y) * width_ + x] = c;
  }
  void text(int x, int y, const std::string& s, int scale) {
    for (char ch : s) {
      const char* bits = glyph(ch);
      for (int gy = 0; gy < 7; ++gy)
        for (int gx = 0; gx < 5; ++gx)
          if (bits[gy * 5 + gx] == '1')
            for (int sy = 0; sy < scale; ++sy)
              for (int sx = 0; sx < scale; ++sx) set(x + gx * scale + sx, y + gy * scale + sy, kBlack);
      x += 6 * scale;
    }
  }
  int width() const { return width_; }
  int height() const { return height_; }
  const Rgb* row(int y) const { return &pixels_[static_cast<std::size_t>(y) * width_]; }

 private:
  int width_, height_;
  std::vector<Rgb> pixels_;
};

std::string label(double v) {
  char text[32];
  if (std::fabs(v) >= 1e5 || (v != 0 && std::fabs(v) < 1e-2)) {
    std::snprintf(text, sizeof text, "%.2e", v);
  } else {
    std::snprintf(text, sizeof text, "%.2f", v);
  }
  return text;
}

// The colours of a panel: wrapped phase on its nominal circle, unwrapped
// phase over its values.
struct Colours {
  bool wrapped;
  ValueRange range;

  Rgb of(float v) const {
    if (std::isnan(v)) return kNaN;
    if (wrapped) {
      // On the circle: a map in [0, 2*pi) shows its whole range, and an
      // infinity has no place on it.
      if (!std::isfinite(v)) return kNaN;
      const double turn = std::fmod(static_cast<double>(v) + M_PI, 2 * M_PI) / (2 * M_PI);
      return cyclic(turn < 0 ? turn + 1 : turn);
    }
    const double span = range.hi > range.lo ? range.hi - range.lo : 1.0;
    return ordered((std::clamp(static_cast<double>(v), range.lo, range.hi) - range.lo) / span);
  }
};

Colours coloursOf(const PhaseMap& map, bool wrapped) {
  return {wrapped, wrapped ? ValueRange{-M_PI, M_PI, true} : finiteRange(map)};
}

PanelTexts textsOf(const Colours& colours, const std::string& title) {
  const ValueRange& r = colours.range;
  return {title, label(r.hi), label((r.hi + r.lo) / 2), label(r.lo)};
}

// One panel as laid out: its texts, the map and its colour bar.
void drawPanel(Canvas& canvas, const PanelLayout& layout, const PhaseMap& map, const Colours& colours) {
  for (const TextBox& t : layout.texts) canvas.text(t.box.x, t.box.y, t.text, kGlyphScale);
  const Box& m = layout.map;
  for (int y = 0; y < m.height; ++y) {
    const auto r = static_cast<std::int64_t>(static_cast<double>(y) * map.rows / m.height);
    for (int x = 0; x < m.width; ++x) {
      const auto c = static_cast<std::int64_t>(static_cast<double>(x) * map.cols / m.width);
      canvas.set(m.x + x, m.y + y, colours.of(map.values[static_cast<std::size_t>(r + map.rows * c)]));
    }
  }
  const Box& bar = layout.bar;
  const ValueRange& range = colours.range;
  for (int y = 0; y < bar.height; ++y) {
    const double v = range.hi - (range.hi - range.lo) * y / std::max(1, bar.height - 1);
    for (int x = 0; x < bar.width; ++x) canvas.set(bar.x + x, bar.y + y, colours.of(static_cast<float>(v)));
  }
}

// libpng reports errors by a long jump from its error function; the
// message is kept, nothing is printed, and the file's own errors (a full
// disk) are reported as such.
class PngWriter {
 public:
  explicit PngWriter(PendingFile& out) : out_(out) {}

  void write(const Canvas& canvas) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
      png_destroy_write_struct(&png, nullptr);
      throw FileError("out of memory for the picture");
    }
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      if (fileError_) throw *fileError_;
      throw FileError("cannot write the picture: " + message_);
    }
    png_set_write_fn(png, this, onWrite, onFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(canvas.width()), static_cast<png_uint_32>(canvas.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < canvas.height(); ++y) {
      png_write_row(png, reinterpret_cast<png_const_bytep>(canvas.row(y)));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
  }

 private:
  static PngWriter& of(png_structp png) { return *static_cast<PngWriter*>(png_get_io_ptr(png)); }
  static void onError(png_structp png, png_const_charp text) {
    auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
    self->message_ = text ? text : "unknown libpng error";
    png_longjmp(png, 1);
  }
  static void onWarning(png_structp, png_const_charp) {}
  static void onWrite(png_structp png, png_bytep data, png_size_t length) {
    PngWriter& self = of(png);
    bool failed = false;
    try {
      self.out_.write(data, length);
    } catch (const FileError& e) {
      self.fileError_ = e;
      failed = true;
    }
    // Out of the handler first: the long jump must not leave a C++ catch.
    if (failed) png_error(png, "write failed");
  }
  static void onFlush(png_structp) {}

  PendingFile& out_;
  std::string message_;
  std::optional<FileError> fileError_;
};

// Slice s of a volume as a map of its own.
PhaseMap sliceOf(const PhaseMap& volume, std::int64_t s) {
  PhaseMap map;
  map.rows = volume.rows;
  map.cols = volume.cols;
  const auto size = static_cast<std::size_t>(volume.rows * volume.cols);
  const auto first = volume.values.begin() + static_cast<std::ptrdiff_t>(size * static_cast<std::size_t>(s));
  map.values.assign(first, first + static_cast<std::ptrdiff_t>(size));
  return map;
}

void drawPanels(PendingFile& out, const PhaseMap& wrapped, const PhaseMap& unwrapped,
                const std::string& note) {
  const Colours before = coloursOf(wrapped, true), after = coloursOf(unwrapped, false);
  const PictureLayout layout =
      layoutPicture(wrapped.rows, wrapped.cols, {textsOf(before, "wrapped" + note), textsOf(after, "unwrapped" + note)});
  Canvas canvas(layout.width, layout.height);
  drawPanel(canvas, layout.panels[0], wrapped, before);
  drawPanel(canvas, layout.panels[1], unwrapped, after);
  PngWriter(out).write(canvas);
}

}  // namespace

void writePicture(PendingFile& out, const PhaseMap& wrapped, const PhaseMap& unwrapped) {
  if (wrapped.rank != 3) return drawPanels(out, wrapped, unwrapped, "");
  // A volume: its middle slice, named in the titles.
  const std::int64_t middle = wrapped.slices / 2;
  drawPanels(out, sliceOf(wrapped, middle), sliceOf(unwrapped, middle),
             "  slice " + std::to_string(middle + 1) + " of " + std::to_string(wrapped.slices));
}

}  // namespace keltrix::formats
