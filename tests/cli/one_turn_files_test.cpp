// Input beyond one turn: a map, volume or stack item whose valid neighbours
// differ by more than 3 pi is unwrapped folded into [-pi, pi], with the bits
// the program gives for the same file folded by hand, and the summary says
// so; every other map keeps the bits it has always had.
#include <keltrix/input_range.h>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

constexpr float kTurn = 6.28318548f;
const std::string kFolded = "folded into [-pi, pi] first";

// An array of two or three dimensions in the engine's order.
struct Array {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// Written as a .npy in Fortran order, the engine's own.
void writeArray(const fs::path& path, const Array& a) {
  std::string shape = "(";
  for (std::size_t d = 0; d < a.shape.size(); ++d) shape += (d ? ", " : "") + std::to_string(a.shape[d]);
  std::string bytes = npyHeader("<f4", true, shape + ")");
  for (float v : a.values) bytes += valueBytes<float>(v, false);
  writeBytes(path, bytes);
}

// An output's values in the engine's order, whatever order it was written in.
std::vector<std::uint32_t> outputBits(const fs::path& path, const Array& like) {
  if (like.shape.size() == 2) {
    Map m = readNpyOutput(path);
    return bits(m);
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t start = 10 + (static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8));
  EXPECT_NE(bytes.substr(10, start - 10).find("'fortran_order': True"), std::string::npos);
  std::vector<std::uint32_t> out(like.values.size());
  if (bytes.size() == start + 4 * out.size()) std::memcpy(out.data(), bytes.data() + start, 4 * out.size());
  return out;
}

Array folded(Array a) {
  foldIntoOneTurn(a.values.data(), a.values.data(), a.values.size());
  return a;
}

Array mapOf(const Map& m) { return {{m.rows, m.cols}, m.colMajor}; }

// The 5 x 5 ramp of 0.3 a step, its centre `turns` whole turns off.
Array rampWithCentreOff(int turns) {
  Map m{5, 5, {}};
  for (int c = 0; c < 5; ++c)
    for (int r = 0; r < 5; ++r) m.colMajor.push_back(0.3f * static_cast<float>(r + c));
  m.colMajor[12] += static_cast<float>(turns) * kTurn;
  return mapOf(m);
}

// A smooth surface of up to some 20 rad, unwrapped already: beyond pi, but
// with steps well within 3 pi.
Array smoothBeyondPi(int rows, int cols) {
  Map m{rows, cols, {}};
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      m.colMajor.push_back(0.45f * static_cast<float>(r) + 0.3f * static_cast<float>(c) - 6);
  return mapOf(m);
}

// A wrapped map with -2, -1, 1 or 2 whole turns added at random to a share
// of its pixels.
Array withRandomTurns(const Map& wrapped, unsigned seed, int everyNth) {
  std::mt19937 rng(seed);
  Array a = mapOf(wrapped);
  for (float& v : a.values) {
    const int turns = static_cast<int>(rng() % 4);  // -2, -1, 1, 2 below
    if (rng() % static_cast<unsigned>(everyNth) == 0) {
      v += static_cast<float>(turns < 2 ? turns - 2 : turns - 1) * kTurn;
    }
  }
  return a;
}

// A volume of one gentle map repeated, slice s `turns` * s whole turns off:
// steps beyond 3 pi along the slices only, when `turns` is 2.
Array volumeOfTurnedSlices(int rows, int cols, int slices, int turns) {
  Array a{{rows, cols, slices}, {}};
  for (int s = 0; s < slices; ++s)
    for (int c = 0; c < cols; ++c)
      for (int r = 0; r < rows; ++r)
        a.values.push_back(0.05f * static_cast<float>(r) - 0.03f * static_cast<float>(c) +
                           static_cast<float>(turns * s) * kTurn);
  return a;
}

// A stack of maps along the last axis, the ones named `off` with random turns.
Array stackOfMaps(int rows, int cols, int count, const std::vector<int>& off) {
  Array a{{rows, cols, count}, {}};
  for (int i = 0; i < count; ++i) {
    const Map m = makeMap(rows, cols, static_cast<unsigned>(60 + i));
    const bool turned = std::find(off.begin(), off.end(), i) != off.end();
    const Array item = turned ? withRandomTurns(m, static_cast<unsigned>(70 + i), 3) : mapOf(m);
    a.values.insert(a.values.end(), item.values.begin(), item.values.end());
  }
  return a;
}

// The same stack with its maps along axis 0: item i at element (i, r, c).
Array alongFirstAxis(const Array& stack) {
  const std::int64_t rows = stack.shape[0], cols = stack.shape[1], count = stack.shape[2];
  Array a{{count, rows, cols}, std::vector<float>(stack.values.size())};
  for (std::int64_t i = 0; i < count; ++i)
    for (std::int64_t c = 0; c < cols; ++c)
      for (std::int64_t r = 0; r < rows; ++r)
        a.values[static_cast<std::size_t>(i + count * (r + rows * c))] =
            stack.values[static_cast<std::size_t>(r + rows * (c + cols * i))];
  return a;
}

// A smooth map with one pixel far off, every neighbour of it NaN: a valid
// value with no valid neighbour has no step.
Array islandInNaN() {
  Map m = makeMap(7, 8, 5);
  for (int c = 2; c <= 4; ++c)
    for (int r = 2; r <= 4; ++r) m.colMajor[static_cast<std::size_t>(r + 7 * c)] = NAN;
  m.colMajor[3 + 7 * 3] = 100;
  return mapOf(m);
}

// Values of a map whose only step beyond 3 pi is through the seam of its
// columns: a ramp of 10 rad over the columns.
Array rampAcrossColumns() {
  Map m{4, 9, {}};
  for (int c = 0; c < 9; ++c)
    for (int r = 0; r < 4; ++r) m.colMajor.push_back(1.25f * static_cast<float>(c) - 5 + 0.1f * static_cast<float>(r));
  return mapOf(m);
}

struct FoldCase {
  const char* name;
  Array input;
  std::vector<std::string> options;
  std::string says;  // in the summary when folded; "" when not folded
};

TEST_F(Cli, InputBeyondOneTurnIsUnwrappedFoldedAndSaysSo) {
  const Map wrapped = makeMap(30, 40, 3);
  const Array stack = stackOfMaps(12, 10, 4, {1, 3});
  Array masked = rampWithCentreOff(2);
  const std::vector<FoldCase> cases = {
      {"a wrapped map", mapOf(wrapped), {}, ""},
      {"beyond pi, steps within 3 pi", smoothBeyondPi(20, 30), {}, ""},
      {"the ramp, its centre 2 turns off", rampWithCentreOff(2), {}, kFolded + ": it had steps"},
      {"the ramp, its centre 3 turns off", rampWithCentreOff(3), {}, "(1 value moved by whole turns)"},
      {"random whole turns", withRandomTurns(wrapped, 9, 1), {}, kFolded},
      {"random whole turns on a few pixels", withRandomTurns(wrapped, 10, 50), {"--threads", "3"}, kFolded},
      {"a ramp over the columns", rampAcrossColumns(), {}, ""},
      {"the same ramp, its columns periodic", rampAcrossColumns(), {"--periodic", "cols"}, kFolded},
      {"a volume, one turn a slice", volumeOfTurnedSlices(6, 7, 5, 1), {}, ""},
      {"a volume, two turns a slice", volumeOfTurnedSlices(6, 7, 5, 2), {}, kFolded},
      {"its slices as a stack of maps", volumeOfTurnedSlices(6, 7, 5, 2), {"--stack-axis", "2"}, ""},
      {"a stack, two maps turned", stack, {"--stack-axis", "2"}, "2 of 4 maps " + kFolded + ": they had"},
      {"the stack along axis 0", alongFirstAxis(stack), {"--stack-axis", "0"}, "2 of 4 maps " + kFolded},
      {"a far value amid NaN", islandInNaN(), {}, ""},
      {"a step masked out", masked, {"--invalid", "@/centre.npy"}, ""},
  };
  // The ramp's centre, marked invalid.
  Map centre{5, 5, std::vector<float>(25, 0)};
  centre.colMajor[12] = 1;
  writeNpy(file("centre.npy"), centre, false, false);
  for (const FoldCase& c : cases) {
    std::vector<std::string> options;
    for (const std::string& o : c.options) options.push_back(o.rfind("@/", 0) == 0 ? file(o.substr(2)).string() : o);
    const auto runOn = [&](const Array& a, std::vector<std::string> extra) {
      writeArray(file("in.npy"), a);
      std::vector<std::string> args = {file("in.npy").string(), file("out.npy").string()};
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), extra.begin(), extra.end());
      const Outcome r = run(args);
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      return std::pair{r.out, outputBits(file("out.npy"), a)};
    };
    const auto [said, got] = runOn(c.input, {});
    const auto [rawSaid, raw] = runOn(c.input, {"--no-fold"});
    EXPECT_EQ(rawSaid.find(kFolded), std::string::npos) << c.name << ": " << rawSaid;
    if (c.says.empty()) {
      EXPECT_EQ(said.find(kFolded), std::string::npos) << c.name << ": " << said;
      EXPECT_EQ(got, raw) << c.name;
      continue;
    }
    EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
    const auto [foldedSaid, want] = runOn(folded(c.input), {});
    EXPECT_EQ(foldedSaid.find(kFolded), std::string::npos) << c.name << ": " << foldedSaid;
    EXPECT_EQ(got, want) << c.name;
  }
}

// The engine alone comes back turns off on the ramp; the program, folded,
// gives the ramp whole, the engine's bits for the folded values; and a map
// without such steps is the engine's bits.
TEST_F(Cli, TheRampComesBackWholeAndOtherMapsAsTheEngineGivesThem) {
  // The centre's turns against the corner's, beyond the ramp's own rise.
  const auto centreTurns = [](const std::vector<float>& v) {
    return std::lround((v[12] - v[0] - 1.2) / kTurn);
  };
  for (const int turns : {2, 3, -2, 5}) {
    const Array ramp = rampWithCentreOff(turns);
    EXPECT_EQ(centreTurns(engineResult({5, 5, ramp.values}).colMajor), turns - (turns > 0 ? 1 : -1))
        << turns << ": the engine takes the step a turn short";
    writeArray(file("in.npy"), ramp);
    const Outcome r = run({file("in.npy").string(), file("out.npy").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Map out = readNpyOutput(file("out.npy"));
    EXPECT_EQ(bits(out), bits(engineResult({5, 5, folded(ramp).values}))) << turns;
    EXPECT_EQ(centreTurns(out.colMajor), 0) << turns;
  }
  const Map wrapped = makeMap(33, 27, 8);
  writeNpy(file("in.npy"), wrapped, false, false);
  ASSERT_EQ(run({file("in.npy").string(), file("out.npy").string(), "--quiet"}).status, 0);
  EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(wrapped)));
}

// The picture shows what was unwrapped: the folded map, as from the folded
// file.
TEST_F(Cli, ThePictureOfAFoldedMapIsThatOfTheFoldedFile) {
  const Array stack = alongFirstAxis(stackOfMaps(12, 10, 3, {0, 2}));
  for (const std::string& item : {"1", "2"}) {
    std::string pictures[2];
    for (int k = 0; k < 2; ++k) {
      writeArray(file("in.npy"), k == 0 ? stack : folded(stack));
      const Outcome r = run({file("in.npy").string(), file("out.npy").string(), "--stack-axis", "0", "--png",
                             file("p.png").string(), "--png-item", item, "--quiet"});
      ASSERT_EQ(r.status, 0) << r.err;
      pictures[k] = slurpFile(file("p.png"));
    }
    EXPECT_EQ(pictures[0], pictures[1]) << item;
  }
}

// A folder's summary counts the maps folded among its files.
TEST_F(Cli, AFolderSaysHowManyOfItsMapsWereFolded) {
  fs::create_directory(file("in"));
  writeArray(file("in/a.npy"), rampWithCentreOff(2));
  writeArray(file("in/b.npy"), mapOf(makeMap(6, 6, 2)));
  writeArray(file("in/c.npy"), rampWithCentreOff(-3));
  const Outcome r = run({file("in").string(), file("out").string(), "--items-at-once", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3 of 3 files unwrapped; 86 pixels unwrapped, none invalid; 2 of 3 maps " + kFolded),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace keltrix::cli_test
