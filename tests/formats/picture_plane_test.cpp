// What the picture draws: which plane of a map, volume or stack (and the
// titles' words for it), and the labels and caption of a NIfTI input's view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "formats/png/picture_plane.h"

namespace keltrix::formats {
namespace {

// Checks the steps from a map to its picture: planeOf cuts a two-dimensional plane out of up to
// four axes, viewOf turns that plane and the input's NIfTI header into labels and directions, and
// unwrappedScale picks the range of values to draw. The inputs count 0, 1, 2 and on in storage
// order, first axis fastest, so a value tells where it came from: element (r, c, s, f) holds r +
// rows * (c + cols * (s + slices * f)).
PhaseMap counting(std::int64_t rows, std::int64_t cols, std::int64_t slices, std::int64_t frames, int rank) {
  PhaseMap m;
  m.rows = rows;
  m.cols = cols;
  m.slices = slices;
  m.frames = frames;
  m.rank = rank;
  m.values.resize(static_cast<std::size_t>(rows * cols * slices * frames));
  std::iota(m.values.begin(), m.values.end(), 0.0f);
  return m;
}

TEST(PicturePlane, TheMapTheMiddleSliceOrTheItemNamed) {
  // A choice is an axis and an item counted from 0, while the note counts from 1. Without a choice
  // a volume gives slice n / 2 from 0: the third of 5, which starts at 2 * 12 = 24. For {0, 3} in
  // the 4 x 3 x 5 x 2 series, the volume left is 3 x 5 x 2 and its middle slice is index 1, so the
  // plane starts at 3 + 60 = 63, steps by 4 down and by 12 across.
  const struct {
    const char* name;
    PhaseMap input;
    PictureChoice choice;
    std::string note;
    std::int64_t rows, cols;
    int rowAxis, colAxis;
    float first, next, across;  // elements (0, 0), (1, 0) and (0, 1) of the plane
  } cases[] = {
      {"a map", counting(4, 3, 1, 1, 2), {}, "", 4, 3, 0, 1, 0, 1, 4},
      {"a volume's middle slice", counting(4, 3, 5, 1, 3), {}, "slice 3 of 5", 4, 3, 0, 1, 24, 25, 28},
      {"a volume of one slice", counting(4, 3, 1, 1, 3), {}, "slice 1 of 1", 4, 3, 0, 1, 0, 1, 4},
      {"the first map of a stack", counting(4, 3, 5, 1, 3), {2, 0}, "map 1 of 5", 4, 3, 0, 1, 0, 1, 4},
      {"a map along the first axis", counting(4, 3, 5, 1, 3), {0, 2}, "map 3 of 4", 3, 5, 1, 2, 2, 6, 14},
      {"a map along the second axis", counting(4, 3, 5, 1, 3), {1, 1}, "map 2 of 3", 4, 5, 0, 2, 4, 5, 16},
      {"a volume of a series", counting(4, 3, 5, 2, 4), {3, 1}, "volume 2 of 2, slice 3 of 5", 4, 3, 0, 1, 84, 85,
       88},
      {"a volume along the first axis", counting(4, 3, 5, 2, 4), {0, 3}, "volume 4 of 4, slice 2 of 2", 3, 5, 1, 2,
       63, 67, 75},
  };
  for (const auto& c : cases) {
    // The same map stands for both wrapped and unwrapped, so the two planes must come out equal.
    const Plane plane = planeOf(c.input, c.input, c.choice);
    EXPECT_EQ(plane.note, c.note) << c.name;
    EXPECT_EQ(plane.rows, c.rows) << c.name;
    EXPECT_EQ(plane.cols, c.cols) << c.name;
    EXPECT_EQ(plane.rowAxis, c.rowAxis) << c.name;
    EXPECT_EQ(plane.colAxis, c.colAxis) << c.name;
    ASSERT_EQ(plane.wrapped.size(), static_cast<std::size_t>(c.rows * c.cols)) << c.name;
    EXPECT_EQ(plane.wrapped[0], c.first) << c.name;
    EXPECT_EQ(plane.wrapped[1], c.next) << c.name;
    // The plane is stored column by column, so element (0, 1) lies one whole column, c.rows
    // values, after the first.
    EXPECT_EQ(plane.wrapped[static_cast<std::size_t>(c.rows)], c.across) << c.name;
    EXPECT_EQ(plane.unwrapped, plane.wrapped) << c.name;
  }
}

TEST(PicturePlane, AnItemTheStackDoesNotHoldIsRefused) {
  const PhaseMap stack = counting(4, 3, 5, 1, 3);
  try {
    // Item 5 counts from 0 and is the first one past the end of 5 maps; the message gives it as 6,
    // counted from 1.
    planeOf(stack, stack, {2, 5});
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "--png-item 6: the stack holds 5 maps");
  }
}

// A NIfTI-1 header of a 4 x 3 x 5 float32 volume with a transform to the
// subject as an sform (rows of x, y, z) or none.
NiftiHeader niftiWith(const float (*sform)[4]) {
  NiftiHeader h;
  // Fields not put below stay zero, so without an sform neither of the header's transform codes is
  // set and the volume has no orientation.
  h.bytes.assign(352, 0);
  auto put = [&](std::size_t at, const void* from, std::size_t n) { std::memcpy(h.bytes.data() + at, from, n); };
  const std::int32_t size = 348;
  put(0, &size, 4);
  const std::int16_t dims[8] = {3, 4, 3, 5, 1, 1, 1, 1}, float32 = 16, bits = 32;
  put(40, dims, sizeof dims);
  put(70, &float32, 2);
  put(72, &bits, 2);
  // The voxel sizes along the three axes are 1, 2 and 3, all different, so a view that took the
  // wrong axis would show it in acrossSize or downSize.
  const float pixdim[8] = {1, 1, 2, 3, 1, 1, 1, 1}, offset = 352;
  put(76, pixdim, sizeof pixdim);
  put(108, &offset, 4);
  if (sform) {
    const std::int16_t code = 1;
    put(254, &code, 2);
    // Each row is four floats, 16 bytes, so the three rows start at 280, 296 and 312.
    for (int row = 0; row < 3; ++row) put(280 + 16 * static_cast<std::size_t>(row), sform[row], 16);
  }
  put(344, "n+1", 4);
  return h;
}

TEST(PicturePlane, ANiftiVolumeIsLabelledAsItsViewersShowIt) {
  // Each column tells where one voxel axis points. In ras, i runs to the right and j to the front;
  // in sagittal, i runs to the front and j upwards, so the same i-j plane shows a side view. The
  // columns of tilted are about 1.0002 and 2.0004 long, yet the sizes expected are exactly 1 and
  // 2, those of pixdim.
  const float ras[3][4] = {{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}};
  const float sagittal[3][4] = {{0, 0, 3, 0}, {1, 0, 0, 0}, {0, 2, 0, 0}};
  const float tilted[3][4] = {{0.98f, -0.4f, 0, 0}, {0.2f, 1.96f, 0, 0}, {0, 0, 3, 0}};
  const struct {
    const char* name;
    const float (*sform)[4];
    const char *left, *right, *top, *bottom, *caption;
    bool rowsAcross, reverseAcross, reverseDown;
    double acrossSize, downSize;
  } cases[] = {
      {"axial", ras, "L", "R", "A", "P", "neurological: the subject's right on the right", true, false, true, 1, 2},
      {"sagittal", sagittal, "A", "P", "S", "I", "sagittal: the front on the left", true, true, true, 1, 2},
      {"oblique", tilted, "L", "R", "A", "P",
       "neurological: the subject's right on the right, oblique: drawn along its nearest axes", true, false, true, 1, 2},
      {"no orientation", nullptr, "", "+i", "+j", "", "no orientation in its header: voxel axes", true, false, true, 1,
       2},
  };
  for (const auto& c : cases) {
    PhaseMap volume = counting(4, 3, 5, 1, 3);
    volume.nifti = niftiWith(c.sform);
    // The default choice cuts across k, so the view's across and down directions are i and j.
    // reverseDown puts the high end of j at the top, which is why the volume without orientation
    // has +j there.
    const View view = viewOf(volume, planeOf(volume, volume, {}));
    EXPECT_EQ(view.left, c.left) << c.name;
    EXPECT_EQ(view.right, c.right) << c.name;
    EXPECT_EQ(view.top, c.top) << c.name;
    EXPECT_EQ(view.bottom, c.bottom) << c.name;
    EXPECT_EQ(view.caption, c.caption) << c.name;
    EXPECT_EQ(view.rowsAcross, c.rowsAcross) << c.name;
    EXPECT_EQ(view.reverseAcross, c.reverseAcross) << c.name;
    EXPECT_EQ(view.reverseDown, c.reverseDown) << c.name;
    EXPECT_EQ(view.acrossSize, c.acrossSize) << c.name;
    EXPECT_EQ(view.downSize, c.downSize) << c.name;
  }
  // Any other input is a matrix: rows down, unlabelled.
  const PhaseMap plain = counting(4, 3, 5, 1, 3);
  const View view = viewOf(plain, planeOf(plain, plain, {}));
  EXPECT_FALSE(view.labelled() || view.rowsAcross || view.reverseDown || view.reverseAcross);
}

// A smooth disc (values 0.05 to 1.95, in steps of 0.05 down its rows) in a
// background of noise that unwrapping spread over hundreds of radians: the
// disc sets the scale.
TEST(PicturePlane, TheUnwrappedScaleIsTheSmoothValuesRange) {
  Plane plane;
  plane.rows = plane.cols = 60;
  plane.unwrapped.resize(3600);
  // Seeded once, the noise runs on from the first case into the second and is the same in every
  // run; unsigned arithmetic wraps without error.
  std::uint32_t noise = 1;
  const struct {
    const char* name;
    double discRadius;  // 0: noise only
    double lowest, highest;  // the scale lies within these, and spans most of them
  } cases[] = {
      {"a disc among noise", 20, 0.05, 1.95},
      {"noise alone: its own percentiles", 0, -300, 300},
  };
  for (const auto& c : cases) {
    for (std::int64_t col = 0; col < 60; ++col)
      for (std::int64_t r = 0; r < 60; ++r) {
        noise = noise * 1103515245u + 12345u;
        const double x = static_cast<double>(noise >> 8) / (1 << 24);  // 0 to 1
        // With a radius of 0 no square is below 0, so the whole plane is noise. With 20 the middle
        // column is inside from row 11 to 49, which gives 0.05 * 1 = 0.05 to 0.05 * 39 = 1.95. The
        // disc covers only about a third of the plane, so percentiles of all values would follow
        // the noise.
        const bool inside = (r - 30) * (r - 30) + (col - 30) * (col - 30) < c.discRadius * c.discRadius;
        plane.unwrapped[static_cast<std::size_t>(r + 60 * col)] =
            static_cast<float>(inside ? 0.05 * static_cast<double>(r - 10) : 600 * x - 300);
      }
    const ValueRange scale = unwrappedScale(plane);
    ASSERT_TRUE(scale.any) << c.name;
    EXPECT_GE(scale.lo, c.lowest) << c.name;
    EXPECT_LE(scale.hi, c.highest) << c.name;
    // Keeps a scale that is too narrow from passing the two bounds above: the disc needs a span
    // over 1.71, the noise one over 540.
    EXPECT_GT(scale.hi - scale.lo, 0.9 * (c.highest - c.lowest)) << c.name;
  }
  // Nothing finite: no scale.
  std::fill(plane.unwrapped.begin(), plane.unwrapped.end(), NAN);
  EXPECT_FALSE(unwrappedScale(plane).any);
}

}  // namespace
}  // namespace keltrix::formats
