// Closures handed to the main thread from other threads: all of them run there,
// in the order each thread posted them, and what they carry is safely theirs to
// read (this binary also runs under ThreadSanitizer); once the hop is closed
// nothing queued or posted later runs, even when a closure is what closes it.
#include "ui/main_thread_hop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quavel {
namespace {

class CoreApp : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "quavel-hop-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QCoreApplication> app_;
};
::testing::Environment* const coreApp = ::testing::AddGlobalTestEnvironment(new CoreApp);

template <class F>
bool pumpUntil(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

TEST(MainThreadHop, ClosuresFromManyThreadsRunOnTheMainThreadInEachThreadsOrder) {
  auto hop = MainThreadHop::create();
  constexpr int threads = 4, perThread = 2000;
  std::vector<std::vector<int>> seen(threads);  // main thread only
  std::atomic<bool> offMain{false};
  std::atomic<int> ran{0};
  QThread* mainThread = QThread::currentThread();
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // Heap memory written here and read there: the hand-over must order it.
        auto text = std::make_shared<std::string>(std::to_string(i));
        EXPECT_TRUE(hop->post([&, t, text] {
          if (QThread::currentThread() != mainThread) offMain = true;
          seen[t].push_back(std::stoi(*text));
          ++ran;
        }));
      }
    });
  }
  ASSERT_TRUE(pumpUntil([&] { return ran.load() == threads * perThread; })) << ran.load();
  for (auto& p : posters) p.join();
  EXPECT_FALSE(offMain.load());
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(perThread));
    for (int i = 0; i < perThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  hop->close();
}

TEST(MainThreadHop, NothingRunsAfterCloseAndWhatWasQueuedIsReleased) {
  auto hop = MainThreadHop::create();
  auto carried = std::make_shared<int>(7);
  bool ran = false;
  std::thread([&] { hop->post([&ran, carried] { ran = true; }); }).join();
  hop->close();
  EXPECT_EQ(carried.use_count(), 1) << "the queued closure is let go at close";
  bool postedLate = true;
  std::thread([&] { postedLate = hop->post([&ran] { ran = true; }); }).join();
  EXPECT_FALSE(postedLate);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);
}

// The owner goes away inside one of the closures (a window closed by a callback):
// the ones queued behind it do not run, and nothing is touched after it is gone.
TEST(MainThreadHop, AClosureThatClosesTheHopStopsTheOnesBehindIt) {
  auto hop = MainThreadHop::create();
  std::vector<std::string> order;
  std::thread([&] {
    hop->post([&] { order.push_back("first"); });
    hop->post([&] {
      order.push_back("closing");
      hop->close();
      hop.reset();
    });
    hop->post([&] { order.push_back("behind"); });
  }).join();
  ASSERT_TRUE(pumpUntil([&] { return !hop; }));
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "closing"}));
}

// A closure that runs a nested event loop (a modal dialog): whether the ones
// behind it run inside that loop or after it, each runs once and in its order.
TEST(MainThreadHop, ANestedEventLoopKeepsTheOrder) {
  auto hop = MainThreadHop::create();
  std::vector<std::string> order;
  std::thread([&] {
    hop->post([&] {
      order.push_back("outer");
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    });
    hop->post([&] { order.push_back("second"); });
    hop->post([&] { order.push_back("third"); });
  }).join();
  ASSERT_TRUE(pumpUntil([&] { return order.size() >= 3; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "second", "third"}));
  hop->close();
}

}  // namespace
}  // namespace quavel
