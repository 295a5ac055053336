#pragma once
// Base for the system's actors: an object owned by std::shared_ptr that owns a
// strand. Public asynchronous operations run their bodies through onStrand(), so
// they are serialised; every co_await inside releases the strand (reentrancy), so
// state must be re-checked after each one.

#include <memory>
#include <type_traits>
#include <utility>

#include "async/asio.h"

namespace quavel {

class Actor {
 public:
  explicit Actor(Executor executor) : strand_(asio::make_strand(std::move(executor))) {}
  virtual ~Actor() = default;
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  const Strand& strand() const { return strand_; }
  bool runningOnStrand() const { return strand_.running_in_this_thread(); }

 protected:
  // Runs `body()` (a callable returning asio::awaitable<T>) on this actor's strand
  // and returns its result to the caller's executor. The callable is kept alive
  // until its coroutine ends, so a lambda may capture (capture a shared_ptr to the
  // actor when the caller might drop it). Cancellation of the caller reaches it.
  template <class Body>
  auto onStrand(Body body) const -> asio::awaitable<typename std::invoke_result_t<Body&>::value_type> {
    auto op = asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // Fire-and-forget work on the strand (for callbacks arriving from library threads).
  template <class F>
  void post(F&& fn) const {
    asio::post(strand_, std::forward<F>(fn));
  }

 private:
  Strand strand_;
};

}  // namespace quavel
