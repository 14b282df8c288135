// The table of formats: every name the program meets finds its row, in any
// case and by its longest extension, the read-only extensions are never
// written, and no extension belongs to two rows.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "formats/format_table.h"

namespace keltrix::formats {
namespace {

// Runs a list of paths through findFormat, formatOf and writes, then walks mapFormats() to check
// the rules that bind the rows, and last reads the error text for an extension without a row. The
// lookups must agree: where findFormat gives null, formatOf throws FileError. Where a row is
// found, writes still judges the path, since one row can hold both kinds of extension: ROI_PAC
// writes .unw but not .int.
TEST(FormatTable, NamesFindTheirRow) {
  const struct {
    const char* path;
    const char* format;  // nullptr: none
    bool written;
  } cases[] = {
      {"a.npy", "NumPy", true},          {"dir.x/A.NPY", "NumPy", true},   {"b.mat", "MATLAB", true},
      {"v.nii", "NIfTI", true},          {"v.nii.gz", "NIfTI", true},      {"v.NII.GZ", "NIfTI", true},
      {"m.f32", "raw float32", true},    {"m.raw", "raw float32", true},   {"g.tif", "GeoTIFF", true},
      {"g.TIFF", "GeoTIFF", true},       {".tif", "GeoTIFF", true},        {"e.envi", "ENVI", true},
      {"e.bil", "ESRI BIL", true},       {"n.nc", "netCDF", true},         {"u.unw", "ROI_PAC", true},
      {"i.int", "ROI_PAC", false},       {"c.cor", "ROI_PAC", false},      {"x.img", "raster", false},
      {"x.bsq", "raster", false},        {"x.gz", nullptr, false},         {"x.png", nullptr, false},
      {"npy", nullptr, false},           {"a.npy/", nullptr, false},       {"dir.npy/x", nullptr, false},
  };
  for (const auto& c : cases) {
    const MapFormat* f = findFormat(c.path);
    if (c.format == nullptr) {
      EXPECT_EQ(f, nullptr) << c.path;
      EXPECT_THROW(formatOf(c.path), FileError) << c.path;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->name, c.format) << c.path;
    EXPECT_EQ(writes(*f, c.path), c.written) << c.path;
  }
}

TEST(FormatTable, EveryRowReadsAndNoExtensionIsTwoRows) {
  std::set<std::string> seen;
  for (const MapFormat* f : mapFormats()) {
    EXPECT_NE(f->read, nullptr) << f->name;
    EXPECT_FALSE(f->help.empty()) << f->name;
    // Both sides are booleans, so this binds in two directions: a row with a writer lists a
    // written extension, and a row without one lists none.
    EXPECT_EQ(f->write == nullptr, f->extensions.empty()) << f->name << ": written extensions need a writer";
    // One set serves both lists, so an extension that is written and read-only in the same row
    // fails too.
    for (const auto* names : {&f->extensions, &f->readOnlyExtensions}) {
      for (std::string_view e : *names) EXPECT_TRUE(seen.insert(std::string(e)).second) << e << " twice";
    }
    if (f->holdsStacks) EXPECT_TRUE(f->holdsVolumes) << f->name;
  }
}

TEST(FormatTable, AnUnknownExtensionIsToldTheKnownOnes) {
  try {
    formatOf("map.xyz");
    FAIL();
  } catch (const FileError& e) {
    const std::string what = e.what();
    // rfind from position 0 matches only at the start, so the text may go on after these four.
    EXPECT_EQ(what.rfind("unknown extension \".xyz\"; use .npy, .mat, .nii, .nii.gz", 0), 0u) << what;
    EXPECT_NE(what.find(".int"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace keltrix::formats
