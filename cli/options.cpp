/*
 * Turns the command line into an Arguments value through one table, whose entries hold an option's
 * name, help text and a function that stores its value. parse looks each option up with
 * optionNamed and calls the entry's set, which reads the value with the small parsers at the top
 * and throws UsageError for a bad one. parse also records the options it met in args.given.
 * checkOptionsApply goes through that list later, once the input's format is known, so it must run
 * on what parse returned.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/pending_registry.h"

namespace keltrix::cli {

namespace {

// Lets digits alone through, because std::stoll by itself would read "12abc" as 12 and accept
// "-3". Callers can therefore rely on a result of zero or more.
std::int64_t parseCount(const std::string& text, const std::string& what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError{what + " must be a whole number: \"" + text + "\""};
  }
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    throw UsageError{what + " is out of range: " + text};
  }
}

// Both bounds are allowed values. `what` should begin with the option's name, since parse swaps
// that start of the message for a former name the user typed.
std::int64_t countIn(const std::string& text, const std::string& what, std::int64_t lowest, std::int64_t highest) {
  const std::int64_t v = parseCount(text, what);
  if (v < lowest || v > highest) {
    throw UsageError{what + " must be from " + std::to_string(lowest) + " to " + std::to_string(highest)};
  }
  return v;
}

// rows, cols (or columns) and slices, separated by commas.
std::array<bool, 3> parseAxes(const std::string& v) {
  std::array<bool, 3> axes{};
  std::size_t from = 0;
  for (;;) {
    const auto comma = v.find(',', from);
    // "rows,cols" is cut at position 4 and read on from 5; the second name has no comma after it,
    // so it runs to the end of the text.
    const std::string name = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    int axis = -1;
    if (name == "rows") axis = 0;
    if (name == "cols" || name == "columns") axis = 1;
    if (name == "slices") axis = 2;
    // An empty name ends here too. "rows," yields one, because substr at the very end of the text
    // returns an empty string and does not throw.
    if (axis < 0) {
      throw UsageError{"--periodic takes rows, cols and slices, separated by commas, not \"" + name + "\""};
    }
    // Counted by axis, not by spelling, so "cols,columns" is refused as well.
    if (axes[static_cast<std::size_t>(axis)]) throw UsageError{"--periodic names " + name + " twice"};
    axes[static_cast<std::size_t>(axis)] = true;
    if (comma == std::string::npos) return axes;
    from = comma + 1;
  }
}

// Cuts at the first x: "480x640" gives {480, 640}. In "480x640x3" the second x stays in the column
// part, where parseCount refuses it, as it does the empty part of "x640".
std::pair<std::int64_t, std::int64_t> parseSize(const std::string& v) {
  const auto x = v.find_first_of("xX");
  if (x == std::string::npos) throw UsageError{"--size must be ROWSxCOLS, such as 480x640: " + v};
  const std::int64_t rows = parseCount(v.substr(0, x), "--size's row count");
  const std::int64_t cols = parseCount(v.substr(x + 1), "--size's column count");
  if (rows == 0 || cols == 0) throw UsageError{"--size must not be empty: " + v};
  return {rows, cols};
}

// NAME=VALUE, as gdal_translate's -co takes it.
std::pair<std::string, std::string> parseCreationOption(const std::string& v) {
  // The first equals sign ends the name, so "A=B=C" gives {"A", "B=C"}. "A=" passes with an empty
  // value, while "=B" has no name and is refused.
  const auto equals = v.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw UsageError{"--co takes a GDAL creation option as NAME=VALUE, such as COMPRESS=DEFLATE: \"" + v + "\""};
  }
  return {v.substr(0, equals), v.substr(equals + 1)};
}

// Plain functions, since Option::appliesTo is a function pointer. checkOptionsApply uses that
// pointer both to test the input's format and to choose the formats its message lists.
bool takesVariable(const MapFormat& f) { return f.takesVariable; }
bool takesBand(const MapFormat& f) { return f.takesBand; }
bool needsSize(const MapFormat& f) { return f.needsSize; }
bool holdsStacks(const MapFormat& f) { return f.holdsStacks; }


// The count is part of the type: an entry added without raising it does not compile, while a count
// too high leaves blank entries whose set is null. The set lambdas must capture nothing, or they
// would not convert to function pointers. For an entry with an empty .value, parse takes no
// further word and passes set an empty string.
const std::array<Option, 19> kOptions = {{
    {.name = "--png",
     .value = "PICTURE",
     .help = "also draw the wrapped and the unwrapped map side by side\n"
             "(of a volume, its middle slice; of a stack, its first map\n"
             "or volume, or --png-item's; a NIfTI input as NIfTI viewers\n"
             "show it, its sides labelled)",
     .set = [](Arguments& a, const std::string& v) { a.picture = v; }},
    {.name = "--png-item",
     .value = "N",
     .help = "with --stack-axis, the map or volume --png draws (from 1)",
     .set =
         [](Arguments& a, const std::string& v) {
           // Counted from 1 on the command line but from 0 in Arguments, so "1" is stored as 0.
           a.pictureItem = countIn(v, "--png-item", 1, std::int64_t{1} << 31) - 1;
         }},
    {.name = "--mask",
     .value = "FILE",
     .help = "the pixels to unwrap: where FILE (any format above, of the\n"
             "map's shape; booleans, integers or floats, NaN counting as\n"
             "not zero) is True or not zero, as in brain masks (FSL, SPM)\n"
             "and InSAR water or coherence masks; the others are invalid\n"
             "and come back as NaN. (Python's mask= is the other way\n"
             "round, NumPy's: True marks what is masked out, as --invalid)",
     .set =
         [](Arguments& a, const std::string& v) {
           // planRun takes an empty args.mask to mean that no mask was given, so an empty value,
           // such as an unset shell variable in quotes, would look the same as no --mask at all.
           if (v.empty()) throw UsageError{"--mask needs a file"};
           a.mask = v;
         }},
    {.name = "--invalid",
     .value = "FILE",
     .help = "invalid pixels: where FILE (as for --mask) is True or not\n"
             "zero; they come back as NaN. With --mask too, a pixel is\n"
             "unwrapped where both say it is valid",
     .set =
         [](Arguments& a, const std::string& v) {
           if (v.empty()) throw UsageError{"--invalid needs a file"};
           a.invalid = v;
         }},
    {.name = "--quality",
     .value = "FILE",
     .help = "how far each pixel's phase can be trusted, larger = more\n"
             "reliable, such as a coherence or a magnitude (any format\n"
             "above, of the map's shape, or as --mask for a stack; any\n"
             "real type, each value as the file holds it, made float32).\n"
             "Pairs join in the order of (r1 + r2) * (qmax/q1 + qmax/q2):\n"
             "roughness times unreliability, qmax the largest quality of\n"
             "a valid pixel. NaN, Inf or a negative value at a valid\n"
             "pixel is an error; at an invalid one it is never used",
     .set =
         [](Arguments& a, const std::string& v) {
           if (v.empty()) throw UsageError{"--quality needs a file"};
           a.quality = v;
         }},
    {.name = "--var",
     .value = "NAME",
     .help = "the variable to read from a .mat or netCDF file",
     .appliesTo = takesVariable,
     .appliesToWords = ".mat and raster (netCDF)",
     .set =
         [](Arguments& a, const std::string& v) {
           if (v.empty()) throw UsageError{"--var needs a variable name"};
           a.read.variable = v;
         }},
    {.name = "--band",
     .value = "N",
     .help = "the band to read from a raster (from 1)",
     .appliesTo = takesBand,
     .appliesToWords = "raster",
     .set = [](Arguments& a, const std::string& v) { a.read.band = static_cast<int>(countIn(v, "--band", 1, 1000000)); }},
    {.name = "--size",
     .value = "ROWSxCOLS",
     .help = "the shape of a raw file",
     .appliesTo = needsSize,
     .appliesToWords = "raw",
     .set = [](Arguments& a, const std::string& v) { a.read.size = parseSize(v); }},
    {.name = "--stack-axis",
     .value = "N",
     .help = "INPUT holds a stack (.npy, .mat or NIfTI): a three-\n"
             "dimensional array of maps or a four-dimensional one of\n"
             "volumes, lying along axis N (0 to 3, as NumPy counts; 2\n"
             "for MATLAB's M x N x K maps, 3 for M x N x K x T volumes\n"
             "and a NIfTI time series); each map or volume is\n"
             "unwrapped on its own, several at once, into an OUTPUT of\n"
             "the same shape (.npy, .mat or NIfTI); a --mask or\n"
             "--invalid file is of one map's or volume's shape, for every\n"
             "one, or of the whole stack's",
     .appliesTo = holdsStacks,
     .appliesToWords = ".npy, .mat and NIfTI",
     .set =
         [](Arguments& a, const std::string& v) {
           const std::int64_t n = parseCount(v, "--stack-axis");
           // parseCount has refused a minus sign already, so only the upper end is left to test.
           if (n > 3) throw UsageError{"--stack-axis must be 0, 1, 2 or 3"};
           a.read.stackAxis = static_cast<int>(n);
         }},
    {.name = "--periodic",
     .value = "AXES",
     .help = "the axes whose first and last rows (columns, slices) are\n"
             "neighbours, as on a cylinder or a torus: rows, cols,\n"
             "slices, separated by commas (such as cols or rows,cols);\n"
             "each at least 3 long; with --stack-axis, the axes of\n"
             "each map or volume (the stack's other axes, in order)",
     .set = [](Arguments& a, const std::string& v) { a.read.periodic = parseAxes(v); },
     .formerName = "--wrap-around"},
    {.name = "--phase-range",
     .value = "LO,HI",
     .help = "phase in a scanner's units, such as MRI phase held as\n"
             "integers: the file's values (a NIfTI file's once scaled by\n"
             "its scl_slope and scl_inter, as NiBabel gives them) run from\n"
             "LO to HI, LO being -pi and HI + 1 pi: a value v becomes\n"
             "pi * (2 * (v - LO) - W) / W, W = HI + 1 - LO, in double,\n"
             "rounded once to float32; one outside is an error. Without\n"
             "it, integer phase is refused, but a raster's, which is\n"
             "taken as radians",
     .moreHelp = [] { return "LO,HI may be a name: " + formats::namedPhaseRanges(); },
     .set =
         [](Arguments& a, const std::string& v) {
           try {
             a.read.phaseRange = formats::parsePhaseRange(v);
           } catch (const std::invalid_argument& e) {
             throw UsageError{e.what()};
           }
         }},
    {.name = "--no-fold",
     .help = "unwrap values as they are when neighbours differ by more\n"
             "than 3 pi, as keltrix(A) in MATLAB and Octave does (the\n"
             "engine takes such a step a turn short); by default such a\n"
             "map or volume (each of a stack on its own, after the masks)\n"
             "is folded into [-pi, pi] first, and the summary says so",
     .set = [](Arguments& a, const std::string&) { a.noFold = true; }},
    {.name = "--co",
     .value = "NAME=VALUE",
     .help = "a GDAL creation option for a raster OUTPUT, as\n"
             "gdal_translate's -co (such as COMPRESS=ZSTD or\n"
             "TILED=YES); may be given again for more; over what a\n"
             "GeoTIFF output keeps of the input's blocks and\n"
             "compression; one the driver does not take is an error",
     .set = [](Arguments& a, const std::string& v) { a.write.creationOptions.push_back(parseCreationOption(v)); },
     .repeatable = true},
    {.name = "--seed",
     .value = "STATE",
     .help = "start state of the pseudo-random draws (default 1, as\n"
             "in a fresh MATLAB or Octave session); every map or\n"
             "volume of a stack or a folder starts its own draws there",
     .set =
         [](Arguments& a, const std::string& v) {
           const std::int64_t s = parseCount(v, "--seed");
           // Tested while still 64 bits wide: cast to 32 bits first, 4294967296 would silently
           // become seed 0.
           if (s > 0xFFFFFFFFll) throw UsageError{"--seed must be at most 4294967295"};
           a.seed = static_cast<std::uint32_t>(s);
         }},
    {.name = "--threads",
     .value = "T",
     .help = "threads (default: the cores no other task keeps busy; the result is the same)",
     .set = [](Arguments& a, const std::string& v) { a.threads = static_cast<int>(countIn(v, "--threads", 1, 4096)); }},
    {.name = "--items-at-once",
     .value = "N",
     .help = "maps, volumes or files unwrapped at once, each on its\n"
             "share of the threads (default: as many as threads; the\n"
             "result is the same)",
     .set =
         [](Arguments& a, const std::string& v) {
           // A folder's files each hold pending files a signal must find.
           a.itemsAtOnce = static_cast<int>(countIn(v, "--items-at-once", 1, files::kMostPendingOutputs));
         },
     .formerName = "--workers"},
    {.name = "--quiet", .help = "no summary line, and no progress line (shown on a terminal\nfor work past a second and a half)", .set = [](Arguments& a, const std::string&) { a.quiet = true; }},
    {.name = "--help", .set = [](Arguments& a, const std::string&) { a.help = true; }},
    {.name = "--version", .set = [](Arguments& a, const std::string&) { a.version = true; }},
}};

// Matches whole names, so abbreviations and "--name=value" are not found and give null. A former
// name leads to the same entry as the current one. The test for an empty formerName keeps an empty
// `name` from matching entries that have none.
const Option* optionNamed(const std::string& name) {
  for (const Option& o : kOptions) {
    if (name == o.name || (!o.formerName.empty() && name == o.formerName)) return &o;
  }
  return name == "-h" ? optionNamed("--help") : nullptr;
}

}  // namespace

std::span<const Option> options() { return kOptions; }

// Options and file names may be mixed in any order, since the file names are gathered in
// `positional` and counted after the loop.
Arguments parse(int argc, char** argv) {
  Arguments args;
  std::vector<std::string> positional;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" counts as a file name, being shorter than two characters. After "--" every word
    // does, which is how a file called "-x.npy" can be given.
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    const Option* option = optionNamed(a);
    if (option == nullptr) throw UsageError{"unknown option " + a};
    // `given` holds current names, so "--workers 2 --items-at-once 3" is caught as one option
    // given twice.
    if (std::find(args.given.begin(), args.given.end(), option->name) != args.given.end()) {
      // --help and --version may come twice; anything else says one thing.
      if ((!option->value.empty() && !option->repeatable) || option->name == "--quiet") {
        throw UsageError{a + " is given twice"};
      }
    }
    // The view kept is of the table's name, whose text lasts as long as the program; a view of `a`
    // would dangle once this turn of the loop ends.
    args.given.push_back(option->name);
    std::string value;
    if (!option->value.empty()) {
      if (i + 1 >= argc) throw UsageError{a + " needs a value"};
      value = argv[++i];
      // Catches a forgotten value, as in "--png --quiet". A single dash is let through, because a
      // value may start with a minus sign, such as the low end of --phase-range.
      if (value.rfind("--", 0) == 0 && value.size() > 2) throw UsageError{a + " needs a value, not the option " + value};
    }
    // For "--workers 0" countIn complains about --items-at-once, and the handler changes the start
    // of that message to --workers. It catches by reference, so the bare throw passes the changed
    // message on.
    try {
      option->set(args, value);
    } catch (UsageError& e) {
      // In the words the user gave: a former name stays what it was called.
      if (a != option->name && e.message.rfind(option->name, 0) == 0) e.message.replace(0, option->name.size(), a);
      throw;
    }
  }
  // Comes before the count of file names, so that "--help" works alone. input and output are then
  // still empty, so a caller has to look at help and version before using them.
  if (args.help || args.version) return args;
  if (positional.size() < 2) throw UsageError{"INPUT and OUTPUT are needed"};
  if (positional.size() > 2) {
    throw UsageError{"too many arguments: only INPUT and OUTPUT are given without an option (" + positional[2] +
                     ")"};
  }
  args.input = positional[0];
  args.output = positional[1];
  return args;
}

// Expects `given` as parse fills it: its names come from the table, so optionNamed finds each one
// and its result needs no null test. Defaults are not in the list and so are never refused.
void checkOptionsApply(const Arguments& args, const MapFormat& input) {
  for (std::string_view name : args.given) {
    const Option* option = optionNamed(std::string(name));
    if (option->appliesTo == nullptr || option->appliesTo(input)) continue;
    throw UsageError{std::string(name) + " is only for " + std::string(option->appliesToWords) + " input files (" +
                     formats::extensionList(option->appliesTo, true) + ")"};
  }
}

}  // namespace keltrix::cli
