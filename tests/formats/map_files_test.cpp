// The program's file machinery on its own: where the large forms of TIFF and
// MAT begin, the pending file's life, and (with KELTRIX_LARGE_TESTS=1, some
// 13 GB of memory and 9 GB of disk) outputs past 4 GiB written whole.
#include <gtest/gtest.h>
#include <matio.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "files/pending_file.h"
#include "formats/format_table.h"
#include "formats/mat/mat_format.h"
#include "formats/raster/raster.h"

namespace fs = std::filesystem;

namespace keltrix::formats {
namespace {

using files::PendingFile;
using raster::needsBigTiff;

TEST(MapFiles, LargeFormsBeginWhereTheSmallOnesEnd) {
  struct Case {
    std::int64_t rows, cols;
    bool bigTiff, mat73;
  };
  const Case cases[] = {
      {1000, 1000, false, false},
      {16384, 32767, false, false},  // 2 GiB less 64 KiB of values: still v5
      {16384, 32768, false, true},   // exactly 2 GiB
      {23170, 23170, false, false},  // just under 2 GiB
      {32768, 32000, false, true},   // 3.9 GiB
      {32768, 32768, true, true},    // 4 GiB: beyond classic TIFF's offsets
      {1, 2147483647, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needsBigTiff(c.rows, c.cols), c.bigTiff) << c.rows << "x" << c.cols;
    EXPECT_EQ(needsMat73(c.rows, c.cols), c.mat73) << c.rows << "x" << c.cols;
  }
}

class PendingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("keltrix-pending-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(PendingFiles, AFileNeverCommittedLeavesNothing) {
  {
    PendingFile out((dir_ / "o.npy").string());
    out.write("abc", 3);
    EXPECT_EQ(entries(), 1u);
  }
  EXPECT_EQ(entries(), 0u);
}

TEST_F(PendingFiles, CommitReplacesTheTargetAndFollowsALink) {
  std::ofstream(dir_ / "real.f32") << "old";
  fs::create_symlink(dir_ / "real.f32", dir_ / "link.f32");
  {
    PendingFile out((dir_ / "link.f32").string());
    out.write("new", 3);
    out.commit();
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.f32"));
  std::ifstream in(dir_ / "real.f32");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
  EXPECT_EQ(entries(), 2u);
}

TEST_F(PendingFiles, ANameAsLongAsAllowedStillGetsAPendingFile) {
  const std::string name = std::string(255 - 4, 'x') + ".npy";
  PendingFile out((dir_ / name).string());
  out.write("x", 1);
  out.commit();
  EXPECT_TRUE(fs::exists(dir_ / name));
}

// A map of rows x cols whose value at k is k's low bits, written through the
// format's writer and checked by reading back with libtiff or libmatio.
PhaseMap largeMap(std::int64_t rows, std::int64_t cols) {
  PhaseMap map;
  map.rows = rows;
  map.cols = cols;
  map.values.resize(static_cast<std::size_t>(rows * cols));
  for (std::size_t k = 0; k < map.values.size(); ++k) map.values[k] = static_cast<float>(k % 1000003);
  return map;
}

TEST_F(PendingFiles, OutputsPastFourGibibytesAreWrittenWhole) {
  if (std::getenv("KELTRIX_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set KELTRIX_LARGE_TESTS=1";
  const std::int64_t rows = 32768, cols = 33000;  // 4.03 GiB of values
  const PhaseMap map = largeMap(rows, cols);
  {
    PendingFile out((dir_ / "big.tif").string());
    writeMap(out, formatOf("big.tif"), map);
    out.commit();
  }
  TIFF* t = TIFFOpen((dir_ / "big.tif").c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  EXPECT_EQ(w, cols);
  EXPECT_EQ(h, rows);
  std::vector<float> line(w);
  ASSERT_EQ(TIFFReadScanline(t, line.data(), h - 1, 0), 1);
  for (std::uint32_t c = 0; c < w; ++c) {
    ASSERT_EQ(line[c], map.values[static_cast<std::size_t>(h - 1) + static_cast<std::size_t>(h) * c]) << c;
  }
  TIFFClose(t);
  fs::remove(dir_ / "big.tif");
  {
    PendingFile out((dir_ / "big.mat").string());
    checkWritable(out, formatOf("big.mat"), map, {});
    writeMap(out, formatOf("big.mat"), map);  // read back whole by the writer itself
    out.commit();
  }
  mat_t* mat = Mat_Open((dir_ / "big.mat").c_str(), MAT_ACC_RDONLY);
  ASSERT_NE(mat, nullptr);
  EXPECT_EQ(Mat_GetVersion(mat), MAT_FT_MAT73);
  Mat_Close(mat);
}

}  // namespace
}  // namespace keltrix::formats
