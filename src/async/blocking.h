#pragma once
// Runs blocking work (a child process, a name lookup, an HTTP transfer) off the
// caller's executor and hands its result back. The caller resumes only once the
// worker has finished handing over, so no worker thread still holds the caller's
// executor when the caller goes on (and perhaps ends its io_context).

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "async/one_shot.h"

namespace quavel {

// The general form: `launch(job)` must run `job()` once, on some other thread
// (a thread of the caller's own, a pool). The two forms below are built on it.
template <class T, class Launch, class Work>
asio::awaitable<std::optional<T>> runBlockingWith(Launch launch, Work work) {
  using Outcome = std::variant<T, std::exception_ptr>;
  struct State {
    OneShot<Outcome> done;
    std::atomic<bool> handedOver{false};
  };
  auto state = std::make_shared<State>();
  launch([state, work = std::move(work)]() mutable {
    try {
      state->done.set(Outcome(std::in_place_index<0>, work()));
    } catch (...) {
      state->done.set(Outcome(std::in_place_index<1>, std::current_exception()));
    }
    state->handedOver.store(true, std::memory_order_release);
  });
  auto wait = state->done.wait();
  auto outcome = co_await std::move(wait);
  if (!outcome) co_return std::nullopt;  // cancelled first: the worker never posts to us
  // The worker resumed us and is a few instructions from done with the hand-over.
  while (!state->handedOver.load(std::memory_order_acquire)) std::this_thread::yield();
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  co_return std::move(std::get<0>(*outcome));
}

// `work()` runs on a thread of its own. Returns its value (rethrows its exception),
// or std::nullopt when the waiting task was cancelled first; the work runs on.
// Plain functions, not coroutines: a coroutine keeps only a reference parameter's
// address, which may dangle by the time it first runs.
template <class T, class Work>
asio::awaitable<std::optional<T>> runBlocking(Work work) {
  auto launch = [](auto job) { std::thread(std::move(job)).detach(); };
  return runBlockingWith<T>(launch, std::move(work));
}

// The same on a thread pool of the caller's, which must outlive the wait.
template <class T, class Work>
asio::awaitable<std::optional<T>> runBlocking(asio::thread_pool& pool, Work work) {
  auto launch = [pool = &pool](auto job) { asio::post(*pool, std::move(job)); };
  return runBlockingWith<T>(launch, std::move(work));
}

}  // namespace quavel
