// Every map file of a folder, several at once: one output of the same name
// and format per input in the output folder; a file that fails does not stop
// the others, and the failures are listed at the end.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "files/paths.h"
#include "files/pending_registry.h"

#include <keltrix/batch.h>

#include "folder_mode.h"
#include "progress_line.h"
#include "messages.h"
#include "unwrap_file.h"

namespace fs = std::filesystem;

namespace keltrix::cli {

using files::FileError;

namespace {

struct Listing {
  std::vector<fs::path> files;
  std::int64_t skipped = 0;  // folders, and files of no map format
};

Listing mapFilesIn(const fs::path& folder) {
  Listing found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    const bool known = formats::findFormat(entry.path().filename().string()) != nullptr;
    // A file of a map format that is no regular file (a FIFO, a socket)
    // fails on its own, as such, when it is opened.
    if (known && !entry.is_directory(ec)) {
      found.files.push_back(entry.path());
    } else {
      ++found.skipped;
    }
  }
  std::sort(found.files.begin(), found.files.end());
  return found;
}

// A file as the system knows it, links followed: its device and inode.
using Identity = std::pair<dev_t, ino_t>;

std::optional<Identity> identityOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// Outputs of one stem in ENVI and EHdr (.envi, .bil) would share their
// header (STEM.hdr) and its sidecars: for each file, the other's output, or
// "".
std::vector<std::string> sharedHeaders(const std::vector<fs::path>& files, const fs::path& outFolder) {
  std::vector<std::string> other(files.size());
  std::map<std::string, std::size_t> byStem;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!formats::formatOf(files[i].filename().string()).stemHeader) continue;
    const auto [at, added] = byStem.emplace(files[i].stem().string(), i);
    if (added) continue;
    other[i] = (outFolder / files[at->second].filename()).string();
    other[at->second] = (outFolder / files[i].filename()).string();
  }
  return other;
}

}  // namespace

int unwrapFolder(const Arguments& args) {
  const fs::path inFolder(args.input), outFolder(args.output);
  Listing listing;
  try {
    listing = mapFilesIn(inFolder);
  } catch (const fs::filesystem_error& e) {
    return fail(args.input, "cannot list the folder: " + e.code().message());
  }
  // A mask or a quality map kept in the folder is not itself a map to
  // unwrap.
  std::map<Identity, std::string> companions;
  for (const std::string* mask : {&args.mask, &args.invalid, &args.quality}) {
    if (mask->empty()) continue;
    if (const auto id = identityOf(*mask)) {
      companions[*id] = (mask == &args.quality ? "the quality map " : "the mask ") + *mask;
    }
  }
  std::erase_if(listing.files, [&](const fs::path& in) {
    const auto id = identityOf(in.string());
    const bool companion = id && companions.count(*id);
    listing.skipped += companion;
    return companion;
  });
  if (listing.files.empty()) {
    return fail(args.input, "holds no map file (" + formats::extensionList([](const MapFormat&) { return true; }, true) +
                                ")");
  }
  std::error_code ec;
  fs::create_directories(outFolder, ec);
  if (ec || !fs::is_directory(outFolder)) {
    return fail(args.output, "cannot make the output folder: " + (ec ? ec.message() : "it is not a folder"));
  }

  // An output name that links to an input, to the mask or to the quality
  // map, is refused: the inputs are never overwritten.
  std::map<Identity, std::string> inputs;
  for (const fs::path& in : listing.files) {
    if (const auto id = identityOf(in.string())) inputs.emplace(*id, "the input file " + in.string());
  }
  for (const auto& [id, what] : companions) inputs[id] = what;
  const std::vector<std::string> sharing = sharedHeaders(listing.files, outFolder);

  std::vector<FileOutcome> outcomes(listing.files.size());
  auto unwrapOne = [&](std::int64_t i, int threads) {
    const fs::path& in = listing.files[static_cast<std::size_t>(i)];
    Arguments one = args;
    one.input = in.string();
    one.output = (outFolder / in.filename()).string();
    one.threads = threads;
    const MapFormat& format = formats::formatOf(in.filename().string());
    FileOutcome& outcome = outcomes[static_cast<std::size_t>(i)];
    try {
      if (!formats::writes(format, one.output)) {  // .int and the like are read, not written
        throw FileError("." + files::extensionOf(one.output) + " files are read but not written");
      }
      if (const auto id = identityOf(one.output); id && inputs.count(*id)) {
        throw FileError("names " + inputs.at(*id) + "; the inputs are never overwritten");
      }
      if (!sharing[static_cast<std::size_t>(i)].empty()) {
        throw FileError("its header " + in.stem().string() + ".hdr would also be that of " +
                        sharing[static_cast<std::size_t>(i)] + "; rename one of their inputs");
      }
    } catch (const FileError& e) {
      outcome = {.ok = false, .file = one.output, .what = e.what()};
      return JobResult::failed;
    }
    one.read.keepMagnitudes = format.writesAmplitude;
    // Creation options are for the folder's rasters.
    if (format.checkCreationOptions == nullptr) one.write.creationOptions.clear();
    outcome = unwrapFile(one, format, format);
    if (outcome.ok) return JobResult::done;
    // A fault of the mask or the quality map, found for this input: the
    // list of failures names the input, then the file at fault.
    if (outcome.file != one.input && outcome.file != one.output) {
      outcome.what = printable(outcome.file) + ": " + outcome.what;
      outcome.file = one.input;
    }
    return outcome.noMemory ? JobResult::noMemory : JobResult::failed;
  };
  WorkProgress progress;
  progress.step = WorkProgress::unwrapping;
  progress.items = static_cast<std::int64_t>(listing.files.size());
  progress.noun = "file";
  auto job = [&](std::int64_t i, int threads) {
    const JobResult result = unwrapOne(i, threads);
    if (result != JobResult::noMemory) ++progress.itemsDone;  // one refused for memory may run again
    return result;
  };
  // Maps spread over the workers: the files' own, or a stack's.
  // Files at once: no more than the pending files a signal can clean up.
  const int filesAtOnce =
      args.itemsAtOnce > 0 ? args.itemsAtOnce : std::min(threadsOrCores(args.threads), files::kMostPendingOutputs);
  const BatchOptions options{.jobsAtOnce = args.read.stackAxis ? 1 : filesAtOnce, .threads = args.threads};
  {
    const ProgressLine line(!args.quiet, printable(args.input), progress);
    runBatch(progress.items, options, job);
  }

  std::int64_t failures = 0;
  Tally tally;
  for (const FileOutcome& o : outcomes) {
    failures += o.ok ? 0 : 1;
    if (o.ok) tally.add(o.tally);
  }
  const auto count = [](std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const auto total = static_cast<std::int64_t>(outcomes.size());
  bool summaryLost = false;
  if (!args.quiet) {
    std::string line = "keltrix: " + printable(args.input) + " -> " + printable(args.output) + ": " +
                       std::to_string(total - failures) + " of " + count(total, "file", "files") + " unwrapped";
    if (listing.skipped > 0) line += ", " + count(listing.skipped, "other entry", "other entries") + " left alone";
    if (failures < total) line += "; " + tally.words();
    if (tally.folds.folded > 0) {
      const char* nouns = tally.pixels && tally.voxels ? "maps and volumes" : tally.voxels ? "volumes" : "maps";
      line += "; " + tally.foldWords(nouns);
    }
    line += "\n";
    summaryLost = std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0;
    if (summaryLost) fail("standard output", "cannot write the summary: " + files::reasonOf(errno));
  }
  if (failures == 0) return summaryLost ? 1 : 0;
  std::fprintf(stderr, "keltrix: %lld of %s failed:\n", static_cast<long long>(failures),
               count(total, "file", "files").c_str());
  for (const FileOutcome& o : outcomes) {
    if (!o.ok) fail(o.file, o.what);
  }
  return 1;
}

}  // namespace keltrix::cli
