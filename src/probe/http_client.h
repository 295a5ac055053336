#pragma once
// One accepted TCP connection of the probe server. It reads one request under the
// parser's limits, hands it to the server's router, writes the one response and
// closes; whatever happens, the connection is gone 10 s after start(). Everything
// runs on the server's strand and no locks are used; callbacks hold the client
// weakly so a client the server has released ignores late completions.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include "async/asio.h"
#include "probe/http_message.h"

namespace quavel {

class HTTPClient : public std::enable_shared_from_this<HTTPClient> {
 public:
  static constexpr std::size_t readSize = 4096;
  static constexpr double deadlineSeconds = 10.0;

  using Received = std::function<void(std::size_t)>;
  using Respond = std::function<HTTPResponse(const HTTPRequest&)>;
  using Closed = std::function<void()>;

  // The socket must already belong to `strand`'s execution context.
  HTTPClient(asio::ip::tcp::socket connection, Strand strand, Received received, Respond respond,
             Closed closed);

  // Tests shorten the deadline instead of waiting 10 s; before start().
  void setDeadlineForTesting(double seconds) { deadlineSeconds_ = seconds; }

  // Must be called on the strand.
  void start();
  // Ends the client at once, without answering; calls `closed` the first time. On the strand.
  void cancel();

 private:
  void receive();
  void onRead(const boost::system::error_code& error, std::size_t count);
  void send(const HTTPResponse& response);

  asio::ip::tcp::socket connection_;
  Strand strand_;
  Received received_;
  Respond respond_;
  Closed closed_;
  HTTPParser parser_;
  bool completed_ = false;
  bool cancelled_ = false;
  double deadlineSeconds_ = deadlineSeconds;
  asio::steady_timer deadline_;
  std::array<std::uint8_t, readSize> chunk_{};
  Bytes outgoing_;
};

}  // namespace quavel
