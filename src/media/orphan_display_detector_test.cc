/*
 * Feeds the detector fixed display lists and owned ids, and checks the registry that can supply
 * those ids. The last test joins the two, with the shared registry as the detector's source of
 * owned displays.
 */
#include "media/orphan_display_detector.h"

#include <gtest/gtest.h>

#include "media/created_display_registry.h"
#include "media/displays_test_fakes.h"

namespace quavel {
namespace {

using testing::FakeEnumerator;

TEST(OrphanDisplayDetector, ReportsOnlyUnownedDisplaysWithOurNumbersSorted) {
  struct Case {
    const char* what;
    std::vector<DisplayIdentity> online;
    std::vector<std::uint32_t> owned;
    std::vector<std::uint32_t> expected;
  };
  const std::uint32_t v = OrphanDisplayDetector::vendorID, p = OrphanDisplayDetector::productID;
  // Both numbers must match, so display 5 with the right product alone is left out. In the sorting
  // case 40 is owned and 11 is foreign, so 9 and 2 remain and come back as 2, 9.
  std::vector<Case> cases = {
      {"none online", {}, {}, {}},
      {"other vendor or product never", {{5, 0x1111, p}, {6, v, 0x2222}, {7, 0, 0}}, {}, {}},
      {"owned ones are not orphans", {{3, v, p}, {4, v, p}}, {3, 4}, {}},
      {"sorted although listed otherwise", {{9, v, p}, {2, v, p}, {40, v, p}, {11, 1, 1}}, {40}, {2, 9}},
      {"owned set holds foreign ids too", {{8, v, p}}, {1, 2, 3, 99}, {8}},
  };
  for (const auto& c : cases) {
    auto enumerator = std::make_shared<FakeEnumerator>();
    enumerator->displays = c.online;
    // Captured by value below, so the callback holds its own copy of the list.
    auto owned = c.owned;
    OrphanDisplayDetector detector(enumerator, [owned] { return owned; });
    EXPECT_EQ(detector.unownedDisplays(), c.expected) << c.what;
    EXPECT_EQ(detector.orphans(), c.expected) << c.what;
  }
}

TEST(CreatedDisplayRegistry, IdsAscendingWithoutDuplicates) {
  CreatedDisplayRegistry registry;
  // Five calls with three distinct ids: 30 and 7 are recorded twice but listed once.
  for (std::uint32_t id : {30u, 7u, 30u, 12u, 7u}) registry.record(id);
  EXPECT_EQ(registry.ids(), (std::vector<std::uint32_t>{7, 12, 30}));
  // One call is enough to remove an id, and forgetting 555, which was never recorded, changes
  // nothing.
  registry.forget(12);
  registry.forget(555);
  EXPECT_EQ(registry.ids(), (std::vector<std::uint32_t>{7, 30}));
}

TEST(CreatedDisplayRegistry, SharedInstanceFeedsTheDetector) {
  auto& shared = CreatedDisplayRegistry::shared();
  EXPECT_EQ(&shared, &CreatedDisplayRegistry::shared());
  shared.record(4242001);
  auto enumerator = std::make_shared<FakeEnumerator>();
  enumerator->displays = {{4242001, OrphanDisplayDetector::vendorID, OrphanDisplayDetector::productID},
                          {4242002, OrphanDisplayDetector::vendorID, OrphanDisplayDetector::productID}};
  // The registry is read when the detector is queried. Of two displays with matching numbers,
  // 4242001 is recorded and dropped, which leaves 4242002.
  OrphanDisplayDetector detector(enumerator, [] { return CreatedDisplayRegistry::shared().ids(); });
  EXPECT_EQ(detector.unownedDisplays(), (std::vector<std::uint32_t>{4242002}));
}

}  // namespace
}  // namespace quavel
