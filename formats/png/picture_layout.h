// Where everything of the picture goes: two panels side by side, each its
// title, the map, and its colour bar with the values at its ends (and
// middle) and the unit under it. What has no room is left out: a bar too
// short for two labels becomes a line "LO to HI rad" under the map, and a
// panel is as wide as its title and its texts need.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace keltrix::formats {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool overlaps(const Box& other) const;
};

// A line of the 5 x 7 font drawn twice its size.
struct TextBox {
  std::string text;
  Box box;
};

struct PanelLayout {
  Box map;
  Box bar;  // width 0: no bar
  std::vector<TextBox> texts;  // the title first
};

struct PictureLayout {
  int width = 0, height = 0;
  std::array<PanelLayout, 2> panels;
};

// The texts of one panel: its title, and its values at the bar's top,
// middle and bottom ("3.14", ...).
struct PanelTexts {
  std::string title, hi, mid, lo;
};

constexpr int kGlyphScale = 2;
int textWidth(const std::string& text);
constexpr int kTextHeight = 7 * kGlyphScale;

PictureLayout layoutPicture(std::int64_t rows, std::int64_t cols, const std::array<PanelTexts, 2>& texts);

}  // namespace keltrix::formats
