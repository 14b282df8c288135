// Reads a map through the program's readers and, when an output is named,
// writes it through its writers, without unwrapping: the time and memory of
// a format's reading and writing, measured as a whole process.
//   keltrix_map_io_bench INPUT [OUTPUT] [--size ROWSxCOLS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/pending_file.h"
#include "files/pending_registry.h"
#include "formats/format_table.h"

using namespace keltrix::formats;
using keltrix::files::PendingFile;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: keltrix_map_io_bench INPUT [OUTPUT] [--size ROWSxCOLS]\n");
    return 2;
  }
  std::string input = argv[1], output;
  ReadOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      long long r = 0, c = 0;
      std::sscanf(argv[++i], "%lldx%lld", &r, &c);
      options.size = std::pair<std::int64_t, std::int64_t>{r, c};
    } else {
      output = a;
    }
  }
  keltrix::files::installFileSafety();
  try {
    const PhaseMap map = readMap(input, formatOf(input), options);
    if (!output.empty()) {
      PendingFile out(output);
      writeMap(out, formatOf(output), map);
      out.commit();
    }
  } catch (const FileError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
