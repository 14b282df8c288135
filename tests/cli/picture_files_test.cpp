// Pictures: a NIfTI slice lies as NIfTI viewers show it (from its sform, or
// its qform, or as voxel axes), any other input as a matrix, and a stack's
// first item or the one --png-item names is drawn. Each input is a 40 x 30
// plane of phase 0 with a strip of NaN (grey) along i at j = 0..2, i < 20:
// where the strip lands on the screen, and which way it runs, tell how the
// plane lies.
#include <png.h>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

constexpr int kI = 40, kJ = 30, kK = 3;

std::vector<float> markedVolume(bool flipped = false) {
  std::vector<float> v(static_cast<std::size_t>(kI * kJ * kK), 0.0f);
  for (int k = 0; k < kK; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < kI / 2; ++i) v[static_cast<std::size_t>((flipped ? kI - 1 - i : i) + kI * (j + kJ * k))] = NAN;
  return v;
}

std::string floatBytes(const std::vector<float>& v) {
  std::string b;
  for (float x : v) b += valueBytes<float>(x, false);
  return b;
}

// A transform to the subject: an sform (rows of x, y, z), or a qform's
// quaternion (b, c, d) and qfac, or none.
struct Placement {
  std::vector<std::array<float, 4>> sform;
  std::array<float, 3> quaternion{};
  float qfac = 0;  // 0: no qform
};

std::string niftiOf(const std::vector<std::int64_t>& extents, const Placement& p, const std::vector<float>& values) {
  std::string h = niftiFloatHeader(extents);
  if (!p.sform.empty()) {
    const std::int16_t code = 1;
    std::memcpy(h.data() + 254, &code, 2);
    for (std::size_t row = 0; row < 3; ++row) std::memcpy(h.data() + 280 + 16 * row, p.sform[row].data(), 16);
  }
  if (p.qfac != 0) {
    const std::int16_t code = 1;
    std::memcpy(h.data() + 252, &code, 2);
    std::memcpy(h.data() + 256, p.quaternion.data(), 12);
    std::memcpy(h.data() + 76, &p.qfac, 4);
  }
  return h + floatBytes(values);
}

struct Seen {
  bool right, bottom, across;  // where the strip is in its panel, and whether it runs across
};

// The strip in the wrapped (left) panel: grey pixels, against the panel's
// map, which is the one colour of phase 0.
Seen seen(const fs::path& png) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << png;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
  const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
  auto channel = [](double shift) {
    return static_cast<unsigned char>(std::lround(255 * (0.5 + 0.45 * std::cos(M_PI - shift))));
  };
  const unsigned char zero[3] = {channel(0), channel(2 * M_PI / 3), channel(4 * M_PI / 3)};
  int gx0 = width, gx1 = -1, gy0 = height, gy1 = -1, mx0 = width, mx1 = -1, my0 = height, my1 = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width / 2; ++x) {
      const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      const bool grey = p[0] == 150 && p[1] == 150 && p[2] == 150;
      if (grey) gx0 = std::min(gx0, x), gx1 = std::max(gx1, x), gy0 = std::min(gy0, y), gy1 = std::max(gy1, y);
      if (grey || std::equal(p, p + 3, zero)) {
        mx0 = std::min(mx0, x), mx1 = std::max(mx1, x), my0 = std::min(my0, y), my1 = std::max(my1, y);
      }
    }
  EXPECT_GE(gx1, 0) << "no strip in " << png;
  return {gx0 + gx1 > mx0 + mx1, gy0 + gy1 > my0 + my1, gx1 - gx0 > gy1 - gy0};
}

TEST_F(Cli, ANiftiSliceLiesAsNiftiViewersShowIt) {
  const struct {
    const char* name;
    Placement placement;
    Seen want;
  } cases[] = {
      {"RAS+ sform: i to the right, j up", {{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}}}, {false, true, true}},
      {"LAS+ qform: i to the left", {{}, {0, 1, 0}, -1}, {true, true, true}},
      {"no orientation: i to the right, j up", {}, {false, true, true}},
      {"axial, i to the front: i up", {{{0, 2, 0, 0}, {2, 0, 0, 0}, {0, 0, 3, 0}}}, {false, true, false}},
      {"sagittal, i to the front: the front on the left", {{{0, 0, 3, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}}},
       {true, true, true}},
      {"coronal, i to the left", {{{-2, 0, 0, 0}, {0, 0, 3, 0}, {0, 2, 0, 0}}}, {true, true, true}},
      {"oblique: its nearest axes", {{{1.9f, -0.6f, 0, 0}, {0.6f, 1.9f, 0, 0}, {0, 0, 3, 0}}}, {false, true, true}},
  };
  for (const auto& c : cases) {
    writeBytes(file("in.nii"), niftiOf({kI, kJ, kK}, c.placement, markedVolume()));
    const Outcome r = run({file("in.nii").string(), file("out.nii").string(), "--png", file("p.png").string(),
                           "--quiet"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const Seen s = seen(file("p.png"));
    EXPECT_EQ(s.right, c.want.right) << c.name;
    EXPECT_EQ(s.bottom, c.want.bottom) << c.name;
    EXPECT_EQ(s.across, c.want.across) << c.name;
  }
}

TEST_F(Cli, AnyOtherVolumeIsDrawnAsAMatrix) {
  std::string npy = npyHeader("<f4", true, "(" + std::to_string(kI) + ", " + std::to_string(kJ) + ", 3)");
  writeBytes(file("in.npy"), npy + floatBytes(markedVolume()));
  const Outcome r = run({file("in.npy").string(), file("out.npy").string(), "--png", file("p.png").string(),
                         "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Seen s = seen(file("p.png"));
  EXPECT_FALSE(s.right);
  EXPECT_FALSE(s.bottom);
  EXPECT_FALSE(s.across) << "rows run down";
}

TEST_F(Cli, AStacksPictureIsItsFirstItemOrTheOneNamed) {
  std::vector<float> series = markedVolume();
  const std::vector<float> flipped = markedVolume(true);
  series.insert(series.end(), flipped.begin(), flipped.end());
  writeBytes(file("bold.nii"), niftiOf({kI, kJ, kK, 2}, {{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}}}, series));
  const struct {
    std::vector<std::string> item;
    bool right;
  } cases[] = {{{}, false}, {{"--png-item", "1"}, false}, {{"--png-item", "2"}, true}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {file("bold.nii").string(), file("out.nii").string(), "--stack-axis", "3",
                                     "--png", file("p.png").string(), "--quiet"};
    args.insert(args.end(), c.item.begin(), c.item.end());
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(seen(file("p.png")).right, c.right) << (c.item.empty() ? "first" : c.item[1]);
  }
  // The output is the stack's, whichever item is drawn.
  const Outcome plain = run({file("bold.nii").string(), file("plain.nii").string(), "--stack-axis", "3", "--quiet"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(slurpFile(file("plain.nii")), slurpFile(file("out.nii")));
}

}  // namespace
}  // namespace keltrix::cli_test
