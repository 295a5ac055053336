#include "app/update_policy.h"

#include <gtest/gtest.h>

namespace quavel {
namespace {

TEST(UpdatePolicy, StatusFollowsTheSwitchThenTheFeed) {
  struct Case {
    bool enabled;
    std::optional<std::string> feed;
    std::optional<double> last;
    UpdateAvailability expected;
  } cases[] = {
      {false, std::nullopt, std::nullopt, UpdateAvailability::disabledByUser()},
      {false, "https://updates.example/feed.json", 5.0, UpdateAvailability::disabledByUser()},
      {true, std::nullopt, 5.0, UpdateAvailability::feedURLMissing()},
      // The policy applies no feed rule: a plain-HTTP feed is still ready here.
      {true, "http://updates.example/feed.json", std::nullopt, UpdateAvailability::ready(std::nullopt)},
      {true, "https://updates.example/feed.json", 12.5, UpdateAvailability::ready(12.5)},
  };
  for (const auto& c : cases) {
    UpdatePolicy policy(c.enabled, c.feed, c.last);
    EXPECT_EQ(policy.status(), c.expected) << describe(c.expected);
  }
}

TEST(UpdatePolicy, TakeScheduledCheckWaitsOneDayAfterTheLastCheck) {
  const std::string feed = "https://updates.example/feed.json";
  struct Case {
    std::optional<double> last;
    double now;
    UpdateCheckDecision expected;
    std::optional<double> lastAfter;
  } cases[] = {
      {1000, 87399, UpdateCheckDecision::wait(87400), 1000},
      {1000, 87400, UpdateCheckDecision::check(feed), 87400},
      {1000, 200000, UpdateCheckDecision::check(feed), 200000},
      {std::nullopt, 3, UpdateCheckDecision::check(feed), 3},
      // A clock that went backwards still waits for the day to pass.
      {1000, 10, UpdateCheckDecision::wait(87400), 1000},
  };
  for (const auto& c : cases) {
    double now = c.now;
    UpdatePolicy policy(true, feed, c.last, {}, [&] { return now; });
    EXPECT_EQ(policy.takeScheduledCheck(), c.expected) << c.now;
    EXPECT_EQ(policy.lastCheckedAt(), c.lastAfter) << c.now;
  }
}

TEST(UpdatePolicy, ADisabledPolicyDecidesNothingAndRemembersNothing) {
  double now = 500000;
  UpdatePolicy off(false, "https://updates.example/feed.json", 1.0, {}, [&] { return now; });
  EXPECT_EQ(off.takeScheduledCheck(), UpdateCheckDecision::disabled(UpdateAvailability::disabledByUser()));
  EXPECT_EQ(off.lastCheckedAt(), 1.0);
  UpdatePolicy noFeed(true, std::nullopt, std::nullopt, {}, [&] { return now; });
  EXPECT_EQ(noFeed.takeScheduledCheck(), UpdateCheckDecision::disabled(UpdateAvailability::feedURLMissing()));
  EXPECT_EQ(noFeed.lastCheckedAt(), std::nullopt);
}

TEST(UpdatePolicy, SkippedVersionsAreExactStrings) {
  UpdatePolicy policy;
  EXPECT_TRUE(policy.shouldOffer("1.2.0"));
  policy.skip("1.2.0");
  EXPECT_FALSE(policy.shouldOffer("1.2.0"));
  EXPECT_TRUE(policy.shouldOffer("1.2"));
  EXPECT_TRUE(policy.shouldOffer("1.2.0 "));
}

TEST(UpdateAvailability, EqualityComparesTheCaseAndItsValue) {
  EXPECT_EQ(UpdateAvailability::ready(std::nullopt), UpdateAvailability::ready(std::nullopt));
  EXPECT_NE(UpdateAvailability::ready(std::nullopt), UpdateAvailability::ready(0.0));
  EXPECT_NE(UpdateAvailability::ready(1.0), UpdateAvailability::ready(2.0));
  EXPECT_EQ(UpdateAvailability::unavailable("a"), UpdateAvailability::unavailable("a"));
  EXPECT_NE(UpdateAvailability::unavailable("a"), UpdateAvailability::unavailable("b"));
  EXPECT_NE(UpdateAvailability::disabledByUser(), UpdateAvailability::feedURLMissing());
  EXPECT_NE(UpdateAvailability::unavailable(""), UpdateAvailability::feedURLMissing());
}

TEST(FeedRule, OnlyCredentialFreeHttpsWithAHostPasses) {
  struct Case {
    const char* url;
    bool passes;
  } cases[] = {
      {"https://updates.example/feed.json", true},
      {"HTTPS://updates.example/feed.json", true},
      {"https://127.0.0.1:8443/feed.json", true},
      {"http://updates.example/feed.json", false},
      {"https://user@updates.example/feed.json", false},
      {"https://user:secret@updates.example/feed.json", false},
      {"https://:secret@updates.example/feed.json", false},
      {"https:///feed.json", false},
      {"https:feed.json", false},
      {"updates.example/feed.json", false},
      {"ftp://updates.example/feed.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCredentialFreeHttpsURL(c.url), c.passes) << c.url;
}

TEST(FeedRule, InfoTextCountsAsAURLUnlessEmptyOrSpaced) {
  EXPECT_EQ(parseURLText(""), std::nullopt);
  EXPECT_EQ(parseURLText(" https://updates.example/feed.json"), std::nullopt);
  EXPECT_EQ(parseURLText("https://updates.example/a feed.json"), std::nullopt);
  EXPECT_EQ(parseURLText("updates.example/feed.json"), "updates.example/feed.json");
}

}  // namespace
}  // namespace quavel
