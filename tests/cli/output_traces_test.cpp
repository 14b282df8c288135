// Outputs tell nothing of how they were written: no file of any written
// format holds the pending name it was made under, the fields a driver fills
// from the name hold the final one, and an output of one band keeps no
// metadata of the bands its input had.
#include <gdal.h>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

// Every file now in `folder`, read whole, by name.
std::map<std::string, std::string> filesIn(const Cli& t, const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = t.slurpFile(e.path());
  }
  return out;
}

TEST_F(Cli, NoWrittenFormatKeepsThePendingName) {
  // A complex ENVI input with a description and band names, for .unw too.
  std::string data;
  for (int k = 0; k < 5 * 6; ++k) {
    data += valueBytes<float>(std::cos(0.3f * static_cast<float>(k)), false);
    data += valueBytes<float>(std::sin(0.3f * static_cast<float>(k)), false);
  }
  writeBytes(file("in.envi"), data);
  writeBytes(file("in.hdr"), "ENVI\ndescription = {an interferogram}\nsamples = 6\nlines = 5\nbands = 1\n"
                             "header offset = 0\nfile type = ENVI Standard\ndata type = 6\ninterleave = bsq\n"
                             "byte order = 0\nband names = {ifg}\n");
  const char* outputs[] = {"out.npy", "out.mat", "out.nii", "out.nii.gz", "out.f32", "out.raw",
                           "out.tif", "out.tiff", "out.envi", "out.bil", "out.nc", "out.unw"};
  for (const std::string out : outputs) {
    fs::create_directory(file("o"));
    const fs::path target = file("o") / out;
    const Outcome r = run({file("in.envi").string(), target.string(), "--png", (file("o") / "p.png").string(),
                           "--quiet"});
    ASSERT_EQ(r.status, 0) << out << ": " << r.err;
    for (const auto& [name, bytes] : filesIn(*this, file("o"))) {
      EXPECT_EQ(name.find(".part-"), std::string::npos) << out << ": " << name;
      EXPECT_EQ(bytes.find(".part-"), std::string::npos) << out << ": " << name << " holds the pending name";
      EXPECT_EQ(bytes.find("part-"), std::string::npos) << out << ": " << name;
    }
    if (out == "out.envi") {
      // ENVI's description is the file's name, as given, and no other.
      const std::string header = slurpFile(file("o") / "out.hdr");
      EXPECT_NE(header.find("description = {\n" + target.string() + "}"), std::string::npos) << header;
    }
    fs::remove_all(file("o"));
  }
}

// The band-describing metadata of a raster of four bands (ENVI's Band_N,
// netCDF's extra dimension) is not kept by an output of one band; the
// chosen band's own name is.
TEST_F(Cli, AnOutputOfOneBandKeepsNoMetadataOfOtherBands) {
  GDALAllRegister();
  {
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("ENVI"), file("four.envi").c_str(), 6, 5, 4, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    for (int b = 1; b <= 4; ++b) {
      std::vector<float> values(30, 0.1f * static_cast<float>(b));
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, 6, 5, values.data(), 6, 5, GDT_Float32, 0, 0),
                CE_None);
      GDALSetDescription(GDALGetRasterBand(ds, b), ("date" + std::to_string(b)).c_str());
    }
    GDALClose(ds);
  }
  {
    GDALDatasetH ds = GDALCreateMultiDimensional(GDALGetDriverByName("netCDF"), file("time.nc").c_str(), nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALGroupH root = GDALDatasetGetRootGroup(ds);
    GDALDimensionH dims[3] = {GDALGroupCreateDimension(root, "time", nullptr, nullptr, 4, nullptr),
                              GDALGroupCreateDimension(root, "y", nullptr, nullptr, 5, nullptr),
                              GDALGroupCreateDimension(root, "x", nullptr, nullptr, 6, nullptr)};
    GDALExtendedDataTypeH type = GDALExtendedDataTypeCreate(GDT_Float32);
    GDALMDArrayH array = GDALGroupCreateMDArray(root, "phase", 3, dims, type, nullptr);
    std::vector<float> values(120, 0.25f);
    GUInt64 start[3] = {0, 0, 0};
    size_t count[3] = {4, 5, 6};
    EXPECT_TRUE(GDALMDArrayWrite(array, start, count, nullptr, nullptr, type, values.data(), nullptr, 0));
    GDALMDArrayRelease(array);
    GDALExtendedDataTypeRelease(type);
    for (GDALDimensionH d : dims) GDALDimensionRelease(d);
    GDALGroupRelease(root);
    GDALClose(ds);
  }
  for (const std::string input : {"four.envi", "time.nc"}) {
    for (const std::string out : {"out.tif", "out.envi", "out.bil", "out.nc"}) {
      fs::create_directory(file("o"));
      const Outcome r = run({file(input).string(), (file("o") / out).string(), "--band", "3", "--quiet"});
      ASSERT_EQ(r.status, 0) << input << " -> " << out << ": " << r.err;
      GDALDatasetH ds = GDALOpen((file("o") / out).c_str(), GA_ReadOnly);
      ASSERT_NE(ds, nullptr) << out;
      EXPECT_EQ(GDALGetRasterCount(ds), 1) << out;
      for (char** item = GDALGetMetadata(ds, nullptr); item && *item; ++item) {
        const std::string text = *item;
        // An ENVI output names its own one band so, no other.
        EXPECT_TRUE(text.rfind("Band_", 0) != 0 || text.rfind("Band_1=", 0) == 0) << input << " -> " << out << ": " << text;
        EXPECT_EQ(text.find("NETCDF_DIM_EXTRA"), std::string::npos) << input << " -> " << out << ": " << text;
        EXPECT_EQ(text.find("_VALUES="), std::string::npos) << input << " -> " << out << ": " << text;
      }
      if (input == "four.envi" && out != "out.nc") {
        EXPECT_STREQ(GDALGetDescription(GDALGetRasterBand(ds, 1)), "date3") << out;
      }
      GDALClose(ds);
      for (const auto& [name, bytes] : filesIn(*this, file("o"))) {
        EXPECT_EQ(bytes.find("Band_4"), std::string::npos) << input << " -> " << out << ": " << name;
        EXPECT_EQ(bytes.find("date4"), std::string::npos) << input << " -> " << out << ": " << name;
      }
      fs::remove_all(file("o"));
    }
  }
}

}  // namespace
}  // namespace keltrix::cli_test
