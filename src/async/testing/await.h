#pragma once
// Runs one awaitable to its end on a test's io_context and returns its value (or
// rethrows its exception). Handlers keep running while it waits, so work that
// completes from other threads is picked up.

#include <chrono>
#include <future>

#include "async/asio.h"

namespace quavel::testing {

template <class T>
T await(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(5));
  return f.get();
}

}  // namespace quavel::testing
