/*
 * Decides from the command line and the file system whether a run takes a folder or a single file,
 * and refuses combinations that cannot work or would overwrite an input. planRun settles the
 * folder case first and returns early from it. For a single file it finds the two formats, then
 * checks masks, options, picture and output against them and returns both. It also sets a read
 * option in `args`, so reading has to come after it.
 */
#include "run_plan.h"

#include <filesystem>

#include "files/paths.h"
#include "messages.h"

namespace fs = std::filesystem;

namespace keltrix::cli {

namespace {

using files::FileError;

// Compares the files themselves, so links and different spellings of a path count as the same. A
// path that does not exist gives false, which is why names that may not exist yet are also
// compared as text by the callers.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// The format of a file the command line names, or the usage error that says
// what is wrong with its name.
const MapFormat& formatNamed(const std::string& path) {
  try {
    return formats::formatOf(path);
  } catch (const FileError& e) {
    throw UsageError{printable(path) + ": " + e.what()};
  }
}

bool holdsStacks(const MapFormat& f) { return f.holdsStacks; }

bool written(const MapFormat& f) { return f.write != nullptr; }

}  // namespace

RunPlan planRun(Arguments& args) {
  if (args.pictureItem && (args.picture.empty() || !args.read.stackAxis)) {
    throw UsageError{"--png-item names the item of a stack (--stack-axis) that --png draws"};
  }
  // A folder to a folder (or to a name of no map format, made a folder);
  // a folder to a map file's name is the single-file mistake it looks like.
  std::error_code ec;
  const bool outputIsMapFile = formats::findFormat(args.output) != nullptr;
  // An existing folder counts as a folder even when it is named like a map file, such as
  // "out.npy". With the error code passed, a missing path gives false and does not throw.
  if (fs::is_directory(args.input, ec) && (!outputIsMapFile || fs::is_directory(args.output, ec))) {
    if (!args.picture.empty()) throw UsageError{"--png draws single maps, not a folder's"};
    if (fs::exists(args.output, ec) && !fs::is_directory(args.output, ec)) {
      throw UsageError{"INPUT is a folder, so OUTPUT must be one: " + printable(args.output)};
    }
    if (sameFile(args.input, args.output)) {
      throw UsageError{"OUTPUT is the input folder " + printable(args.input) + "; the inputs are never overwritten"};
    }
    for (const std::string* mask : {&args.mask, &args.invalid, &args.quality}) {
      // Called for its exception alone: a name of no known format stops the run before any file of
      // the folder is handled.
      if (!mask->empty()) formatNamed(*mask);
    }
    return {.folder = true};
  }
  // (A folder named as a map file fails as the input it was given as.)
  if (fs::is_directory(args.input, ec) && formats::findFormat(args.input) == nullptr) {
    throw UsageError{"INPUT " + printable(args.input) + " is a folder, so OUTPUT must be one, not the map file " +
                     printable(args.output)};
  }
  const MapFormat& in = formatNamed(args.input);
  if (fs::is_directory(args.output, ec) && formats::findFormat(args.output) == nullptr) {
    // The suggestion joins the folder and the input's file name: for INPUT a/phase.npy and OUTPUT
    // results it is results/phase.npy.
    throw UsageError{"OUTPUT " + printable(args.output) + " is a folder: name the output file (such as " +
                     printable((fs::path(args.output) / fs::path(args.input).filename()).string()) +
                     "), or give a folder as INPUT too"};
  }
  const MapFormat& out = formatNamed(args.output);
  if (!formats::writes(out, args.output)) {
    throw UsageError{printable(args.output) + ": ." + files::extensionOf(args.output) +
                     " files are read but not written; write the unwrapped phase as " +
                     formats::extensionList(written)};
  }
  for (const auto& [option, mask] : {std::pair{"--mask", &args.mask}, std::pair{"--invalid", &args.invalid},
                                      std::pair{"--quality", &args.quality}}) {
    if (mask->empty()) continue;
    formatNamed(*mask);
    // The comparison as text catches an output that has not been created yet, for which sameFile
    // says false.
    if (sameFile(*mask, args.output) || *mask == args.output ||
        (!args.picture.empty() && (*mask == args.picture || sameFile(*mask, args.picture)))) {
      throw UsageError{std::string(option) + " names an output file " + printable(*mask) + "; the " +
                       (mask == &args.quality ? "quality map" : "mask") + " is never overwritten"};
    }
  }
  checkOptionsApply(args, in);
  if (!args.write.creationOptions.empty()) {
    if (out.checkCreationOptions == nullptr) {
      throw UsageError{"--co is only for raster outputs (" +
                       formats::extensionList([](const MapFormat& f) { return f.checkCreationOptions != nullptr; }) +
                       ")"};
    }
    try {
      out.checkCreationOptions(args.write);
    } catch (const FileError& e) {
      throw UsageError{printable(args.output) + ": " + e.what()};
    }
  }
  // Depends on the output's format but is a read option, so it has to be set here, before the
  // input is read.
  args.read.keepMagnitudes = out.writesAmplitude;
  if (in.needsSize && !args.read.size) throw UsageError{"a raw input file needs --size ROWSxCOLS"};
  if (args.read.stackAxis && !out.holdsStacks) {
    throw UsageError{"--stack-axis writes stacks into .npy, .mat and NIfTI files only (" +
                     formats::extensionList(holdsStacks) + ")"};
  }
  if (!args.picture.empty() && files::extensionOf(args.picture) != "png") {
    throw UsageError{printable(args.picture) + ": the picture must be a .png file"};
  }
  if (sameFile(args.input, args.output) || (!args.picture.empty() && sameFile(args.input, args.picture))) {
    throw UsageError{"OUTPUT names the input file " + printable(args.input) + "; the input is never overwritten"};
  }
  // On a first run neither file exists, so sameFile alone would miss one name given for both.
  if (!args.picture.empty() && (args.picture == args.output || sameFile(args.picture, args.output))) {
    throw UsageError{"--png names the OUTPUT file " + printable(args.output)};
  }
  return {.input = &in, .output = &out};
}

}  // namespace keltrix::cli
