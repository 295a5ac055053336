#pragma once
// Hands work to the thread that made the poster (the Qt main thread) through its
// event loop. Work still queued when the poster is destroyed is dropped, so a
// posted function never runs after its owner is gone.

#include <functional>
#include <memory>

class QObject;

namespace quavel {

class MainThreadPoster {
 public:
  MainThreadPoster();
  ~MainThreadPoster();
  MainThreadPoster(const MainThreadPoster&) = delete;
  MainThreadPoster& operator=(const MainThreadPoster&) = delete;

  // Callable from any thread.
  void post(std::function<void()> work) const;

 private:
  std::unique_ptr<QObject> context_;
};

}  // namespace quavel
