// NIfTI pairs (x.hdr beside x.img) and Analyze 7.5 files, which are not
// read: what to do instead, for whichever name the user gave.
#pragma once

#include <string>

namespace keltrix::formats {

// Whether `hdr` is the binary header of a NIfTI-1 or NIfTI-2 pair or of an
// Analyze 7.5 image (348 or 540 bytes, in either byte order).
bool isPairHeader(const std::string& hdr);

// "a NIfTI header (.hdr) whose values are in a separate .img file; ...":
// the way to a single file, with the names of this pair.
std::string niftiPairAdvice(const std::string& path);

}  // namespace keltrix::formats
