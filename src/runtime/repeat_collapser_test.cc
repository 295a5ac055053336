/*
 * Runs a table of windows and inputs through admit() line by line, then calls flush() by hand
 * after repeats and in the middle of a cycle.
 */
#include "runtime/repeat_collapser.h"

#include <gtest/gtest.h>

namespace quavel {
namespace {

using Lines = std::vector<std::string>;

// Each case: the window, the lines admitted, and what each admit() emitted.
struct Case {
  std::int64_t window;
  Lines input;
  // Needs one entry for each input line, since the loop below indexes it by the input's size.
  std::vector<Lines> emitted;
};

TEST(RepeatCollapserTest, FoldsRepeatsAndCycles) {
  const std::string one2 = "(previous message repeated 2 more times)";
  // In the last case A is expected after A, B, so the second B is emitted and starts a cycle of
  // its own; only the third B is held.
  const std::vector<Case> cases = {
      {1, {"A", "B", "A", "B"}, {{"A"}, {"B"}, {"A"}, {"B"}}},
      {0, {"A", "B", "A", "B"}, {{"A"}, {"B"}, {"A"}, {"B"}}},
      {-5, {"A", "B", "A"}, {{"A"}, {"B"}, {"A"}}},
      {2, {"A", "A", "A", "B"}, {{"A"}, {}, {}, {one2, "B"}}},
      {2,
       {"A", "B", "A", "B", "A", "B", "C"},
       {{"A"}, {"B"}, {}, {}, {}, {}, {"(previous 2 messages cycled; 4 lines suppressed)", "C"}}},
      {2, {"A", "B", "A", "C"}, {{"A"}, {"B"}, {}, {"(previous 2 messages cycled; 1 lines suppressed)", "C"}}},
      {2, {"A", "B", "C"}, {{"A"}, {"B"}, {"C"}}},
      {2, {"A", "B", "B", "B"}, {{"A"}, {"B"}, {"B"}, {}}},
  };
  for (const auto& c : cases) {
    // One collapser serves the whole case, because each answer depends on the lines before it.
    RepeatCollapser collapser(c.window);
    EXPECT_GE(collapser.window(), 1);
    for (std::size_t i = 0; i < c.input.size(); ++i)
      EXPECT_EQ(collapser.admit(c.input[i]), c.emitted[i]) << "window " << c.window << " line " << i;
  }
}

TEST(RepeatCollapserTest, FlushSummarisesOnceAndKeepsTheCycle) {
  RepeatCollapser collapser(2);
  EXPECT_EQ(collapser.admit("A"), Lines{"A"});
  EXPECT_TRUE(collapser.flush().empty());
  collapser.admit("A");
  collapser.admit("A");
  EXPECT_EQ(collapser.flush(), Lines{"(previous message repeated 2 more times)"});
  EXPECT_TRUE(collapser.flush().empty());

  RepeatCollapser cycling(2);
  cycling.admit("A");
  cycling.admit("B");
  cycling.admit("A");  // held, B expected next
  // The flush clears the count but not the position, so the B that follows is still held.
  EXPECT_EQ(cycling.flush(), Lines{"(previous 2 messages cycled; 1 lines suppressed)"});
  EXPECT_TRUE(cycling.admit("B").empty());  // counted again from 1
  EXPECT_EQ(cycling.flush(), Lines{"(previous 2 messages cycled; 1 lines suppressed)"});
}

}  // namespace
}  // namespace quavel
