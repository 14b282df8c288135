// --quality FILE: the engine's bits with the file's values as its quality
// map, for maps and volumes and for stacks (a map per item or one for
// every item, along any axis); a file of another shape, a bad value or a
// name that is an output refused in words that name the file.
#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

// Runs the program with --quality on maps, stacks, volumes and a folder, and compares the output
// bits with unwrapPhase called directly on the same numbers. guided makes the phase and quality
// from a seed, the writers put them into files, and engineBits works out the expected result at
// run time, so no stored results are needed. Values are held column by column throughout, and
// those of a stack item after item. The remaining tests check the messages and exit statuses of
// refusals.
constexpr int kRows = 40, kCols = 50;

// A noisy map whose quality decides its result: noise of its own kind on
// its right half, and a quality that knows where.
struct Guided {
  // Both maps have the same shape and order, so one index means the same pixel in each.
  Map phase, quality;
};

// The same seed and size give the same pair again within a build, since each pixel draws its noise
// first and its quality second.
Guided guided(int rows, int cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> spread(0.7f, 1.0f);
  Guided g{{rows, cols, {}}, {rows, cols, {}}};
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      // With 50 columns, columns 26 to 49 are the noisy ones.
      const float sigma = c > cols / 2 ? 1.3f : 0.2f;
      g.phase.colMajor.push_back(std::remainder(0.02f * (r * r + c * c) + sigma * noise(rng), 6.2831855f));
      // The quiet side gets 0.7 / 1.2 to 1 / 1.2, about 0.58 to 0.83, and the noisy side about
      // 0.30 to 0.43, so the two never overlap.
      g.quality.colMajor.push_back(spread(rng) / (1.0f + sigma));
    }
  }
  return g;
}

// `quality` must have a value for each one in `phase`, and both must fill rows * cols * slices.
std::vector<std::uint32_t> engineBits(const std::vector<float>& phase, const std::vector<float>& quality,
                                      std::int64_t rows, std::int64_t cols, std::int64_t slices = 1) {
  std::vector<float> out(phase.size());
  // The draws start afresh from 1 on each call, so a stack's expected bits, made item by item,
  // suppose that the program restarts them for every item too.
  RandSequence draws(1);
  unwrapPhase(phase.data(), out.data(), {rows, cols, slices}, {.draws = &draws, .quality = quality.data()});
  std::vector<std::uint32_t> b;
  // Bits rather than floats, because NaN does not equal itself and the masked pixels must compare
  // too.
  for (float v : out) b.push_back(std::bit_cast<std::uint32_t>(v));
  return b;
}

// A Fortran-order float32 .npy of these values and this shape.
void writeFortranNpy(const fs::path& path, const std::vector<float>& values, const std::string& shape) {
  std::string bytes = npyHeader("<f4", true, shape);
  for (float v : values) bytes += valueBytes<float>(v, false);
  writeBytes(path, bytes);
}

// Counts back from the end of the file, so the header's length does not matter. The file must hold
// at least `count` float32 values, which come back in the order they are stored.
std::vector<std::uint32_t> outputBits(const std::string& npy, std::size_t count) {
  std::vector<std::uint32_t> values(count);
  std::memcpy(values.data(), npy.data() + npy.size() - count * 4, count * 4);
  return values;
}

TEST_F(Cli, AQualityMapGivesTheEnginesBits) {
  const Guided g = guided(kRows, kCols, 3);
  writeNpy(file("in.npy"), g.phase, false, false);
  writeNpy(file("q.npy"), g.quality, true, false);  // float64, C order
  writeMat(file("q.mat"), {{"coherence", g.quality}}, false);
  writeTiff(file("q.tif"), g.quality, false);
  const std::vector<std::uint32_t> want = engineBits(g.phase.colMajor, g.quality.colMajor, kRows, kCols);
  // Without this, a program that ignored --quality could pass the comparisons below.
  EXPECT_NE(want, bits(engineResult(g.phase)));  // the map matters here
  for (const char* q : {"q.npy", "q.mat", "q.tif"}) {
    const Outcome r = run({file("in.npy").string(), file("out.npy").string(), "--quality", file(q).string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << q << ": " << r.err;
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), want) << q;
  }
  // With a mask too, and NaN in the quality where the mask leaves pixels out.
  Map marks{kRows, kCols, std::vector<float>(g.phase.colMajor.size(), 0.0f)};
  // The same pixels are marked in the mask file, made NaN in the quality and made NaN in the phase
  // given to the engine, which gets no mask of its own.
  Map spoilt = g.quality;
  std::vector<float> masked = g.phase.colMajor;
  for (std::size_t k = 0; k < masked.size(); k += 11) {
    marks.colMajor[k] = 1;
    spoilt.colMajor[k] = NAN;
    masked[k] = NAN;
  }
  writeNpy(file("marks.npy"), marks, false, false);
  writeNpy(file("spoilt.npy"), spoilt, false, false);
  // For --invalid a 1 marks a pixel to leave out.
  const Outcome r = run({file("in.npy").string(), file("out.npy").string(), "--invalid", file("marks.npy").string(),
                         "--quality", file("spoilt.npy").string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), engineBits(masked, spoilt.colMajor, kRows, kCols));
}

// Runs the same three items with the stack axis last and first, each with a quality per item and
// with one shared by all, and then reads the stack as a single volume.
TEST_F(Cli, VolumesAndStacksTakeAQualityMapOfTheirsOrOfOneItem) {
  const int count = 3;
  std::vector<Guided> items;
  std::vector<float> stack, quality;
  for (int i = 0; i < count; ++i) {
    items.push_back(guided(20, 30, 10 + static_cast<unsigned>(i)));
    stack.insert(stack.end(), items.back().phase.colMajor.begin(), items.back().phase.colMajor.end());
    quality.insert(quality.end(), items.back().quality.colMajor.begin(), items.back().quality.colMajor.end());
  }
  // Along the last axis (each item lies whole) and, turned, along the first.
  writeFortranNpy(file("last.npy"), stack, "(20, 30, 3)");
  writeFortranNpy(file("qlast.npy"), quality, "(20, 30, 3)");
  writeFortranNpy(file("qone.npy"), items[0].quality.colMajor, "(20, 30)");
  std::vector<float> first(stack.size()), qfirst(stack.size());
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < 600; ++k) {
      // With the stack axis first in Fortran order, the items are interleaved: value 2 of item 1
      // moves from 602 to 1 + 3 * 2 = 7.
      first[static_cast<std::size_t>(i + count * k)] = stack[static_cast<std::size_t>(k + 600 * i)];
      qfirst[static_cast<std::size_t>(i + count * k)] = quality[static_cast<std::size_t>(k + 600 * i)];
    }
  writeFortranNpy(file("first.npy"), first, "(3, 20, 30)");
  writeFortranNpy(file("qfirst.npy"), qfirst, "(3, 20, 30)");

  std::vector<std::uint32_t> perItem, shared;
  for (int i = 0; i < count; ++i) {
    const auto a = engineBits(items[static_cast<std::size_t>(i)].phase.colMajor,
                              items[static_cast<std::size_t>(i)].quality.colMajor, 20, 30);
    // The shared quality is item 0's, so perItem and shared have the same bits for item 0 by
    // construction.
    const auto b = engineBits(items[static_cast<std::size_t>(i)].phase.colMajor, items[0].quality.colMajor, 20, 30);
    perItem.insert(perItem.end(), a.begin(), a.end());
    shared.insert(shared.end(), b.begin(), b.end());
  }
  const struct {
    const char* in;
    const char* axis;
    const char* quality;
    const std::vector<std::uint32_t>& want;
  } cases[] = {
      {"last.npy", "2", "qlast.npy", perItem},
      {"last.npy", "2", "qone.npy", shared},
      {"first.npy", "0", "qfirst.npy", perItem},
      {"first.npy", "0", "qone.npy", shared},
  };
  for (const auto& c : cases) {
    const Outcome r = run({file(c.in).string(), file("out.npy").string(), "--stack-axis", c.axis, "--quality",
                           file(c.quality).string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << c.in << " " << c.quality << ": " << r.err;
    std::vector<std::uint32_t> got = outputBits(slurpFile(file("out.npy")), stack.size());
    if (std::string(c.axis) == "0") {  // back to items one after another
      std::vector<std::uint32_t> items(got.size());
      // Undoes the interleaving, so one expected vector serves both layouts.
      for (int i = 0; i < count; ++i)
        for (int k = 0; k < 600; ++k) items[static_cast<std::size_t>(k + 600 * i)] = got[static_cast<std::size_t>(i + count * k)];
      got = items;
    }
    EXPECT_EQ(got, c.want) << c.in << " " << c.quality;
  }
  // The stack as one volume, with the stack's quality.
  const Outcome r = run({file("last.npy").string(), file("vol.npy").string(), "--quality", file("qlast.npy").string(),
                         "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Here the engine unwraps all three slices in one call, unlike the item-by-item calls above.
  EXPECT_EQ(outputBits(slurpFile(file("vol.npy")), stack.size()), engineBits(stack, quality, 20, 30, 3));
}

TEST_F(Cli, QualityRefusalsNameTheFile) {
  const Guided g = guided(6, 7, 4);
  writeNpy(file("in.npy"), g.phase, false, false);
  writeFortranNpy(file("stack.npy"), std::vector<float>(6 * 7 * 2, 0.5f), "(6, 7, 2)");
  writeFortranNpy(file("wide.npy"), std::vector<float>(6 * 8, 1.0f), "(6, 8)");
  std::vector<float> bad(6 * 7 * 2, 1.0f);
  // Index 62 is 42 for the whole first item, plus row 2, plus 6 * 3 for column 3. The same file is
  // refused as map 1 of a stack and as slice 1 of a volume.
  bad[6 * 7 + 2 + 6 * 3] = -1.0f;  // item 1, row 2, column 3
  writeFortranNpy(file("bad.npy"), bad, "(6, 7, 2)");
  // Complex values of 8 bytes each; the test asks only that the refusal names the file.
  writeBytes(file("c.npy"), npyHeader("<c8", false, "(6, 7)") + std::string(6 * 7 * 8, '\0'));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"@in.npy", "@out.npy", "--quality", "@wide.npy"}, 1, "wide.npy: the quality map is 6x8, but the map is 6x7"},
      {{"@stack.npy", "@out.npy", "--stack-axis", "2", "--quality", "@wide.npy"}, 1,
       "wide.npy: the quality map is 6x8, but the stack's maps are 6x7 (and the stack is 6x7x2)"},
      {{"@stack.npy", "@out.npy", "--stack-axis", "2", "--quality", "@bad.npy"}, 1,
       "bad.npy: map 1 (counting from 0): the quality map holds -1 at row 2, column 3 (counting from 0), where the phase is valid"},
      {{"@stack.npy", "@out.npy", "--quality", "@bad.npy"}, 1,
       "bad.npy: the quality map holds -1 at row 2, column 3, slice 1 (counting from 0)"},
      {{"@in.npy", "@out.npy", "--quality", "@c.npy"}, 1, "c.npy: "},
      {{"@in.npy", "@out.npy", "--quality", "@out.npy"}, 2, "--quality names an output file"},
      {{"@in.npy", "@out.npy", "--quality", ""}, 2, "--quality needs a file"},
      {{"@in.npy", "@out.npy", "--quality", "@q.txt"}, 2, "q.txt"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    // A leading @ stands for the test's own directory; other arguments pass unchanged, among them
    // the empty file name.
    for (const std::string& a : c.args) args.push_back(a.starts_with("@") ? file(a.substr(1)).string() : a);
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // No refusal may leave an output behind, including the one where --quality names the output
    // itself.
    EXPECT_FALSE(fs::exists(file("out.npy"))) << c.says;
  }
  const Outcome help = run({"--help"});
  EXPECT_NE(help.out.find("--quality FILE"), std::string::npos);
  EXPECT_NE(help.out.find("(r1 + r2) * (qmax/q1 + qmax/q2)"), std::string::npos);
}

// A folder run applies the one quality map to every map; the map kept in
// the folder is not unwrapped itself, and a map the map does not fit is
// named in the list of failures before the quality file.
TEST_F(Cli, AFolderRunTakesOneQualityMapForEveryMap) {
  fs::create_directory(file("in"));
  const Guided a = guided(kRows, kCols, 21), b = guided(kRows, kCols, 22);
  writeNpy(file("in/a.npy"), a.phase, false, false);
  writeNpy(file("in/b.npy"), b.phase, false, false);
  // The quality file lies in the input folder on purpose: it must count as the one other entry and
  // have no output.
  writeNpy(file("in/q.npy"), a.quality, false, false);
  Outcome r = run({file("in").string(), file("out").string(), "--quality", file("in/q.npy").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 of 2 files unwrapped, 1 other entry left alone"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(file("out/q.npy")));
  EXPECT_EQ(bits(readNpyOutput(file("out/a.npy"))), engineBits(a.phase.colMajor, a.quality.colMajor, kRows, kCols));
  // b is checked with a's quality, not the one made for b, as the run has only one.
  EXPECT_EQ(bits(readNpyOutput(file("out/b.npy"))), engineBits(b.phase.colMajor, a.quality.colMajor, kRows, kCols));

  // A 6x7 map cannot take the 40x50 quality. The run must end with status 1 and name the map
  // first, then the quality file.
  writeNpy(file("in/c.npy"), Map{6, 7, std::vector<float>(6 * 7, 0.5f)}, false, false);
  r = run({file("in").string(), file("out2").string(), "--quality", file("in/q.npy").string(), "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("c.npy: " + file("in/q.npy").string() + ": the quality map is 40x50, but the map is 6x7"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace keltrix::cli_test
