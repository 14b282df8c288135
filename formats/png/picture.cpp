/*
 * Draws one plane of the wrapped and unwrapped maps as two panels on an RGB canvas in memory, then
 * encodes the canvas as a PNG into the pending file. writePicture picks the plane and its view;
 * drawPanels has the boxes placed by layoutPicture first, because the canvas takes its size from
 * the layout. A panel's Colours gives its labels, its map pixels and its bar, so the three agree.
 * PngWriter comes last and turns libpng's errors into FileError.
 */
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
#include "formats/png/picture_font.h"
#include "formats/png/picture_layout.h"

namespace keltrix::formats {

using files::PendingFile;

namespace {

// Three bytes in the order red, green, blue: PngWriter hands rows of these to libpng as raw bytes,
// so a further member or another order would garble the picture.
struct Rgb {
  unsigned char r, g, b;
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kNaN{150, 150, 150};  // neutral grey for NaN pixels

// A cyclic map for wrapped phase: -pi and pi meet in the same colour.
Rgb cyclic(double t) {
  // t is in turns. The channels are one cosine shifted by thirds of a turn, between 0.05 and 0.95
  // of 255, so they fit a byte: t = 0 and t = 1 both give (242, 70, 70), and t = 0.5 gives (13,
  // 185, 185).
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
  // The cap keeps i + 1 inside the table: t = 1 has become 8, so i is 7 and f is 1, which is the
  // last anchor exactly. t must not be NaN, which Colours::of sees to.
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(t), anchors.size() - 2);
  const double f = t - static_cast<double>(i);
  auto mix = [&](unsigned char x, unsigned char y) {
    return static_cast<unsigned char>(std::lround(x + f * (y - x)));
  };
  return {mix(anchors[i].r, anchors[i + 1].r), mix(anchors[i].g, anchors[i + 1].g),
          mix(anchors[i].b, anchors[i + 1].b)};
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
      // Five columns of ink and a blank one, the step textWidth counts on.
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
  // Two decimals would show 0.004 as 0.00, so small and very large values get an exponent: 0.004
  // gives 4.00e-03, while 0 itself stays 0.00.
  if (std::fabs(v) >= 1e5 || (v != 0 && std::fabs(v) < 1e-2)) {
    std::snprintf(text, sizeof text, "%.2e", v);
  } else {
    std::snprintf(text, sizeof text, "%.2f", v);
  }
  return text;
}

// The colours of a panel: wrapped phase on its nominal circle, unwrapped
// phase over its scale.
struct Colours {
  bool wrapped;
  ValueRange range;

  Rgb of(float v) const {
    if (std::isnan(v)) return kNaN;
    if (wrapped) {
      // On the circle: a map in [0, 2*pi) shows its whole range, and an
      // infinity has no place on it.
      if (!std::isfinite(v)) return kNaN;
      // fmod keeps the sign of its dividend, so a value below -pi gives a negative turn and needs
      // one added: -4 gives about -0.137, then 0.863. Zero phase is at 0.5.
      const double turn = std::fmod(static_cast<double>(v) + M_PI, 2 * M_PI) / (2 * M_PI);
      return cyclic(turn < 0 ? turn + 1 : turn);
    }
    // When hi equals lo, a span of 1 avoids dividing by zero and gives every value the first
    // colour. Infinities are clamped to the ends of the scale.
    const double span = range.hi > range.lo ? range.hi - range.lo : 1.0;
    return ordered((std::clamp(static_cast<double>(v), range.lo, range.hi) - range.lo) / span);
  }
};

PanelTexts textsOf(const Colours& colours, const std::string& title) {
  const ValueRange& r = colours.range;
  return {title, label(r.hi), label((r.hi + r.lo) / 2), label(r.lo)};
}

// One panel as laid out: its texts and side labels, the plane as the view
// lays it, and its colour bar.
void drawPanel(Canvas& canvas, const PanelLayout& layout, const std::vector<float>& values, const Plane& plane,
               const View& view, const Colours& colours) {
  for (const auto* list : {&layout.texts, &layout.sides}) {
    for (const TextBox& t : *list) canvas.text(t.box.x, t.box.y, t.text, kGlyphScale);
  }
  const Box& m = layout.map;
  const std::int64_t across = view.rowsAcross ? plane.rows : plane.cols;
  const std::int64_t down = view.rowsAcross ? plane.cols : plane.rows;
  for (int y = 0; y < m.height; ++y) {
    // Takes the element under the pixel, with no averaging: with 4 elements over 512 pixels, y =
    // 200 gives 1, or 2 when reversed. As y stays below m.height, d stays below down.
    std::int64_t d = static_cast<std::int64_t>(static_cast<double>(y) * static_cast<double>(down) / m.height);
    if (view.reverseDown) d = down - 1 - d;
    for (int x = 0; x < m.width; ++x) {
      std::int64_t a = static_cast<std::int64_t>(static_cast<double>(x) * static_cast<double>(across) / m.width);
      if (view.reverseAcross) a = across - 1 - a;
      const std::int64_t r = view.rowsAcross ? a : d, c = view.rowsAcross ? d : a;
      canvas.set(m.x + x, m.y + y, colours.of(values[static_cast<std::size_t>(r + plane.rows * c)]));
    }
  }
  const Box& bar = layout.bar;
  const ValueRange& range = colours.range;
  for (int y = 0; y < bar.height; ++y) {
    // The first row is hi and the last is lo. On the wrapped bar both ends get the same colour, as
    // pi and -pi are one point of the circle.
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
    // An error in the calls below comes back here as a second return of setjmp, so it must stand
    // before them. png and info are not changed after it and so still hold their values for the
    // clean-up.
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      // The file's own error goes first, since message_ would then say no more than "write
      // failed".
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
  // Must exist though empty: given a null pointer, libpng would use its own flush, which takes the
  // io pointer for a C FILE.
  static void onFlush(png_structp) {}

  PendingFile& out_;
  std::string message_;
  std::optional<FileError> fileError_;
};

void drawPanels(PendingFile& out, const Plane& plane, const View& view) {
  // The wrapped panel has the fixed scale -pi to pi, whatever its values; the unwrapped one takes
  // its scale from the plane.
  const Colours before{true, ValueRange{-M_PI, M_PI, true}}, after{false, unwrappedScale(plane)};
  const std::string note = plane.note.empty() ? "" : "  " + plane.note;
  // The plane's pixels as wide and high as the view says.
  const MapFrame frame{static_cast<double>(view.rowsAcross ? plane.rows : plane.cols) * view.acrossSize,
                       static_cast<double>(view.rowsAcross ? plane.cols : plane.rows) * view.downSize,
                       view.top, view.bottom, view.left, view.right, view.caption};
  const PictureLayout layout = layoutPicture(frame, {textsOf(before, "wrapped" + note), textsOf(after, "unwrapped" + note)});
  Canvas canvas(layout.width, layout.height);
  drawPanel(canvas, layout.panels[0], plane.wrapped, plane, view, before);
  drawPanel(canvas, layout.panels[1], plane.unwrapped, plane, view, after);
  for (const TextBox& t : layout.caption) canvas.text(t.box.x, t.box.y, t.text, kGlyphScale);
  PngWriter(out).write(canvas);
}

}  // namespace

void writePicture(PendingFile& out, const PhaseMap& wrapped, const PhaseMap& unwrapped,
                  const PictureChoice& choice) {
  // One plane and one view serve both panels, so the same place in each shows the same element.
  const Plane plane = planeOf(wrapped, unwrapped, choice);
  drawPanels(out, plane, viewOf(wrapped, plane));
}

}  // namespace keltrix::formats
