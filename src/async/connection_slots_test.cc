/*
 * Checks who gives way when a slot table is full, using plain numbers as connections so that a
 * displaced one can be recognised by its value. A small fixture passes admissions to the table and
 * logs what it hands back; tests fill the table, adjust standings, then admit one more and compare
 * the log, the returned id and the size. Order matters throughout: ids grow with admission, so the
 * sequence of opens decides which slot counts as oldest. The last test needs a connection that
 * knows its own id, so it drives the table directly.
 */
#include "async/connection_slots.h"

#include <gtest/gtest.h>

#include <vector>

namespace quavel {
namespace {

// Each connection is named by a number; `gone` lists the displaced ones in order.
struct Rig {
  ConnectionSlots<int> slots;
  std::vector<int> gone;
  SlotLimits limits{4, 2};

  // The callback runs inside admit(), so `gone` is already up to date when this returns. An empty
  // result means the newcomer was refused and nothing was displaced.
  std::optional<std::uint64_t> open(const std::string& address, int name) {
    return slots.admit(limits, address, name, [this](int& displaced) { gone.push_back(displaced); });
  }
};

TEST(ConnectionSlots, AnAddressAtItsShareMakesRoomFromItsOwnSlots) {
  Rig rig;
  auto a1 = rig.open("10.0.0.1", 1);
  rig.open("10.0.0.2", 2);
  rig.open("10.0.0.1", 3);
  ASSERT_TRUE(a1);
  EXPECT_TRUE(rig.gone.empty());
  // The third from 10.0.0.1 takes the place of its own oldest, not of 10.0.0.2's.
  ASSERT_TRUE(rig.open("10.0.0.1", 4));
  EXPECT_EQ(rig.gone, std::vector<int>{1});
  EXPECT_FALSE(rig.slots.holds(*a1));
  EXPECT_EQ(rig.slots.countFrom("10.0.0.1"), 2u);
  // Still three, below the total of 4: only the share of 2 forced the exchange.
  EXPECT_EQ(rig.slots.size(), 3u);
}

TEST(ConnectionSlots, AtTheTotalTheLowestStandingYieldsOldestFirst) {
  struct Case {
    const char* what;
    std::vector<SlotStanding> standings;  // of the four held slots, oldest first
    std::optional<int> displaced;         // which one makes room, if any
  };
  const std::vector<Case> cases = {
      {"all fresh: the oldest", {SlotStanding::fresh, SlotStanding::fresh, SlotStanding::fresh, SlotStanding::fresh}, 0},
      {"a fresh one before any answered",
       {SlotStanding::answered, SlotStanding::kept, SlotStanding::fresh, SlotStanding::fresh},
       2},
      {"no fresh one: the oldest answered",
       {SlotStanding::kept, SlotStanding::answered, SlotStanding::kept, SlotStanding::answered},
       1},
      {"all kept: none", {SlotStanding::kept, SlotStanding::kept, SlotStanding::kept, SlotStanding::kept}, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 4; ++i) {
      // Distinct addresses keep each holding at one, so neither the share nor the size of a
      // holding affects the choice. The name equals the index, which lets `displaced` serve as
      // both.
      ids.push_back(*rig.open("10.0.1." + std::to_string(i), i));
      rig.slots.set(ids.back(), c.standings[i]);
    }
    auto newcomer = rig.open("10.0.2.1", 9);
    if (c.displaced) {
      ASSERT_TRUE(newcomer) << c.what;
      EXPECT_EQ(rig.gone, std::vector<int>{*c.displaced}) << c.what;
      EXPECT_TRUE(rig.slots.holds(*newcomer)) << c.what;
    } else {
      EXPECT_FALSE(newcomer) << c.what;
      EXPECT_TRUE(rig.gone.empty()) << c.what;
    }
    // Four either way: one out and one in, or a refusal that leaves the table untouched.
    EXPECT_EQ(rig.slots.size(), 4u) << c.what;
  }
}

TEST(ConnectionSlots, WithinAStandingTheAddressHoldingTheMostYieldsFirst) {
  struct Held {
    const char* address;
    SlotStanding standing;
  };
  struct Case {
    const char* what;
    std::vector<Held> held;  // the four held slots, oldest first
    const char* newcomer;
    int displaced;
  };
  const auto fresh = SlotStanding::fresh;
  const auto answered = SlotStanding::answered;
  const std::vector<Case> cases = {
      {"a host with three before an older one with one",
       {{"10.0.0.1", fresh}, {"10.0.0.2", fresh}, {"10.0.0.2", fresh}, {"10.0.0.2", fresh}},
       "10.0.0.3",
       1},
      {"the newcomer's own host, counting the newcomer, before an older equal one",
       {{"10.0.0.1", fresh}, {"10.0.0.1", fresh}, {"10.0.0.2", fresh}, {"10.0.0.2", fresh}},
       "10.0.0.2",
       2},
      {"equal holdings: the oldest",
       {{"10.0.0.1", fresh}, {"10.0.0.1", fresh}, {"10.0.0.2", fresh}, {"10.0.0.2", fresh}},
       "10.0.0.3",
       0},
      {"a lower standing before a bigger holding",
       {{"10.0.0.1", answered}, {"10.0.0.2", answered}, {"10.0.0.2", answered}, {"10.0.0.3", fresh}},
       "10.0.0.4",
       3},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.limits = {4, 3};
    for (int i = 0; i < 4; ++i) rig.slots.set(*rig.open(c.held[i].address, i), c.held[i].standing);
    ASSERT_TRUE(rig.open(c.newcomer, 9)) << c.what;
    EXPECT_EQ(rig.gone, std::vector<int>{c.displaced}) << c.what;
  }
}

TEST(ConnectionSlots, AnAddressWhoseSlotsAreAllKeptIsRefusedWhileOthersStillGetIn) {
  Rig rig;
  rig.slots.set(*rig.open("10.0.0.1", 1), SlotStanding::kept);
  rig.slots.set(*rig.open("10.0.0.1", 2), SlotStanding::kept);
  EXPECT_FALSE(rig.open("10.0.0.1", 3));
  // Two of four slots are taken, so this address needs no one to yield.
  EXPECT_TRUE(rig.open("10.0.0.2", 4));
  EXPECT_TRUE(rig.gone.empty());
}

TEST(ConnectionSlots, RaiseOnlyLiftsSetMovesEitherWay) {
  Rig rig;
  auto id = *rig.open("10.0.0.1", 1);
  rig.slots.raise(id, SlotStanding::kept);
  rig.slots.raise(id, SlotStanding::answered);
  EXPECT_TRUE(rig.slots.holds(id, SlotStanding::kept));
  rig.slots.set(id, SlotStanding::answered);
  EXPECT_FALSE(rig.slots.holds(id, SlotStanding::kept));
  EXPECT_TRUE(rig.slots.holds(id, SlotStanding::answered));
  // A released slot holds nothing and ignores later changes.
  rig.slots.release(id);
  rig.slots.set(id, SlotStanding::kept);
  // The default standing is the lowest, so false here means there is no slot at all: set() did not
  // bring it back.
  EXPECT_FALSE(rig.slots.holds(id));
  EXPECT_EQ(rig.slots.find(id), nullptr);
  EXPECT_EQ(rig.slots.size(), 0u);
}

TEST(ConnectionSlots, TheDisplacedConnectionHasLeftBeforeItIsHandedOver) {
  // The connection's value is its own id, so the callback can ask the table about the very slot
  // that was taken.
  ConnectionSlots<std::uint64_t> slots;
  const SlotLimits limits{1, 1};
  auto first = slots.admit(limits, "10.0.0.1", 0, [](std::uint64_t&) {});
  *slots.find(*first) = *first;
  bool heldWhenHanded = true;
  std::size_t sizeWhenHanded = 0;
  // A connection's own close gives its slot back: that must be harmless here.
  auto second = slots.admit(limits, "10.0.0.2", 0, [&](std::uint64_t& displaced) {
    heldWhenHanded = slots.holds(displaced);
    // Ids are not reused, so this late release cannot hit the newcomer, which already holds its
    // slot; hence the size of 1.
    slots.release(displaced);
    sizeWhenHanded = slots.size();
  });
  ASSERT_TRUE(second);
  EXPECT_FALSE(heldWhenHanded);
  EXPECT_EQ(sizeWhenHanded, 1u);
  EXPECT_TRUE(slots.holds(*second));
  auto all = slots.takeAll();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(slots.size(), 0u);
}

}  // namespace
}  // namespace quavel
