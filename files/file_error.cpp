/*
 * Turns errno values and byte counts into the wording that file error messages share.
 */
#include "file_error.h"

#include <cstdio>
#include <cstring>

namespace keltrix::files {

std::string reasonOf(int error) { return std::strerror(error); }

std::string bytesInWords(std::uint64_t bytes) {
  if (bytes < 10240) return std::to_string(bytes) + " bytes";
  char text[64];
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  int u = 0;
  // Stops at EiB, the last unit; 1048576 bytes divides twice and gives "1.0 MiB".
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

}  // namespace keltrix::files
