// Bytes on a signaling connection: writes under a deadline, the WebSocket
// connection (framed reads, one writer at a time, at most one close) and its writers' lock.

#include <algorithm>

#include "signaling/local_signaling_server_internal.h"

namespace quavel::signaling_server {

namespace {

// Counted from the call to close(): if the peer never answers, armCloseTimer() ends the TCP
// connection after this long.
constexpr double closeHandshakeSeconds = 15.0;

}  // namespace

// Both arguments are taken by value so that the coroutine frame holds them until the write ends;
// asio::buffer only points into bytes. The deadline covers the whole write, and a false result
// does not say whether time ran out or the connection failed.
asio::awaitable<bool> writeWithin(std::shared_ptr<tcp::socket> sock, std::string bytes, double seconds) {
  auto timer = std::make_shared<asio::steady_timer>(sock->get_executor());
  timer->expires_after(toTimerDuration(seconds));
  // An error code here means the timer was cancelled because the write finished first, so the
  // socket is left open.
  timer->async_wait([sock](boost::system::error_code ec) {
    if (!ec) closeTcpNow(sock);
  });
  auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  timer->cancel();
  co_return !ec;
}

// ---- WebSocket connection ------------------------------------------------------

WsSocket::WsSocket(std::shared_ptr<tcp::socket> socket, std::string leftover, double writeTimeoutSeconds)
    : socket_(std::move(socket)), reader_(maxSocketFrameBytes), writeTimeout_(writeTimeoutSeconds) {
  // Bytes already received with the handshake may hold whole frames, so they go in ahead of
  // anything read from the socket.
  reader_.append(leftover);
}

// Returns once the frame has been written, not merely queued, and throws if the connection is
// closing, broken or fails during the write.
asio::awaitable<void> WsSocket::writeText(std::string text) {
  if (closeSent_ || broken_) throw std::runtime_error("socket closed");
  auto op = enqueue(wsEncodeFrame(WsOpcode::text, text));
  co_await std::move(op);
}

asio::awaitable<void> WsSocket::close(std::uint16_t code, std::string reason) {
  if (closeSent_ || broken_) co_return;
  // Set before the first suspension, so a second close() returns at once and a later writeText()
  // throws instead of queuing data behind the close frame.
  closeSent_ = true;
  armCloseTimer();
  auto op = enqueue(wsEncodeClose(code, reason));
  try {
    co_await std::move(op);
  } catch (...) {
    // A close that cannot be written ends the connection all the same.
  }
}

// Pings and pongs are handled inside the loop and never reach the caller. A close, a protocol
// error and a lost connection all come back as a default Inbound.
asio::awaitable<WsSocket::Inbound> WsSocket::read() {
  using Kind = WsFrameReader::Item::Kind;
  while (true) {
    auto item = reader_.next();
    switch (item.kind) {
      case Kind::text: co_return Inbound{Inbound::Kind::text, std::move(item.payload)};
      case Kind::nonText: co_return Inbound{Inbound::Kind::nonText, {}};
      case Kind::tooLarge: co_return Inbound{Inbound::Kind::tooLarge, {}};
      case Kind::ping:
        // No pong may follow our own close frame. A failed pong is swallowed here because pump()
        // has already marked the connection broken.
        if (!closeSent_) {
          auto pong = enqueue(wsEncodeFrame(WsOpcode::pong, item.payload));
          try {
            co_await std::move(pong);
          } catch (...) {
          }
        }
        continue;
      case Kind::pong: continue;
      case Kind::close: {
        peerClosed_ = true;
        if (!closeSent_) {
          // Echo the peer's code as the protocol asks (never a reserved one), then end.
          auto op = close(wsCloseReply(item.closeCode), "");
          co_await std::move(op);
        }
        shutdownSoon();
        co_return Inbound{};
      }
      case Kind::protocolError: {
        auto op = close(wsCloseProtocolError, "");
        co_await std::move(op);
        shutdownSoon();
        co_return Inbound{};
      }
      case Kind::needMore: break;
    }
    // Checked only when the reader needs more bytes, so frames that were already buffered are
    // still delivered after a write has failed.
    if (broken_) co_return Inbound{};
    auto [ec, n] = co_await socket_->async_read_some(asio::buffer(chunk_), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) {
      broken_ = true;
      co_return Inbound{};
    }
    reader_.append(chunk_, n);
  }
}

asio::awaitable<void> WsSocket::drain() {
  while (true) {
    auto in = co_await read();
    if (in.kind == Inbound::Kind::end) break;
  }
  shutdownSoon();
}

std::optional<std::string> WsSocket::remoteAddress() const {
  boost::system::error_code ec;
  auto ep = socket_->remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.address().to_string();
}

// While pump() is writing, the TCP close is left to it, so a queued close frame still goes out
// first.
void WsSocket::shutdownSoon() {
  shutdownRequested_ = true;
  if (!writing_) closeTcp();
}

asio::awaitable<void> WsSocket::enqueue(std::string bytes) {
  Pending p{std::move(bytes), {}};
  // Taken before p moves into the queue; pump() reports through the queued one and this coroutine
  // waits on its own copy.
  auto done = p.done;
  queue_.push_back(std::move(p));
  // Only the first writer starts the pump. Later ones just add to the queue, which keeps frames
  // whole and in order.
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(socket_->get_executor(), pump(shared_from_this()), asio::detached);
  }
  auto result = co_await done.wait();
  if (!result || *result) throw std::runtime_error("socket write failed");
}

// The pump runs detached, so self keeps the connection alive until the queue is empty.
asio::awaitable<void> WsSocket::pump(std::shared_ptr<WsSocket> self) {
  while (!self->queue_.empty()) {
    auto p = std::move(self->queue_.front());
    self->queue_.pop_front();
    boost::system::error_code ec;
    // After a failure the remaining entries are still taken out and answered with an error,
    // otherwise their writers would wait forever.
    if (self->broken_ || self->tcpClosed_) {
      ec = asio::error::broken_pipe;
    } else {
      auto write = writeWithin(self->socket_, std::move(p.bytes), self->writeTimeout_);
      if (!co_await std::move(write)) {
        ec = asio::error::timed_out;
        self->broken_ = true;
        self->closeTcp();
      }
    }
    p.done.set(ec);
  }
  self->writing_ = false;
  if (self->shutdownRequested_) self->closeTcp();
}

void WsSocket::armCloseTimer() {
  auto timer = std::make_shared<asio::steady_timer>(socket_->get_executor());
  timer->expires_after(toTimerDuration(closeHandshakeSeconds));
  std::weak_ptr<WsSocket> weak = weak_from_this();
  // The weak pointer lets the connection go before the timer fires. The error code can be ignored
  // because closeTcp() is what cancels the timer, and a second call does nothing.
  timer->async_wait([weak, timer](boost::system::error_code) {
    if (auto self = weak.lock()) self->closeTcp();
  });
  closeTimer_ = timer;
}

void WsSocket::closeTcp() {
  if (tcpClosed_) return;
  tcpClosed_ = true;
  boost::system::error_code ec;
  socket_->shutdown(tcp::socket::shutdown_both, ec);
  socket_->close(ec);
  if (closeTimer_) closeTimer_->cancel();
}

// ---- writers' lock -------------------------------------------------------------

asio::awaitable<void> WriteLock::acquire() {
  auto waiter = std::make_shared<OneShot<bool>>();
  {
    std::lock_guard lock(mutex_);
    if (!busy_) {
      busy_ = true;
      co_return;
    }
    waiters_.push_back(waiter);
  }
  auto granted = co_await waiter->wait();
  if (granted) co_return;
  // Cancelled while waiting: either leave the queue, or pass on what was handed over.
  bool owned = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) waiters_.erase(it);
    else owned = true;
  }
  // release() locks mutex_ itself, so it is called only after the scope above has let go of it.
  if (owned) release();
  throw boost::system::system_error(asio::error::operation_aborted);
}

// When someone is waiting, busy_ stays true and ownership passes straight to the oldest waiter, so
// a newcomer cannot slip in between.
void WriteLock::release() {
  std::shared_ptr<OneShot<bool>> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
  }
  next->set(true);
}

}  // namespace quavel::signaling_server
