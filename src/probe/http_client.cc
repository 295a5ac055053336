/*
 * Carries one connection through a chain of asynchronous steps. start() arms the deadline and
 * begins reading, onRead() feeds chunks to the parser, and a complete request goes to respond_,
 * whose reply returns through send(). After the write the connection closes in cancel(), or passes
 * through linger() and drain() first if a refusal met a peer that was still sending. completed_
 * stops request parsing, answered_ blocks a second reply and cancelled_ marks the end. A
 * shared_ptr must own the object before start(), which calls shared_from_this().
 */
#include "probe/http_client.h"

#include <chrono>

namespace quavel {
namespace {

// Fractions survive the conversion: 0.2 becomes 200 ms. The cast is explicit because a
// floating-point duration does not convert implicitly to integer ticks.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

HTTPClient::Respond HTTPClient::answerAtOnce(std::function<HTTPResponse(const HTTPRequest&)> route) {
  return [route = std::move(route)](const HTTPRequest& request, Reply reply) {
    HTTPResponse response;
    try {
      response = route(request);
    } catch (...) {
      response = HTTPResponse::error(500);
    }
    // The reply stays outside the try block, so an exception raised while sending is not taken for
    // a failing route and answered again from here.
    reply(std::move(response));
  };
}

// The timers are built from the member strand_, since the parameter has been moved from by then.
// This relies on strand_ being declared before them.
HTTPClient::HTTPClient(asio::ip::tcp::socket connection, Strand strand, Received received,
                       Respond respond, Closed closed)
    : connection_(std::move(connection)),
      strand_(std::move(strand)),
      received_(std::move(received)),
      respond_(std::move(respond)),
      closed_(std::move(closed)),
      deadline_(strand_),
      lingerTimer_(strand_) {}

void HTTPClient::start() {
  std::weak_ptr<HTTPClient> weak = shared_from_this();
  // Armed once and not extended by arriving bytes, so a peer that trickles its request gets no
  // extra time. The same limit covers a late reply, the write and the linger.
  deadline_.expires_after(seconds(deadlineSeconds_));
  deadline_.async_wait(asio::bind_executor(strand_, [weak](const boost::system::error_code& error) {
    if (error) return;  // cancelled because the client finished first
    if (auto self = weak.lock()) self->cancel();
  }));
  // An accepted socket is already connected: the "ready" state is now.
  receive();
}

void HTTPClient::receive() {
  std::weak_ptr<HTTPClient> weak = shared_from_this();
  connection_.async_read_some(
      asio::buffer(chunk_), asio::bind_executor(strand_, [weak](const boost::system::error_code& error,
                                                                 std::size_t count) {
        if (auto self = weak.lock()) self->onRead(error, count);
      }));
}

void HTTPClient::onRead(const boost::system::error_code& error, std::size_t count) {
  // A read handler can already be queued when cancel() runs; completed_ makes it do nothing.
  if (completed_) return;
  if (count > 0) {
    std::optional<HTTPRequest> request;
    try {
      request = parser_.append(chunk_.data(), count);
    } catch (const HTTPFailure& failure) {
      // The peer may still be sending the rest of what was refused.
      send(HTTPResponse::error(failure.status), !error);
      return;
    } catch (...) {
      send(HTTPResponse::error(500), !error);
      return;
    }
    // Reached only if the parser accepted the chunk, so the bytes of a refused chunk are not
    // reported.
    if (received_) received_(count);
    if (request) {
      completed_ = true;
      std::weak_ptr<HTTPClient> weak = shared_from_this();
      Reply reply = [weak](HTTPResponse response) {
        auto self = weak.lock();
        if (self && !self->cancelled_ && !self->answered_) self->send(response, false);
      };
      try {
        respond_(*request, std::move(reply));
      } catch (...) {
        // A router may reply and then throw. The first response stands, because a second write
        // would mix with the one in progress.
        if (!answered_ && !cancelled_) send(HTTPResponse::error(500), false);
      }
      return;
    }
  }
  if (!error) {
    receive();
  } else if (error == asio::error::eof) {
    // The peer finished sending before its request was complete.
    send(HTTPResponse::error(400), false);
  } else {
    cancel();
  }
}

void HTTPClient::send(const HTTPResponse& response, bool lingerAfter) {
  completed_ = true;
  answered_ = true;
  // Asio does not copy the buffer, so the bytes live in a member that outlasts this call.
  outgoing_ = response.wire();
  std::weak_ptr<HTTPClient> weak = shared_from_this();
  asio::async_write(connection_, asio::buffer(outgoing_),
                    asio::bind_executor(strand_, [weak, lingerAfter](const boost::system::error_code& error,
                                                                      std::size_t) {
                      auto self = weak.lock();
                      if (!self) return;
                      if (lingerAfter && !error) {
                        self->linger();
                      } else {
                        self->cancel();
                      }
                    }));
}

void HTTPClient::linger() {
  // cancel() may have run between the end of the write and this handler; going on would arm the
  // timer again for a closed connection.
  if (cancelled_) return;
  boost::system::error_code ignored;
  connection_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::weak_ptr<HTTPClient> weak = shared_from_this();
  lingerTimer_.expires_after(seconds(lingerSeconds));
  lingerTimer_.async_wait(asio::bind_executor(strand_, [weak](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->cancel();
  }));
  drain();
}

void HTTPClient::drain() {
  std::weak_ptr<HTTPClient> weak = shared_from_this();
  connection_.async_read_some(
      asio::buffer(chunk_), asio::bind_executor(strand_, [weak](const boost::system::error_code& error,
                                                                 std::size_t count) {
        auto self = weak.lock();
        if (!self || self->cancelled_) return;
        // The bytes are counted and dropped, so chunk_ can be reused. 64 full reads of 4096 make
        // exactly 262144 and reading goes on; one more byte closes.
        self->drained_ += count;
        // The peer has closed (or failed), or sends more than a lingering close
        // waits for: close now.
        if (error || self->drained_ > lingerBytes) {
          self->cancel();
          return;
        }
        self->drain();
      }));
}

void HTTPClient::cancel() {
  if (cancelled_) return;
  completed_ = true;
  cancelled_ = true;
  deadline_.cancel();
  lingerTimer_.cancel();
  boost::system::error_code ignored;
  // Send our FIN before closing so a peer that is still reading sees the end of
  // the response rather than a reset.
  connection_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  connection_.close(ignored);
  // Moved to a local first, so the function being called does not die with the client if the owner
  // releases it inside the callback.
  auto closed = std::move(closed_);
  closed_ = nullptr;
  if (closed) closed();
}

}  // namespace quavel
