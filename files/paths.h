// Names of files as the program reads them: a path's folder, its last part
// and its extension, and text compared without regard to case.
#pragma once

#include <string>

namespace keltrix::files {

// The folder a path names its file in ("." for a bare name) and its last
// part, as std::filesystem splits them.
std::string folderOf(const std::string& path);
std::string baseOf(const std::string& path);

// The last extension, lower case, without its dot; "" for none. A name that
// is all extension (".tif") has one: "tif".
std::string extensionOf(const std::string& path);

// Whether the name ends in `ending` (such as ".nii.gz"), in any case.
bool endsWithNoCase(const std::string& name, const std::string& ending);

std::string lowered(std::string text);

}  // namespace keltrix::files
