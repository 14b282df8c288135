// The picture's layout: whatever the map's shape, every text lies inside the
// picture and clear of every other text, map and colour bar; what has no
// room (a bar's labels beside a map a few pixels high) is left out, and the
// range is then said in one line under the map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/png/picture_layout.h"

namespace keltrix::formats {
namespace {

bool inside(const Box& b, const PictureLayout& l) {
  return b.x >= 0 && b.y >= 0 && b.x + b.width <= l.width && b.y + b.height <= l.height;
}

TEST(PictureLayout, NothingOverlapsWhateverTheShape) {
  const struct {
    std::int64_t rows, cols;
  } shapes[] = {{1, 1},    {1, 2},      {2, 1},   {1, 500},  {1, 100000}, {500, 1}, {100000, 1}, {3, 7},
                {7, 3},    {15, 512},   {16, 512}, {31, 512}, {40, 512},   {64, 64}, {512, 512},  {1000, 40},
                {40, 1000}, {3, 100000}, {100000, 3}};
  const std::array<PanelTexts, 2> texts = {
      PanelTexts{"wrapped  slice 151 of 300", "3.14", "0.00", "-3.14"},
      PanelTexts{"unwrapped  slice 151 of 300", "-1.23e+05", "-1.23e+05", "-1.24e+05"}};
  for (const auto& shape : shapes) {
    const PictureLayout l = layoutPicture(shape.rows, shape.cols, texts);
    const std::string name = std::to_string(shape.rows) + "x" + std::to_string(shape.cols);
    std::vector<Box> solid;  // maps and bars
    std::vector<TextBox> all;
    for (const PanelLayout& p : l.panels) {
      ASSERT_GT(p.map.width, 0) << name;
      ASSERT_GT(p.map.height, 0) << name;
      EXPECT_TRUE(inside(p.map, l)) << name;
      solid.push_back(p.map);
      if (p.bar.width > 0) {
        EXPECT_TRUE(inside(p.bar, l)) << name;
        solid.push_back(p.bar);
      }
      // Either the bar with its values at both ends, or the range in words.
      EXPECT_EQ(p.bar.width > 0 ? p.texts.size() >= 4 : p.texts.size() == 2, true) << name;
      all.insert(all.end(), p.texts.begin(), p.texts.end());
    }
    for (std::size_t i = 0; i < solid.size(); ++i) {
      for (std::size_t j = i + 1; j < solid.size(); ++j) EXPECT_FALSE(solid[i].overlaps(solid[j])) << name;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(inside(all[i].box, l)) << name << " " << all[i].text;
      EXPECT_EQ(all[i].box.width, textWidth(all[i].text)) << name;
      for (const Box& b : solid) EXPECT_FALSE(all[i].box.overlaps(b)) << name << " " << all[i].text;
      for (std::size_t j = i + 1; j < all.size(); ++j) {
        EXPECT_FALSE(all[i].box.overlaps(all[j].box)) << name << ": " << all[i].text << " and " << all[j].text;
      }
    }
  }
}

TEST(PictureLayout, ABarNeedsRoomForItsLabels) {
  const std::array<PanelTexts, 2> texts = {PanelTexts{"wrapped", "3.14", "0.00", "-3.14"},
                                           PanelTexts{"unwrapped", "9.00", "4.00", "-1.00"}};
  struct Case {
    std::int64_t rows, cols;
    bool bar;
    std::size_t texts;  // the title, the values on the bar, "rad"; or the title and the range
  };
  const Case cases[] = {
      {1, 512, false, 2},  // a map 1 pixel high
      {20, 512, false, 2},
      {32, 512, true, 4},  // hi and lo, no middle
      {64, 512, true, 5},
      {512, 1, true, 5},   // a map 1 pixel wide: its bar is beside it
  };
  for (const Case& c : cases) {
    const PictureLayout l = layoutPicture(c.rows, c.cols, texts);
    EXPECT_EQ(l.panels[1].bar.width > 0, c.bar) << c.rows << "x" << c.cols;
    EXPECT_EQ(l.panels[1].texts.size(), c.texts) << c.rows << "x" << c.cols;
    if (!c.bar) EXPECT_EQ(l.panels[1].texts.back().text, "-1.00 to 9.00 rad");
  }
}

}  // namespace
}  // namespace keltrix::formats
