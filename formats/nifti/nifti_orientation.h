// How a NIfTI file's voxel axes lie in the subject, from its sform (or, when
// it sets none, its qform), as NIfTI viewers take it: for drawing a slice
// the way they show it.
#pragma once

#include <array>

#include "formats/phase_map.h"

namespace keltrix::formats {

struct VoxelAxes {
  bool oriented = false;  // the header places the voxels in the subject
  // Not aligned with the subject's axes: each voxel axis is given the one
  // it is nearest to.
  bool oblique = false;
  // The way each of i, j and k runs: 'R', 'L', 'A', 'P', 'S' or 'I' (to the
  // subject's right, left, ...), when oriented.
  std::array<char, 3> toward{};
  std::array<double, 3> size{1, 1, 1};  // the voxel's extents along i, j, k
};

VoxelAxes voxelAxesOf(const NiftiHeader& header);

}  // namespace keltrix::formats
