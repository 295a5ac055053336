#pragma once
// Runs one awaitable to its end on a test's io_context, like testing::await, but
// keeps the context from stopping while the awaited work is on another thread
// (a stopped context would never run the hand-back).

#include <chrono>
#include <future>

#include "async/asio.h"

namespace quavel::testing {

template <class T>
T awaitKeepingWork(asio::io_context& io, asio::awaitable<T> op) {
  auto guard = asio::make_work_guard(io);
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(5));
  return f.get();
}

}  // namespace quavel::testing
