// Phase in a scanner's units (--phase-range): in every format that holds
// integers (and floats in those units too), the program's bits are its bits
// for the same map converted by hand into radians; integer phase without a
// range, a value outside it and a range that cannot apply are refused,
// saying what to do.
#include <gdal.h>

#include <functional>
#include <numbers>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

// Writes one small phase map in many file formats and number types, runs the command line on it
// with --phase-range, and compares the result bit for bit with what the same map gives once turned
// into radians beforehand. Values travel as doubles, column by column (row r, column c at r +
// kRows * c), from twelveBits or siemensScaled; the writers reorder and narrow them for each
// format, while byHand gives the radians to expect. Later tests take a mask, a stack and the
// refusals. Rows and columns differ in number, so a transposed reading shows.
constexpr int kRows = 12, kCols = 16;

// A smooth wrapped phase held as Siemens' 12 bits: 0 .. 4095, 2048 being 0.
std::vector<double> twelveBits() {
  std::vector<double> raw;
  for (int c = 0; c < kCols; ++c) {
    for (int r = 0; r < kRows; ++r) {
      const double phase = std::remainder(0.7 * r - 0.45 * c + 0.02 * r * c, 2 * std::numbers::pi);
      // A phase of 0 gives floor(0.5 * 4096) = 2048. The remainder can be pi itself, which would
      // give 4096, one more than 12 bits hold, hence the cap at 4095.
      raw.push_back(std::min(4095.0, std::floor((phase + std::numbers::pi) / (2 * std::numbers::pi) * 4096)));
    }
  }
  return raw;
}

// As dcm2niix's Siemens files give them once scaled: 2 * raw - 4096.
std::vector<double> siemensScaled() {
  std::vector<double> v = twelveBits();
  // Raw 0, 2048 and 4095 become -4096, 0 and 4094: the values are even, and the 4095 that ends the
  // siemens range is never reached.
  for (double& x : v) x = 2 * x - 4096;
  return v;
}

// The map converted by hand: LO is -pi, HI + 1 is pi, in double, rounded
// once to float32.
Map byHand(const std::vector<double>& values, double lo, double hi) {
  Map m{kRows, kCols, {}};
  // The width counts whole steps from LO to HI + 1, so -4096,4095 is 8192 wide and 0,4095 is 4096
  // wide.
  const double w = hi + 1 - lo;
  // For -4096,4095 the value -4096 gives (0 - 8192) / 8192, that is -pi, and 0 gives (8192 - 8192)
  // / 8192, exactly 0. The one narrowing to float comes last, because an earlier rounding could
  // change the last bit that the tests compare.
  for (double v : values) m.colMajor.push_back(static_cast<float>(std::numbers::pi * (2 * (v - lo) - w) / w));
  return m;
}

// Bytes of the values (column by column) as T, in C order when `rowMajor`.
template <typename T>
std::string bytesOf(const std::vector<double>& values, bool rowMajor, bool bigEndian = false) {
  std::string out;
  for (int i = 0; i < kRows * kCols; ++i) {
    // Here i is the position in the file and k the place in the column-major values. In C order, i
    // = 17 is row 1, column 1, so k = 1 + 12 * 1 = 13.
    const int k = rowMajor ? (i / kCols) + kRows * (i % kCols) : i;
    out += valueBytes<T>(static_cast<T>(values[static_cast<std::size_t>(k)]), bigEndian);
  }
  return out;
}

// The shape is written as (12, 16) in either order; `fortran` only tells the reader how the bytes
// run. Callers must therefore pass bytes made with rowMajor set to the opposite of `fortran`.
std::string npyOf(const std::string& descr, bool fortran, const std::string& values) {
  return npyHeader(descr, fortran, "(" + std::to_string(kRows) + ", " + std::to_string(kCols) + ")") + values;
}

// A NIfTI-1 map of `datatype`, scaled by slope and inter.
std::string niftiOf(std::int16_t datatype, std::int16_t bits, float slope, float inter, const std::string& values) {
  // NIfTI's first extent varies fastest, so with rows first the values go in column by column,
  // with no reordering.
  return niftiHeaderOf({kRows, kCols}, datatype, bits, slope, inter) + values;
}

// Returns void because gtest's ASSERT macros can only leave a function that returns nothing.
// `data` must hold kRows * kCols elements of the type that cls and type name, column by column as
// MATLAB keeps them.
void writeMatOf(const fs::path& path, matio_classes cls, matio_types type, const void* data, mat_ft version,
                matio_compression compression = MAT_COMPRESSION_NONE) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  ASSERT_NE(mat, nullptr);
  std::size_t dims[2] = {kRows, kCols};
  // The last argument, 0, has matio copy the data, so the const_cast only satisfies the signature
  // and the caller's array is not written to.
  matvar_t* v = Mat_VarCreate("phase", cls, type, 2, dims, const_cast<void*>(data), 0);
  ASSERT_EQ(Mat_VarWrite(mat, v, compression), 0);
  Mat_VarFree(v);
  // The file must be closed before the program is run on it.
  Mat_Close(mat);
}

// A raster of `type` written by GDAL (GeoTIFF, or ENVI for .envi).
void writeRaster(const fs::path& path, GDALDataType type, const std::vector<double>& values) {
  GDALAllRegister();
  // GDAL takes the width first, so columns come before rows here, unlike in the other writers.
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName(path.extension() == ".envi" ? "ENVI" : "GTiff"), path.c_str(),
                               kCols, kRows, 1, type, nullptr);
  ASSERT_NE(ds, nullptr);
  // GDAL's buffers run along the rows, so the column-major values are turned around first.
  std::vector<double> rowMajor;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) rowMajor.push_back(values[static_cast<std::size_t>(r + kRows * c)]);
  // A complex type takes the values as real parts.
  std::vector<double> pairs;
  // Each value is followed by an imaginary part of 1, as GDT_CFloat64 expects its buffer: real and
  // imaginary parts by turns.
  for (double v : rowMajor) pairs.insert(pairs.end(), {v, 1.0});
  const bool complex = GDALDataTypeIsComplex(type);
  // The buffer is always in doubles and GDAL converts to the band's own type; the two zeros at the
  // end mean tightly packed pixels and lines.
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, kCols, kRows,
                         complex ? pairs.data() : rowMajor.data(), kCols, kRows,
                         complex ? GDT_CFloat64 : GDT_Float64, 0, 0),
            CE_None);
  // Closing flushes the raster to disk, without which the program could find an incomplete file.
  GDALClose(ds);
}

// Converts each double to T as a cast would; the callers' values are whole numbers that fit T, so
// nothing is lost.
template <typename T>
std::vector<T> as(const std::vector<double>& values) {
  return std::vector<T>(values.begin(), values.end());
}

// One way of storing the phase, and what the program should make of it. `values` are what the file
// gives after any scaling of its own, column by column, not necessarily the numbers stored in it.
struct RangeCase {
  const char* name;
  std::string input;                         // its file name
  std::function<void(const Cli&)> write;     // writes it
  // The first two must be --phase-range and its value, since the test looks for options[1] in the
  // program's summary.
  std::vector<std::string> options;
  std::vector<double> values;                // the values the range applies to
  // Whole numbers, as the test prints them through long long to match the summary.
  double lo, hi;
};

// Each case is run through the program, then checked against two references made by byHand from
// the case's values: a run of the program on a float32 .npy in radians, and the engine called
// directly.
TEST_F(Cli, PhaseInAScannersUnitsIsTheMapConvertedByHand) {
  // A flat map of 200 serves the uint8 case, since the 12-bit values do not fit in a byte.
  const std::vector<double> raw = twelveBits(), scaled = siemensScaled(), flat200(raw.size(), 200);
  const std::vector<std::string> siemens = {"--phase-range", "siemens"}, bits12 = {"--phase-range", "12bit"};
  const auto bytesFile = [](const std::string& name, std::string bytes) {
    // Captures by value, because the returned function is called long after bytesFile's arguments
    // are gone.
    return [=](const Cli& t) { writeBytes(t.file(name), bytes); };
  };
  std::vector<RangeCase> cases = {
      {"int16 .npy", "a.npy", bytesFile("a.npy", npyOf("<i2", false, bytesOf<std::int16_t>(scaled, true))), siemens,
       scaled, -4096, 4095},
      {"big-endian Fortran int16 .npy", "a.npy",
       bytesFile("a.npy", npyOf(">i2", true, bytesOf<std::int16_t>(scaled, false, true))), siemens, scaled, -4096,
       4095},
      {"uint16 .npy of 12 bits", "a.npy", bytesFile("a.npy", npyOf("<u2", false, bytesOf<std::uint16_t>(raw, true))),
       bits12, raw, 0, 4095},
      {"int64 .npy, a range of its own", "a.npy",
       bytesFile("a.npy", npyOf("<i8", false, bytesOf<std::int64_t>(raw, true))), {"--phase-range", "-100,4195"}, raw,
       -100, 4195},
      {"uint8 .npy", "a.npy", bytesFile("a.npy", npyOf("|u1", false, bytesOf<std::uint8_t>(flat200, true))),
       {"--phase-range", "0,255"}, flat200, 0, 255},
      {"float32 .npy in scanner units", "a.npy",
       bytesFile("a.npy", npyOf("<f4", false, bytesOf<float>(scaled, true))), {"--phase-range", "-4096,4095"}, scaled,
       -4096, 4095},
      {"int16 .mat", "a.mat",
       [&](const Cli& t) {
         // The vector made by as() lives until the end of this statement, which is long enough for
         // the write.
         writeMatOf(t.file("a.mat"), MAT_C_INT16, MAT_T_INT16, as<std::int16_t>(scaled).data(), MAT_FT_MAT5);
       },
       siemens, scaled, -4096, 4095},
      {"compressed uint16 .mat", "a.mat",
       [&](const Cli& t) {
         writeMatOf(t.file("a.mat"), MAT_C_UINT16, MAT_T_UINT16, as<std::uint16_t>(raw).data(), MAT_FT_MAT5,
                    MAT_COMPRESSION_ZLIB);
       },
       bits12, raw, 0, 4095},
      {"int16 NIfTI scaled as dcm2niix writes Siemens phase", "a.nii",
       bytesFile("a.nii", niftiOf(4, 16, 2, -4096, bytesOf<std::int16_t>(raw, false))), siemens, scaled, -4096, 4095},
      {"uint16 NIfTI unscaled", "a.nii", bytesFile("a.nii", niftiOf(512, 16, 0, 0, bytesOf<std::uint16_t>(raw, false))),
       bits12, raw, 0, 4095},
      {"int32 NIfTI of a slope of its own", "a.nii",
       bytesFile("a.nii", niftiOf(8, 32, 0.5f, 3, bytesOf<std::int32_t>(raw, false))), {"--phase-range", "0,2050"},
       [&] {
         std::vector<double> v = raw;
         // The scaled values may have fractions: raw 4095 would give 2050.5, above HI = 2050 but
         // still below HI + 1 = 2051, where the range ends.
         for (double& x : v) x = x * 0.5 + 3;
         return v;
       }(),
       0, 2050},
      {"Int16 GeoTIFF", "a.tif", [&](const Cli& t) { writeRaster(t.file("a.tif"), GDT_Int16, scaled); }, siemens,
       scaled, -4096, 4095},
      {"UInt16 ENVI", "a.envi", [&](const Cli& t) { writeRaster(t.file("a.envi"), GDT_UInt16, raw); }, bits12, raw, 0,
       4095},
      {"raw float32", "a.f32", bytesFile("a.f32", [&] {
         // A raw file has no header, so the values go row by row and --size has to supply the
         // shape.
         std::string b;
         for (int r = 0; r < kRows; ++r)
           for (int c = 0; c < kCols; ++c) b += valueBytes<float>(static_cast<float>(scaled[r + kRows * c]), false);
         return b;
       }()),
       {"--phase-range", "siemens", "--size", std::to_string(kRows) + "x" + std::to_string(kCols)}, scaled, -4096,
       4095},
  };
  // Not every build of matio can write v7.3, which needs HDF5, so this case joins the list only
  // when the probe succeeds.
  if (canWriteMat73(file("probe.mat"))) {
    cases.push_back({"int16 .mat v7.3", "a.mat",
                     [&](const Cli& t) {
                       writeMatOf(t.file("a.mat"), MAT_C_INT16, MAT_T_INT16, as<std::int16_t>(scaled).data(),
                                  MAT_FT_MAT73);
                     },
                     siemens, scaled, -4096, 4095});
  }
  for (const RangeCase& c : cases) {
    // Cases share file names, and ENVI writes a header beside its raster, so everything left by
    // the case before is removed; a stale out.npy could otherwise stand in for a missing one.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.write(*this);
    std::vector<std::string> args = {file(c.input).string(), file("out.npy").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    // The summary must repeat the range as numbers and also as it was typed, for example
    // -4096..4095 and siemens.
    EXPECT_NE(r.out.find("(its values mapped from " + std::to_string(static_cast<long long>(c.lo)) + ".." +
                         std::to_string(static_cast<long long>(c.hi)) + " onto [-pi, pi) by --phase-range " +
                         c.options[1]),
              std::string::npos)
        << c.name << ": " << r.out;
    EXPECT_EQ(r.out.find("taken as radians"), std::string::npos) << c.name << ": " << r.out;
    const Map hand = byHand(c.values, c.lo, c.hi);
    writeNpy(file("hand.npy"), hand, false, false);
    const Outcome h = run({file("hand.npy").string(), file("hand_out.npy").string(), "--quiet"});
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(readNpyOutput(file("hand_out.npy")))) << c.name;
    // Comparing with the engine as well catches a fault that both runs of the program would share.
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(hand))) << c.name;
  }
}

// Siemens' phase as dcm2niix writes it (12 bits with scl_slope 2 and
// scl_inter -4096) under --phase-range siemens, and the same 12 bits unscaled
// under 12bit: the same phase, to the bit.
TEST_F(Cli, SiemensScaledAndItsTwelveBitsUnscaledGiveTheSameBits) {
  const std::vector<double> raw = twelveBits();
  writeBytes(file("scaled.nii"), niftiOf(4, 16, 2, -4096, bytesOf<std::int16_t>(raw, false)));
  writeBytes(file("raw.nii"), niftiOf(4, 16, 1, 0, bytesOf<std::int16_t>(raw, false)));
  ASSERT_EQ(run({file("scaled.nii").string(), file("a.npy").string(), "--phase-range", "siemens", "--quiet"}).status,
            0);
  ASSERT_EQ(run({file("raw.nii").string(), file("b.npy").string(), "--phase-range", "12bit", "--quiet"}).status, 0);
  // Both mappings reach the same quotient: raw 3072 is 2048 once scaled, and (2 * 6144 - 8192) /
  // 8192 and (2 * 3072 - 4096) / 4096 are both 0.5, so pi / 2 either way.
  EXPECT_EQ(bits(readNpyOutput(file("a.npy"))), bits(readNpyOutput(file("b.npy"))));
  EXPECT_EQ(bits(readNpyOutput(file("a.npy"))), bits(engineResult(byHand(raw, 0, 4095))));
}

// A mask is read as a mask, never through the range; a stack of integer maps
// is mapped item by item alike.
TEST_F(Cli, TheRangeIsTheInputsAloneAndHoldsForAStack) {
  const std::vector<double> scaled = siemensScaled();
  writeBytes(file("in.npy"), npyOf("<i2", false, bytesOf<std::int16_t>(scaled, true)));
  // 9999 lies outside the siemens range, so a mask that went through the range would be refused
  // instead of read as marks to keep.
  std::vector<double> marks(scaled.size(), 9999);
  // The one pixel left out is row 5, column 0, as the index runs down the columns.
  marks[5] = 0;
  writeBytes(file("mask.npy"), npyOf("<i2", false, bytesOf<std::int16_t>(marks, true)));
  const Outcome r = run({file("in.npy").string(), file("out.npy").string(), "--phase-range", "siemens", "--mask",
                         file("mask.npy").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 invalid (1 outside the --mask)"), std::string::npos) << r.out;
  Map want = byHand(scaled, -4096, 4095);
  want.colMajor[5] = NAN;
  EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(want)));

  // Three maps along the last axis, in Fortran order: the engine's.
  std::string values;
  std::vector<float> hand;
  for (int k = 0; k < 3; ++k) {
    std::vector<double> item = scaled;
    // The shift makes the three items differ, so a mix-up between them shows; the floor at -4096
    // keeps them in range, as -3500 in item 2 would otherwise become -4524.
    for (double& v : item) v = std::max(-4096.0, v - 512 * k);
    values += bytesOf<std::int16_t>(item, false);
    const Map m = byHand(item, -4096, 4095);
    hand.insert(hand.end(), m.colMajor.begin(), m.colMajor.end());
  }
  // In Fortran order the last axis varies slowest, so the items simply follow one another.
  writeBytes(file("stack.npy"), npyHeader("<i2", true, "(12, 16, 3)") + values);
  std::string handBytes;
  for (float v : hand) handBytes += valueBytes<float>(v, false);
  writeBytes(file("hand.npy"), npyHeader("<f4", true, "(12, 16, 3)") + handBytes);
  ASSERT_EQ(run({file("stack.npy").string(), file("a.npy").string(), "--phase-range", "siemens", "--stack-axis", "2",
                 "--quiet"})
                .status,
            0);
  ASSERT_EQ(run({file("hand.npy").string(), file("b.npy").string(), "--stack-axis", "2", "--quiet"}).status, 0);
  // Whole files are compared here, headers included.
  EXPECT_EQ(slurpFile(file("a.npy")), slurpFile(file("b.npy")));
}

TEST_F(Cli, IntegerPhaseWithoutItsRangeAndValuesOutsideItSayWhatToDo) {
  const std::vector<double> raw = twelveBits();
  std::vector<double> beyond = siemensScaled();
  // 4096 is HI + 1, the first value the range leaves out, so this tests the very edge.
  beyond[7] = 4096;
  writeBytes(file("int.npy"), npyOf("<i2", false, bytesOf<std::int16_t>(raw, true)));
  writeBytes(file("beyond.npy"), npyOf("<i2", false, bytesOf<std::int16_t>(beyond, true)));
  writeBytes(file("bool.npy"), npyOf("|b1", false, std::string(kRows * kCols, '\1')));
  writeBytes(file("int.nii"), niftiOf(4, 16, 0, 0, bytesOf<std::int16_t>(raw, false)));
  // The stored 12 bits would all fit 0,4095; only the scaled values fall below 0, so a refusal
  // shows that the range is applied after the scaling.
  writeBytes(file("scaled.nii"), niftiOf(4, 16, 2, -4096, bytesOf<std::int16_t>(raw, false)));
  writeMatOf(file("int.mat"), MAT_C_INT16, MAT_T_INT16, as<std::int16_t>(raw).data(), MAT_FT_MAT5);
  writeRaster(file("complex.tif"), GDT_CInt16, raw);
  // The three refusals of integer phase given without a range all end in this advice.
  const std::string advice =
      "integer phase: give its range with --phase-range LO,HI (for example --phase-range -4096,4095 for Siemens)";
  const std::string inputs[] = {"int.npy", "beyond.npy", "bool.npy", "int.nii", "scaled.nii", "int.mat", "complex.tif"};
  const BadCase cases[] = {
      {"int16 .npy", {"@/int.npy", "@/out.npy"}, 1,
       "wrong dtype '<i2' (16-bit signed integers); phase is float32 or float64 radians, or " + advice},
      {"int16 NIfTI", {"@/int.nii", "@/out.npy"}, 1,
       "holds INT16 values; phase is float32 or float64 radians, or " + advice},
      {"int16 .mat", {"@/int.mat", "@/out.npy"}, 1,
       "\"phase\" is of class int16: phase is single or double, in radians, or " + advice},
      {"a value beyond", {"@/beyond.npy", "@/out.npy", "--phase-range", "siemens"}, 1,
       "beyond.npy: holds the value 4096, outside --phase-range siemens (values from -4096 up to 4096, not included)"},
      {"below the raw range once scaled", {"@/scaled.nii", "@/out.npy", "--phase-range", "0,4095"}, 1,
       "outside --phase-range 0,4095 (values from 0 up to 4096, not included); the range is of the values its "
       "scl_slope 2 and scl_inter -4096 give, as NiBabel's get_fdata gives them"},
      {"complex", {"@/complex.tif", "@/out.npy", "--phase-range", "siemens"}, 1,
       "holds complex values, whose argument is radians already"},
      {"booleans", {"@/bool.npy", "@/out.npy", "--phase-range", "siemens"}, 1, "booleans only in a mask"},
      {"a range upside down", {"@/int.npy", "@/out.npy", "--phase-range", "5,3"}, 2,
       "--phase-range's LO must be below its HI"},
      {"an unknown name", {"@/int.npy", "@/out.npy", "--phase-range", "philips"}, 2,
       "--phase-range takes LO,HI, two whole numbers such as -4096,4095, or a name (siemens (-4096,4095), 12bit "
       "(0,4095)), not \"philips\""},
      {"a fraction", {"@/int.npy", "@/out.npy", "--phase-range", "-3.5,3"}, 2, "not \"-3.5,3\""},
      {"one number", {"@/int.npy", "@/out.npy", "--phase-range", "4095"}, 2, "not \"4095\""},
      {"an empty end", {"@/int.npy", "@/out.npy", "--phase-range", "0,"}, 2, "not \"0,\""},
      {"too large", {"@/int.npy", "@/out.npy", "--phase-range", "0,9999999999999999"}, 2, "within 2^51"},
      {"given twice", {"@/int.npy", "@/out.npy", "--phase-range", "siemens", "--phase-range", "12bit"}, 2,
       "--phase-range is given twice"},
  };
  for (const BadCase& c : cases) expectRefused(c, {std::begin(inputs), std::end(inputs)});
}

}  // namespace
}  // namespace keltrix::cli_test
