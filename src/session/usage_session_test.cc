/*
 * Feeds UsageSession chosen event times and reads the results back through snapshots, so no test
 * waits on a real clock. Taking a snapshot is itself an event: it raises seq, moves the time
 * forward and breaks the pairing of reports, so where snap() stands in a test affects later active
 * time. The cases cover encoding, activity merging, peer changes, outcomes, limits, the day cut
 * and refused times.
 */
#include "session/usage_session.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quavel {
namespace {

// The two peers share session and generation and differ only in peer id, which is what makes one
// replace the other instead of renegotiating.
const PeerContext kPeerA{"S1", "PEER-A", 1};
const PeerContext kPeerB{"S1", "PEER-B", 1};
const std::string kSlot1 = "11111111-1111-4111-8111-111111111111";
const std::string kSlot2 = "22222222-2222-4222-8222-222222222222";
// The fraction shows that the start is rounded down: started_at is expected to be 1,700,000,000.
// The next midnight is 6,400 s away, so short tests do not meet the day cut.
constexpr double kWall = 1'700'000'000.25;  // far from a UTC midnight

UsageSnapshot snap(UsageSession& s, double now, bool ended = false) { return s.snapshot(now, "1.0", "12", ended); }

TEST(UsageSession, FirstSnapshotAndItsEncoding) {
  UsageSession s(kWall, 100);
  ASSERT_EQ(s.id().size(), 36u);
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s.id()[i];
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(c, '-');
    else
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s.id();
  }
  // Position 14 holds the version digit of a UUID; 4 means a random one.
  EXPECT_EQ(s.id()[14], '4');
  EXPECT_NE(UsageSession(kWall, 100).id(), s.id());
  auto first = snap(s, 100);
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(first.started_at, 1'700'000'000);
  EXPECT_EQ(first.elapsed_ms, 0);
  EXPECT_EQ(first.active_ms, 0);
  EXPECT_EQ(first.attempts + first.successes + first.reconnects, 0);
  EXPECT_FALSE(first.first_frame_ms.has_value());
  EXPECT_EQ(first.outcome, UsageOutcome::active);
  // Compares the whole text, so a change in key order, spacing or the null for a missing first
  // frame fails here.
  EXPECT_EQ(first.encode(), "{\"id\":\"" + s.id() +
                                "\",\"seq\":1,\"started_at\":1700000000,\"elapsed_ms\":0,\"active_ms\":0,\"attempts\":0,"
                                "\"successes\":0,\"reconnects\":0,\"first_frame_ms\":null,\"outcome\":\"active\","
                                "\"app_version\":\"1.0\",\"os_version\":\"12\",\"ended\":false}");
  // Ending without one success turns the still active outcome into connectionFailed.
  auto ended = snap(s, 100, true);
  EXPECT_EQ(ended.seq, 2);
  EXPECT_EQ(ended.outcome, UsageOutcome::connectionFailed);
  EXPECT_NE(ended.encode().find("\"outcome\":\"connection_failed\""), std::string::npos);
  EXPECT_NE(ended.encode().find("\"ended\":true"), std::string::npos);
}

TEST(UsageSession, WorkedExample) {
  UsageSession s(kWall, 100);
  s.connect(kSlot1, kPeerA, 100);
  // The first report comes 0.5 s after connecting, giving 500 ms. The gaps 100.5 to 101 and 101 to
  // 101.5 add 1000 ms; the 1.5 s gap up to 103 exceeds maximumGap and adds nothing.
  for (double t : {100.5, 101.0, 101.5, 103.0}) s.received(kSlot1, kPeerA, t);
  auto r = snap(s, 103.0);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.successes, 1);
  EXPECT_EQ(r.first_frame_ms, std::optional<std::int64_t>(500));
  EXPECT_EQ(r.elapsed_ms, 3000);
  EXPECT_EQ(r.active_ms, 1000);
  EXPECT_NE(r.encode().find("\"first_frame_ms\":500,"), std::string::npos);
  auto end = snap(s, 103.0, true);
  EXPECT_EQ(end.outcome, UsageOutcome::normal);
}

// Each case uses a fresh session, so the expected milliseconds come from its own reports alone.
TEST(UsageSession, ActiveTimeFromReceptionGaps) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> reports;  // slot, time
    std::int64_t activeMs;
  };
  const std::vector<Case> cases = {
      {"exactly one second apart", {{kSlot1, 10.0}, {kSlot1, 11.0}}, 1000},
      {"just over one second", {{kSlot1, 10.0}, {kSlot1, 11.001}}, 0},
      {"same time twice", {{kSlot1, 10.0}, {kSlot1, 10.0}}, 0},
      {"two slots at the same times count once",
       {{kSlot1, 10.0}, {kSlot2, 10.0}, {kSlot1, 10.5}, {kSlot2, 10.5}, {kSlot1, 11.0}, {kSlot2, 11.0}},
       1000},
      {"two slots overlapping", {{kSlot1, 10.0}, {kSlot2, 10.5}, {kSlot1, 11.0}, {kSlot2, 11.5}}, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsageSession s(kWall, 10);
    s.connect(kSlot1, kPeerA, 10);
    s.connect(kSlot2, kPeerB, 10);
    for (const auto& [slot, t] : c.reports) s.received(slot, slot == kSlot1 ? kPeerA : kPeerB, t);
    // Reading at 20 leaves 10 s of elapsed time, so the cap on active time does not bind. The
    // intervals have also been settled by then, which checks that path.
    EXPECT_EQ(snap(s, 20).active_ms, c.activeMs);
  }
}

TEST(UsageSession, AttemptsReconnectsAndRenegotiations) {
  UsageSession s(kWall, 0);
  s.connect(kSlot1, kPeerA, 1);
  s.connect(kSlot1, kPeerA, 2);  // repeat: nothing
  s.received(kSlot1, kPeerA, 3);
  PeerContext renegotiated = kPeerA;
  renegotiated.generation = 2;
  s.connect(kSlot1, renegotiated, 4);  // same peer id, new generation: nothing counted
  s.received(kSlot1, kPeerA, 5);       // the old generation no longer counts
  auto r = snap(s, 5);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.reconnects, 0);
  EXPECT_EQ(r.successes, 1);
  // Renegotiation kept the succeeded flag, so successes stays at 1.
  s.received(kSlot1, renegotiated, 6);  // success kept: no second success
  s.connect(kSlot1, kPeerB, 7);         // a new peer on the slot
  r = snap(s, 7);
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(r.reconnects, 1);
  EXPECT_EQ(r.successes, 1);
  // Connected at 1 and first received at 3. The second peer has no effect on this value.
  EXPECT_EQ(r.first_frame_ms, std::optional<std::int64_t>(2000));
}

TEST(UsageSession, StaleGenerationLeavesTheOutcome) {
  UsageSession s(kWall, 0);
  s.connect(kSlot1, kPeerA, 0);
  s.block(kSlot1, UsageOutcome::healthLost, 1);
  PeerContext other = kPeerA;
  other.generation = 7;
  // The identity does not match, so the report returns before it can set the outcome back to
  // active.
  s.received(kSlot1, other, 2);
  auto r = snap(s, 2);
  EXPECT_EQ(r.outcome, UsageOutcome::healthLost);
  EXPECT_EQ(r.successes, 0);
  EXPECT_EQ(r.elapsed_ms, 2000);  // the time still moved on
  s.received(kSlot1, kPeerA, 3);
  EXPECT_EQ(snap(s, 3).outcome, UsageOutcome::active);
  // A normal block only breaks the pairing; it does not replace the current outcome.
  s.block(kSlot1, UsageOutcome::normal, 4);
  EXPECT_EQ(snap(s, 4).outcome, UsageOutcome::active);
  s.block(kSlot1, UsageOutcome::permissionDenied, 5);
  // An ended snapshot rewrites the outcome only while it is active, so a recorded failure
  // survives.
  EXPECT_EQ(snap(s, 5, true).outcome, UsageOutcome::permissionDenied);
}

TEST(UsageSession, SlotAndAttemptLimits) {
  UsageSession s(kWall, 0);
  const std::string slot3 = "33333333-3333-4333-8333-333333333333", slot4 = "44444444-4444-4444-8444-444444444444";
  s.connect(kSlot1, {"S", "1", 1}, 1);
  s.connect(kSlot2, {"S", "2", 1}, 1);
  s.connect(slot3, {"S", "3", 1}, 1);
  // Refused because three slots are taken, which also leaves the report on the next line without a
  // peer to match.
  s.connect(slot4, {"S", "4", 1}, 1);
  s.received(slot4, {"S", "4", 1}, 2);
  auto r = snap(s, 2);
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.successes, 0);
  s.block(slot4, UsageOutcome::transportError, 2);  // still sets the outcome
  EXPECT_EQ(snap(s, 2).outcome, UsageOutcome::transportError);
  // Frees a place, so the same connect that was refused before now counts as the fourth attempt.
  s.remove(kSlot2);
  s.connect(slot4, {"S", "4", 1}, 3);
  EXPECT_EQ(snap(s, 3).attempts, 4);

  UsageSession many(kWall, 0);
  // Each new peer replaces the one before it on a single slot. The first finds the slot empty,
  // hence one reconnect fewer than attempts; the last five are refused.
  for (int i = 0; i < 10'005; ++i) many.connect(kSlot1, {"S", "P" + std::to_string(i), 1}, 1);
  auto m = snap(many, 1);
  EXPECT_EQ(m.attempts, 10'000);
  EXPECT_EQ(m.reconnects, 9'999);
}

TEST(UsageSession, ElapsedIsCutAtTheEndOfTheUtcDay) {
  // 1,699,920,000 is a UTC midnight, so the session starts 60 s before the next one.
  const double wall = 1'699'920'000.0 + 86'400 - 60;  // 23:59:00 UTC
  UsageSession s(wall, 0);
  s.connect(kSlot1, kPeerA, 0);
  s.received(kSlot1, kPeerA, 1);
  // Reports run for 119 s in total, yet both figures must stay within the 60 s left in the day.
  for (double t = 1.5; t <= 120; t += 0.5) s.received(kSlot1, kPeerA, t);
  auto r = snap(s, 120);
  EXPECT_EQ(r.elapsed_ms, 60'000);
  EXPECT_LE(r.active_ms, r.elapsed_ms);
}

TEST(UsageSession, SnapshotsNeverLetActiveTimeRunAhead) {
  UsageSession s(kWall, 0);
  s.connect(kSlot1, kPeerA, 0);
  std::int64_t lastElapsed = 0, lastActive = 0;
  double t = 0;
  for (int round = 1; round <= 3; ++round) {
    for (; t < round * 30.0; t += 0.5) s.received(kSlot1, kPeerA, t);
    auto r = snap(s, round * 30.0);
    // Checks growth between snapshots as well as totals: no step may add more active than elapsed
    // time.
    EXPECT_LE(r.active_ms - lastActive, r.elapsed_ms - lastElapsed);
    EXPECT_GE(r.active_ms, lastActive);
    lastElapsed = r.elapsed_ms;
    lastActive = r.active_ms;
  }
  // 0 to 29.5, then 30 to 59.5, then 60 to 89.5: the half-second gaps across
  // each snapshot are not counted.
  EXPECT_EQ(lastActive, 3 * 29'500);
  EXPECT_EQ(lastElapsed, 90'000);
}

TEST(UsageSession, EventsOutOfOrderOrBeyondADayChangeNothing) {
  UsageSession s(kWall, 100);
  s.connect(kSlot1, kPeerA, 110);
  s.connect(kSlot2, kPeerB, 105);                 // older than the latest event
  s.connect(kSlot2, kPeerB, 100 + 86'400 + 0.5);  // beyond a day
  s.connect(kSlot2, kPeerB, std::nan(""));
  // This time is beyond a day too, so elapsed runs only to the last accepted event: 110 - 100 = 10
  // s.
  auto r = snap(s, 100 + 86'401);
  EXPECT_EQ(r.seq, 1);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.elapsed_ms, 10'000);
  // A refused time still uses up a sequence number.
  EXPECT_EQ(snap(s, 50).seq, 2);
}

TEST(UsageOutcome, RawValues) {
  for (auto o : {UsageOutcome::active, UsageOutcome::normal, UsageOutcome::connectionFailed, UsageOutcome::healthLost,
                 UsageOutcome::permissionDenied, UsageOutcome::transportError})
    EXPECT_EQ(usageOutcomeFromRawValue(usageOutcomeRawValue(o)), o);
  EXPECT_EQ(usageOutcomeRawValue(UsageOutcome::permissionDenied), "permission_denied");
  // Matching is exact, including letter case.
  EXPECT_FALSE(usageOutcomeFromRawValue("Active").has_value());
}

}  // namespace
}  // namespace quavel
