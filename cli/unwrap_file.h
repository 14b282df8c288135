// One input file to one output file: a map, a volume, or (with a stack
// axis) a stack of maps or volumes; and the one line that reports a failed
// file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "progress_line.h"

namespace keltrix::cli {

// The maps or volumes unwrapped, those of them folded into [-pi, pi]
// first for their steps beyond one turn, and the values that moved.
struct Folds {
  std::int64_t items = 0, folded = 0, moved = 0;
};

// What was unwrapped, for the summary: the valid pixels or voxels, and the
// invalid ones by reason (the reader's, such as a raster's nodata, then NaN
// or Inf in the input, then the masks').
struct Tally {
  std::int64_t unwrapped = 0;
  std::vector<formats::InvalidPixels> invalid;
  bool pixels = false, voxels = false;  // of maps, of volumes
  Folds folds;

  void add(const Tally& other);
  // "28 pixels unwrapped, 2 invalid (1 nodata, 1 outside the --mask)"
  std::string words() const;
  // "folded into [-pi, pi] first: it had steps ... (12 values moved by
  // whole turns)"; of a stack or a folder, with `nouns` ("maps"), "3 of
  // 10 maps folded ...".
  std::string foldWords(const std::string& nouns) const;
};

// How one file went; `file` and `what` name the trouble.
struct FileOutcome {
  bool ok = false;
  bool noMemory = false;  // refused for memory, having written nothing
  std::string file, what;
  Tally tally;
};

// INPUT to OUTPUT; the summary line on standard output unless quiet,
// written before the output is put in place: a summary that cannot be
// written fails the file, and no output is left. Nothing is printed for a
// failure. `progress`, when given, is kept up to date: the step, the
// engine's progress on a map or volume, a stack's items.
FileOutcome unwrapFile(const Arguments& args, const MapFormat& inFormat, const MapFormat& outFormat,
                       WorkProgress* progress = nullptr);

}  // namespace keltrix::cli
