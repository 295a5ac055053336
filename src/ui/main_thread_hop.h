#pragma once
// Hands closures from any thread to the Qt main thread, run there in the order
// they were posted. A closure is queued under the hop's own lock and a bare event
// wakes the receiver, which takes that lock before it reads anything the posting
// thread wrote (the event included): the hand-over is then ordered by a lock every
// thread and every checker can see, not only by Qt's internal queue.
//
// Made on the main thread, closed there by its owner: what is still queued then,
// and what is posted afterwards, is dropped without running. So a closure that
// runs may use whatever the owner keeps alive until it closes the hop.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quavel {

class MainThreadHop {
 public:
  static std::shared_ptr<MainThreadHop> create();  // on the main thread
  ~MainThreadHop();

  // Any thread. False when the hop is closed (the closure is dropped).
  bool post(std::function<void()> fn);
  // The main thread.
  void close();

 private:
  class Receiver;
  MainThreadHop() = default;
  std::function<void()> takeOne();

  std::mutex mutex_;
  Receiver* receiver_ = nullptr;  // owned; deleted on the main thread
  std::deque<std::function<void()>> pending_;
};

}  // namespace quavel
