/*
 * Tells the header half of a two-file image by the size field it opens with, and words the advice
 * to merge such a pair.
 */
#include "formats/nifti/nifti_pair.h"

#include <cstdint>
#include <cstring>

#include "files/input_file.h"
#include "files/paths.h"

namespace keltrix::formats {

bool isPairHeader(const std::string& hdr) {
  try {
    const files::InputFile file(hdr);
    if (file.size() < 348) return false;
    unsigned char start[4];
    file.readAt(0, start, 4);
    std::uint32_t size;
    std::memcpy(&size, start, 4);
    // In the other byte order 348 (0x0000015C) reads as 0x5C010000, which the swap turns back.
    const std::uint32_t swapped = __builtin_bswap32(size);
    return size == 348 || swapped == 348 || size == 540 || swapped == 540;
  } catch (const files::FileError&) {
    return false;
  }
}

std::string niftiPairAdvice(const std::string& path) {
  std::string stem = files::baseOf(path);
  // At most one ending goes: x.img gives x, so the advice names x.hdr whichever half was given.
  for (const char* ending : {".nii.gz", ".nii", ".hdr", ".img"}) {
    if (files::endsWithNoCase(stem, ending)) {
      stem.resize(stem.size() - std::strlen(ending));
      break;
    }
  }
  return "a NIfTI header (.hdr) whose values are in a separate .img file; only single .nii and .nii.gz files "
         "are read: convert the pair into one first, such as with NiBabel, nibabel.save(nibabel.load(\"" +
         stem + ".hdr\"), \"" + stem + ".nii.gz\"), or with FSL, fslchfiletype NIFTI_GZ " + stem;
}

}  // namespace keltrix::formats
