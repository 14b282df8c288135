#include "paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace keltrix::files {

std::string folderOf(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

std::string baseOf(const std::string& path) { return fs::path(path).filename().string(); }

std::string extensionOf(const std::string& path) {
  // std::filesystem gives ".tif" no extension (it is all stem); the
  // program writes it as a .tif all the same.
  const std::string base = baseOf(path);
  const auto dot = base.find_last_of('.');
  return dot == std::string::npos ? "" : lowered(base.substr(dot + 1));
}

bool endsWithNoCase(const std::string& name, const std::string& ending) {
  return name.size() >= ending.size() && lowered(name.substr(name.size() - ending.size())) == lowered(ending);
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace keltrix::files
