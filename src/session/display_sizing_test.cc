/*
 * Pins the sizing, scroll and pointer rules with tables of inputs and exact results. Each table
 * mixes ordinary values with the edges where a rule changes: the 3840 cap, rounding to even, the
 * ends of 0 ... 1. Refusals are checked by exception type alone. Doubles are compared without
 * tolerance, so reordering the arithmetic under test may break a case.
 */
#include "session/display_sizing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quavel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SizeCase {
  double w, h, dpr;
  std::int64_t width, height;
};

// 412x915 at 2.625 gives 1081.5 x 2401.875 before rounding, hence 1080x2400. 3841x2160 exceeds the
// cap, so both sides shrink by 3840/3841 and the height of about 2159.4 drops to 2158.
TEST(DisplaySpecTest, SizesFromViewport) {
  const SizeCase cases[] = {
      {1280, 720, 2, 2560, 1440},     {1920, 1080, 3, 3840, 2160}, {412, 915, 2.625, 1080, 2400},
      {1001, 601, 1, 1000, 600},      {3841, 2160, 1, 3840, 2158}, {360, 800, 0.25, 90, 200},
      {1, 1, 2, 2, 2},                {16384, 16384, 8, 3840, 3840},
  };
  for (const auto& c : cases) {
    // Names the failing viewport, since all cases share the same expectation lines.
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.dpr);
    DisplaySpec spec(c.w, c.h, c.dpr);
    EXPECT_EQ(spec.width(), c.width);
    EXPECT_EQ(spec.height(), c.height);
    EXPECT_EQ(spec.width() % 2, 0);
    EXPECT_EQ(spec.height() % 2, 0);
  }
}

// In the 16384x1 case the cap lowers the scale to 3840/16384 = 0.234375, so a dpr of 8 cannot save
// the short side. The other rows sit just outside a limit or are not finite.
TEST(DisplaySpecTest, RefusesOutOfRangeOrDegenerate) {
  const double bad[][3] = {
      {1, 1, 1},           // both sides round to 0
      {16384, 1, 8},       // the short side rounds to 0
      {16384.01, 100, 1},  {100, 16384.5, 1}, {0.5, 100, 1}, {100, 100, 0.2499}, {100, 100, 8.0001},
      {kInf, 100, 1},      {100, kNaN, 1},    {100, 100, kNaN}, {-kInf, 100, 1}, {100, 100, kInf},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::Message() << b[0] << "x" << b[1] << "@" << b[2]);
    EXPECT_THROW(DisplaySpec(b[0], b[1], b[2]), ContractError);
  }
}

// Only the resulting pixels are stored, so different viewports can compare equal: 1280x720 at 2
// and 2560x1440 at 1 are both 2560x1440.
TEST(DisplaySpecTest, EqualityIsFieldByField) {
  EXPECT_EQ(DisplaySpec(1280, 720, 2), DisplaySpec(2560, 1440, 1));
  EXPECT_NE(DisplaySpec(1280, 720, 2), DisplaySpec(1280, 720, 1));
}

// Infinity is refused, not clamped, while a huge finite value such as -1e9 is limited to -120.
TEST(InputPolicyTest, ClampScrollDelta) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {{120, 120}, {-120, -120}, {120.5, 120}, {-1e9, -120}, {500, 120}, {-500, -120}, {3.5, 3.5}};
  for (const auto& c : cases) EXPECT_EQ(InputPolicy::clampScrollDelta(c.in), c.out) << c.in;
  EXPECT_EQ(InputPolicy::clampScrollDelta(std::nullopt), std::nullopt);
  EXPECT_THROW(InputPolicy::clampScrollDelta(kInf), ContractError);
  EXPECT_THROW(InputPolicy::clampScrollDelta(-kInf), ContractError);
  EXPECT_THROW(InputPolicy::clampScrollDelta(kNaN), ContractError);
}

// For x = 0.5 the pixel is 0.5 * 2559 = 1279.5, and the desktop point is 1728 + 1279.5 * 1280 /
// 2560 = 2367.75.
TEST(InputPolicyTest, MapsOntoPixelsAndDesktop) {
  const DisplaySpec display(1280, 720, 2);  // 2560 x 1440
  const LogicalBounds bounds{1728, 0, 1280, 720};
  struct Case {
    double x, y;
    InputLocation expect;
  };
  const Case cases[] = {
      {0.5, 0.5, {1279.5, 719.5, 2367.75, 359.75}},
      {1, 1, {2559, 1439, 3007.5, 719.5}},
      {0, 0, {0, 0, 1728, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InputPolicy::location(c.x, c.y, display, bounds), c.expect) << c.x << "," << c.y;
  }
  // A display left of and above the main one maps the same way.
  const LogicalBounds leftAbove{-1280, -720, 1280, 720};
  EXPECT_EQ(InputPolicy::location(0, 0, display, leftAbove), (InputLocation{0, 0, -1280, -720}));
  EXPECT_EQ(InputPolicy::location(1, 1, display, leftAbove), (InputLocation{2559, 1439, -0.5, -0.5}));
}

// Positions just past the ends, such as 1.0000001, throw instead of being pulled back to the edge.
TEST(InputPolicyTest, RefusesBadPositionsAndBounds) {
  const DisplaySpec display(1280, 720, 2);
  const LogicalBounds good{0, 0, 1280, 720};
  const double badXY[][2] = {{-0.0001, 0}, {0, kNaN}, {1.0000001, 0}, {0, -0.1}, {kInf, 0}, {0, 1.5}};
  for (const auto& p : badXY) EXPECT_THROW(InputPolicy::location(p[0], p[1], display, good), ContractError);
  const LogicalBounds badBounds[] = {{0, 0, 0, 720}, {0, 0, 1280, 0}, {0, 0, -1, 720},
                                     {kNaN, 0, 1280, 720}, {0, kInf, 1280, 720}, {0, 0, kInf, 720}};
  for (const auto& b : badBounds) EXPECT_THROW(InputPolicy::location(0.5, 0.5, display, b), ContractError);
}

// Going through the integer value ties the enum's order to the strings; a new action needs an
// entry here and a higher loop limit.
TEST(PointerActionTest, RawStringsRoundTripExactly) {
  const char* names[] = {"down", "move", "up", "tap", "scroll", "dblclick", "rightclick"};
  for (int i = 0; i < 7; ++i) {
    auto a = static_cast<PointerAction>(i);
    EXPECT_EQ(rawValue(a), names[i]);
    EXPECT_EQ(pointerActionFromRaw(names[i]), a);
  }
  EXPECT_EQ(pointerActionFromRaw("Down"), std::nullopt);
  EXPECT_EQ(pointerActionFromRaw(""), std::nullopt);
  EXPECT_EQ(pointerActionFromRaw("click"), std::nullopt);
}

}  // namespace
}  // namespace quavel
