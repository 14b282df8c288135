// keltrix: unwraps a phase map held in a file.
//   keltrix INPUT OUTPUT [--png PICTURE] [--var NAME] [--size ROWSxCOLS]
//           [--seed STATE] [--threads T] [--quiet]
// Exit status 0 on success, 1 when a file is wrong, 2 for a usage error. The
// output is written beside its final name and renamed into place only when
// complete, so a failed run leaves no partial file.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "map_file.h"
#include "phase_unwrap.h"
#include "picture.h"

#ifndef KELTRIX_VERSION
#define KELTRIX_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using namespace keltrix::cli;

namespace {

constexpr const char* kUsage =
    "usage: keltrix INPUT OUTPUT [--png PICTURE] [--var NAME] [--size ROWSxCOLS]\n"
    "               [--seed STATE] [--threads T] [--quiet]\n";

constexpr const char* kHelp =
    "Unwraps a two-dimensional phase map (radians) held in a file: each value\n"
    "plus the whole multiple of 2*pi that makes the map continuous, smoothest\n"
    "places first. Row r, column c of the file are row r, column c of the map.\n"
    "\n"
    "Formats, by extension, for INPUT and OUTPUT alike:\n"
    "  .npy         NumPy float32 or float64, C or Fortran order (written float32, C order)\n"
    "  .tif, .tiff  single-channel float32 or float64 TIFF (written float32)\n"
    "  .mat         MATLAB v5 or v7.3: the variable --var, or the only matrix\n"
    "               (written v5, one single variable named as the input's)\n"
    "  .f32, .raw   little-endian float32, row by row; needs --size\n"
    "\n"
    "Options:\n"
    "  --png PICTURE      also draw the wrapped and the unwrapped map side by side\n"
    "  --var NAME         the variable to read from a .mat file\n"
    "  --size ROWSxCOLS   the shape of a raw file\n"
    "  --seed STATE       start state of the pseudo-random draws (default 1, as\n"
    "                     in a fresh MATLAB or Octave session)\n"
    "  --threads T        worker threads (default: all cores; the result is the same)\n"
    "  --quiet            no summary line\n"
    "  --help, --version\n"
    "\n"
    "NaN and Inf values are invalid: they come back unchanged and are never joined,\n"
    "so each connected region of valid pixels is unwrapped on its own.\n"
    "Exit status: 0 done, 1 a file is wrong, 2 a usage error.\n";

struct UsageError {
  std::string message;
};

struct Arguments {
  std::string input, output, picture;
  ReadOptions read;
  std::uint32_t seed = 1;
  int threads = 0;
  bool quiet = false;
};

std::int64_t parseCount(const std::string& text, const char* what) {
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || v < 0) throw UsageError{std::string(what) + " must be a whole number: " + text};
  return v;
}

Arguments parse(int argc, char** argv) {
  Arguments args;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--png") {
      args.picture = value();
    } else if (a == "--var") {
      args.read.variable = value();
    } else if (a == "--size") {
      const std::string v = value();
      const auto x = v.find_first_of("xX");
      if (x == std::string::npos) throw UsageError{"--size must be ROWSxCOLS: " + v};
      const std::int64_t rows = parseCount(v.substr(0, x), "--size");
      const std::int64_t cols = parseCount(v.substr(x + 1), "--size");
      if (rows == 0 || cols == 0) throw UsageError{"--size must not be empty: " + v};
      args.read.size = {rows, cols};
    } else if (a == "--seed") {
      const std::int64_t s = parseCount(value(), "--seed");
      if (s > 0xFFFFFFFFll) throw UsageError{"--seed must be at most 4294967295"};
      args.seed = static_cast<std::uint32_t>(s);
    } else if (a == "--threads") {
      const std::int64_t t = parseCount(value(), "--threads");
      if (t < 1 || t > 4096) throw UsageError{"--threads must be from 1 to 4096"};
      args.threads = static_cast<int>(t);
    } else if (a == "--quiet") {
      args.quiet = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      throw UsageError{"unknown option " + a};
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) throw UsageError{"INPUT and OUTPUT are needed"};
  args.input = positional[0];
  args.output = positional[1];
  return args;
}

// A file beside `target` that is renamed onto it once complete.
class PendingFile {
 public:
  explicit PendingFile(const std::string& target) : target_(target) {
    std::string pattern = target + ".part-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw FileError("cannot create a file beside it");
    close(fd);
    path_ = pattern;
  }
  ~PendingFile() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  const std::string& path() const { return path_; }
  void commit() {
    std::error_code ec;
    fs::rename(path_, target_, ec);
    if (ec) throw FileError("cannot put it in place: " + ec.message());
    path_.clear();
  }

 private:
  std::string target_, path_;
};

int fail(const std::string& file, const std::string& what) {
  std::fprintf(stderr, "keltrix: %s: %s\n", file.c_str(), what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("keltrix %s\n", KELTRIX_VERSION);
      return 0;
    }
  }
  Arguments args;
  Format inFormat, outFormat;
  try {
    args = parse(argc, argv);
    try {
      inFormat = formatOf(args.input);
    } catch (const FileError& e) {
      throw UsageError{args.input + ": " + e.what()};
    }
    try {
      outFormat = formatOf(args.output);
    } catch (const FileError& e) {
      throw UsageError{args.output + ": " + e.what()};
    }
    if (!args.picture.empty() && fs::path(args.picture).extension() != ".png") {
      throw UsageError{args.picture + ": the picture must be a .png file"};
    }
    std::error_code ec;
    if (fs::equivalent(args.input, args.output, ec) ||
        (!args.picture.empty() && fs::equivalent(args.input, args.picture, ec))) {
      throw UsageError{"OUTPUT names the input file " + args.input + "; the input is never overwritten"};
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "keltrix: %s (keltrix --help for usage)\n", e.message.c_str());
    return 2;
  }

  PhaseMap wrapped;
  try {
    if (!fs::exists(args.input)) return fail(args.input, "no such file");
    wrapped = readMap(args.input, inFormat, args.read);
  } catch (const FileError& e) {
    return fail(args.input, e.what());
  } catch (const std::bad_alloc&) {
    return fail(args.input, "out of memory");
  }

  PhaseMap unwrapped;
  unwrapped.rows = wrapped.rows;
  unwrapped.cols = wrapped.cols;
  unwrapped.variable = wrapped.variable;
  double seconds = 0;
  try {
    unwrapped.values.resize(wrapped.values.size());
    keltrix::RandSequence draws(args.seed);
    const keltrix::UnwrapOptions options{.draws = &draws, .threads = args.threads};
    const auto start = std::chrono::steady_clock::now();
    keltrix::unwrapPhaseMap(wrapped.values.data(), unwrapped.values.data(),
                            static_cast<std::int32_t>(wrapped.rows),
                            static_cast<std::int32_t>(wrapped.cols), options);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } catch (const keltrix::UnwrapError& e) {
    return fail(args.input, e.what());
  } catch (const std::bad_alloc&) {
    return fail(args.input, "out of memory");
  }

  std::string current = args.output;
  try {
    PendingFile out(args.output);
    writeMap(out.path(), outFormat, unwrapped);
    if (!args.picture.empty()) {
      current = args.picture;
      PendingFile picture(args.picture);
      writePicture(picture.path(), wrapped, unwrapped);
      picture.commit();
    }
    current = args.output;
    out.commit();
  } catch (const FileError& e) {
    return fail(current, e.what());
  } catch (const std::bad_alloc&) {
    return fail(current, "out of memory");
  }

  if (!args.quiet) {
    const ValueRange range = finiteRange(unwrapped);
    char values[96] = "no finite values";
    if (range.any) {
      std::snprintf(values, sizeof values, "unwrapped values from %.4g to %.4g rad", range.lo,
                    range.hi);
    }
    std::printf("keltrix: %s -> %s: %lldx%lld in %.3f s, %s\n", args.input.c_str(),
                args.output.c_str(), static_cast<long long>(wrapped.rows),
                static_cast<long long>(wrapped.cols), seconds, values);
  }
  return 0;
}
