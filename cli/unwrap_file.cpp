// One input file to one output file: a map or a volume, or a stack of maps or
// volumes unwrapped several at once, each with a generator of its own started
// at --seed (each as the first map of a fresh process).
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ios>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <keltrix/batch.h>
#include <keltrix/phase_unwrap.h>
#include <keltrix/stack.h>

#include "files/pending_file.h"
#include "formats/array_shape.h"
#include "formats/map_values.h"
#include "formats/masks.h"
#include "formats/png/picture.h"
#include "formats/quality_maps.h"
#include "one_turn.h"
#include "messages.h"
#include "unwrap_file.h"

namespace fs = std::filesystem;

namespace keltrix::cli {

using files::FileError;
using files::PendingFile;
using formats::PhaseMap;
using formats::StackItems;

namespace {

bool isMemoryWords(const std::string& what) {
  return what.rfind(errorMessage(UnwrapErrc::outOfMemory), 0) == 0;
}

// Folds, item by item, the items of a stack that hold steps beyond one turn,
// in the program's own copy of the values (so that the picture shows what
// was unwrapped); one item's copy at a time where items do not lie whole.
Folds foldItems(PhaseMap& wrapped, const StackItems& items, const Grid& grid, int threads) {
  Folds folds{.items = items.count};
  const auto elements = static_cast<std::size_t>(grid.M * grid.N * grid.K);
  std::vector<float> item(items.contiguous ? 0 : elements);
  for (std::int64_t i = 0; i < items.count; ++i) {
    float* const base = wrapped.values.data() + i * items.step;
    // Element (r, c, s) of the item, column by column.
    auto each = [&](auto&& visit) {
      std::size_t k = 0;
      for (std::int64_t s = 0; s < grid.K; ++s)
        for (std::int64_t c = 0; c < grid.N; ++c)
          for (std::int64_t r = 0; r < grid.M; ++r)
            visit(base[r * items.strides[0] + c * items.strides[1] + s * items.strides[2]], item[k++]);
    };
    std::optional<std::int64_t> moved;
    if (items.contiguous) {
      moved = foldIfBeyondOneTurn(base, grid, threads);
    } else {
      each([](float v, float& to) { to = v; });
      moved = foldIfBeyondOneTurn(item.data(), grid, threads);
      if (moved) each([](float& v, float from) { v = from; });
    }
    if (moved) {
      ++folds.folded;
      folds.moved += *moved;
    }
  }
  return folds;
}

// The maps or volumes of a stack along `axis`, each into the same place of
// `unwrapped`, several at once (the engine's stack runner: each with its own
// draws from --seed, fewer at once after a refusal for memory), each with
// its quality map when there is one. Returns the error of the one that
// stopped it, if one did (`ofQuality`: the quality map's).
std::optional<std::string> unwrapStack(PhaseMap& wrapped, PhaseMap& unwrapped, const StackItems& items,
                                       const Arguments& args,
                                       WorkProgress* progress, const formats::QualityValues* quality, Folds& folds,
                                       bool& ofQuality) {
  const Grid grid{items.shape[0], items.shape[1], items.shape[2], args.read.periodic};
  folds = args.noFold ? Folds{.items = items.count} : foldItems(wrapped, items, grid, threadsOrCores(args.threads));
  const StackLayout layout{items.step, items.strides};
  // One item's quality map lies whole, column by column, the same for every
  // item; the stack's lies as the stack does.
  const StackLayout qualityLayout =
      quality && quality->perItem ? StackLayout{0, {1, grid.M, grid.M * grid.N}} : layout;
  std::atomic<std::int64_t> done{0};
  try {
    unwrapStack(wrapped.values.data(), layout, unwrapped.values.data(), layout, items.count, grid,
                {.seed = args.seed,
                 .threads = args.threads,
                 .itemsAtOnce = args.itemsAtOnce,
                 .quality = quality ? quality->values.data() : nullptr,
                 .qualityLayout = qualityLayout,
                 .itemsDone = progress ? &progress->itemsDone : &done});
  } catch (const StackError& e) {
    ofQuality = e.code() == UnwrapErrc::invalidQuality;
    // Words that begin with the engine's own for memory, so that a folder
    // run tries the file again with fewer at once.
    if (e.code() == UnwrapErrc::outOfMemory) return std::string(e.what());
    return std::string(items.noun()) + " " + std::to_string(e.item()) + " (counting from 0): " + e.what();
  }
  return std::nullopt;
}

}  // namespace

void Tally::add(const Tally& other) {
  unwrapped += other.unwrapped;
  folds.items += other.folds.items;
  folds.folded += other.folds.folded;
  folds.moved += other.folds.moved;
  pixels = pixels || other.pixels;
  voxels = voxels || other.voxels;
  for (const formats::InvalidPixels& o : other.invalid) {
    const auto same = std::find_if(invalid.begin(), invalid.end(), [&](const auto& i) { return i.why == o.why; });
    if (same == invalid.end()) {
      invalid.push_back(o);
    } else {
      same->count += o.count;
    }
  }
}

std::string Tally::words() const {
  std::int64_t total = 0;
  for (const formats::InvalidPixels& i : invalid) total += i.count;
  const std::string noun = pixels && voxels ? "pixels and voxels" : voxels ? "voxel" : "pixel";
  std::string text = std::to_string(unwrapped) + " " + noun + (unwrapped == 1 || (pixels && voxels) ? "" : "s") +
                     " unwrapped, ";
  if (total == 0) return text + "none invalid";
  text += std::to_string(total) + " invalid (";
  for (std::size_t k = 0; k < invalid.size(); ++k) {
    text += (k == 0 ? "" : ", ") + std::to_string(invalid[k].count) + " " + invalid[k].why;
  }
  return text + ")";
}

std::string Tally::foldWords(const std::string& nouns) const {
  const std::int64_t n = folds.folded;
  const std::string moved = std::to_string(folds.moved) + (folds.moved == 1 ? " value" : " values");
  const std::string which =
      nouns.empty() ? "" : std::to_string(n) + " of " + std::to_string(folds.items) + " " + nouns + " ";
  return which + "folded into [-pi, pi] first: " + (nouns.empty() || n == 1 ? "it" : "they") +
         " had steps of more than 3 pi between neighbours (" + moved + " moved by whole turns)";
}

namespace {

// The map, volume or stack to unwrap, its mask applied, and the files it came
// from (which no output may replace).
struct Input {
  PhaseMap wrapped;
  std::optional<StackItems> items;  // of a stack
  std::vector<formats::FilesRead> read;
  std::optional<formats::QualityValues> quality;
  Folds folds;  // once unwrapped
};

Input readInput(const Arguments& args, const MapFormat& format) {
  Input in{formats::readMap(args.input, format, args.read), std::nullopt, {}};
  if (args.read.stackAxis) in.items = formats::itemsOf(in.wrapped, *args.read.stackAxis);
  // The axes that wrap around are each map's or volume's.
  const std::array<std::int64_t, 3> shape =
      in.items ? in.items->shape : std::array{in.wrapped.rows, in.wrapped.cols, in.wrapped.slices};
  if (!periodicAxesValid({shape[0], shape[1], shape[2], args.read.periodic})) {
    throw FileError("--periodic on " +
                    (in.items ? "the stack's " + in.items->shapeText() + " " + in.items->noun() + "s"
                              : formats::shapeText(in.wrapped)) +
                    ": " + errorMessage(UnwrapErrc::periodicAxisTooShort));
  }
  if (in.items && args.pictureItem && *args.pictureItem >= in.items->count) {
    throw FileError("--png-item " + std::to_string(*args.pictureItem + 1) + ": the stack holds " +
                    std::to_string(in.items->count) + " " + in.items->noun() + (in.items->count == 1 ? "" : "s"));
  }
  if (!in.wrapped.filesRead.empty()) in.read.push_back({in.wrapped.filesRead, "the input"});
  // Invalid in the file itself beyond what its reader made invalid: NaN or
  // Inf among its values. Then the masks, each counting the valid pixels
  // it makes invalid.
  std::int64_t byReader = 0;
  for (const formats::InvalidPixels& i : in.wrapped.invalid) byReader += i.count;
  const std::int64_t nonFinite = formats::countNonFinite(in.wrapped);
  if (nonFinite > byReader) in.wrapped.invalid.push_back({"NaN or Inf", nonFinite - byReader});
  using formats::MaskSense;
  if (!args.mask.empty()) {
    formats::applyMaskFile(in.wrapped, {args.mask, MaskSense::keepNonZero, "outside the --mask"}, in.items, in.read);
  }
  if (!args.invalid.empty()) {
    formats::applyMaskFile(in.wrapped, {args.invalid, MaskSense::invalidNonZero, "marked by --invalid"}, in.items,
                           in.read);
  }
  if (!args.quality.empty()) in.quality = formats::readQualityFile(args.quality, in.wrapped, in.items, in.read);
  return in;
}

Tally tallyOf(const Input& in) {
  Tally tally;
  tally.invalid = in.wrapped.invalid;
  std::int64_t invalid = 0;
  for (const formats::InvalidPixels& i : tally.invalid) invalid += i.count;
  tally.unwrapped = static_cast<std::int64_t>(in.wrapped.values.size()) - invalid;
  const bool volumes = in.items ? in.items->volumes : in.wrapped.rank == 3;
  tally.voxels = volumes;
  tally.pixels = !volumes;
  tally.folds = in.folds;
  return tally;
}

// The unwrapped values, and what the output keeps of the input's file.
PhaseMap unwrap(const Arguments& args, Input& in, double& seconds, WorkProgress* progress) {
  PhaseMap& wrapped = in.wrapped;
  PhaseMap unwrapped;
  unwrapped.rows = wrapped.rows;
  unwrapped.cols = wrapped.cols;
  unwrapped.slices = wrapped.slices;
  unwrapped.frames = wrapped.frames;
  unwrapped.rank = wrapped.rank;
  unwrapped.variable = wrapped.variable;
  unwrapped.origin = wrapped.origin;
  unwrapped.nifti = wrapped.nifti;
  unwrapped.values.resize(wrapped.values.size());
  const auto start = std::chrono::steady_clock::now();
  if (progress && in.items) {
    progress->noun = in.items->noun();
    progress->items = in.items->count;
  }
  if (progress) progress->step = WorkProgress::unwrapping;
  const formats::QualityValues* quality = in.quality ? &*in.quality : nullptr;
  if (in.items) {
    bool ofQuality = false;
    if (const auto failure = unwrapStack(wrapped, unwrapped, *in.items, args, progress, quality, in.folds, ofQuality)) {
      throw FileError(*failure, ofQuality ? args.quality : std::string());
    }
  } else {
    // A map, or a volume as a whole (of one slice, the map's bits).
    const Grid grid{wrapped.rows, wrapped.cols, wrapped.slices, args.read.periodic};
    in.folds.items = 1;
    const std::optional<std::int64_t> moved =
        args.noFold ? std::nullopt : foldIfBeyondOneTurn(wrapped.values.data(), grid, threadsOrCores(args.threads));
    if (moved) in.folds = {.items = 1, .folded = 1, .moved = *moved};
    RandSequence draws(args.seed);
    unwrapPhase(wrapped.values.data(), unwrapped.values.data(), grid,
                {.draws = &draws,
                 .threads = args.threads,
                 .progress = progress ? &progress->engine : nullptr,
                 .quality = quality ? quality->values.data() : nullptr});
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return unwrapped;
}

// "keltrix: IN -> OUT: 480x640 in 0.123 s, 307200 pixels unwrapped, none
// invalid, unwrapped values from ... rad"
std::string summary(const Arguments& args, const Input& in, const PhaseMap& unwrapped, double seconds) {
  const formats::ValueRange range = formats::finiteRange(unwrapped);
  char values[96] = "no finite values";
  if (range.any) std::snprintf(values, sizeof values, "unwrapped values from %.4g to %.4g rad", range.lo, range.hi);
  const std::string shape = in.items ? std::to_string(in.items->count) + " " + in.items->noun() +
                                           (in.items->count == 1 ? " of " : "s of ") + in.items->shapeText()
                                     : formats::shapeText(in.wrapped);
  const std::string note = in.wrapped.note.empty() ? "" : " (" + in.wrapped.note + ")";
  char timing[64];
  std::snprintf(timing, sizeof timing, " in %.3f s, ", seconds);
  const Tally tally = tallyOf(in);
  const std::string folded =
      tally.folds.folded > 0 ? "; " + tally.foldWords(in.items ? std::string(in.items->noun()) + "s" : "") : "";
  return "keltrix: " + printable(args.input) + " -> " + printable(args.output) + ": " + shape + timing +
         tally.words() + ", " + values + printable(note) + folded + "\n";
}

}  // namespace

// Every failure names its file.
FileOutcome unwrapFile(const Arguments& args, const MapFormat& inFormat, const MapFormat& outFormat,
                       WorkProgress* progress) {
  std::string current = args.input;
  auto failed = [&](const std::string& what, bool noMemory = false) {
    return FileOutcome{.ok = false, .noMemory = noMemory || isMemoryWords(what), .file = current, .what = what};
  };
  try {
    Input in = readInput(args, inFormat);
    // The outputs are begun before the long part, so that a folder that is
    // missing or not writable is found at once.
    current = args.output;
    PendingFile out(args.output);
    formats::checkWritable(out, outFormat, in.wrapped, in.read, args.write);
    out.reserve(in.wrapped.values.size() * 4);
    std::optional<PendingFile> picture;
    if (!args.picture.empty()) {
      current = args.picture;
      picture.emplace(args.picture);
    }

    current = args.input;
    double seconds = 0;
    const PhaseMap unwrapped = unwrap(args, in, seconds, progress);

    if (progress) progress->step = WorkProgress::writing;
    current = args.output;
    formats::writeMap(out, outFormat, unwrapped, args.write);
    if (picture) {
      current = args.picture;
      formats::writePicture(*picture, in.wrapped, unwrapped, {args.read.stackAxis, args.pictureItem.value_or(0)});
      picture->finish();
    }
    current = args.output;
    out.finish();
    // The summary before the outputs are put in place: one that cannot be
    // written fails the run, which then leaves no output.
    if (progress) progress->step = WorkProgress::done;
    if (!args.quiet) {
      errno = 0;
      if (!printAboveProgress(stdout, summary(args, in, unwrapped, seconds))) {
        const int error = errno;
        current = "standard output";
        return failed("cannot write the summary: " + files::reasonOf(error) + "; the output is not kept");
      }
    }
    if (picture) {
      current = args.picture;
      picture->commit();
    }
    current = args.output;
    out.commit();
    return {.ok = true, .tally = tallyOf(in)};
  } catch (const FileError& e) {
    if (!e.file().empty()) current = e.file();
    return failed(e.what());
  } catch (const UnwrapError& e) {
    if (e.code() == UnwrapErrc::invalidQuality) current = args.quality;
    return failed(e.what(), e.code() == UnwrapErrc::outOfMemory);
  } catch (const std::bad_alloc&) {
    return failed(errorMessage(UnwrapErrc::outOfMemory), true);
  } catch (const fs::filesystem_error& e) {
    return failed(e.code().message());
  } catch (const std::ios_base::failure& e) {
    return failed(e.code().message());
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace keltrix::cli
