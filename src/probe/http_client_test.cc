/*
 * Exercises HTTPClient over real loopback sockets. ClientRig runs the server side on its own
 * thread, while each test plays the peer from the test thread and compares what comes back. The
 * two threads share the atomic counters and a port number that is fixed before the server thread
 * starts.
 */
#include "probe/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "probe/probe_test_support.h"

namespace quavel {
namespace {

using namespace probe_testing;

// A loopback listener that hands every accepted connection to an HTTPClient
// answering 200 "ok" (or throwing for the path /throw).
class ClientRig {
 public:
  // The first accept is queued before the thread starts, so the constructor never touches the
  // acceptor at the same time as a handler.
  explicit ClientRig(double deadline = HTTPClient::deadlineSeconds)
      : strand_(asio::make_strand(io_)), acceptor_(strand_), deadline_(deadline) {
    // Port 0 lets the system pick a free port, which is read back after the bind.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClientRig() {
    // cancel() must run on the strand, so the shutdown is posted there. Closing the acceptor ends
    // the pending accept with an error, which stops the accept loop. With the guard released,
    // run() returns once the handlers are done, and the join keeps the members alive until then.
    asio::post(strand_, [this] {
      acceptor_.close();
      for (auto& c : clients_) c->cancel();
    });
    guard_.reset();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::size_t receivedBytes() const { return received_; }
  int closedCount() const { return closed_; }

 private:
  void accept() {
    acceptor_.async_accept(asio::bind_executor(strand_, [this](boost::system::error_code error,
                                                                asio::ip::tcp::socket socket) {
      if (error) return;
      auto client = std::make_shared<HTTPClient>(
          std::move(socket), strand_, [this](std::size_t n) { received_ += n; },
          HTTPClient::answerAtOnce([](const HTTPRequest& request) {
            if (request.path == "/throw") throw std::runtime_error("router failed");
            return HTTPResponse{200, "text/plain", Bytes{'o', 'k'}};
          }),
          [this] { ++closed_; });
      client->setDeadlineForTesting(deadline_);
      // The client's own handlers hold it weakly, so this list is what keeps it alive after the
      // accept handler returns.
      clients_.push_back(client);
      client->start();
      accept();
    }));
  }

  // Declared first and therefore destroyed last: the acceptor and the clients' sockets and timers
  // depend on it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  Strand strand_;
  asio::ip::tcp::acceptor acceptor_;
  double deadline_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<HTTPClient>> clients_;
  std::atomic<std::size_t> received_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(HTTPClientTest, AnswersOneRequestAndCloses) {
  ClientRig rig;
  const std::string response = exchange("127.0.0.1", rig.port(), kGet);
  // The expected text comes from wire() itself, so this checks delivery of the bytes, not their
  // format.
  EXPECT_EQ(response, std::string(reinterpret_cast<const char*>(HTTPResponse{200, "text/plain", Bytes{'o', 'k'}}
                                                                     .wire()
                                                                     .data()),
                                  HTTPResponse{200, "text/plain", Bytes{'o', 'k'}}.wire().size()));
  // The count is already final here, because the client reports received bytes before it calls the
  // router.
  EXPECT_EQ(rig.receivedBytes(), kGet.size());
}

TEST(HTTPClientTest, RefusalsAreAnsweredWithTheirErrorBody) {
  ClientRig rig;
  struct Case {
    const char* name;
    std::string bytes;
    // Without the half-close, an incomplete request would wait for the deadline and get no 400.
    bool halfClose;
    std::string status;
    std::string body;
  } cases[] = {
      {"half-closed before the request was complete", "GET / HTTP/1.1\r\nHo", true, "HTTP/1.1 400 Error",
       "{\"error\":400}"},
      {"oversized header block", std::string(9000, 'a'), false, "HTTP/1.1 431 Error", "{\"error\":431}"},
      {"POST without length", "POST / HTTP/1.1\r\n\r\n", false, "HTTP/1.1 411 Error", "{\"error\":411}"},
      {"router throws", "GET /throw HTTP/1.1\r\n\r\n", false, "HTTP/1.1 500 Error", "{\"error\":500}"},
  };
  // The 9000-byte case needs at least three reads of up to 4096 bytes; the refusal comes once the
  // buffer passes 8192.
  for (const auto& c : cases) {
    const std::string response = exchange("127.0.0.1", rig.port(), c.bytes, c.halfClose);
    EXPECT_EQ(statusLine(response), c.status) << c.name;
    EXPECT_EQ(bodyOf(response), c.body) << c.name;
  }
}

TEST(HTTPClientTest, SilentClientIsClosedAtTheDeadlineWithoutAnswer) {
  ClientRig rig(0.2);
  int fd = connectTo("127.0.0.1", rig.port());
  ASSERT_GE(fd, 0);
  // The header block is never finished, so the parser keeps waiting and the 0.2 s deadline ends
  // the connection. That path goes straight to cancel(), which writes no response.
  sendAll(fd, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);
}

}  // namespace
}  // namespace quavel
