#pragma once
// One place that pulls in Boost.Asio with the pieces every module uses.

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quavel {
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using Strand = asio::strand<asio::any_io_executor>;
template <class T>
using Awaitable = asio::awaitable<T>;

// True when the coroutine that calls it has been asked to cancel.
inline asio::awaitable<bool> isCurrentTaskCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}
}  // namespace quavel
