// Where everything of the picture goes: two panels side by side, each its
// title, the map (its sides labelled where the view names them), and its
// colour bar with the values at its ends (and middle) and the unit under it,
// and a caption under both. What has no room is left out: a bar too short
// for two labels becomes a line "LO to HI rad" under the map, and a panel is
// as wide as its title and its texts need.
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
  std::vector<TextBox> texts;  // the title first, then the bar's values or the range
  std::vector<TextBox> sides;  // the map's side labels
};

struct PictureLayout {
  int width = 0, height = 0;
  std::array<PanelLayout, 2> panels;
  std::vector<TextBox> caption;  // under both panels
};

// The texts of one panel: its title, and its values at the bar's top,
// middle and bottom ("3.14", ...).
struct PanelTexts {
  std::string title, hi, mid, lo;
};

// How the map lies in its panel: its extent across and down the screen
// (elements times their size), the labels of its sides and the caption
// (empty: none).
struct MapFrame {
  double across = 1, down = 1;
  std::string top, bottom, left, right, caption;
};

constexpr int kGlyphScale = 2;
int textWidth(const std::string& text);
constexpr int kTextHeight = 7 * kGlyphScale;

PictureLayout layoutPicture(const MapFrame& frame, const std::array<PanelTexts, 2>& texts);
// A matrix: rows down, columns across, nothing labelled.
PictureLayout layoutPicture(std::int64_t rows, std::int64_t cols, const std::array<PanelTexts, 2>& texts);

}  // namespace keltrix::formats
