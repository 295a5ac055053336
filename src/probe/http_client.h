#pragma once
// One accepted TCP connection of the probe server. It reads one request under the
// parser's limits, hands it to the server's router, writes the one response and
// closes; whatever happens, the connection is gone 10 s after start(). Everything
// runs on the server's strand and no locks are used; callbacks hold the client
// weakly so a client the server has released ignores late completions.
//
// A refusal by the parser may come while the peer is still sending its request (a
// body over the limit, say). Closing with those bytes unread would answer them with
// a reset, and some client stacks then drop the refusal unread. So after a refusal
// the client sends its FIN, reads no further request, discards what still arrives
// for at most lingerSeconds and lingerBytes, and only then closes.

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
  static constexpr double lingerSeconds = 2.0;
  static constexpr std::size_t lingerBytes = 262144;

  using Received = std::function<void(std::size_t)>;
  // Hands the response back; call it once, on the client's strand.
  using Reply = std::function<void(HTTPResponse)>;
  // The router: answers through `reply`, at once or later (after disk work, say).
  using Respond = std::function<void(const HTTPRequest&, Reply)>;
  using Closed = std::function<void()>;

  // A router that answers at once; an exception it throws answers 500.
  static Respond answerAtOnce(std::function<HTTPResponse(const HTTPRequest&)> route);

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
  void send(const HTTPResponse& response, bool linger);
  void linger();
  void drain();

  asio::ip::tcp::socket connection_;
  Strand strand_;
  Received received_;
  Respond respond_;
  Closed closed_;
  HTTPParser parser_;
  bool completed_ = false;
  bool cancelled_ = false;
  bool answered_ = false;
  double deadlineSeconds_ = deadlineSeconds;
  asio::steady_timer deadline_;
  asio::steady_timer lingerTimer_;
  std::size_t drained_ = 0;
  std::array<std::uint8_t, readSize> chunk_{};
  Bytes outgoing_;
};

}  // namespace quavel
