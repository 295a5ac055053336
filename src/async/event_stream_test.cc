/*
 * Checks how EventStream buffers up to its bound, how it finishes and how a waiting reader
 * behaves, judged by what push() returns and what a reader then receives. The buffering tests push
 * first and read afterwards through drain(), so the buffer's contents are predictable without
 * threads. One test puts writer and reader on separate threads, and the last one steps a single
 * context by hand to cancel a reader in mid-wait.
 */
#include "async/event_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/manual_clock.h"
#include "async/task.h"

namespace quavel {
namespace {

// Callers finish the stream first, so the loop meets the empty optional that ends it and io.run()
// leaves no reader waiting on these locals.
std::vector<int> drain(const EventStream<int>& stream) {
  asio::io_context io;
  std::vector<int> got;
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    while (auto e = co_await stream.next()) got.push_back(*e);
  });
  io.run();
  return got;
}

TEST(EventStream, KeepNewestDropsTheOldestAtTheBound) {
  EventStream<int> s(3, StreamBuffering::keepNewest);
  EXPECT_EQ(s.push(1), YieldResult::enqueued);
  EXPECT_EQ(s.push(2), YieldResult::enqueued);
  EXPECT_EQ(s.push(3), YieldResult::enqueued);
  // Here dropped means that an event was lost, not that this one was: 4 pushes out 1 and 5 pushes
  // out 2, leaving 3, 4, 5.
  EXPECT_EQ(s.push(4), YieldResult::dropped);
  EXPECT_EQ(s.push(5), YieldResult::dropped);
  EXPECT_FALSE(s.isFinished());
  s.finish();
  EXPECT_EQ(s.push(6), YieldResult::terminated);
  EXPECT_EQ(drain(s), (std::vector<int>{3, 4, 5}));
}

TEST(EventStream, KeepOldestFinishesOnOverflowAndDrainsWhatItKept) {
  EventStream<int> s(3, StreamBuffering::keepOldestFinishOnOverflow);
  int terminations = 0;
  s.onTermination([&] { ++terminations; });
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(s.push(i), YieldResult::enqueued);
  EXPECT_EQ(terminations, 0);
  // Under this policy the new event is the one lost, and the overflow itself finishes the stream.
  // The later finish() must therefore not run the termination handler again.
  EXPECT_EQ(s.push(4), YieldResult::dropped);
  EXPECT_TRUE(s.isFinished());
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(s.push(5), YieldResult::terminated);
  s.finish();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(drain(s), (std::vector<int>{1, 2, 3}));
}

TEST(EventStream, WaitingReaderGetsEventsPushedFromAnotherThreadInOrder) {
  asio::io_context io;
  // A bound of 256 is above the 200 pushes, so the writer cannot overflow and finish the stream
  // early, however late the reader runs.
  EventStream<int> s(256, StreamBuffering::keepOldestFinishOnOverflow);
  std::vector<int> got;
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    while (auto e = co_await s.next()) got.push_back(*e);
  });
  std::thread reader([&] { io.run(); });
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) s.push(i);
    s.finish();
  });
  writer.join();
  reader.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

TEST(EventStream, StreamFinishedBeforeReadingEndsAtOnceAndCancelledReaderStops) {
  EventStream<int> finished(4, StreamBuffering::keepNewest);
  finished.finish();
  EXPECT_TRUE(drain(finished).empty());

  asio::io_context io;
  EventStream<int> open(4, StreamBuffering::keepNewest);
  // The outer optional tells whether next() has returned at all, the inner one what it returned.
  std::optional<std::optional<int>> got;
  auto h = spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> { got = co_await open.next(); });
  runUntilIdle(io);
  EXPECT_FALSE(got.has_value());
  h.cancel();
  runUntilIdle(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  // The stream itself is still open for a later reader.
  EXPECT_EQ(open.push(1), YieldResult::enqueued);
  EXPECT_EQ(open.buffered(), 1u);
}

}  // namespace
}  // namespace quavel
