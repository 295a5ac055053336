/*
 * Checks the mailbox by recording which timestamps reach the consumer after each submit, complete
 * and stop. Most of it runs on one thread, where delivery happens inside the call and can be
 * checked right after it; the last test has a producer and an acknowledging thread compete.
 */
#include "media/frame_mailbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quavel {
namespace {

// Every call allocates a new buffer, so two frames made with the same timestamp are still
// different frames.
CapturedFrame frameAt(std::int64_t ts) { return CapturedFrame{std::make_shared<HeapPixelBuffer>(2, 2), ts, 7}; }

struct Recorder {
  std::vector<std::int64_t> delivered;
  FrameCallback callback() {
    return [this](const CapturedFrame& f) { delivered.push_back(f.timestampNs); };
  }
};

TEST(FrameMailbox, NewestPendingWinsOneInFlight) {
  Recorder r;
  FrameMailbox box(r.callback());
  auto f1 = frameAt(1), f2 = frameAt(2), f3 = frameAt(3);
  EXPECT_TRUE(box.submit(f1));
  EXPECT_TRUE(box.submit(f2));
  // Replaces f2, which was waiting, so 2 never appears in the delivered list.
  EXPECT_TRUE(box.submit(f3));
  EXPECT_EQ(r.delivered, (std::vector<std::int64_t>{1}));
  box.complete(f1);
  EXPECT_EQ(r.delivered, (std::vector<std::int64_t>{1, 3}));
  box.complete(f3);
  EXPECT_EQ(r.delivered, (std::vector<std::int64_t>{1, 3}));  // nothing pending
  auto f4 = frameAt(4);
  box.submit(f4);
  EXPECT_EQ(r.delivered, (std::vector<std::int64_t>{1, 3, 4}));
}

TEST(FrameMailbox, CompletingAnotherFrameChangesNothing) {
  Recorder r;
  FrameMailbox box(r.callback());
  auto f1 = frameAt(1), f2 = frameAt(2);
  box.submit(f1);
  box.submit(f2);
  // Same timestamp, other buffer; same buffer, other timestamp; a frame never seen.
  box.complete(CapturedFrame{std::make_shared<HeapPixelBuffer>(2, 2), 1, 7});
  box.complete(CapturedFrame{f1.buffer, 99, 7});
  // f2 is waiting, not in flight, so completing it neither delivers nor removes it.
  box.complete(f2);
  EXPECT_EQ(r.delivered, (std::vector<std::int64_t>{1}));
  // The generation is not part of the identity.
  box.complete(CapturedFrame{f1.buffer, 1, 12345});
  EXPECT_EQ(r.delivered, (std::vector<std::int64_t>{1, 2}));
}

TEST(FrameMailbox, StopDropsBothAndRefusesForGood) {
  Recorder r;
  FrameMailbox box(r.callback());
  auto f1 = frameAt(1), f2 = frameAt(2);
  box.submit(f1);
  box.submit(f2);
  box.stop();
  // The slot is already empty, so a late completion from the consumer is harmless and f2 is not
  // delivered.
  box.complete(f1);
  EXPECT_FALSE(box.submit(frameAt(3)));
  box.stop();
  EXPECT_FALSE(box.submit(frameAt(4)));
  EXPECT_EQ(r.delivered, (std::vector<std::int64_t>{1}));
}

TEST(FrameMailbox, DeliverMayReenterTheMailbox) {
  // The consumer completing inside deliver proves the lock is released around it.
  FrameMailbox* self = nullptr;
  std::vector<std::int64_t> seen;
  FrameMailbox box([&](const CapturedFrame& f) {
    seen.push_back(f.timestampNs);
    self->complete(f);
  });
  // The callback needs the mailbox's address, so this must be set before the first submit.
  self = &box;
  // Frame 1 is completed before submit returns, so frame 2 finds the slot empty and is delivered
  // directly.
  box.submit(frameAt(1));
  box.submit(frameAt(2));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

TEST(FrameMailbox, ConcurrentProducerAndConsumerKeepOneInFlight) {
  std::atomic<int> inConsumer{0};
  std::atomic<int> maxInConsumer{0};
  std::atomic<int> delivered{0};
  std::mutex m;
  std::vector<CapturedFrame> toComplete;
  FrameMailbox box([&](const CapturedFrame& f) {
    int now = ++inConsumer;
    int prev = maxInConsumer.load();
    // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends once
    // prev is at least now.
    while (now > prev && !maxInConsumer.compare_exchange_weak(prev, now)) {
    }
    ++delivered;
    --inConsumer;
    // Handed to the acknowledging thread last, so the next delivery cannot overlap.
    std::lock_guard l(m);
    toComplete.push_back(f);
  });
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (!done.load()) {
      std::vector<CapturedFrame> batch;
      {
        std::lock_guard l(m);
        // Takes the list out so that m is free during complete, which may call the delivery
        // callback on this thread, and that locks m too.
        batch.swap(toComplete);
      }
      for (auto& f : batch) box.complete(f);
    }
  });
  for (int i = 0; i < 2000; ++i) box.submit(frameAt(i));
  done = true;
  consumer.join();
  EXPECT_EQ(maxInConsumer.load(), 1);
  // Frame 0 is certain to be delivered; how many later ones are replaced while waiting depends on
  // thread timing.
  EXPECT_GE(delivered.load(), 1);
}

}  // namespace
}  // namespace quavel
