// One input file to one output file: a map or a volume, or a stack of maps whose maps
// are unwrapped several at once, each with a generator of its own started at
// --seed (each as the first map of a fresh process).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ios>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "phase_unwrap.h"
#include "picture.h"
#include "safe_file.h"

namespace fs = std::filesystem;

namespace keltrix::cli {

namespace {

bool isMemoryWords(const std::string& what) {
  return what.rfind(errorMessage(UnwrapErrc::outOfMemory), 0) == 0;
}

// The maps of a stack along `axis`, each into the same place of `unwrapped`.
// Returns the error of the map that stopped it, if one did.
std::optional<std::string> unwrapStack(const PhaseMap& wrapped, PhaseMap& unwrapped, int axis,
                                       const Arguments& args) {
  const std::int64_t dims[3] = {wrapped.rows, wrapped.cols, wrapped.slices};
  const auto shape = mapShapeOf(dims, axis);
  const std::int64_t rows = shape.first, cols = shape.second;  // named, for the job to capture
  // Element (r, c) of map i is at first(i) + r * down + c * across.
  const std::int64_t strides[3] = {1, dims[0], dims[0] * dims[1]};
  const std::int64_t down = axis == 0 ? strides[1] : strides[0];
  const std::int64_t across = axis == 2 ? strides[1] : strides[2];
  const std::int64_t step = strides[axis];
  const auto pixels = static_cast<std::size_t>(rows * cols);

  std::mutex failureMutex;
  std::optional<std::string> failure;
  auto job = [&](std::int64_t i, int threads) {
    RandSequence draws(args.seed);
    const UnwrapOptions options{.draws = &draws, .threads = threads};
    try {
      if (axis == 2) {  // each map lies whole, column by column
        unwrapPhaseMap(wrapped.values.data() + i * step, unwrapped.values.data() + i * step,
                       static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols), options);
        return JobResult::done;
      }
      std::vector<float> in(pixels), out(pixels);
      for (std::int64_t c = 0; c < cols; ++c) {
        for (std::int64_t r = 0; r < rows; ++r) {
          in[static_cast<std::size_t>(r + rows * c)] = wrapped.values[static_cast<std::size_t>(i * step + r * down + c * across)];
        }
      }
      unwrapPhaseMap(in.data(), out.data(), static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols), options);
      for (std::int64_t c = 0; c < cols; ++c) {
        for (std::int64_t r = 0; r < rows; ++r) {
          unwrapped.values[static_cast<std::size_t>(i * step + r * down + c * across)] = out[static_cast<std::size_t>(r + rows * c)];
        }
      }
      return JobResult::done;
    } catch (const UnwrapError& e) {
      if (e.code() == UnwrapErrc::outOfMemory) return JobResult::noMemory;
      std::lock_guard lock(failureMutex);
      if (!failure) failure = "map " + std::to_string(i) + ": " + e.what();
    } catch (const std::bad_alloc&) {
      return JobResult::noMemory;
    }
    return JobResult::failed;
  };
  const std::int64_t failed =
      runBatch(dims[axis], {.workers = args.workers, .threads = args.threads, .stopAtFailure = true}, job);
  if (failed > 0 && !failure) failure = errorMessage(UnwrapErrc::outOfMemory);
  return failure;
}

}  // namespace

std::string printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  return out;
}

int fail(const std::string& file, const std::string& what) {
  std::fprintf(stderr, "keltrix: %s: %s\n", printable(file).c_str(), printable(what).c_str());
  return 1;
}

// Every failure names its file.
FileOutcome unwrapFile(const Arguments& args, Format inFormat, Format outFormat) {
  std::string current = args.input;
  auto failed = [&](const std::string& what, bool noMemory = false) {
    return FileOutcome{.ok = false, .noMemory = noMemory || isMemoryWords(what), .file = current, .what = what};
  };
  try {
    PhaseMap wrapped = readMap(args.input, inFormat, args.read);
    if (!args.mask.empty()) {
      // One map's mask, for a stack every map's.
      current = args.mask;
      const Format maskFormat = formatOf(args.mask);
      const std::int64_t dims[3] = {wrapped.rows, wrapped.cols, wrapped.slices};
      const auto [rows, cols] = args.read.stackAxis ? mapShapeOf(dims, *args.read.stackAxis)
                                                    : std::pair{wrapped.rows, wrapped.cols};
      ReadOptions maskRead{.mask = true};
      if (maskFormat == Format::raw) maskRead.size = std::pair{rows, cols};
      const PhaseMap mask = readMap(args.mask, maskFormat, maskRead);
      if (args.read.stackAxis) {
        applyMaskToStack(wrapped, mask, *args.read.stackAxis);
      } else {
        applyMask(wrapped, mask);
      }
    }

    current = args.input;
    if (!periodicAxesValid(wrapped.rows, wrapped.cols, wrapped.slices, args.periodic)) {
      throw FileError("--wrap-around on " + shapeText(wrapped) + ": " +
                      errorMessage(UnwrapErrc::periodicAxisTooShort));
    }
    // The outputs are begun before the long part, so that a folder that is
    // missing or not writable is found at once.
    current = args.output;
    PendingFile out(args.output);
    checkWritable(out, outFormat, wrapped);
    out.reserve(wrapped.values.size() * 4);
    std::optional<PendingFile> picture;
    if (!args.picture.empty()) {
      current = args.picture;
      picture.emplace(args.picture);
    }

    current = args.input;
    PhaseMap unwrapped;
    unwrapped.rows = wrapped.rows;
    unwrapped.cols = wrapped.cols;
    unwrapped.slices = wrapped.slices;
    unwrapped.rank = wrapped.rank;
    unwrapped.variable = wrapped.variable;
    unwrapped.origin = wrapped.origin;
    unwrapped.nifti = wrapped.nifti;
    unwrapped.values.resize(wrapped.values.size());
    const auto start = std::chrono::steady_clock::now();
    if (args.read.stackAxis) {
      if (const auto failure = unwrapStack(wrapped, unwrapped, *args.read.stackAxis, args)) return failed(*failure);
    } else {
      // A map, or a volume as a whole (of one slice, the map's bits).
      RandSequence draws(args.seed);
      const UnwrapOptions options{.draws = &draws, .threads = args.threads, .periodic = args.periodic};
      unwrapPhaseVolume(wrapped.values.data(), unwrapped.values.data(), static_cast<std::int32_t>(wrapped.rows),
                        static_cast<std::int32_t>(wrapped.cols), static_cast<std::int32_t>(wrapped.slices),
                        options);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    current = args.output;
    writeMap(out, outFormat, unwrapped);
    if (picture) {
      current = args.picture;
      writePicture(*picture, wrapped, unwrapped);
      picture->commit();
    }
    current = args.output;
    out.commit();

    if (!args.quiet) {
      const ValueRange range = finiteRange(unwrapped);
      char values[96] = "no finite values";
      if (range.any) {
        std::snprintf(values, sizeof values, "unwrapped values from %.4g to %.4g rad", range.lo, range.hi);
      }
      std::string shape = shapeText(wrapped);
      if (args.read.stackAxis) {
        const std::int64_t dims[3] = {wrapped.rows, wrapped.cols, wrapped.slices};
        const auto [rows, cols] = mapShapeOf(dims, *args.read.stackAxis);
        shape = std::to_string(dims[*args.read.stackAxis]) + " maps of " + std::to_string(rows) + "x" +
                std::to_string(cols);
      }
      const std::string note = wrapped.note.empty() ? "" : " (" + wrapped.note + ")";
      std::printf("keltrix: %s -> %s: %s in %.3f s, %s%s\n", printable(args.input).c_str(),
                  printable(args.output).c_str(), shape.c_str(), seconds, values, printable(note).c_str());
      if (std::fflush(stdout) != 0) {
        current = "standard output";
        return failed("cannot write the summary");
      }
    }
    return {.ok = true};
  } catch (const FileError& e) {
    return failed(e.what());
  } catch (const UnwrapError& e) {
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
