// keltrix_lsq: the least-squares unwrapper on a file, through the readers and
// writers of the keltrix program (.npy, .mat, NIfTI, raw float32, rasters),
// so that the same inputs go through both.
//   keltrix_lsq INPUT OUTPUT [--threads T] [--congruent] [--measure]
//               [--size ROWSxCOLS] [--var NAME] [--band B]
// Prints one line: the shape, the time of the call and of its planning.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/pending_file.h"
#include "files/pending_registry.h"
#include "formats/format_table.h"
#include "least_squares.h"

using namespace keltrix::formats;
using keltrix::files::PendingFile;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: keltrix_lsq INPUT OUTPUT [--threads T] [--congruent] [--measure]\n"
               "                   [--size ROWSxCOLS] [--var NAME] [--band B]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  ReadOptions read;
  keltrix::lsq::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--threads" && hasValue) {
      options.threads = std::atoi(argv[++i]);
    } else if (a == "--congruent") {
      options.congruent = true;
    } else if (a == "--measure") {
      options.planning = keltrix::lsq::Planning::measure;
    } else if (a == "--size" && hasValue) {
      long long r = 0, c = 0;
      if (std::sscanf(argv[++i], "%lldx%lld", &r, &c) != 2) return usage();
      read.size = std::pair<std::int64_t, std::int64_t>{r, c};
    } else if (a == "--var" && hasValue) {
      read.variable = argv[++i];
    } else if (a == "--band" && hasValue) {
      read.band = std::atoi(argv[++i]);
    } else if (a.starts_with("--")) {
      return usage();
    } else if (input.empty()) {
      input = a;
    } else if (output.empty()) {
      output = a;
    } else {
      return usage();
    }
  }
  if (input.empty() || output.empty()) return usage();

  keltrix::files::installFileSafety();
  std::string current = input;
  try {
    const PhaseMap wrapped = readMap(input, formatOf(input), read);
    if (wrapped.rows > INT32_MAX || wrapped.cols > INT32_MAX || wrapped.slices > INT32_MAX) {
      throw FileError("too large");
    }
    current = output;
    PendingFile out(output);
    const MapFormat& outFormat = formatOf(output);
    checkWritable(out, outFormat, wrapped, {{{input}, "the input"}});
    PhaseMap unwrapped = wrapped;
    keltrix::lsq::Timing timing;
    keltrix::lsq::unwrapVolume(wrapped.values.data(), unwrapped.values.data(),
                               static_cast<std::int32_t>(wrapped.rows),
                               static_cast<std::int32_t>(wrapped.cols),
                               static_cast<std::int32_t>(wrapped.slices), options, &timing);
    writeMap(out, outFormat, unwrapped);
    out.finish();
    out.commit();
    std::printf("keltrix_lsq: %s -> %s: %s in %.3f s (planning %.3f s)\n", input.c_str(),
                output.c_str(), shapeText(wrapped).c_str(), timing.total, timing.planning);
  } catch (const FileError& e) {
    std::fprintf(stderr, "keltrix_lsq: %s: %s\n", current.c_str(), e.what());
    return 1;
  }
  return 0;
}
