#pragma once
// What the application model's source files share: the pool its blocking work
// runs on, the call that runs a function there, and the cleanup notice's prefix.

#include <type_traits>
#include <utility>

#include "async/asio.h"

namespace quavel::app_model_internal {

inline constexpr const char* cleanupNoticePrefix = "연결 정리가 끝나지 않았어요.";

// Blocking work (X round trips, netlink reads) runs here, never on the model's strand.
asio::thread_pool& blockingPool();

// Named templates, not lambda coroutines: g++ 12 mishandles the latter.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> callBlocking(F f) {
  co_return f();
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> offStrand(F f) {
  auto call = callBlocking<F>(std::move(f));
  auto spawned = asio::co_spawn(blockingPool(), std::move(call), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace quavel::app_model_internal
