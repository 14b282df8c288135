// Masks as the program reads them: in either sense (--mask keeps the pixels
// where its file is not zero, --invalid marks them), each value tested in
// the file's own type (a NIfTI file's after its scaling), for every format;
// of a whole stack's shape as well as one item's; and the summary's counts
// of what was unwrapped and why the rest was not. Quality maps are read as
// masks are, their values kept as the files hold them.
#include <gdal.h>

#include <functional>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

constexpr int kRows = 3, kCols = 4;

// Bytes of the values (column by column, as NIfTI and MATLAB hold them) in
// type T, in C order (row by row) when `rowMajor`.
template <typename T>
std::string bytesOf(const std::vector<double>& values, bool rowMajor) {
  std::string out;
  for (int i = 0; i < kRows * kCols; ++i) {
    const int k = rowMajor ? (i / kCols) + kRows * (i % kCols) : i;
    out += valueBytes<T>(static_cast<T>(values[static_cast<std::size_t>(k)]), false);
  }
  return out;
}

// A NIfTI-1 file of 3 x 4 values of `datatype`, scaled by slope and inter.
std::string niftiOf(std::int16_t datatype, std::int16_t bits, float slope, float inter, const std::string& values) {
  return niftiHeaderOf({kRows, kCols}, datatype, bits, slope, inter) + values;
}

// An ENVI raster's header beside it; its data is `values`.
std::string enviOf(const Cli& t, const std::string& stem, int type, const std::string& values) {
  writeBytes(t.file(stem + ".hdr"), "ENVI\nsamples = " + std::to_string(kCols) + "\nlines = " + std::to_string(kRows) +
                                        "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = " +
                                        std::to_string(type) + "\ninterleave = bsq\nbyte order = 0\n");
  return values;
}

// A one-variable .mat file written by libmatio, as bytes.
std::string matOf(const Cli& t, matio_classes cls, matio_types type, const void* data, int flags,
                  mat_ft version = MAT_FT_MAT5) {
  const fs::path scratch = t.file("scratch.mat");
  mat_t* mat = Mat_CreateVer(scratch.c_str(), nullptr, version);
  if (!mat) return "";
  std::size_t dims[2] = {kRows, kCols};
  matvar_t* v = Mat_VarCreate("m", cls, type, 2, dims, const_cast<void*>(data), flags);
  Mat_VarWrite(mat, v, MAT_COMPRESSION_NONE);
  Mat_VarFree(v);
  Mat_Close(mat);
  const std::string bytes = t.slurpFile(scratch);
  fs::remove(scratch);
  return bytes;
}

// A GeoTIFF of `type` written by GDAL, as bytes.
std::string tiffOf(const Cli& t, GDALDataType type, const std::vector<double>& values) {
  GDALAllRegister();
  const fs::path scratch = t.file("scratch.tif");
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), scratch.c_str(), kCols, kRows, 1, type, nullptr);
  if (!ds) return "";
  std::vector<double> rowMajor;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) rowMajor.push_back(values[static_cast<std::size_t>(r + kRows * c)]);
  const CPLErr written = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, kCols, kRows, rowMajor.data(), kCols,
                                      kRows, GDT_Float64, 0, 0);
  GDALClose(ds);
  const std::string bytes = written == CE_None ? t.slurpFile(scratch) : "";
  fs::remove(scratch);
  return bytes;
}

struct OwnType {
  std::string file;     // its extension names the format
  double value;         // the value under test, in some pixels
  // The file's bytes, holding these values (row r, column c at r + 3c).
  std::function<std::string(Cli&, const std::vector<double>&)> bytes;
  // Whether a value the file holds is read as not zero.
  std::function<bool(double)> nonZero;
};

// Makers of a 3 x 4 file of the values given, stored as T (the type of
// `zero`): a .npy of descriptor `descr`, and a NIfTI of datatype `type` with
// its scaling.
const auto npyOfType = [](const std::string& descr, auto zero) {
  using T = decltype(zero);
  return [descr](Cli&, const std::vector<double>& v) {
    return npyHeader(descr, false, "(3, 4)") + bytesOf<T>(v, true);
  };
};
const auto niftiOfType = [](std::int16_t type, auto zero, float slope, float inter) {
  using T = decltype(zero);
  return [=](Cli&, const std::vector<double>& v) {
    return niftiOf(type, static_cast<std::int16_t>(8 * sizeof(T)), slope, inter, bytesOf<T>(v, false));
  };
};

bool notZero(double v) { return v != 0; }  // NaN is not zero, as NumPy's mask != 0 says

TEST_F(Cli, MaskValuesAreTestedInTheirOwnType) {
  const double tiny = 1e-300, denormal = 5e-324, nan = std::nan("");
  const float tinyFloat = 1e-45f;
  const auto npy = npyOfType;
  const auto nifti = niftiOfType;
  // NiBabel's value: the stored one times slope plus inter, in double.
  auto scaled = [](double slope, double inter) {
    return [=](double v) { return v * slope + inter != 0; };
  };
  std::vector<OwnType> cases = {
      {"f8.npy", tiny, npy("<f8", double{}), notZero},
      {"f8neg0.npy", -0.0, npy("<f8", double{}), notZero},
      {"f8nan.npy", nan, npy("<f8", double{}), notZero},
      {"f8denormal.npy", denormal, npy(">f8", double{}), notZero},
      {"f4denormal.npy", tinyFloat, npy("<f4", float{}), notZero},
      {"i8.npy", 4294967296.0, npy("<i8", std::int64_t{}), notZero},
      {"u2.npy", 65535, npy("|u2", std::uint16_t{}), notZero},
      {"tiny.raw", tinyFloat, [](Cli&, const std::vector<double>& v) { return bytesOf<float>(v, true); }, notZero},
      {"f8.nii", tiny, nifti(64, double{}, 0, 0), notZero},
      {"f8nan.nii", nan, nifti(64, double{}, 1, 0), notZero},
      // uint8 {0, 2} with slope 1 and intercept -2 is {-2, 0}.
      {"u8.nii", 2, nifti(2, std::uint8_t{}, 1, -2), scaled(1, -2)},
      {"i16.nii", 3, nifti(4, std::int16_t{}, 0.5f, -1.5f), scaled(0.5, -1.5)},
      {"i32.nii.gz", -7, nifti(8, std::int32_t{}, 2, 14), scaled(2, 14)},
      {"u16.nii", 1, nifti(512, std::uint16_t{}, 0.25f, 0), scaled(0.25, 0)},
      {"i64.nii", 1, nifti(1024, std::int64_t{}, 1e-30f, 0), scaled(static_cast<double>(1e-30f), 0)},
      {"f4.nii", 1, nifti(16, float{}, 2, -2), scaled(2, -2)},
      {"unscaled.nii", 5, nifti(2, std::uint8_t{}, 0, 7), notZero},  // slope 0: no scaling at all
      {"f64.envi", tiny, [](Cli& t, const std::vector<double>& v) { return enviOf(t, "f64", 5, bytesOf<double>(v, true)); },
       notZero},
      {"i64.tif", 1, [](Cli& t, const std::vector<double>& v) { return tiffOf(t, GDT_Int64, v); }, notZero},
      {"f64.tif", denormal, [](Cli& t, const std::vector<double>& v) { return tiffOf(t, GDT_Float64, v); }, notZero},
      {"tiny.mat", tiny, [](Cli& t, const std::vector<double>& v) {
         return matOf(t, MAT_C_DOUBLE, MAT_T_DOUBLE, v.data(), 0);
       }, notZero},
      {"int8.mat", -1, [](Cli& t, const std::vector<double>& v) {
         std::vector<std::int8_t> i(v.begin(), v.end());
         return matOf(t, MAT_C_INT8, MAT_T_INT8, i.data(), 0);
       }, notZero},
  };
  if (canWriteMat73(file("probe.mat"))) {
    cases.push_back({"tiny73.mat", tiny, [](Cli& t, const std::vector<double>& v) {
                       return matOf(t, MAT_C_DOUBLE, MAT_T_DOUBLE, v.data(), 0, MAT_FT_MAT73);
                     }, notZero});
    cases.push_back({"logical73.mat", 1, [](Cli& t, const std::vector<double>& v) {
                       std::vector<std::uint8_t> b(v.begin(), v.end());
                       return matOf(t, MAT_C_UINT8, MAT_T_UINT8, b.data(), MAT_F_LOGICAL, MAT_FT_MAT73);
                     }, notZero});
    cases.push_back({"int16_73.mat", -300, [](Cli& t, const std::vector<double>& v) {
                       std::vector<std::int16_t> i(v.begin(), v.end());
                       return matOf(t, MAT_C_INT16, MAT_T_INT16, i.data(), 0, MAT_FT_MAT73);
                     }, notZero});
  }
  const Map in = makeMap(kRows, kCols, 31);
  writeNpy(file("in.npy"), in, false, false);
  for (const OwnType& c : cases) {
    // The value under test in a third of the pixels, 0 and 1 in the others.
    std::vector<double> values;
    for (int k = 0; k < kRows * kCols; ++k) values.push_back(k % 3 == 0 ? c.value : k % 3 == 1 ? 0 : 1);
    std::string bytes = c.bytes(*this, values);
    if (c.file.ends_with(".gz")) {
      writeBytes(file("plain"), bytes);
      ASSERT_EQ(std::system(("gzip -c '" + file("plain").string() + "' > '" + file(c.file).string() + "'").c_str()), 0);
    } else {
      writeBytes(file(c.file), bytes);
    }
    for (const char* option : {"--invalid", "--mask"}) {
      Map want = in;
      for (std::size_t k = 0; k < values.size(); ++k) {
        if (c.nonZero(values[k]) == (std::string(option) == "--invalid")) want.colMajor[k] = NAN;
      }
      std::vector<std::string> args = {file("in.npy").string(), file("out.npy").string(), option,
                                       file(c.file).string(), "--quiet"};
      const Outcome r = run(args);
      ASSERT_EQ(r.status, 0) << c.file << " " << option << ": " << r.err;
      EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(want))) << c.file << " " << option;
    }
  }
}

// A quality map's values as the file holds them, converted once to float32:
// the value under test, at row 1, column 2, is named by the engine's refusal
// when it cannot be a quality, and gives the engine's bits when it can.
TEST_F(Cli, QualityValuesAreReadAsTheFilesHoldThem) {
  const auto npy = npyOfType;
  const auto nifti = niftiOfType;
  const struct {
    std::string file;
    double stored;       // at row 1, column 2
    const char* words;   // the value as read, in the refusal; null: a quality it can be
    std::function<std::string(Cli&, const std::vector<double>&)> bytes;
  } cases[] = {
      {"f8.npy", -1.0 / 3, "-0.333333343", npy("<f8", double{})},
      {"f8nan.npy", std::nan(""), "NaN", npy("<f8", double{})},
      {"f4inf.npy", -INFINITY, "-Inf", npy("<f4", float{})},
      {"i2.npy", -300, "-300", npy("<i2", std::int16_t{})},
      {"i8.npy", -4294967297.0, "-4.2949673e+09", npy("<i8", std::int64_t{})},
      {"u2.npy", 65535, nullptr, npy("<u2", std::uint16_t{})},
      {"b1.npy", 1, nullptr, npy("|b1", std::uint8_t{})},
      {"neg.raw", -2.5, "-2.5", [](Cli&, const std::vector<double>& v) { return bytesOf<float>(v, true); }},
      // int16 -7 with slope 0.5 and intercept -1.5 is -5.
      {"i16.nii", -7, "-5", nifti(4, std::int16_t{}, 0.5f, -1.5f)},
      {"u8.nii", 200, nullptr, nifti(2, std::uint8_t{}, 0.25f, 0)},
      {"f4.nii.gz", 1.5, "-1", nifti(16, float{}, 2, -4)},
      {"i32.envi", -40000, "-40000", [](Cli& t, const std::vector<double>& v) {
         return enviOf(t, "i32", 3, bytesOf<std::int32_t>(v, true));
       }},
      {"i16.tif", -12, "-12", [](Cli& t, const std::vector<double>& v) { return tiffOf(t, GDT_Int16, v); }},
      {"f64.tif", 0.75, nullptr, [](Cli& t, const std::vector<double>& v) { return tiffOf(t, GDT_Float64, v); }},
      {"d.mat", -0.1, "-0.100000001", [](Cli& t, const std::vector<double>& v) {
         return matOf(t, MAT_C_DOUBLE, MAT_T_DOUBLE, v.data(), 0);
       }},
      {"int8.mat", -100, "-100", [](Cli& t, const std::vector<double>& v) {
         std::vector<std::int8_t> i(v.begin(), v.end());
         return matOf(t, MAT_C_INT8, MAT_T_INT8, i.data(), 0);
       }},
  };
  const Map in = makeMap(kRows, kCols, 33);
  writeNpy(file("in.npy"), in, false, false);
  for (const auto& c : cases) {
    std::vector<double> values;
    for (int k = 0; k < kRows * kCols; ++k) values.push_back(k == 1 + kRows * 2 ? c.stored : 10 + k % 3);
    const std::string bytes = c.bytes(*this, values);
    if (c.file.ends_with(".gz")) {
      writeBytes(file("plain"), bytes);
      ASSERT_EQ(std::system(("gzip -c '" + file("plain").string() + "' > '" + file(c.file).string() + "'").c_str()), 0);
    } else {
      writeBytes(file(c.file), bytes);
    }
    const Outcome r = run({file("in.npy").string(), file("out.npy").string(), "--quality", file(c.file).string(),
                           "--quiet"});
    if (c.words != nullptr) {
      EXPECT_EQ(r.status, 1) << c.file;
      EXPECT_NE(r.err.find(c.file + ": the quality map holds " + c.words + " at row 1, column 2 (counting from 0)"),
                std::string::npos)
          << c.file << ": " << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
    std::vector<float> quality(values.begin(), values.end());
    for (float& q : quality) {
      if (c.file == "u8.nii") q *= 0.25f;
      if (c.file == "b1.npy") q = q != 0 ? 1.0f : 0.0f;  // a boolean's value is True or False
    }
    Map want{kRows, kCols, std::vector<float>(in.colMajor.size())};
    RandSequence draws(1);
    unwrapPhaseMap(in.colMajor.data(), want.colMajor.data(), kRows, kCols, {.draws = &draws, .quality = quality.data()});
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(want)) << c.file;
  }
}

// A mask's invalid pixels in words and numbers: the summary counts each
// invalid pixel once, under the first reason that made it so.
TEST_F(Cli, TheSummarySaysWhatWasUnwrappedAndWhyTheRestWasNot) {
  Map in = makeMap(kRows, kCols, 32);
  in.colMajor[0] = NAN;
  in.colMajor[1] = INFINITY;
  writeNpy(file("in.npy"), in, false, false);
  // The mask keeps all but pixels 0 (already NaN) and 2; --invalid marks 2
  // (already outside the mask) and 3.
  std::string keep = npyHeader("|b1", true, "(3, 4)"), marks = keep;
  for (int k = 0; k < kRows * kCols; ++k) {
    keep += static_cast<char>(k == 0 || k == 2 ? 0 : 1);
    marks += static_cast<char>(k == 2 || k == 3 ? 1 : 0);
  }
  writeBytes(file("keep.npy"), keep);
  writeBytes(file("marks.npy"), marks);
  writeBytes(file("in.f32"), std::string(4 * 12, '\0'));
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"in.npy"}, "3x4 in "},
      {{"in.npy"}, " s, 10 pixels unwrapped, 2 invalid (2 NaN or Inf), unwrapped values from "},
      {{"in.npy", "--mask", "keep.npy"}, "9 pixels unwrapped, 3 invalid (2 NaN or Inf, 1 outside the --mask)"},
      {{"in.npy", "--invalid", "marks.npy"}, "8 pixels unwrapped, 4 invalid (2 NaN or Inf, 2 marked by --invalid)"},
      {{"in.npy", "--mask", "keep.npy", "--invalid", "marks.npy"},
       "8 pixels unwrapped, 4 invalid (2 NaN or Inf, 1 outside the --mask, 1 marked by --invalid)"},
      {{"in.f32", "--size", "3x4"}, "12 pixels unwrapped, none invalid"},
      {{"in.f32", "--size", "1x12"}, "1x12 in "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {file(c.args[0]).string(), file("out.npy").string()};
    for (std::size_t i = 1; i < c.args.size(); ++i) {
      args.push_back(c.args[i].ends_with(".npy") ? file(c.args[i]).string() : c.args[i]);
    }
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

// Volumes count voxels; stacks count all their items'; a folder adds up its
// files, in one line with its own counts.
TEST_F(Cli, SummariesOfVolumesStacksAndFolders) {
  std::string volume = npyHeader("<f4", false, "(3, 4, 2)");
  for (int k = 0; k < 24; ++k) volume += valueBytes<float>(k == 5 ? NAN : 0.1f * static_cast<float>(k % 7), false);
  writeBytes(file("v.npy"), volume);
  Outcome r = run({file("v.npy").string(), file("o.npy").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("23 voxels unwrapped, 1 invalid (1 NaN or Inf)"), std::string::npos) << r.out;
  r = run({file("v.npy").string(), file("o.npy").string(), "--stack-axis", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 maps of 3x4 in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("23 pixels unwrapped, 1 invalid (1 NaN or Inf)"), std::string::npos) << r.out;

  fs::create_directory(file("in"));
  writeNpy(file("in/a.npy"), makeMap(3, 4, 1), false, false);
  Map holed = makeMap(3, 4, 2);
  holed.colMajor[4] = NAN;
  writeNpy(file("in/b.npy"), holed, false, false);
  writeBytes(file("in/notes.txt"), "x");
  r = run({file("in").string(), file("out").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(": 2 of 2 files unwrapped, 1 other entry left alone; 23 pixels unwrapped, 1 invalid "
                       "(1 NaN or Inf)\n"),
            std::string::npos)
      << r.out;
  fs::remove(file("in/b.npy"));
  fs::remove(file("in/notes.txt"));
  writeBytes(file("in/broken.npy"), "not a .npy file");
  r = run({file("in").string(), file("out2").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(": 1 of 2 files unwrapped; 12 pixels unwrapped, none invalid\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("keltrix: 1 of 2 files failed:"), std::string::npos) << r.err;
  fs::remove(file("in/broken.npy"));
  r = run({file("in").string(), file("out3").string()});
  EXPECT_NE(r.out.find(": 1 of 1 file unwrapped; 12 pixels unwrapped"), std::string::npos) << r.out;
}

// With --stack-axis, a mask of one item's shape is every item's; one of the
// whole stack's shape gives each item its own, as Python's unwrap_stack
// takes either.
TEST_F(Cli, StackMasksOfAnItemOrOfTheWholeStack) {
  const int count = 3;
  std::vector<Map> maps;
  std::string stack = npyHeader("<f4", true, "(3, 4, 3)");  // maps along axis 2, in Fortran order
  for (int i = 0; i < count; ++i) {
    maps.push_back(makeMap(kRows, kCols, 40 + static_cast<unsigned>(i)));
    for (float v : maps.back().colMajor) stack += valueBytes<float>(v, false);
  }
  writeBytes(file("stack.npy"), stack);
  std::string whole = npyHeader("|b1", true, "(3, 4, 3)"), one = npyHeader("|b1", true, "(3, 4)");
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < kRows * kCols; ++k) whole += static_cast<char>((k + i) % 4 == 0);
  for (int k = 0; k < kRows * kCols; ++k) one += static_cast<char>(k % 5 == 0);
  writeBytes(file("whole.npy"), whole);
  writeBytes(file("one.npy"), one);
  for (const bool perItem : {false, true}) {
    std::vector<std::uint32_t> want;
    for (int i = 0; i < count; ++i) {
      Map m = maps[static_cast<std::size_t>(i)];
      for (int k = 0; k < kRows * kCols; ++k) {
        if (perItem ? k % 5 == 0 : (k + i) % 4 == 0) m.colMajor[static_cast<std::size_t>(k)] = NAN;
      }
      const std::vector<std::uint32_t> b = bits(engineResult(m));
      want.insert(want.end(), b.begin(), b.end());
    }
    const Outcome r = run({file("stack.npy").string(), file("out.npy").string(), "--stack-axis", "2", "--invalid",
                           file(perItem ? "one.npy" : "whole.npy").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string got = slurpFile(file("out.npy"));
    std::vector<std::uint32_t> values(36);
    std::memcpy(values.data(), got.data() + got.size() - 36 * 4, 36 * 4);
    EXPECT_EQ(values, want) << perItem;
  }
  writeBytes(file("other.npy"), npyHeader("|b1", true, "(3, 4, 2)") + std::string(24, '\0'));
  const Outcome r = run({file("stack.npy").string(), file("out2.npy").string(), "--stack-axis", "2", "--mask",
                         file("other.npy").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("other.npy: the mask is 3x4x2, but the stack's maps are 3x4 (and the stack is 3x4x3)"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace keltrix::cli_test
