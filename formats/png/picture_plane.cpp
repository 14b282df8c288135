#include "formats/png/picture_plane.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "formats/array_shape.h"
#include "formats/nifti/nifti_orientation.h"

namespace keltrix::formats {

namespace {

// The subject's axis a direction lies on: 0 left-right, 1 back-front, 2 foot-head.
int lineOf(char direction) {
  switch (direction) {
    case 'R': case 'L': return 0;
    case 'A': case 'P': return 1;
    default: return 2;
  }
}

char opposite(char direction) {
  switch (direction) {
    case 'R': return 'L';
    case 'L': return 'R';
    case 'A': return 'P';
    case 'P': return 'A';
    case 'S': return 'I';
    default: return 'S';
  }
}

std::string axisName(int axis) { return std::string(1, "ijkt"[axis]); }

}  // namespace

Plane planeOf(const PhaseMap& wrapped, const PhaseMap& unwrapped, const PictureChoice& choice) {
  Plane plane;
  std::int64_t first = 0;
  std::array<std::int64_t, 3> shape{wrapped.rows, wrapped.cols, wrapped.slices};
  std::array<std::int64_t, 3> strides{1, wrapped.rows, wrapped.rows * wrapped.cols};
  std::array<int, 3> axes{0, 1, 2};
  bool volume = wrapped.rank == 3;
  if (choice.stackAxis) {
    const StackItems items = itemsOf(wrapped, *choice.stackAxis);
    if (choice.item < 0 || choice.item >= items.count) {
      throw FileError("--png-item " + std::to_string(choice.item + 1) + ": the stack holds " +
                      std::to_string(items.count) + " " + items.noun() + (items.count == 1 ? "" : "s"));
    }
    first = choice.item * items.step;
    shape = items.shape;
    strides = items.strides;
    std::size_t k = 0;
    for (int d = 0; d < wrapped.rank; ++d) {
      if (d != *choice.stackAxis) axes[k++] = d;
    }
    volume = items.volumes;
    plane.note = std::string(items.noun()) + " " + std::to_string(choice.item + 1) + " of " + std::to_string(items.count);
  }
  if (volume) {
    // The middle slice.
    const std::int64_t slice = shape[2] / 2;
    first += slice * strides[2];
    plane.note += (plane.note.empty() ? "" : ", ") + std::string("slice ") + std::to_string(slice + 1) + " of " +
                  std::to_string(shape[2]);
  }
  plane.rows = shape[0];
  plane.cols = shape[1];
  plane.rowAxis = axes[0];
  plane.colAxis = axes[1];
  const auto count = static_cast<std::size_t>(plane.rows * plane.cols);
  plane.wrapped.resize(count);
  plane.unwrapped.resize(count);
  for (std::int64_t c = 0; c < plane.cols; ++c) {
    for (std::int64_t r = 0; r < plane.rows; ++r) {
      const auto from = static_cast<std::size_t>(first + r * strides[0] + c * strides[1]);
      const auto to = static_cast<std::size_t>(r + plane.rows * c);
      plane.wrapped[to] = wrapped.values[from];
      plane.unwrapped[to] = unwrapped.values[from];
    }
  }
  return plane;
}

View viewOf(const PhaseMap& wrapped, const Plane& plane) {
  View view;  // a matrix: rows down, columns across
  if (!wrapped.nifti) return view;
  const VoxelAxes axes = voxelAxesOf(*wrapped.nifti);
  auto sizeOf = [&](int axis) { return axis < 3 ? axes.size[static_cast<std::size_t>(axis)] : 1.0; };
  auto toward = [&](int axis) { return axes.toward[static_cast<std::size_t>(axis)]; };
  if (!axes.oriented || plane.rowAxis >= 3 || plane.colAxis >= 3) {
    // As the viewers show voxels of no orientation: the first axis across to
    // the right, the second up.
    view.rowsAcross = true;
    view.reverseDown = true;
    view.acrossSize = sizeOf(plane.rowAxis);
    view.downSize = sizeOf(plane.colAxis);
    view.right = "+" + axisName(plane.rowAxis);
    view.top = "+" + axisName(plane.colAxis);
    if (!axes.oriented) view.caption = "no orientation in its header: voxel axes";
    return view;
  }
  // Axial slices with the front up, coronal ones with the head up, both with
  // the subject's right on the right (neurological, as FSLeyes and MRIcron
  // show them); sagittal ones with the head up and the front on the left.
  const int normal = 3 - plane.rowAxis - plane.colAxis;
  const int normalLine = lineOf(toward(normal));
  const char up = normalLine == 2 ? 'A' : 'S';
  const char right = normalLine == 0 ? 'P' : 'R';
  const bool rowsUp = lineOf(toward(plane.rowAxis)) == lineOf(up);
  const int acrossAxis = rowsUp ? plane.colAxis : plane.rowAxis;
  const int downAxis = rowsUp ? plane.rowAxis : plane.colAxis;
  view.rowsAcross = !rowsUp;
  view.reverseAcross = toward(acrossAxis) != right;
  view.reverseDown = toward(downAxis) == up;  // running up: its first voxel at the bottom
  view.acrossSize = sizeOf(acrossAxis);
  view.downSize = sizeOf(downAxis);
  view.top = std::string(1, up);
  view.bottom = std::string(1, opposite(up));
  view.right = std::string(1, right);
  view.left = std::string(1, opposite(right));
  view.caption = normalLine == 0 ? "sagittal: the front on the left" : "neurological: the subject's right on the right";
  if (axes.oblique) view.caption += ", oblique: drawn along its nearest axes";
  return view;
}

// The unwrapped panel's colour scale: the 1st to the 99th percentile of the
// plane's smooth values, those within pi/2 of each valid neighbour. Noise,
// such as the background of an MRI volume without a mask, and a few strays
// would otherwise stretch the scale until the signal is one colour; values
// beyond it are drawn in its end colours. With too few smooth values, all
// the finite ones count.
ValueRange unwrappedScale(const Plane& plane) {
  std::vector<float> smooth, finite;
  auto at = [&](std::int64_t r, std::int64_t c) { return plane.unwrapped[static_cast<std::size_t>(r + plane.rows * c)]; };
  for (std::int64_t c = 0; c < plane.cols; ++c) {
    for (std::int64_t r = 0; r < plane.rows; ++r) {
      const float v = at(r, c);
      if (!std::isfinite(v)) continue;
      finite.push_back(v);
      int neighbours = 0;
      bool near = true;
      const std::int64_t steps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
      for (const auto& step : steps) {
        const std::int64_t rr = r + step[0], cc = c + step[1];
        if (rr < 0 || cc < 0 || rr >= plane.rows || cc >= plane.cols || !std::isfinite(at(rr, cc))) continue;
        ++neighbours;
        near = near && std::fabs(static_cast<double>(at(rr, cc)) - v) < M_PI / 2;
      }
      if (neighbours > 0 && near) smooth.push_back(v);
    }
  }
  std::vector<float>& values = smooth.size() >= std::max<std::size_t>(16, finite.size() / 100) ? smooth : finite;
  if (values.empty()) return {};
  auto percentile = [&](double p) {
    const auto k = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return static_cast<double>(values[k]);
  };
  return {percentile(0.01), percentile(0.99), true};
}

}  // namespace keltrix::formats
