// keltrix: unwraps a phase map held in a file.
//   keltrix INPUT OUTPUT [--png PICTURE] [--mask FILE] [--var NAME] [--band N]
//           [--size ROWSxCOLS] [--seed STATE] [--threads T] [--quiet]
// Exit status 0 on success, 1 when a file is wrong, 2 for a usage error. The
// output is written beside its final name and renamed into place only when
// complete, so a failed or interrupted run leaves no partial file and an
// existing output as it was.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "gdal_raster.h"
#include "map_file.h"
#include "phase_unwrap.h"
#include "picture.h"
#include "safe_file.h"

#ifndef KELTRIX_VERSION
#define KELTRIX_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using namespace keltrix::cli;

namespace {

constexpr const char* kUsage =
    "usage: keltrix INPUT OUTPUT [--png PICTURE] [--mask FILE] [--var NAME] [--band N]\n"
    "               [--size ROWSxCOLS] [--seed STATE] [--threads T] [--quiet]\n";

constexpr const char* kHelp =
    "Unwraps a two-dimensional phase map (radians) held in a file: each value\n"
    "plus the whole multiple of 2*pi that makes the map continuous, smoothest\n"
    "places first. Row r, column c of the file are row r, column c of the map.\n"
    "\n"
    "Formats, by extension, for INPUT and OUTPUT alike:\n"
    "  .npy         NumPy float32 or float64, C or Fortran order (written float32, C order)\n"
    "  .mat         MATLAB v5 or v7.3: the variable --var, or the only matrix\n"
    "               (written v5, one single variable named as the input's)\n"
    "  .f32, .raw   little-endian float32, row by row; needs --size\n"
    "  rasters, through GDAL: .tif, .tiff (GeoTIFF), .envi, .bil (header beside),\n"
    "               .nc (netCDF: --var picks a variable), .unw (amplitude and phase),\n"
    "               and for input also .int, .cor, .amp, .slc, .img, .dat, .bip, .bsq:\n"
    "               the band --band (needed when there are several); complex bands are\n"
    "               unwrapped from their argument; nodata and complex zeros are invalid.\n"
    "               Written float32 with nodata NaN, keeping the input's coordinate\n"
    "               system, geotransform or ground control points, and metadata\n"
    "\n"
    "Options:\n"
    "  --png PICTURE      also draw the wrapped and the unwrapped map side by side\n"
    "  --mask FILE        invalid pixels: where FILE (any format above, of the map's\n"
    "                     shape; booleans, integers or floats) is not zero or True;\n"
    "                     they come back as NaN\n"
    "  --var NAME         the variable to read from a .mat or netCDF file\n"
    "  --band N           the band to read from a raster (from 1)\n"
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
  std::string input, output, picture, mask;
  ReadOptions read;
  std::uint32_t seed = 1;
  int threads = 0;
  bool quiet = false;
  bool help = false, version = false;
};

std::int64_t parseCount(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  long long v = -1;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    try {
      v = std::stoll(text, &used);
    } catch (const std::exception&) {
      throw UsageError{what + " is out of range: " + text};
    }
  }
  if (!digits || used != text.size()) throw UsageError{what + " must be a whole number: \"" + text + "\""};
  return v;
}

std::pair<std::int64_t, std::int64_t> parseSize(const std::string& v) {
  const auto x = v.find_first_of("xX");
  if (x == std::string::npos) throw UsageError{"--size must be ROWSxCOLS, such as 480x640: " + v};
  const std::int64_t rows = parseCount(v.substr(0, x), "--size's row count");
  const std::int64_t cols = parseCount(v.substr(x + 1), "--size's column count");
  if (rows == 0 || cols == 0) throw UsageError{"--size must not be empty: " + v};
  return {rows, cols};
}

Arguments parse(int argc, char** argv) {
  Arguments args;
  std::vector<std::string> positional;
  std::vector<std::string> seen;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      args.help = true;
      continue;
    }
    if (a == "--version") {
      args.version = true;
      continue;
    }
    static const char* const known[] = {"--png", "--mask", "--var", "--band", "--size", "--seed", "--threads", "--quiet"};
    if (std::find(std::begin(known), std::end(known), a) == std::end(known)) {
      throw UsageError{"unknown option " + a};
    }
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) throw UsageError{a + " is given twice"};
    seen.push_back(a);
    if (a == "--quiet") {
      args.quiet = true;
      continue;
    }
    if (i + 1 >= argc) throw UsageError{a + " needs a value"};
    const std::string v = argv[++i];
    if (v.rfind("--", 0) == 0 && v.size() > 2) throw UsageError{a + " needs a value, not the option " + v};
    if (a == "--png") {
      args.picture = v;
    } else if (a == "--mask") {
      if (v.empty()) throw UsageError{"--mask needs a file"};
      args.mask = v;
    } else if (a == "--var") {
      if (v.empty()) throw UsageError{"--var needs a variable name"};
      args.read.variable = v;
    } else if (a == "--band") {
      const std::int64_t b = parseCount(v, "--band");
      if (b < 1 || b > 1000000) throw UsageError{"--band must be from 1 to 1000000"};
      args.read.band = static_cast<int>(b);
    } else if (a == "--size") {
      args.read.size = parseSize(v);
    } else if (a == "--seed") {
      const std::int64_t s = parseCount(v, "--seed");
      if (s > 0xFFFFFFFFll) throw UsageError{"--seed must be at most 4294967295"};
      args.seed = static_cast<std::uint32_t>(s);
    } else if (a == "--threads") {
      const std::int64_t t = parseCount(v, "--threads");
      if (t < 1 || t > 4096) throw UsageError{"--threads must be from 1 to 4096"};
      args.threads = static_cast<int>(t);
    }
  }
  if (args.help || args.version) return args;
  if (positional.size() < 2) throw UsageError{"INPUT and OUTPUT are needed"};
  if (positional.size() > 2) {
    throw UsageError{"too many arguments: only INPUT and OUTPUT are given without an option (" +
                     positional[2] + ")"};
  }
  args.input = positional[0];
  args.output = positional[1];
  return args;
}

// A file name as one printable line.
std::string printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  return out;
}

int fail(const std::string& file, const std::string& what) {
  std::fprintf(stderr, "keltrix: %s: %s\n", printable(file).c_str(), printable(what).c_str());
  return 1;
}

bool isPng(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "png";
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Everything after the arguments; every failure names its file.
int run(const Arguments& args, Format inFormat, Format outFormat, Format maskFormat) {
  std::string current = args.input;
  try {
    PhaseMap wrapped = readMap(args.input, inFormat, args.read);
    if (!args.mask.empty()) {
      current = args.mask;
      ReadOptions maskRead{.mask = true};
      if (maskFormat == Format::raw) maskRead.size = std::pair{wrapped.rows, wrapped.cols};
      applyMask(wrapped, readMap(args.mask, maskFormat, maskRead));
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
    unwrapped.variable = wrapped.variable;
    unwrapped.origin = wrapped.origin;
    unwrapped.values.resize(wrapped.values.size());
    keltrix::RandSequence draws(args.seed);
    const keltrix::UnwrapOptions options{.draws = &draws, .threads = args.threads};
    const auto start = std::chrono::steady_clock::now();
    keltrix::unwrapPhaseMap(wrapped.values.data(), unwrapped.values.data(),
                            static_cast<std::int32_t>(wrapped.rows),
                            static_cast<std::int32_t>(wrapped.cols), options);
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
      const std::string note = wrapped.note.empty() ? "" : " (" + wrapped.note + ")";
      std::printf("keltrix: %s -> %s: %lldx%lld in %.3f s, %s%s\n", printable(args.input).c_str(),
                  printable(args.output).c_str(), static_cast<long long>(wrapped.rows),
                  static_cast<long long>(wrapped.cols), seconds, values, printable(note).c_str());
      if (std::fflush(stdout) != 0) return fail("standard output", "cannot write the summary");
    }
    return 0;
  } catch (const FileError& e) {
    return fail(current, e.what());
  } catch (const keltrix::UnwrapError& e) {
    return fail(current, e.what());
  } catch (const std::bad_alloc&) {
    return fail(current, keltrix::errorMessage(keltrix::UnwrapErrc::outOfMemory));
  } catch (const fs::filesystem_error& e) {
    return fail(current, e.code().message());
  } catch (const std::ios_base::failure& e) {
    return fail(current, e.code().message());
  } catch (const std::exception& e) {
    return fail(current, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  installFileSafety();
  Arguments args;
  Format inFormat = Format::npy, outFormat = Format::npy, maskFormat = Format::npy;
  try {
    args = parse(argc, argv);
    if (args.help) {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (args.version) {
      std::printf("keltrix %s\n", KELTRIX_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    try {
      inFormat = formatOf(args.input);
    } catch (const FileError& e) {
      throw UsageError{printable(args.input) + ": " + e.what()};
    }
    try {
      outFormat = formatOf(args.output);
      checkOutputExtension(args.output);
    } catch (const FileError& e) {
      throw UsageError{printable(args.output) + ": " + e.what()};
    }
    if (!args.mask.empty()) {
      try {
        maskFormat = formatOf(args.mask);
      } catch (const FileError& e) {
        throw UsageError{printable(args.mask) + ": " + e.what()};
      }
      if (sameFile(args.mask, args.output) || args.mask == args.output ||
          (!args.picture.empty() && (args.mask == args.picture || sameFile(args.mask, args.picture)))) {
        throw UsageError{"--mask names an output file " + printable(args.mask) + "; the mask is never overwritten"};
      }
    }
    if (args.read.size && inFormat != Format::raw) throw UsageError{"--size is only for raw input files (.f32, .raw)"};
    if (!args.read.variable.empty() && inFormat != Format::mat && inFormat != Format::raster) {
      throw UsageError{"--var is only for .mat and raster (netCDF) input files"};
    }
    if (args.read.band != 0 && inFormat != Format::raster) throw UsageError{"--band is only for raster input files"};
    args.read.keepMagnitudes = outFormat == Format::raster && rasterDriverForOutput(extensionOf(args.output)) == "ROI_PAC";
    if (inFormat == Format::raw && !args.read.size) throw UsageError{"a raw input file needs --size ROWSxCOLS"};
    if (!args.picture.empty() && !isPng(args.picture)) {
      throw UsageError{printable(args.picture) + ": the picture must be a .png file"};
    }
    if (sameFile(args.input, args.output) || (!args.picture.empty() && sameFile(args.input, args.picture))) {
      throw UsageError{"OUTPUT names the input file " + printable(args.input) + "; the input is never overwritten"};
    }
    if (!args.picture.empty() && (args.picture == args.output || sameFile(args.picture, args.output))) {
      throw UsageError{"--png names the OUTPUT file " + printable(args.output)};
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "keltrix: %s (keltrix --help for usage)\n", e.message.c_str());
    return 2;
  }
  return run(args, inFormat, outFormat, maskFormat);
}
