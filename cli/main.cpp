// keltrix: unwraps a phase map or volume held in a file, a stack of maps or
// volumes held in one file, or every map file of a folder.
//   keltrix INPUT OUTPUT [--png PICTURE] [--mask FILE] [--var NAME] [--band N]
//           [--size ROWSxCOLS] [--stack-axis N] [--wrap-around AXES]
//           [--seed STATE] [--threads T] [--workers W] [--quiet]
//   keltrix IN_FOLDER OUT_FOLDER [options]
// Exit status 0 on success, 1 when a file is wrong, 2 for a usage error. The
// output is written beside its final name and renamed into place only when
// complete, so a failed or interrupted run leaves no partial file and an
// existing output as it was.
#include <algorithm>
#include <array>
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

#include "commands.h"
#include "gdal_raster.h"
#include "map_file.h"
#include <keltrix/phase_unwrap.h>
#include "safe_file.h"

#ifndef KELTRIX_VERSION
#define KELTRIX_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using namespace keltrix::cli;

namespace {

constexpr const char* kUsage =
    "usage: keltrix INPUT OUTPUT [--png PICTURE] [--mask FILE] [--var NAME] [--band N]\n"
    "               [--size ROWSxCOLS] [--stack-axis N] [--wrap-around AXES] [--seed STATE]\n"
    "               [--threads T] [--workers W] [--quiet]\n"
    "       keltrix IN_FOLDER OUT_FOLDER [options]\n";

constexpr const char* kHelp =
    "Unwraps a phase map (two dimensions) or volume (three) in radians held in a\n"
    "file: each value plus the whole multiple of 2*pi that makes it continuous,\n"
    "smoothest places first. Row r, column c (and slice s) of the file are row r,\n"
    "column c (and slice s) of the map or volume; a volume is unwrapped as a\n"
    "whole, so its slices share one multiple of 2*pi (--stack-axis unwraps them\n"
    "as maps of their own instead, and the volumes of a four-dimensional array\n"
    "each on its own).\n"
    "\n"
    "Formats, by extension, for INPUT and OUTPUT alike:\n"
    "  .npy         NumPy float32 or float64, C or Fortran order, 2 or 3 dimensions\n"
    "               (3 or 4 for a stack; written float32, C order; 3 and 4\n"
    "               dimensions in Fortran order)\n"
    "  .mat         MATLAB v5 or v7.3: the variable --var, or the only matrix or\n"
    "               3-D array (3-D or 4-D for a stack; written v5, one single\n"
    "               variable named as the input's)\n"
    "  .nii, .nii.gz  NIfTI-1 or NIfTI-2 float32 or float64, a volume or with\n"
    "               --stack-axis a time series (written float32; from a NIfTI\n"
    "               input with its header: dimensions, voxel sizes, orientation)\n"
    "  .f32, .raw   little-endian float32, row by row; needs --size (maps only)\n"
    "  rasters, through GDAL: .tif, .tiff (GeoTIFF), .envi, .bil (header beside),\n"
    "               .nc (netCDF: --var picks a variable), .unw (amplitude and phase),\n"
    "               and for input also .int, .cor, .amp, .slc, .img, .dat, .bip, .bsq:\n"
    "               the band --band (needed when there are several); complex bands are\n"
    "               unwrapped from their argument; nodata and complex zeros are invalid.\n"
    "               Written float32 with nodata NaN, keeping the input's coordinate\n"
    "               system, geotransform or ground control points, and metadata\n"
    "               (maps only)\n"
    "\n"
    "Options:\n"
    "  --png PICTURE      also draw the wrapped and the unwrapped map side by side\n"
    "                     (of a volume, its middle slice)\n"
    "  --mask FILE        invalid pixels: where FILE (any format above, of the map's\n"
    "                     shape; booleans, integers or floats) is not zero or True;\n"
    "                     they come back as NaN\n"
    "  --var NAME         the variable to read from a .mat or netCDF file\n"
    "  --band N           the band to read from a raster (from 1)\n"
    "  --size ROWSxCOLS   the shape of a raw file\n"
    "  --stack-axis N     INPUT holds a stack (.npy, .mat or NIfTI): a three-\n"
    "                     dimensional array of maps or a four-dimensional one of\n"
    "                     volumes, lying along axis N (0 to 3, as NumPy counts; 2\n"
    "                     for MATLAB's M x N x K maps, 3 for M x N x K x T volumes\n"
    "                     and a NIfTI time series); each map or volume is\n"
    "                     unwrapped on its own, several at once, into an OUTPUT of\n"
    "                     the same shape (.npy, .mat or NIfTI); a --mask is one\n"
    "                     map's or volume's, for every one\n"
    "  --wrap-around AXES the axes whose first and last rows (columns, slices) are\n"
    "                     neighbours, as on a cylinder or a torus: rows, cols,\n"
    "                     slices, separated by commas (such as cols or rows,cols);\n"
    "                     each at least 3 long; with --stack-axis, the axes of\n"
    "                     each map or volume (the stack's other axes, in order)\n"
    "  --seed STATE       start state of the pseudo-random draws (default 1, as\n"
    "                     in a fresh MATLAB or Octave session); every map or\n"
    "                     volume of a stack or a folder starts its own draws there\n"
    "  --threads T        threads (default: all cores; the result is the same)\n"
    "  --workers W        maps, volumes or files unwrapped at once, each on its\n"
    "                     share of the threads (default: as many as threads; the\n"
    "                     result is the same)\n"
    "  --quiet            no summary line\n"
    "  --help, --version\n"
    "\n"
    "NaN and Inf values are invalid: they come back unchanged and are never joined,\n"
    "so each connected region of valid pixels is unwrapped on its own.\n"
    "\n"
    "With a folder for INPUT, every map file in it (by extension) is unwrapped to\n"
    "a file of the same name and format in OUT_FOLDER, made if missing; a file\n"
    "that fails is listed at the end and the others are written all the same.\n"
    "Exit status: 0 done, 1 a file is wrong, 2 a usage error.\n";

struct UsageError {
  std::string message;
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

// rows, cols (or columns) and slices, separated by commas.
std::array<bool, 3> parseAxes(const std::string& v) {
  std::array<bool, 3> axes{};
  std::size_t from = 0;
  for (;;) {
    const auto comma = v.find(',', from);
    const std::string name = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    int axis = -1;
    if (name == "rows") axis = 0;
    if (name == "cols" || name == "columns") axis = 1;
    if (name == "slices") axis = 2;
    if (axis < 0) {
      throw UsageError{"--wrap-around takes rows, cols and slices, separated by commas, not \"" + name + "\""};
    }
    if (axes[static_cast<std::size_t>(axis)]) throw UsageError{"--wrap-around names " + name + " twice"};
    axes[static_cast<std::size_t>(axis)] = true;
    if (comma == std::string::npos) return axes;
    from = comma + 1;
  }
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
    static const char* const known[] = {"--png",   "--mask",    "--var",     "--band",  "--size",
                                        "--seed",  "--threads", "--workers", "--quiet", "--stack-axis",
                                        "--wrap-around"};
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
    } else if (a == "--workers") {
      const std::int64_t w = parseCount(v, "--workers");
      if (w < 1 || w > 64) throw UsageError{"--workers must be from 1 to 64"};
      args.workers = static_cast<int>(w);
    } else if (a == "--wrap-around") {
      args.periodic = parseAxes(v);
    } else if (a == "--stack-axis") {
      const std::int64_t n = parseCount(v, "--stack-axis");
      if (n > 3) throw UsageError{"--stack-axis must be 0, 1, 2 or 3"};
      args.read.stackAxis = static_cast<int>(n);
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

}  // namespace

int main(int argc, char** argv) {
  installFileSafety();
  Arguments args;
  Format inFormat = Format::npy, outFormat = Format::npy;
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
    if (!args.picture.empty() && args.read.stackAxis) throw UsageError{"--png draws single maps, not stacks"};
    // A folder to a folder (or to a name of no map format, made a folder);
    // a folder to a map file's name is the single-file mistake it looks like.
    std::error_code ec;
    bool outputIsMapFile = true;
    try {
      formatOf(args.output);
    } catch (const FileError&) {
      outputIsMapFile = false;
    }
    if (fs::is_directory(args.input, ec) && (!outputIsMapFile || fs::is_directory(args.output, ec))) {
      if (!args.picture.empty()) throw UsageError{"--png draws single maps, not a folder's"};
      if (fs::exists(args.output, ec) && !fs::is_directory(args.output, ec)) {
        throw UsageError{"INPUT is a folder, so OUTPUT must be one: " + printable(args.output)};
      }
      if (sameFile(args.input, args.output)) {
        throw UsageError{"OUTPUT is the input folder " + printable(args.input) + "; the inputs are never overwritten"};
      }
      if (!args.mask.empty()) {
        try {
          formatOf(args.mask);
        } catch (const FileError& e) {
          throw UsageError{printable(args.mask) + ": " + e.what()};
        }
      }
      return unwrapFolder(args);
    }
    bool inputIsMapFile = true;
    try {
      formatOf(args.input);
    } catch (const FileError&) {
      inputIsMapFile = false;
    }
    // (A folder named as a map file fails as the input it was given as.)
    if (fs::is_directory(args.input, ec) && !inputIsMapFile) {
      throw UsageError{"INPUT " + printable(args.input) + " is a folder, so OUTPUT must be one, not the map file " +
                       printable(args.output)};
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
        formatOf(args.mask);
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
    const auto holdsStacks = [](Format f) { return f == Format::npy || f == Format::mat || f == Format::nifti; };
    if (args.read.stackAxis && (!holdsStacks(inFormat) || !holdsStacks(outFormat))) {
      throw UsageError{"--stack-axis reads and writes .npy, .mat and NIfTI files only"};
    }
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
  const FileOutcome outcome = unwrapFile(args, inFormat, outFormat);
  return outcome.ok ? 0 : fail(outcome.file, outcome.what);
}
