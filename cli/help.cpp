// The usage line and --help, made from the table of options and the table
// of formats, so that neither lists what the other already says.
#include <string>

#include "options.h"

namespace keltrix::cli {

namespace {

// `text`'s lines, the first after `lead` padded to `width`, the others
// indented as far.
std::string hanging(const std::string& lead, std::string_view text, std::size_t width) {
  // The text starts at column width + 2, counting the two spaces before the lead, and keeps at
  // least two spaces from it. With a width of 16, a lead of 14 characters is padded by two, while
  // one of 15 sends the text to the next line.
  std::string out = "  " + lead;
  out += lead.size() + 1 < width ? std::string(width - lead.size(), ' ') : "\n" + std::string(width + 2, ' ');
  // Indents go in only after newlines inside the text. The last newline is added on return, so a
  // text that already ended in one would leave a line of bare spaces.
  for (char c : text) {
    out += c;
    if (c == '\n') out += std::string(width + 2, ' ');
  }
  return out + "\n";
}

std::string extensionsOf(const MapFormat& f) {
  std::string list;
  // The names are held without a dot, so it is added here, as in ".tif, .tiff". Read-only
  // extensions come last, with nothing to set them apart.
  for (const auto* names : {&f.extensions, &f.readOnlyExtensions}) {
    for (std::string_view e : *names) list += (list.empty() ? "." : ", .") + std::string(e);
  }
  return list;
}

}  // namespace

std::string usageText() {
  std::string line = "usage: keltrix INPUT OUTPUT";
  std::string text;
  for (const Option& o : options()) {
    if (o.name == "--help" || o.name == "--version") continue;
    const std::string item =
        " [" + std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value)) + "]";
    // Wraps between items and never inside one. Fourteen spaces plus the item's own leading space
    // put its bracket under INPUT, which follows the 15 characters of "usage: keltrix ".
    if (line.size() + item.size() > 86) {
      text += line + "\n";
      line = std::string(14, ' ');
    }
    line += item;
  }
  return text + line + "\n       keltrix IN_FOLDER OUT_FOLDER [options]\n";
}

std::string helpText() {
  std::string text =
      "Unwraps a phase map (two dimensions) or volume (three) in radians held in a\n"
      "file: each value plus the whole multiple of 2*pi that makes it continuous,\n"
      "smoothest places first. Row r, column c (and slice s) of the file are row r,\n"
      "column c (and slice s) of the map or volume; a volume is unwrapped as a\n"
      "whole, so its slices share one multiple of 2*pi (--stack-axis unwraps them\n"
      "as maps of their own instead, and the volumes of a four-dimensional array\n"
      "each on its own).\n"
      "\n"
      "Formats, by extension, for INPUT and OUTPUT alike (but those read only):\n";
  for (const MapFormat* f : formats::mapFormats()) text += hanging(extensionsOf(*f), f->help, 16);
  text += "\nOptions:\n";
  for (const Option& o : options()) {
    // An empty help keeps an option out of this list, though usageText can still show it.
    if (o.help.empty()) continue;
    std::string help(o.help);
    // The extra text is joined on before hanging runs, so its lines get the same indent as the
    // rest.
    if (o.moreHelp != nullptr) help += "\n" + o.moreHelp();
    if (!o.formerName.empty()) help += "\n(" + std::string(o.formerName) + ", its former name, is still taken)";
    text += hanging(std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value)), help, 19);
  }
  text +=
      "  --help, --version\n"
      "\n"
      "NaN and Inf values are invalid: they come back unchanged and are never joined,\n"
      "so each connected region of valid pixels is unwrapped on its own. So are a\n"
      "raster's pixels that its mask band marks (its nodata value, a mask in the file\n"
      "or in a .msk beside it, an alpha band), its complex zeros, and the pixels that\n"
      "--mask and --invalid mark; the summary line says how many, and why.\n"
      "\n"
      "With a folder for INPUT, every map file in it (by extension) is unwrapped to\n"
      "a file of the same name and format in OUT_FOLDER, made if missing; a file\n"
      "that fails is listed at the end and the others are written all the same.\n"
      "An OUTPUT that is a symbolic link is written where it leads (made there if\n"
      "missing). The summary is written before an output is put in place: a run\n"
      "whose summary cannot be written fails and leaves no output.\n"
      "Exit status: 0 done, 1 a file is wrong, 2 a usage error.\n";
  return text;
}

}  // namespace keltrix::cli
