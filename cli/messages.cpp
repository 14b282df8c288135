/*
 * Prints a failed file's error as one line, with control bytes masked in both the name and the
 * reason.
 */
#include "messages.h"

#include <cstdio>

namespace keltrix::cli {

std::string printable(const std::string& name) {
  std::string out;
  // The unsigned type keeps UTF-8 bytes, 0x80 and up, from comparing as negative; a newline
  // becomes '?'.
  for (unsigned char c : name) out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  return out;
}

int fail(const std::string& file, const std::string& what) {
  std::fprintf(stderr, "keltrix: %s: %s\n", printable(file).c_str(), printable(what).c_str());
  return 1;
}

}  // namespace keltrix::cli
