#include "formats/raster/companions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "files/paths.h"

namespace keltrix::formats::raster {

std::string absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path whole = std::filesystem::absolute(path, error);
  if (error) throw FileError("cannot open it: " + error.message());
  return whole.string();
}

namespace {

// Names beside the input that GDAL may read with it: its name or stem
// followed by "." or "_" (in.hdr, in.int.rsc, in.tif.aux.xml, in_RPC.TXT).
bool companionOf(const std::string& name, const std::string& base) {
  const std::string n = files::lowered(name), b = files::lowered(base);
  const auto dot = b.find_last_of('.');
  for (const std::string& stem : {b, dot == std::string::npos ? b : b.substr(0, dot)}) {
    if (n.size() > stem.size() && n.compare(0, stem.size(), stem) == 0 &&
        (n[stem.size()] == '.' || n[stem.size()] == '_')) {
      return true;
    }
  }
  return false;
}

// Headers and sidecars that GDAL reads whole: larger ones are refused.
constexpr std::uint64_t kLargestSidecar = std::uint64_t{64} << 20;

bool readWhole(const std::string& name) {
  const std::string n = files::lowered(name);
  for (const char* end : {".hdr", ".rsc", ".xml", ".aux", ".prj", ".tfw", ".wld", ".txt", ".imd", ".rpb"}) {
    if (n.size() >= std::strlen(end) && n.compare(n.size() - std::strlen(end), std::string::npos, end) == 0) {
      return true;
    }
  }
  return false;
}

// The names in a folder, but "." and "..".
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, closedir);
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace

// The files beside the input that GDAL is shown: regular files only.
CPLStringList siblingsOf(const std::string& path) {
  CPLStringList names;
  const std::string folder = files::folderOf(path), base = files::baseOf(path);
  for (const std::string& name : namesIn(folder)) {
    if (name == base) {
      names.AddString(name.c_str());
      continue;
    }
    if (!companionOf(name, base)) continue;
    struct stat st;
    const std::string full = folder + "/" + name;
    if (stat(full.c_str(), &st) != 0) continue;  // a dangling link names nothing
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      throw FileError("the file beside it " + name + " is " +
                      (S_ISFIFO(st.st_mode) ? std::string("a FIFO (named pipe)")
                                            : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                                         : "not a regular file") +
                      ", not a regular file, and GDAL would read it");
    }
    if (readWhole(name) && static_cast<std::uint64_t>(st.st_size) > kLargestSidecar) {
      throw FileError("the file beside it " + name + " holds " + files::bytesInWords(static_cast<std::uint64_t>(st.st_size)) +
                      ", too much for a header");
    }
    names.AddString(name.c_str());
  }
  return names;
}

// The companions each driver may write beside its file, as suffixes of the
// pending stem (".hdr" replaces the extension, ".EXT.aux.xml" follows it).
std::vector<std::string> companionsOf(const std::string& driver, const std::string& extension) {
  std::vector<std::string> out = {"." + extension + ".aux.xml"};
  if (driver == "ENVI" || driver == "EHdr") {
    out.push_back(".hdr");
    out.push_back(".prj");
    out.push_back(".stx");
  }
  if (driver == "ROI_PAC") out.push_back("." + extension + ".rsc");
  return out;
}

// Files under the pending stem that GDAL wrote and no list foresaw.
std::vector<std::string> writtenUnder(const std::string& stem) {
  std::vector<std::string> suffixes;
  const std::string prefix = files::baseOf(stem);
  for (const std::string& name : namesIn(files::folderOf(stem))) {
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      suffixes.push_back(name.substr(prefix.size()));
    }
  }
  return suffixes;
}

void checkCompanions(const files::PendingFile& out, const std::string& driver, const FilesRead& read) {
  const std::string extension = out.target().substr(std::min(out.target().size(), out.targetStem().size() + 1));
  for (const std::string& suffix : companionsOf(driver, extension)) {
    const std::string name = out.targetStem() + suffix;
    struct stat mine;
    if (stat(name.c_str(), &mine) != 0) continue;
    for (const std::string& f : read.files) {
      struct stat theirs;
      if (stat(f.c_str(), &theirs) == 0 && theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino) {
        throw FileError("it would replace " + files::baseOf(name) + ", a file of " + read.whose +
                        "; the inputs are never overwritten");
      }
    }
  }
}

}  // namespace keltrix::formats::raster
