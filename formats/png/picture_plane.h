// What the picture draws, and which way up: one plane of the input (a map,
// a volume's middle slice, a stack's item or its middle slice) and how it
// lies on the screen. A NIfTI input is shown as NIfTI viewers show it, its
// sides labelled; any other input as a matrix is, row 1 at the top.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/map_values.h"
#include "formats/phase_map.h"

namespace keltrix::formats {

// The picture of a stack: its axis, and the item drawn (from 0).
struct PictureChoice {
  std::optional<int> stackAxis;
  std::int64_t item = 0;
};

struct Plane {
  std::int64_t rows = 0, cols = 0;
  std::vector<float> wrapped, unwrapped;  // column by column
  int rowAxis = 0, colAxis = 1;           // the file's axes (0 to 3) they run along
  std::string note;                       // for the titles: "slice 5 of 9", "map 2 of 40"
};

// Throws FileError for an item the stack does not hold.
Plane planeOf(const PhaseMap& wrapped, const PhaseMap& unwrapped, const PictureChoice& choice);

// How the plane lies on the screen: which of its axes runs across, which
// way each runs, a pixel's extents, and the labels of the four sides and
// the line below (empty: none).
struct View {
  bool rowsAcross = false;  // the plane's rows run across (else down the screen)
  bool reverseAcross = false, reverseDown = false;
  double acrossSize = 1, downSize = 1;
  std::string left, right, top, bottom, caption;
  bool labelled() const { return !left.empty() || !top.empty() || !caption.empty(); }
};

View viewOf(const PhaseMap& wrapped, const Plane& plane);

// The unwrapped panel's colour scale: the 1st to the 99th percentile of the
// plane's smooth values (within pi/2 of each valid neighbour), so that noise
// (the background of a volume without a mask) and a few strays do not
// stretch it; all finite values when too few are smooth.
ValueRange unwrappedScale(const Plane& plane);

}  // namespace keltrix::formats
