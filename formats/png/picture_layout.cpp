/*
 * Works out where each part of the picture goes, in pixels from its top left corner, and draws
 * nothing. layoutPicture scales the frame to one map size, lays the two panels from left to right,
 * puts the caption under the lowest text or map, and sizes the picture round them. layoutPanel
 * reports its right edge through `right`, from which the second panel starts, so the panels must
 * be laid in that order.
 */
#include "formats/png/picture_layout.h"

#include <algorithm>
#include <cmath>

namespace keltrix::formats {

namespace {

constexpr int kMargin = 20, kTop = 40, kGap = 4;
constexpr int kBarGap = 14, kBarWidth = 20, kLabelGap = 6;

TextBox textAt(const std::string& text, int x, int y) { return {text, {x, y, textWidth(text), kTextHeight}}; }

// Side labels take room only where they are given: a left one pushes the map right and a top one
// pushes it down, while the title stays at `left`.
PanelLayout layoutPanel(int left, int w, int h, const PanelTexts& t, const MapFrame& frame, int& right) {
  PanelLayout p;
  const int leftRoom = frame.left.empty() ? 0 : textWidth(frame.left) + kGap;
  const int topRoom = frame.top.empty() ? 0 : kTextHeight + kGap;
  p.map = {left + leftRoom, kTop + topRoom, w, h};
  p.texts.push_back(textAt(t.title, left, kTop - 20));
  if (!frame.top.empty()) p.sides.push_back(textAt(frame.top, p.map.x + w / 2 - textWidth(frame.top) / 2, kTop));
  if (!frame.bottom.empty()) {
    p.sides.push_back(textAt(frame.bottom, p.map.x + w / 2 - textWidth(frame.bottom) / 2, p.map.y + h + kGap));
  }
  if (!frame.left.empty()) p.sides.push_back(textAt(frame.left, left, p.map.y + h / 2 - kTextHeight / 2));
  const int rightRoom = frame.right.empty() ? 0 : textWidth(frame.right) + kGap;
  if (!frame.right.empty()) {
    p.sides.push_back(textAt(frame.right, p.map.x + w + kGap, p.map.y + h / 2 - kTextHeight / 2));
  }
  const int under = p.map.y + h + kLabelGap + (frame.bottom.empty() ? 0 : kTextHeight + kGap);
  // The bar needs room for the highest and lowest value without overlap; the middle one is added
  // only when a third line and gap fit too.
  if (h >= 2 * kTextHeight + kGap) {
    p.bar = {p.map.x + w + rightRoom + kBarGap, p.map.y, kBarWidth, h};
    const int textLeft = p.bar.x + kBarWidth + kLabelGap;
    p.texts.push_back(textAt(t.hi, textLeft, p.map.y));
    if (h >= 3 * kTextHeight + 2 * kGap) p.texts.push_back(textAt(t.mid, textLeft, p.map.y + h / 2 - kTextHeight / 2));
    p.texts.push_back(textAt(t.lo, textLeft, p.map.y + h - kTextHeight));
    p.texts.push_back(textAt("rad", textLeft, under));
  } else {
    // No room for a bar's labels: the range in words under the map.
    p.texts.push_back(textAt(t.lo + " to " + t.hi + " rad", p.map.x, under));
  }
  right = std::max(left + std::max(leftRoom + w + rightRoom, textWidth(t.title)), p.map.x + w + rightRoom);
  for (const auto* list : {&p.texts, &p.sides}) {
    for (const TextBox& text : *list) right = std::max(right, text.box.x + text.box.width);
  }
  if (p.bar.width > 0) right = std::max(right, p.bar.x + p.bar.width);
  return p;
}

}  // namespace

// Boxes that only touch do not overlap: one at x 0 with width 10 and one at x 10 are apart.
bool Box::overlaps(const Box& o) const {
  return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
}

int textWidth(const std::string& text) {
  // The last character's blank column is left off: 3 characters take 17 times kGlyphScale.
  return text.empty() ? 0 : static_cast<int>(text.size()) * 6 * kGlyphScale - kGlyphScale;
}

PictureLayout layoutPicture(const MapFrame& frame, const std::array<PanelTexts, 2>& texts) {
  // Each map drawn with its long side between 256 and 768 pixels.
  const double longSide = std::max(frame.across, frame.down);
  const double zoom = std::clamp(512.0 / longSide, 256.0 / longSide, 768.0 / longSide);
  // The long side comes to 512 pixels, and the short one is kept to at least 1: a frame 2000 by 1
  // has zoom 0.256, and its short side would round to 0.
  const int w = std::max(1, static_cast<int>(std::lround(frame.across * zoom)));
  const int h = std::max(1, static_cast<int>(std::lround(frame.down * zoom)));
  PictureLayout layout;
  int right = 0;
  layout.panels[0] = layoutPanel(kMargin, w, h, texts[0], frame, right);
  layout.panels[1] = layoutPanel(right + 2 * kMargin, w, h, texts[1], frame, right);
  int bottom = 0;
  for (const PanelLayout& p : layout.panels) {
    bottom = std::max(bottom, p.map.y + p.map.height);
    for (const auto* list : {&p.texts, &p.sides}) {
      for (const TextBox& t : *list) bottom = std::max(bottom, t.box.y + t.box.height);
    }
  }
  if (!frame.caption.empty()) {
    layout.caption.push_back(textAt(frame.caption, kMargin, bottom + kLabelGap + kGap));
    bottom = layout.caption.back().box.y + kTextHeight;
    // A caption wider than the panels widens the picture.
    right = std::max(right, layout.caption.back().box.x + layout.caption.back().box.width);
  }
  layout.width = right + kMargin;
  layout.height = bottom + kMargin;
  return layout;
}

PictureLayout layoutPicture(std::int64_t rows, std::int64_t cols, const std::array<PanelTexts, 2>& texts) {
  // Square pixels, with columns across: 480 rows by 640 columns give a map 512 wide and 384 high.
  return layoutPicture(MapFrame{static_cast<double>(cols), static_cast<double>(rows)}, texts);
}

}  // namespace keltrix::formats
