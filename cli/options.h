// The program's arguments: one table of its options (name, value, what it
// applies to, help), the parser that reads the command line through it, and
// the help text made from it and from the table of formats.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/format_table.h"

namespace keltrix::cli {

using formats::MapFormat;

struct Arguments {
  std::string input, output, picture;
  std::optional<std::int64_t> pictureItem;  // --png-item, from 0
  // --mask: valid where the file is not zero; --invalid: invalid where it is
  // not zero. Either, both or neither.
  std::string mask, invalid;
  std::string quality;  // --quality: larger = more reliable
  // read.stackAxis: --stack-axis; read.periodic: --periodic; read.phaseRange: --phase-range
  formats::ReadOptions read;
  formats::WriteOptions write;  // write.creationOptions: --co
  std::uint32_t seed = 1;
  int threads = 0;
  int itemsAtOnce = 0;  // maps, volumes or files at once; 0: as many as threads
  bool noFold = false;  // values beyond one turn unwrapped as they are
  bool quiet = false;
  bool help = false, version = false;
  std::vector<std::string_view> given;  // the options given, by their names
};

// A wrong command line: exit status 2, with this message.
struct UsageError {
  std::string message;
};

struct Option {
  std::string_view name;   // "--png"
  std::string_view value;  // "PICTURE"; empty for a flag
  std::string_view help;   // lines of the help text, after the name and value
  std::string (*moreHelp)() = nullptr;  // a last line made from another table
  // The input formats it is for (null: every one), and those in words, for
  // the message when it is given for another.
  bool (*appliesTo)(const MapFormat&) = nullptr;
  std::string_view appliesToWords;
  // Reads the value into the arguments. Throws UsageError.
  void (*set)(Arguments&, const std::string& value) = nullptr;
  // The option's former name, still taken (with a note) for a release.
  std::string_view formerName;
  // It may be given more than once, each value adding to the others.
  bool repeatable = false;
};

// Every option, in the order --help lists them.
std::span<const Option> options();

// Reads the command line. Throws UsageError.
Arguments parse(int argc, char** argv);

// Refuses an option given for an input format it does not apply to.
// Throws UsageError.
void checkOptionsApply(const Arguments& args, const MapFormat& input);

std::string usageText();
std::string helpText();

}  // namespace keltrix::cli
