#include "probe/http_client.h"

#include <chrono>

namespace quavel {

HTTPClient::HTTPClient(asio::ip::tcp::socket connection, Strand strand, Received received,
                       Respond respond, Closed closed)
    : connection_(std::move(connection)),
      strand_(std::move(strand)),
      received_(std::move(received)),
      respond_(std::move(respond)),
      closed_(std::move(closed)),
      deadline_(strand_) {}

void HTTPClient::start() {
  std::weak_ptr<HTTPClient> weak = shared_from_this();
  deadline_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(deadlineSeconds_)));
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
  if (completed_) return;
  if (count > 0) {
    std::optional<HTTPRequest> request;
    try {
      request = parser_.append(chunk_.data(), count);
    } catch (const HTTPFailure& failure) {
      send(HTTPResponse::error(failure.status));
      return;
    } catch (...) {
      send(HTTPResponse::error(500));
      return;
    }
    if (received_) received_(count);
    if (request) {
      HTTPResponse response;
      try {
        response = respond_(*request);
      } catch (...) {
        response = HTTPResponse::error(500);
      }
      send(response);
      return;
    }
  }
  if (!error) {
    receive();
  } else if (error == asio::error::eof) {
    // The peer finished sending before its request was complete.
    send(HTTPResponse::error(400));
  } else {
    cancel();
  }
}

void HTTPClient::send(const HTTPResponse& response) {
  completed_ = true;
  outgoing_ = response.wire();
  std::weak_ptr<HTTPClient> weak = shared_from_this();
  asio::async_write(connection_, asio::buffer(outgoing_),
                    asio::bind_executor(strand_, [weak](const boost::system::error_code&, std::size_t) {
                      if (auto self = weak.lock()) self->cancel();
                    }));
}

void HTTPClient::cancel() {
  if (cancelled_) return;
  completed_ = true;
  cancelled_ = true;
  deadline_.cancel();
  boost::system::error_code ignored;
  // Send our FIN before closing so a peer that is still reading sees the end of
  // the response rather than a reset.
  connection_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  connection_.close(ignored);
  auto closed = std::move(closed_);
  closed_ = nullptr;
  if (closed) closed();
}

}  // namespace quavel
