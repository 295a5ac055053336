// The model's publication to the windows: observers in order, and removal or
// addition while a notification runs (a window closing itself on a change).

#include <gtest/gtest.h>

#include "ui/testing/fake_window_model.h"

namespace quavel::testing {
namespace {

TEST(WindowModel, ObserversHearEveryChangeAndMayLeaveOrJoinDuringOne) {
  FakeWindowModel model;
  std::vector<std::string> heard;
  std::uint64_t second = 0;
  auto first = model.observe([&] {
    heard.push_back("first");
    model.unobserve(second);  // removes a later observer before its turn
  });
  second = model.observe([&] { heard.push_back("second"); });
  std::uint64_t third = 0;
  third = model.observe([&] {
    heard.push_back("third");
    model.unobserve(third);  // removes itself while running
    model.observe([&] { heard.push_back("late"); });
  });
  model.update([](WindowState& s) { s.busy = true; });
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "third"}));
  heard.clear();
  model.update([](WindowState& s) { s.busy = false; });
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "late"}));
  model.unobserve(first);
  heard.clear();
  model.update([](WindowState&) {});
  EXPECT_EQ(heard, (std::vector<std::string>{"late"}));
}

TEST(WindowModel, ASubscriptionEndsWithItsOwner) {
  FakeWindowModel model;
  int heard = 0;
  {
    WindowModelSubscription subscription(model, [&] { ++heard; });
    model.update([](WindowState&) {});
  }
  model.update([](WindowState&) {});
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace quavel::testing
