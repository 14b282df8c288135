// Rasters through GDAL, run as a user runs the program: complex bands give
// their argument, nodata and complex zeros come back NaN, bands are chosen,
// and every written format reads back through GDAL itself with the
// engine's bits, its companions beside it and nothing else left.
#include <gdal.h>
#include <cpl_conv.h>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

// An ENVI raster: the header as given, then `data` beside it.
void writeEnvi(const Cli& t, const std::string& stem, const std::string& header, const std::string& data) {
  // The header argument must end in a newline, since the fixed lines follow it directly. bsq
  // stores each band whole, one after another, and byte order 0 means little-endian, so `data` has
  // to be laid out that way.
  writeBytes(t.file(stem + ".hdr"), "ENVI\n" + header + "header offset = 0\nfile type = ENVI Standard\n"
                                    "interleave = bsq\nbyte order = 0\n");
  writeBytes(t.file(stem + ".envi"), data);
}

// `type` is ENVI's own data type code. Those used here are 2 for Int16, 4 for Float32, 5 for
// Float64, 6 for complex of two Float32 and 9 for complex of two Float64.
std::string enviShape(int rows, int cols, int type, int bands = 1) {
  return "samples = " + std::to_string(cols) + "\nlines = " + std::to_string(rows) + "\nbands = " +
         std::to_string(bands) + "\ndata type = " + std::to_string(type) + "\n";
}

// Maps are column-major in memory while raster files run along rows, so element (r, c) is fetched
// from r + rows * c. With 2 rows and 3 columns the elements leave in the order 0, 2, 4, 1, 3, 5.
template <typename T>
std::string rowMajorBytes(int rows, int cols, const std::vector<T>& colMajor) {
  std::string b;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) b += valueBytes<T>(colMajor[static_cast<std::size_t>(r + rows * c)], false);
  return b;
}

// Complex values with some zeros (and, at (0, 0), the nodata value 5 in
// the real part).
struct Complex {
  int rows, cols;
  std::vector<double> re, im;  // column-major
};

// Needs at least 11 elements, because indices 3 and 10 are overwritten without a check. The same
// seed and shape are expected to be reused through the returned value, not by a second call.
Complex makeComplex(int rows, int cols, unsigned seed) {
  const Map phase = makeMap(rows, cols, seed);
  Complex z{rows, cols, {}, {}};
  for (std::size_t k = 0; k < phase.colMajor.size(); ++k) {
    // Runs through 0.5 to 6.5, which the scaling below turns into magnitudes of about 62.5 to
    // 812.5. The smallest is still far above 1, so cutting the parts to whole numbers for CInt16
    // adds no further zero pixels, and the largest fits in 16 bits.
    const double amplitude = 0.5 + static_cast<double>(k % 7);
    // Dividing a whole number by 8 leaves a multiple of 0.125, which float32 holds exactly at this
    // size. Narrowing to complex64 therefore changes no value.
    z.re.push_back(std::round(amplitude * std::cos(phase.colMajor[k]) * 1000) / 8);
    z.im.push_back(std::round(amplitude * std::sin(phase.colMajor[k]) * 1000) / 8);
  }
  z.re[3] = z.im[3] = 0;
  // Negative zero must count as zero magnitude too. atan2(-0.0, -0.0) is -pi, not NaN, so a reader
  // that relied on atan2 alone would give this pixel a phase.
  z.re[10] = z.im[10] = -0.0;
  // Only the real part is replaced. Where no nodata value is declared, this pixel stays valid and
  // its argument is atan2(im, 5).
  z.re[0] = 5;
  return z;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The correctly rounded float32 arguments of the values held as complex64
// (or complex128): atan2 in double, rounded once; zeros and nodata (real
// part 5) as NaN.
Map anglesOf(const Complex& z, bool doubles, bool nodata) {
  Map m{z.rows, z.cols, {}};
  for (std::size_t k = 0; k < z.re.size(); ++k) {
    // -0.0 == 0 holds, so the pixel with negative zeros is caught here as well. The nodata test
    // looks at the real part alone, whatever the imaginary part is.
    const bool invalid = (z.re[k] == 0 && z.im[k] == 0) || (nodata && z.re[k] == 5);
    // For complex64 the parts are narrowed first, so that atan2 starts from the values the file
    // really holds. The result is then rounded to float once.
    const double im = doubles ? z.im[k] : static_cast<float>(z.im[k]);
    const double re = doubles ? z.re[k] : static_cast<float>(z.re[k]);
    const float a = static_cast<float>(std::atan2(im, re));
    m.colMajor.push_back(invalid ? kNaN : a);
  }
  return m;
}

// Each pixel is its real part followed by its imaginary part, and pixels go row by row. The ENVI
// inputs and the .int file both use this layout.
std::string complexBytes(const Complex& z, bool doubles) {
  std::string b;
  for (int r = 0; r < z.rows; ++r)
    for (int c = 0; c < z.cols; ++c) {
      const std::size_t k = static_cast<std::size_t>(r + z.rows * c);
      b += doubles ? valueBytes<double>(z.re[k], false) + valueBytes<double>(z.im[k], false)
                   : valueBytes<float>(static_cast<float>(z.re[k]), false) +
                         valueBytes<float>(static_cast<float>(z.im[k]), false);
    }
  return b;
}

// A one-band TIFF of complex 16-bit integers.
void writeCInt16Tiff(const fs::path& path, const Complex& z) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // An ASSERT leaves only this function, so after a failure here the calling test still goes on to
  // its own steps.
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, z.cols);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, z.rows);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  // One sample holds the whole complex number, two 16-bit halves, hence 32 bits with a single
  // sample per pixel.
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_COMPLEXINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // Strips of 2 rows do not divide the 7 rows used by the test: there are four strips, and the
  // last holds one row.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  for (int r = 0; r < z.rows; ++r) {
    std::vector<std::int16_t> line;
    for (int c = 0; c < z.cols; ++c) {
      // The cast would drop fractions and needs the value to fit in 16 bits. The caller passes
      // truncated values, so the expected angles can be computed from the same numbers the file
      // holds.
      line.push_back(static_cast<std::int16_t>(z.re[static_cast<std::size_t>(r + z.rows * c)]));
      line.push_back(static_cast<std::int16_t>(z.im[static_cast<std::size_t>(r + z.rows * c)]));
    }
    TIFFWriteScanline(t, line.data(), r, 0);
  }
  TIFFClose(t);
}

TEST_F(Cli, ComplexBandsGiveTheirArgument) {
  const Complex z = makeComplex(7, 9, 11);
  Complex whole = z;  // CInt16 holds whole numbers
  for (double& v : whole.re) v = std::trunc(v);
  for (double& v : whole.im) v = std::trunc(v);
  // Only this input declares a nodata value. The other two hold the same 5 at (0, 0) as an
  // ordinary real part, which is why their expected maps are made with nodata off.
  writeEnvi(*this, "c32", enviShape(7, 9, 6) + "data ignore value = 5\n", complexBytes(z, false));
  writeEnvi(*this, "c64", enviShape(7, 9, 9), complexBytes(z, true));
  writeCInt16Tiff(file("ci16.tif"), whole);
  struct Case {
    std::string input;
    Map phases;
    std::string type;
  };
  const Case cases[] = {
      {"c32.envi", anglesOf(z, false, true), "CFloat32"},
      {"c64.envi", anglesOf(z, true, false), "CFloat64"},
      {"ci16.tif", anglesOf(whole, false, false), "CInt16"},
  };
  for (const Case& c : cases) {
    const Outcome r = run({file(c.input).string(), file("out.npy").string()});
    ASSERT_EQ(r.status, 0) << c.input << ": " << r.err;
    EXPECT_NE(r.out.find("the phase of its complex values (" + c.type + ")"), std::string::npos) << r.out;
    // The raster has 7 x 9 = 63 pixels. Indices 3 and 10 are zeros in each input, leaving 61, and
    // c32 also loses index 0 to nodata, leaving 60.
    EXPECT_NE(r.out.find(c.input == "c32.envi" ? "60 pixels unwrapped, 3 invalid (1 nodata, 2 of zero magnitude)"
                                                : "61 pixels unwrapped, 2 invalid (2 of zero magnitude)"),
              std::string::npos)
        << r.out;
    const Map got = readNpyOutput(file("out.npy"));
    EXPECT_EQ(bits(got), bits(engineResult(c.phases))) << c.input;
    // With 7 rows these are pixels (3, 0) and (3, 1), the positive and the negative zero. Testing
    // them directly keeps this check independent of what engineResult makes of NaN.
    EXPECT_TRUE(std::isnan(got.colMajor[3]) && std::isnan(got.colMajor[10])) << c.input;
  }
}

TEST_F(Cli, RealBandsWithTheirNodataAndIntegerMasks) {
  const Map m = makeMap(5, 6, 12);
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<std::int16_t> counts;
  Map wantDoubles{5, 6, {}}, wantFloats{5, 6, {}}, wantMasked{5, 6, {}};
  for (std::size_t k = 0; k < m.colMajor.size(); ++k) {
    // 1e300 is beyond float32, so nodata has to be recognised in double before narrowing. The
    // added 1e-9 gives the other pixels digits that float32 cannot keep, so the read has to round
    // them.
    doubles.push_back(k == 7 ? 1e300 : m.colMajor[k] + 1e-9);
    wantDoubles.colMajor.push_back(k == 7 ? kNaN : static_cast<float>(doubles.back()));
    // A float32 band's nodata is compared in float32, as GDAL does.
    floats.push_back(k % 4 == 1 ? static_cast<float>(-9999.1) : m.colMajor[k]);
    wantFloats.colMajor.push_back(k % 4 == 1 ? kNaN : m.colMajor[k]);
    // A mask's own nodata value (0 here) says nothing: not zero is invalid
    // with --invalid.
    counts.push_back(static_cast<std::int16_t>(k % 5 == 0 ? -3 : 0));
    // A pixel is lost if either the mask or the band's nodata says so. Of the 30 pixels the mask
    // marks 6 and nodata 8, with indices 5 and 25 in both, so 12 become NaN.
    wantMasked.colMajor.push_back(k % 5 == 0 || k % 4 == 1 ? kNaN : m.colMajor[k]);
  }
  writeEnvi(*this, "f64", enviShape(5, 6, 5) + "data ignore value = 1e300\n", rowMajorBytes(5, 6, doubles));
  // Read as a double, -9999.1 is not equal to the float32 nearest to it, which is what the pixels
  // hold. A comparison in double would leave those pixels valid.
  writeEnvi(*this, "f32", enviShape(5, 6, 4) + "data ignore value = -9999.1\n", rowMajorBytes(5, 6, floats));
  writeEnvi(*this, "mask", enviShape(5, 6, 2) + "data ignore value = 0\n", rowMajorBytes(5, 6, counts));
  struct Case {
    std::vector<std::string> args;
    Map want;
  };
  const Case cases[] = {
      {{"f64.envi"}, wantDoubles},
      {{"f32.envi"}, wantFloats},
      {{"f32.envi", "--invalid", "mask.envi"}, wantMasked},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {file(c.args[0]).string(), file("out.npy").string()};
    // args[1] is the option itself and is passed as it stands, while args[2] names a file and is
    // turned into a path in the test's folder.
    if (c.args.size() > 1) args.insert(args.end(), {c.args[1], file(c.args[2]).string()});
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.out.find(" nodata"), std::string::npos) << r.out;
    if (c.args.size() > 1) EXPECT_NE(r.out.find("marked by --invalid)"), std::string::npos) << r.out;
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(c.want))) << c.args.size();
  }
  // Integers as phase are read as their values, their nodata invalid.
  Map wantCounts{5, 6, {}};
  // The mask file now serves as the phase input, so its nodata value of 0 does apply. The 6 pixels
  // of -3 (every fifth of 30) remain, and the 24 zeros become NaN.
  for (const std::int16_t v : counts) wantCounts.colMajor.push_back(v == 0 ? kNaN : static_cast<float>(v));
  const Outcome r = run({file("mask.envi").string(), file("out.npy").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("6 pixels unwrapped, 24 invalid (24 nodata)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("its Int16 values taken as radians"), std::string::npos) << r.out;
  EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(wantCounts)));
}

TEST_F(Cli, BandsAreChosenByNumber) {
  const Map a = makeMap(4, 5, 13), b = makeMap(4, 5, 14);
  // Under bsq, joining the two byte strings makes `a` band 1 and `b` band 2. The seeds differ, so
  // reading the wrong band shows up in the bits.
  writeEnvi(*this, "two", enviShape(4, 5, 4, 2) + "band names = {amplitude, phase}\n",
            rowMajorBytes(4, 5, a.colMajor) + rowMajorBytes(4, 5, b.colMajor));
  Outcome r = run({file("two.envi").string(), file("out.npy").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds 2 bands (1 Float32 \"amplitude\", 2 Float32 \"phase\"); choose one with --band N"),
            std::string::npos)
      << r.err;
  r = run({file("two.envi").string(), file("out.npy").string(), "--band", "2", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(b)));
  r = run({file("two.envi").string(), file("out.npy").string(), "--band", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("has 2 bands; --band 3 is not one of them"), std::string::npos) << r.err;
}

// An output read back through GDAL: its one band (or the band given),
// column-major, and its data type.
struct Raster {
  Map map;
  int bands = 0;
  GDALDataType type = GDT_Unknown;
  // True only when a nodata value is set and that value is NaN.
  bool nodataIsNaN = false;
  std::string driver;
};

Raster readWithGdal(const std::string& path, int band = 1) {
  GDALAllRegister();
  Raster out;
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  // This function returns a value, so it cannot use ASSERT. A failed open gives back an empty
  // Raster with no bands and type GDT_Unknown, and the caller's own checks then fail.
  if (!ds) return out;
  out.bands = GDALGetRasterCount(ds);
  out.driver = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
  GDALRasterBandH b = GDALGetRasterBand(ds, band);
  out.type = GDALGetRasterDataType(b);
  int has = 0;
  // The order of the operands matters: the call on the left fills in `has`, which && then reads.
  // Swapped, `has` would still be 0 and the result always false.
  out.nodataIsNaN = std::isnan(GDALGetRasterNoDataValue(b, &has)) && has;
  out.map.rows = GDALGetRasterYSize(ds);
  out.map.cols = GDALGetRasterXSize(ds);
  std::vector<float> rowMajor(static_cast<std::size_t>(out.map.rows) * out.map.cols);
  // GDAL converts to the buffer's type, so this read would succeed for a band of another type too.
  // `type` is recorded apart so that callers can check what the file stores.
  EXPECT_EQ(GDALRasterIO(b, GF_Read, 0, 0, out.map.cols, out.map.rows, rowMajor.data(), out.map.cols,
                         out.map.rows, GDT_Float32, 0, 0),
            CE_None);
  for (int c = 0; c < out.map.cols; ++c)
    for (int r = 0; r < out.map.rows; ++r) out.map.colMajor.push_back(rowMajor[static_cast<std::size_t>(r * out.map.cols + c)]);
  GDALClose(ds);
  return out;
}

TEST_F(Cli, EveryWrittenRasterFormatReadsBackThroughGdal) {
  Map in = makeMap(6, 8, 15);
  // With 6 rows this is pixel (3, 1). The input header declares no nodata value, so NaN has to be
  // taken as invalid by itself.
  in.colMajor[9] = NAN;
  const Map want = engineResult(in);
  writeEnvi(*this, "in", enviShape(6, 8, 4), rowMajorBytes(6, 8, in.colMajor));
  struct Case {
    std::string output, driver;
    std::vector<std::string> beside;  // the companions it comes with
  };
  const Case cases[] = {
      {"out.tif", "GTiff", {}},
      {"out.TIFF", "GTiff", {}},
      {"out.envi", "ENVI", {"out.hdr"}},
      {"out.bil", "EHdr", {"out.hdr"}},
      {"out.nc", "netCDF", {}},
  };
  for (const Case& c : cases) {
    const Outcome r = run({file("in.envi").string(), file(c.output).string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << c.output << ": " << r.err;
    const Raster got = readWithGdal(file(c.output).string());
    EXPECT_EQ(got.driver, c.driver) << c.output;
    EXPECT_EQ(got.type, GDT_Float32) << c.output;
    EXPECT_TRUE(got.nodataIsNaN) << c.output;
    EXPECT_EQ(bits(got.map), bits(want)) << c.output;
    // The nodata value that ENVI and EHdr cannot hold is kept beside.
    std::vector<std::string> expected = {"in.envi", "in.hdr", c.output};
    expected.insert(expected.end(), c.beside.begin(), c.beside.end());
    // An .aux.xml is accepted if it is there but not demanded. Any other unexpected file is left
    // out of the list and makes expectOnly fail.
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name == c.output + ".aux.xml") expected.push_back(name);
    }
    expectOnly(expected);
    // The outputs are cleared between cases while the input pair, whose names begin with "in.",
    // stays. out.envi and out.bil both come with out.hdr, so a leftover header could otherwise
    // pass for the next case's own.
    for (const std::string& name : expected) {
      if (name.rfind("in.", 0) != 0) fs::remove(file(name));
    }
  }
}

TEST_F(Cli, AUnwFileHoldsTheAmplitudeBesideThePhase) {
  const Complex z = makeComplex(5, 7, 16);
  writeBytes(file("ifg.int"), complexBytes(z, false));
  // The .int file is bare pixel data, so the shape comes from this companion: WIDTH is the 7
  // columns and FILE_LENGTH the 5 rows.
  writeBytes(file("ifg.int.rsc"), "WIDTH 7\nFILE_LENGTH 5\n");
  const Outcome r = run({file("ifg.int").string(), file("out.unw").string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Raster amplitude = readWithGdal(file("out.unw").string(), 1), phase = readWithGdal(file("out.unw").string(), 2);
  EXPECT_EQ(amplitude.bands, 2);
  EXPECT_EQ(amplitude.driver, "ROI_PAC");
  Map magnitudes{5, 7, {}};
  for (std::size_t k = 0; k < z.re.size(); ++k) {
    // Both arguments are float, so the float overload of hypot is used, and the comparison below
    // is bit for bit. Zero pixels have amplitude 0 here, although their phase is NaN.
    magnitudes.colMajor.push_back(std::hypot(static_cast<float>(z.re[k]), static_cast<float>(z.im[k])));
  }
  EXPECT_EQ(bits(amplitude.map), bits(magnitudes));
  EXPECT_EQ(bits(phase.map), bits(engineResult(anglesOf(z, false, false))));
  EXPECT_TRUE(fs::exists(file("out.unw.rsc")));
}

// A netCDF file of two variables of y x x float32, written through GDAL's
// multidimensional interface.
void writeTwoVariables(const fs::path& path, const Map& a, const Map& b) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreateMultiDimensional(GDALGetDriverByName("netCDF"), path.c_str(), nullptr, nullptr);
  ASSERT_NE(ds, nullptr);
  GDALGroupH root = GDALDatasetGetRootGroup(ds);
  // The slowest dimension comes first, so y before x matches the row-major buffer written below.
  GDALDimensionH dims[2] = {
      GDALGroupCreateDimension(root, "y", nullptr, nullptr, static_cast<GUInt64>(a.rows), nullptr),
      GDALGroupCreateDimension(root, "x", nullptr, nullptr, static_cast<GUInt64>(a.cols), nullptr)};
  GDALExtendedDataTypeH type = GDALExtendedDataTypeCreate(GDT_Float32);
  // The variables are created in this order, and the error messages checked by the test list them
  // as phase, coherence.
  for (const auto& [name, m] : {std::pair{"phase", a}, std::pair{"coherence", b}}) {
    GDALMDArrayH array = GDALGroupCreateMDArray(root, name, 2, dims, type, nullptr);
    ASSERT_NE(array, nullptr);
    std::vector<float> rowMajor;
    for (int r = 0; r < m.rows; ++r)
      for (int c = 0; c < m.cols; ++c) rowMajor.push_back(m.at(r, c));
    GUInt64 start[2] = {0, 0};
    size_t count[2] = {static_cast<size_t>(m.rows), static_cast<size_t>(m.cols)};
    // The null steps and strides mean step 1 and a packed buffer, so the values must be contiguous
    // with x running fastest.
    EXPECT_TRUE(GDALMDArrayWrite(array, start, count, nullptr, nullptr, type, rowMajor.data(), nullptr, 0));
    GDALMDArrayRelease(array);
  }
  // The handles obtained from GDAL's C interface belong to the caller. Each is released, the
  // arrays inside the loop and the rest here, before the dataset is closed.
  GDALExtendedDataTypeRelease(type);
  GDALDimensionRelease(dims[0]);
  GDALDimensionRelease(dims[1]);
  GDALGroupRelease(root);
  GDALClose(ds);
}

TEST_F(Cli, NetcdfVariablesAreChosenByName) {
  const Map a = makeMap(6, 7, 19), b = makeMap(6, 7, 20);
  writeTwoVariables(file("two.nc"), a, b);
  Outcome r = run({file("two.nc").string(), file("out.npy").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds 2 variables (phase, coherence); choose one with --var NAME"), std::string::npos) << r.err;
  r = run({file("two.nc").string(), file("out.npy").string(), "--var", "gamma"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds no variable \"gamma\" (it holds phase, coherence)"), std::string::npos) << r.err;
  r = run({file("two.nc").string(), file("out.npy").string(), "--var", "coherence", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  // As GDAL itself reads the variable (which way up netCDF rows go is its say).
  const Raster coherence = readWithGdal("NETCDF:\"" + file("two.nc").string() + "\":coherence");
  // A failed open gives a map of 0 rows, so this stops the test before an empty map reaches
  // engineResult.
  ASSERT_EQ(coherence.map.rows, 6);
  EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(coherence.map)));
}

// Tiles and strips, compressed or not, of sizes that do not divide the map.
TEST_F(Cli, TiledAndCompressedTiffsAreReadWhole) {
  const Map m = makeMap(50, 70, 21);
  std::vector<float> rowMajor;
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) rowMajor.push_back(m.at(r, c));
  GDALAllRegister();
  // Each list ends in nullptr because GDAL finds the end of its options that way. For 50 x 70
  // pixels, tiles 16 wide and 32 high make 5 across and 2 down, the last ones only partly filled,
  // and 7-row strips make 8, the last of one row.
  const std::vector<std::vector<const char*>> layouts = {
      {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=32", nullptr},
      {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16", "COMPRESS=DEFLATE", "PREDICTOR=3", nullptr},
      {"BLOCKYSIZE=7", "COMPRESS=LZW", nullptr},
  };
  for (const auto& options : layouts) {
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), file("in.tif").c_str(), m.cols, m.rows, 1, GDT_Float32,
                                 const_cast<char**>(options.data()));
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, m.cols, m.rows, rowMajor.data(), m.cols, m.rows,
                           GDT_Float32, 0, 0),
              CE_None);
    // Closing writes out what GDAL still holds in memory, so it must come before the program opens
    // the file.
    GDALClose(ds);
    const Outcome r = run({file("in.tif").string(), file("out.npy").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << options[0] << ": " << r.err;
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(m))) << options[1];
  }
}

// An old sidecar of an earlier output would describe the new one: it goes.
TEST_F(Cli, AStaleSidecarOfTheOutputIsRemoved) {
  // A .f32 file is raw values without a shape, hence --size on the command line.
  writeRaw(file("in.f32"), makeMap(3, 4, 17));
  writeBytes(file("out.tif.aux.xml"), "<PAMDataset><Metadata><MDI key=\"OLD\">yes</MDI></Metadata></PAMDataset>");
  const Outcome r = run({file("in.f32").string(), file("out.tif").string(), "--size", "3x4", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectOnly({"in.f32", "out.tif"});
}

struct RasterBadCase {
  const char* name;
  std::vector<std::string> args;  // "@/" stands for the folder
  // In these cases 2 goes with what the file names and options already show to be wrong, such as
  // --band 0, and 1 with what depends on the input's content, such as --var on a TIFF.
  int status;
  std::string says;
};

TEST_F(Cli, RasterOptionsAndExtensions) {
  writeNpy(file("m.npy"), makeMap(3, 4, 18), false, false);
  writeTiff(file("m.tif"), makeMap(3, 4, 18), false);
  const RasterBadCase cases[] = {
      {"--band on a .npy file", {"@/m.npy", "@/o.npy", "--band", "1"}, 2, "--band is only for raster input"},
      {"--band 0", {"@/m.tif", "@/o.npy", "--band", "0"}, 2, "--band must be from 1"},
      {"a .int output", {"@/m.npy", "@/o.int"}, 2, ".int files are read but not written"},
      {"--var on a TIFF", {"@/m.tif", "@/o.npy", "--var", "phase"}, 1, "holds no variables to choose from"},
      {"a .unw output from a real map", {"@/m.npy", "@/o.unw"}, 1, "only a complex input has"},
  };
  for (const RasterBadCase& c : cases) {
    std::vector<std::string> args;
    // Only arguments that begin with "@/" are changed: "@/m.npy" becomes m.npy in the test's
    // folder, while "--band" and "1" pass through untouched.
    for (std::string a : c.args) args.push_back(a.rfind("@/", 0) == 0 ? (dir_ / a.substr(2)).string() : a);
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    // A refusal is exactly one line on stderr, so a message that GDAL or libtiff printed as well
    // would fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    // A refused run must leave the inputs as the folder's only files, without a partial output or
    // a companion.
    expectOnly({"m.npy", "m.tif"});
  }
}

}  // namespace
}  // namespace keltrix::cli_test
