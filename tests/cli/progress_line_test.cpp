// The progress line's words for each state of the work, and that it stays
// away from a standard error that is no terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "progress_line.h"

namespace keltrix::cli {
namespace {

// Checks the text progressText builds from a WorkProgress, and that a ProgressLine writes nothing
// when standard error is a file. This struct gives the table a flat form of WorkProgress, with
// defaults for whatever a case leaves out; the loop copies it field by field into a real one.
struct State {
  WorkProgress::Step step;
  UnwrapProgress::Stage stage = UnwrapProgress::notStarted;
  std::int64_t joined = 0, pairs = 0;
  std::int64_t items = 0, done = 0;
  const char* noun = "";
};

// Seconds and percentages are cut, not rounded: 1.9 s reads 1 s, and 449 of 1000 pairs read 44%.
// With no pairs counted, the percentage is left out. Once items are counted they replace the
// engine's stage, and the noun stays singular for a total of 1.
TEST(ProgressLine, SaysTheStepTheEnginesStageAndTheItemsDone) {
  const struct {
    State state;
    double seconds;
    const char* says;
  } cases[] = {
      {{WorkProgress::reading}, 0.4, "keltrix: in.nii.gz: reading (0 s)"},
      {{WorkProgress::unwrapping}, 1.9, "keltrix: in.nii.gz: preparing pixels and pairs (1 s)"},
      {{WorkProgress::unwrapping, UnwrapProgress::preparing}, 2, "keltrix: in.nii.gz: preparing pixels and pairs (2 s)"},
      {{WorkProgress::unwrapping, UnwrapProgress::joining, 0, 0}, 2, "keltrix: in.nii.gz: joining pairs (2 s)"},
      {{WorkProgress::unwrapping, UnwrapProgress::joining, 449, 1000}, 3, "keltrix: in.nii.gz: joining pairs, 44% (3 s)"},
      {{WorkProgress::unwrapping, UnwrapProgress::joining, 1000, 1000}, 3, "keltrix: in.nii.gz: joining pairs, 100% (3 s)"},
      {{WorkProgress::unwrapping, UnwrapProgress::writing}, 4, "keltrix: in.nii.gz: unwrapped (4 s)"},
      {{WorkProgress::unwrapping, UnwrapProgress::finished}, 4, "keltrix: in.nii.gz: unwrapped (4 s)"},
      {{WorkProgress::writing, UnwrapProgress::finished}, 5, "keltrix: in.nii.gz: writing (5 s)"},
      {{WorkProgress::unwrapping, UnwrapProgress::joining, 5, 10, 40, 12, "volume"}, 7,
       "keltrix: in.nii.gz: 12 of 40 volumes done (7 s)"},
      {{WorkProgress::unwrapping, UnwrapProgress::notStarted, 0, 0, 1, 0, "map"}, 2,
       "keltrix: in.nii.gz: 0 of 1 map done (2 s)"},
      {{WorkProgress::unwrapping, UnwrapProgress::notStarted, 0, 0, 9, 9, "file"}, 61,
       "keltrix: in.nii.gz: 9 of 9 files done (61 s)"},
  };
  for (const auto& c : cases) {
    WorkProgress work;
    work.step = c.state.step;
    work.engine.stage = c.state.stage;
    work.engine.pairsJoined = c.state.joined;
    work.engine.pairCount = c.state.pairs;
    work.items = c.state.items;
    work.itemsDone = c.state.done;
    work.noun = c.state.noun;
    EXPECT_EQ(progressText("in.nii.gz", work, c.seconds), c.says);
  }
}

// Standard error redirected to a file: no thread, nothing written, and the
// summary goes where it always went.
TEST(ProgressLine, NothingWhenStandardErrorIsNoTerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Keeps the real standard error so that it can be put back below.
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(fileno(file), STDERR_FILENO), STDERR_FILENO);
  WorkProgress work;
  // Starts as true, so only the line's own answer can make it false.
  bool shown = true;
  {
    // The inner scope ends the line while standard error is still redirected, so anything its
    // destructor wrote would be caught too.
    const ProgressLine line(true, "in.npy", work);
    shown = line.shown();
  }
  std::FILE* out = std::tmpfile();
  EXPECT_TRUE(printAboveProgress(out, "summary\n"));
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_FALSE(shown);
  // The duplicated descriptor shares its offset with `file`, so output to standard error would
  // have moved this position.
  EXPECT_EQ(std::ftell(file), 0);
  // "summary" and its newline make 8 bytes.
  EXPECT_EQ(std::ftell(out), 8);
  std::fclose(file);
  std::fclose(out);
}

}  // namespace
}  // namespace keltrix::cli
