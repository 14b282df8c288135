#include "formats/nifti/nifti_orientation.h"

#include <nifti2_io.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace keltrix::formats {

namespace {

char directionOf(int code) {
  switch (code) {
    case NIFTI_L2R: return 'R';
    case NIFTI_R2L: return 'L';
    case NIFTI_P2A: return 'A';
    case NIFTI_A2P: return 'P';
    case NIFTI_I2S: return 'S';
    case NIFTI_S2I: return 'I';
    default: return '\0';
  }
}

// The library's image of the header alone (it swaps a header of the other
// byte order itself); null when it does not take it.
std::unique_ptr<nifti_image, decltype(&nifti_image_free)> imageOf(const NiftiHeader& header) {
  nifti_set_debug_level(0);
  nifti_image* image = nullptr;
  if (header.version == 1 && header.bytes.size() >= sizeof(nifti_1_header)) {
    nifti_1_header h;
    std::memcpy(&h, header.bytes.data(), sizeof h);
    image = nifti_convert_n1hdr2nim(h, "picture");
  } else if (header.version == 2 && header.bytes.size() >= sizeof(nifti_2_header)) {
    nifti_2_header h;
    std::memcpy(&h, header.bytes.data(), sizeof h);
    image = nifti_convert_n2hdr2nim(h, "picture");
  }
  return {image, nifti_image_free};
}

}  // namespace

VoxelAxes voxelAxesOf(const NiftiHeader& header) {
  VoxelAxes axes;
  const auto image = imageOf(header);
  if (!image) return axes;
  for (int d = 0; d < 3; ++d) {
    const double size = std::fabs(image->pixdim[d + 1]);
    if (std::isfinite(size) && size > 0) axes.size[static_cast<std::size_t>(d)] = size;
  }
  // As FSL and NiBabel do: the sform first.
  const nifti_dmat44* toSubject = image->sform_code > 0   ? &image->sto_xyz
                                  : image->qform_code > 0 ? &image->qto_xyz
                                                          : nullptr;
  if (toSubject == nullptr) return axes;
  int codes[3] = {0, 0, 0};
  nifti_dmat44_to_orientation(*toSubject, &codes[0], &codes[1], &codes[2]);
  for (int d = 0; d < 3; ++d) {
    axes.toward[static_cast<std::size_t>(d)] = directionOf(codes[d]);
    if (axes.toward[static_cast<std::size_t>(d)] == '\0') return VoxelAxes{.size = axes.size};
    // A column with more than one part is a tilted axis.
    double norm = 0, largest = 0;
    for (int row = 0; row < 3; ++row) {
      const double v = std::fabs(toSubject->m[row][d]);
      norm += v * v;
      largest = std::fmax(largest, v);
    }
    if (largest < std::sqrt(norm) * (1 - 1e-6)) axes.oblique = true;
  }
  axes.oriented = true;
  return axes;
}

}  // namespace keltrix::formats
