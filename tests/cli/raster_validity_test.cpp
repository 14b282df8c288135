// A raster's valid pixels as GDAL means them: its mask band (the nodata
// value with GDAL's own rounding, a mask in the file or in a .msk beside it,
// an alpha band) marks the invalid ones, and the summary says how many and
// why; the .msk beside an input is checked as the input's other companions
// are. Real bands of any type are read as their values.
#include <gdal.h>
#include <cpl_conv.h>
#include <sys/stat.h>

#include <functional>
#include <limits>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

constexpr int kRows = 6, kCols = 7;

// A GeoTIFF (or, by its extension, ENVI) raster of `bands` bands of
// `type`, band b's values value(b, r, c); `prepare` may set its nodata and
// masks before it is closed.
void makeRaster(const fs::path& path, GDALDataType type, int bands, const std::function<double(int, int, int)>& value,
                const std::vector<const char*>& options = {},
                const std::function<void(GDALDatasetH)>& prepare = nullptr) {
  GDALAllRegister();
  std::vector<const char*> list = options;
  list.push_back(nullptr);
  const char* driver = path.extension() == ".envi" ? "ENVI" : "GTiff";
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName(driver), path.c_str(), kCols, kRows, bands, type,
                               const_cast<char**>(list.data()));
  ASSERT_NE(ds, nullptr);
  for (int b = 1; b <= bands; ++b) {
    std::vector<double> rowMajor;
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) rowMajor.push_back(value(b, r, c));
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, kCols, kRows, rowMajor.data(), kCols, kRows,
                           GDT_Float64, 0, 0),
              CE_None);
  }
  if (prepare) prepare(ds);
  GDALClose(ds);
}

// Writes the mask band of band `b` (0 where `invalid`, 255 elsewhere).
void writeMask(GDALDatasetH ds, int b, int flags, const std::function<bool(int, int)>& invalid) {
  GDALRasterBandH band = GDALGetRasterBand(ds, b);
  ASSERT_EQ(GDALCreateMaskBand(band, flags), CE_None);
  std::vector<std::uint8_t> rowMajor;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) rowMajor.push_back(invalid(r, c) ? 0 : 255);
  ASSERT_EQ(GDALRasterIO(GDALGetMaskBand(band), GF_Write, 0, 0, kCols, kRows, rowMajor.data(), kCols, kRows, GDT_Byte,
                         0, 0),
            CE_None);
}

double phaseAt(int b, int r, int c) { return std::remainder(0.8 * r - 1.3 * c + 0.5 * b, 6.2831853); }
bool everyFifth(int r, int c) { return (r + kRows * c) % 5 == 1; }

struct ValidityCase {
  const char* name;
  std::string input;
  std::function<void(const fs::path&)> make;
  std::function<bool(int, int)> invalid;
  std::string reason;  // in the summary: "N invalid (N <reason>)"
  std::function<double(int, int, int)> value = phaseAt;
  int band = 1;
};

TEST_F(Cli, TheMaskBandSaysWhichPixelsAreValid) {
  const double lowest = -std::numeric_limits<float>::max();
  const auto nodataWhere = [](double nodata) {
    return [nodata](int b, int r, int c) { return everyFifth(r, c) ? nodata : phaseAt(b, r, c); };
  };
  const auto withNodata = [](GDALDataType type, double nodata, const std::function<double(int, int, int)>& value) {
    return [=](const fs::path& p) {
      makeRaster(p, type, 1, value, {}, [nodata](GDALDatasetH ds) { GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), nodata); });
    };
  };
  const auto masked = [](int bands, int flags, int maskedBand, bool internal) {
    return [=](const fs::path& p) {
      CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", internal ? "YES" : "NO");
      makeRaster(p, GDT_Float32, bands, phaseAt, {},
                 [=](GDALDatasetH ds) { writeMask(ds, maskedBand, flags, everyFifth); });
      CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
    };
  };
  const ValidityCase cases[] = {
      // Written as text in six digits, snapped by GDAL onto the float32 limit.
      {"nodata -3.40282e+38", "in.tif", withNodata(GDT_Float32, -3.40282e+38, nodataWhere(lowest)), everyFifth,
       "nodata", nodataWhere(lowest)},
      {"nodata 0.1 of float32 values", "in.tif", withNodata(GDT_Float32, 0.1, nodataWhere(0.1)), everyFifth, "nodata",
       nodataWhere(0.1)},
      {"nodata of Float64", "in.tif", withNodata(GDT_Float64, 1e300, nodataWhere(1e300)), everyFifth, "nodata",
       nodataWhere(1e300)},
      {"nodata of Int16", "in.tif", withNodata(GDT_Int16, -9999, [](int, int r, int c) {
         return everyFifth(r, c) ? -9999.0 : static_cast<double>(r - c);
       }), everyFifth, "nodata", [](int, int r, int c) { return everyFifth(r, c) ? -9999.0 : static_cast<double>(r - c); }},
      {"nodata NaN", "in.tif", withNodata(GDT_Float32, std::nan(""), nodataWhere(std::nan(""))), everyFifth, "nodata",
       nodataWhere(std::nan(""))},
      {"an internal mask", "in.tif", masked(1, GMF_PER_DATASET, 1, true), everyFifth, "masked by its internal mask"},
      {"a .msk beside", "in.tif", masked(1, GMF_PER_DATASET, 1, false), everyFifth, "masked by in.tif.msk"},
      {"a band's own mask in a .msk", "in.tif", masked(2, 0, 2, false), everyFifth, "masked by in.tif.msk",
       phaseAt, 2},
      {"a .msk beside an ENVI raster", "in.envi", masked(1, GMF_PER_DATASET, 1, false), everyFifth,
       "masked by in.envi.msk"},
      {"an alpha band", "in.tif", [](const fs::path& p) {
         makeRaster(p, GDT_UInt16, 2, [](int b, int r, int c) {
           return b == 2 ? (everyFifth(r, c) ? 0.0 : 65535.0) : static_cast<double>(r + 2 * c);
         }, {"ALPHA=YES"});
       }, everyFifth, "transparent in its alpha band",
       [](int b, int r, int c) { return b == 2 ? 0.0 : static_cast<double>(r + 2 * c); }},
      // A mask takes the nodata value's place, as GDAL has it.
      {"a mask and a nodata value", "in.tif", [](const fs::path& p) {
         CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", "YES");
         makeRaster(p, GDT_Float32, 1, [](int b, int r, int c) { return r == 0 ? -9999.0 : phaseAt(b, r, c); }, {},
                    [](GDALDatasetH ds) {
                      GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), -9999);
                      writeMask(ds, 1, GMF_PER_DATASET, everyFifth);
                    });
         CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
       }, everyFifth, "masked by its internal mask",
       [](int b, int r, int c) { return r == 0 ? -9999.0 : phaseAt(b, r, c); }},
  };
  for (const ValidityCase& c : cases) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.make(file(c.input));
    Map want{kRows, kCols, {}};
    int invalid = 0;
    for (int col = 0; col < kCols; ++col) {
      for (int r = 0; r < kRows; ++r) {
        invalid += c.invalid(r, col);
        want.colMajor.push_back(c.invalid(r, col) ? NAN : static_cast<float>(c.value(c.band, r, col)));
      }
    }
    // --no-fold: a nodata value left valid is far from its neighbours.
    const Outcome r = run({file(c.input).string(), file("out.npy").string(), "--band", std::to_string(c.band),
                           "--no-fold"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find(std::to_string(kRows * kCols - invalid) + " pixels unwrapped, " + std::to_string(invalid) +
                         " invalid (" + std::to_string(invalid) + " " + c.reason + ")"),
              std::string::npos)
        << c.name << ": " << r.out;
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(want))) << c.name;
  }
}

// Every real band type is read as its values (rounded once to float32, as
// NumPy's astype(float32) rounds them), and the summary says so. The
// extremes are far beyond one turn: --no-fold keeps the values as read.
TEST_F(Cli, RealBandsOfAnyTypeAreReadAsTheirValues) {
  const struct {
    GDALDataType type;
    double low, high;
  } types[] = {{GDT_Byte, 0, 255},          {GDT_UInt16, 0, 65535},      {GDT_Int16, -32768, 32767},
               {GDT_UInt32, 0, 4294967295.0}, {GDT_Int32, -2147483648.0, 2147483647.0},
               {GDT_Int64, -9007199254740992.0, 9007199254740993.0}, {GDT_UInt64, 0, 18446744073709549568.0},
               {GDT_Float64, -1e30, 1e30}};
  for (const auto& t : types) {
    const auto value = [&](int, int r, int c) {
      const int k = r + kRows * c;
      return k == 0 ? t.low : k == 1 ? t.high : static_cast<double>((k * 7) % 11);
    };
    makeRaster(file("in.tif"), t.type, 1, value);
    Map want{kRows, kCols, {}};
    for (int c = 0; c < kCols; ++c)
      for (int r = 0; r < kRows; ++r) want.colMajor.push_back(static_cast<float>(value(1, r, c)));
    if (t.type == GDT_Int64) want.colMajor[1] = static_cast<float>(std::int64_t{9007199254740993});
    const Outcome r = run({file("in.tif").string(), file("out.npy").string(), "--no-fold"});
    ASSERT_EQ(r.status, 0) << GDALGetDataTypeName(t.type) << ": " << r.err;
    if (t.type != GDT_Float64) {
      EXPECT_NE(r.out.find(std::string("its ") + GDALGetDataTypeName(t.type) + " values taken as radians"),
                std::string::npos)
          << r.out;
    }
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(want))) << GDALGetDataTypeName(t.type);
  }
}

// The .msk beside an input is a file GDAL reads with it: a regular file of
// no more than a mask of the raster can need, and one GDAL takes for the
// raster's mask, or the input is refused.
TEST_F(Cli, AMskBesideTheInputIsCheckedAsItsOtherFilesAre) {
  const auto withMask = [](const Cli& t) {
    CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", "NO");
    makeRaster(t.file("in.tif"), GDT_Float32, 1, phaseAt, {},
               [](GDALDatasetH ds) { writeMask(ds, 1, GMF_PER_DATASET, everyFifth); });
    CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
  };
  const struct {
    const char* name;
    std::function<void(const Cli&)> make;
    std::string says;
  } cases[] = {
      {"a FIFO", [](const Cli& t) {
         makeRaster(t.file("in.tif"), GDT_Float32, 1, phaseAt);
         ASSERT_EQ(mkfifo(t.file("in.tif.msk").c_str(), 0600), 0);
       }, "the file beside it in.tif.msk is a FIFO"},
      {"a link to /dev/zero", [](const Cli& t) {
         makeRaster(t.file("in.tif"), GDT_Float32, 1, phaseAt);
         fs::create_symlink("/dev/zero", t.file("in.tif.msk"));
       }, "in.tif.msk is a device"},
      {"far larger than a mask", [withMask](const Cli& t) {
         withMask(t);
         fs::resize_file(t.file("in.tif.msk"), std::uintmax_t{40} << 20);
       }, "in.tif.msk holds 40.0 MiB, more than a mask of 6x7 can need"},
      {"cut short", [withMask](const Cli& t) {
         withMask(t);
         fs::resize_file(t.file("in.tif.msk"), fs::file_size(t.file("in.tif.msk")) - 20);
       }, "in.tif.msk"},
      {"not a TIFF", [](const Cli& t) {
         makeRaster(t.file("in.tif"), GDT_Float32, 1, phaseAt);
         writeBytes(t.file("in.tif.msk"), "not a mask at all");
       }, "in.tif.msk is no mask GDAL reads for it"},
      {"a mask of another raster", [](const Cli& t) {
         makeRaster(t.file("in.tif"), GDT_Float32, 1, phaseAt);
         CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", "NO");
         GDALDatasetH other = GDALCreate(GDALGetDriverByName("GTiff"), t.file("other.tif").c_str(), 3, 3, 1,
                                         GDT_Float32, nullptr);
         GDALCreateMaskBand(GDALGetRasterBand(other, 1), GMF_PER_DATASET);
         GDALClose(other);
         CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
         fs::rename(t.file("other.tif.msk"), t.file("in.tif.msk"));
         fs::remove(t.file("other.tif"));
       }, "in.tif.msk is no mask GDAL reads for it"},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.make(*this);
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(dir_)) present.push_back(e.path().filename().string());
    const Outcome r = run({file("in.tif").string(), file("out.npy").string()});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    expectOnly(present);
  }
}

}  // namespace
}  // namespace keltrix::cli_test
