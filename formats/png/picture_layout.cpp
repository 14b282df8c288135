#include "formats/png/picture_layout.h"

#include <algorithm>
#include <cmath>

namespace keltrix::formats {

namespace {

constexpr int kMargin = 20, kTop = 40, kGap = 4;
constexpr int kBarGap = 14, kBarWidth = 20, kLabelGap = 6;

PanelLayout layoutPanel(int left, int w, int h, const PanelTexts& t, int& right) {
  PanelLayout p;
  p.map = {left, kTop, w, h};
  p.texts.push_back({t.title, {left, kTop - 20, textWidth(t.title), kTextHeight}});
  right = left + std::max(w, textWidth(t.title));
  const int under = kTop + h + kLabelGap;
  if (h >= 2 * kTextHeight + kGap) {
    p.bar = {left + w + kBarGap, kTop, kBarWidth, h};
    const int textLeft = p.bar.x + kBarWidth + kLabelGap;
    p.texts.push_back({t.hi, {textLeft, kTop, textWidth(t.hi), kTextHeight}});
    if (h >= 3 * kTextHeight + 2 * kGap) {
      p.texts.push_back({t.mid, {textLeft, kTop + h / 2 - kTextHeight / 2, textWidth(t.mid), kTextHeight}});
    }
    p.texts.push_back({t.lo, {textLeft, kTop + h - kTextHeight, textWidth(t.lo), kTextHeight}});
    p.texts.push_back({"rad", {textLeft, under, textWidth("rad"), kTextHeight}});
  } else {
    // No room for a bar's labels: the range in words under the map.
    const std::string range = t.lo + " to " + t.hi + " rad";
    p.texts.push_back({range, {left, under, textWidth(range), kTextHeight}});
  }
  for (const TextBox& text : p.texts) right = std::max(right, text.box.x + text.box.width);
  if (p.bar.width > 0) right = std::max(right, p.bar.x + p.bar.width);
  return p;
}

}  // namespace

bool Box::overlaps(const Box& o) const {
  return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
}

int textWidth(const std::string& text) {
  return text.empty() ? 0 : static_cast<int>(text.size()) * 6 * kGlyphScale - kGlyphScale;
}

PictureLayout layoutPicture(std::int64_t rows, std::int64_t cols, const std::array<PanelTexts, 2>& texts) {
  // Each map drawn with its long side between 256 and 768 pixels.
  const double longSide = static_cast<double>(std::max(rows, cols));
  const double zoom = std::clamp(512.0 / longSide, 256.0 / longSide, 768.0 / longSide);
  const int w = std::max(1, static_cast<int>(std::lround(static_cast<double>(cols) * zoom)));
  const int h = std::max(1, static_cast<int>(std::lround(static_cast<double>(rows) * zoom)));
  PictureLayout layout;
  int right = 0;
  layout.panels[0] = layoutPanel(kMargin, w, h, texts[0], right);
  layout.panels[1] = layoutPanel(right + 2 * kMargin, w, h, texts[1], right);
  layout.width = right + kMargin;
  int bottom = 0;
  for (const PanelLayout& p : layout.panels) {
    bottom = std::max(bottom, p.map.y + p.map.height);
    for (const TextBox& t : p.texts) bottom = std::max(bottom, t.box.y + t.box.height);
  }
  layout.height = bottom + kMargin;
  return layout;
}

}  // namespace keltrix::formats
