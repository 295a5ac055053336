#pragma once
// A real HTTPS server on 127.0.0.1 for tests of our uploads: it makes its own CA
// and a certificate for 127.0.0.1 signed by it, records every request, and
// answers as the test says (any status, extra headers, or no answer at all).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quavel::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  // The value of the first header with this (lower-case) name, or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct TestAnswer {
  int status = 200;
  std::vector<std::string> extraHeaders;  // "Name: value"
  std::string body;                       // sent with its Content-Length
  bool never = false;                     // read the request, then hold the connection without answering
};

class TestHttpsServer {
 public:
  // Writes the CA certificate into `directory` (caFile()).
  explicit TestHttpsServer(const std::string& directory);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& caFile() const { return caFile_; }

  // Decides the answer to the n-th request (0-based). Default: 200.
  void answerWith(std::function<TestAnswer(const ReceivedRequest&, std::size_t)> answer);
  std::vector<ReceivedRequest> received() const;
  std::size_t count() const;

  // Writes a second, unrelated CA certificate into `path` (a CA that did not sign
  // the server's certificate).
  static void writeUnrelatedCa(const std::string& path);

 private:
  void serve();
  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::string caFile_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::function<TestAnswer(const ReceivedRequest&, std::size_t)> answer_;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
};

}  // namespace quavel::testing
