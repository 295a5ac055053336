#include "probe/diagnostic_server.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "probe/observation.h"
#include "probe/strict_json.h"

namespace quavel {
namespace {

struct ResourceRow {
  const char* route;
  const char* file;
  const char* type;
};
constexpr ResourceRow kResources[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
};

[[noreturn]] void fail(std::string text) { throw SpikeError::invalid(std::move(text)); }

std::string lowerTrimmedMediaType(const std::string& header) {
  std::string first;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    if (end > start) {
      first = header.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  std::size_t b = first.find_first_not_of(' ');
  std::size_t e = first.find_last_not_of(' ');
  first = b == std::string::npos ? std::string() : first.substr(b, e - b + 1);
  for (char& c : first) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return first;
}

Bytes readResource(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Could not read " + path.string());
  Bytes bytes;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (bytes.size() > DiagnosticServer::resourceLimit) fail("Diagnostic resource too large");
  }
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Could not read " + path.string());
  return bytes;
}

// Running out of descriptors or memory is passing trouble for the listener, not its end.
bool transientAcceptError(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == asio::error::connection_aborted ||
         error.value() == ENFILE || error.value() == EPERM || error.value() == EPROTO;
}

}  // namespace

nlohmann::ordered_json RunInfo::encode() const {
  return {{"runId", runId}, {"url", url}, {"addressMode", addressMode}, {"scope", scope}, {"port", port}};
}

std::string makeUUIDText() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string internetDateTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void writeNewFile(const std::filesystem::path& directory, const std::string& name, const std::string& bytes) {
  const std::filesystem::path target = directory / name;
  std::string temp = (directory / ("." + name + ".XXXXXX")).string();
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not create " + temp);
  auto failWith = [&](int code, const std::string& what) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::system_error(code, std::generic_category(), what);
  };
  // Records are plain reports, readable like any other file the user writes.
  if (::fchmod(fd, 0644) != 0) failWith(errno, "Could not set the mode of " + temp);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failWith(errno, "Could not write " + temp);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) failWith(errno, "Could not flush " + temp);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    throw std::system_error(code, std::generic_category(), "Could not close " + temp);
  }
  // link() never replaces an existing name; file systems without hard links get
  // the same guarantee from a no-replace rename.
  int result = ::link(temp.c_str(), target.c_str());
  int code = errno;
  if (result != 0 && (code == EPERM || code == EOPNOTSUPP || code == ENOSYS)) {
    result = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    code = errno;
    if (result == 0) return;
  }
  ::unlink(temp.c_str());
  if (result != 0) throw std::system_error(code, std::generic_category(), "Could not store " + target.string());
}

DiagnosticServer::DiagnosticServer(Executor executor, SpikeConfiguration configuration, SpikePlan plan)
    : strand_(asio::make_strand(executor)),
      listener_(strand_),
      configuration_(std::move(configuration)),
      plan_(std::move(plan)),
      acceptRetry_(strand_) {}

std::shared_ptr<DiagnosticServer> DiagnosticServer::create(Executor executor, SpikeConfiguration configuration,
                                                           SpikePlan plan, const NetworkSnapshot& network) {
  if (!network.localAddresses.count(plan.bindAddress)) {
    fail("Selected address is not assigned locally; plan does not apply aliases");
  }
  if (!plan.explicitQABinding && !plan.blockers.empty()) {
    std::string text;
    for (const auto& blocker : plan.blockers) {
      if (!text.empty()) text += "; ";
      text += blocker;
    }
    fail(text);
  }
  auto server = std::make_shared<DiagnosticServer>(std::move(executor), std::move(configuration), std::move(plan));

  const std::filesystem::path webRoot = std::filesystem::canonical(server->configuration_.webRoot);
  for (const auto& row : kResources) {
    const std::filesystem::path file = std::filesystem::canonical(webRoot / row.file);
    if (file.parent_path() != webRoot) fail("Resource escapes webRoot");
    server->files_[row.route] = Resource{readResource(file), row.type};
  }
  return server;
}

void DiagnosticServer::setReceiveObserver(std::function<void(std::size_t)> observer) {
  asio::post(strand_, [self = shared_from_this(), observer = std::move(observer)]() mutable {
    self->receiveObserver_ = std::move(observer);
  });
}

void DiagnosticServer::start(OnReady onReady) {
  asio::post(strand_, [self = shared_from_this(), onReady = std::move(onReady)]() mutable {
    self->onReady_ = std::move(onReady);
    if (self->lifecycle_.terminal) return;
    boost::system::error_code error;
    boost::system::error_code address_error;
    const auto address = asio::ip::make_address_v4(self->plan_.bindAddress, address_error);
    if (address_error) {
      self->listenerFailed(address_error);
      return;
    }
    const asio::ip::tcp::endpoint endpoint(address, self->plan_.httpPort);
    self->listener_.open(endpoint.protocol(), error);
    if (!error) self->listener_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) self->listener_.bind(endpoint, error);
    if (!error) self->listener_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      self->listenerFailed(error);
      return;
    }
    const std::uint16_t port = self->listener_.local_endpoint(error).port();
    if (error || self->lifecycle_.announced || self->lifecycle_.terminal) return;
    self->lifecycle_.announced = true;
    RunInfo run;
    run.runId = makeUUIDText();
    run.url = "http://" + self->plan_.bindAddress + ":" + std::to_string(port);
    run.addressMode = self->plan_.addressMode;
    run.port = port;
    self->run_ = run;
    self->acceptNext();
    if (self->onReady_) self->onReady_(run);
  });
}

void DiagnosticServer::acceptNext() {
  std::weak_ptr<DiagnosticServer> weak = shared_from_this();
  listener_.async_accept(asio::bind_executor(strand_, [weak](const boost::system::error_code& error,
                                                             asio::ip::tcp::socket socket) {
                           if (auto self = weak.lock()) {
                             self->onAccepted(error, std::move(socket));
                           } else {
                             boost::system::error_code ignored;
                             socket.close(ignored);
                           }
                         }));
}

void DiagnosticServer::onAccepted(const boost::system::error_code& error, asio::ip::tcp::socket socket) {
  if (lifecycle_.terminal) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (error) {
    if (error == asio::error::operation_aborted) return;
    if (transientAcceptError(error)) {
      std::weak_ptr<DiagnosticServer> weak = shared_from_this();
      acceptRetry_.expires_after(std::chrono::milliseconds(100));
      acceptRetry_.async_wait(asio::bind_executor(strand_, [weak](const boost::system::error_code& e) {
        auto self = weak.lock();
        if (!e && self && !self->lifecycle_.terminal) self->acceptNext();
      }));
      return;
    }
    listenerFailed(error);
    return;
  }
  acceptNext();

  if (clients_.size() >= clientLimit || !run_) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  const std::string id = makeUUIDText();
  std::weak_ptr<DiagnosticServer> weak = shared_from_this();
  auto client = std::make_shared<HTTPClient>(
      std::move(socket), strand_,
      [weak](std::size_t count) {
        auto self = weak.lock();
        if (self && self->receiveObserver_) self->receiveObserver_(count);
      },
      [weak](const HTTPRequest& request) {
        auto self = weak.lock();
        return self ? self->response(request) : HTTPResponse::error(503);
      },
      [weak, id]() {
        if (auto self = weak.lock()) self->clients_.erase(id);
      });
  clients_[id] = client;
  client->start();
}

void DiagnosticServer::cancelClients() {
  auto open = clients_;  // each cancel removes its own entry
  for (auto& [id, client] : open) client->cancel();
  clients_.clear();
}

void DiagnosticServer::listenerFailed(boost::system::error_code error) {
  if (lifecycle_.terminal) return;
  lifecycle_.terminal = true;
  run_.reset();
  cancelClients();
  listenerCancelled();
  if (onReady_) onReady_(error);
}

void DiagnosticServer::listenerCancelled() {
  boost::system::error_code ignored;
  acceptRetry_.cancel();
  listener_.close(ignored);
  listenerCancelled_ = true;
  lifecycle_.terminal = true;
  if (auto stopped = std::move(stopped_)) {
    stopped_ = nullptr;
    stopped();
  }
}

void DiagnosticServer::stop(std::function<void()> completion) {
  asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->cancelClients();
    if (self->listenerCancelled_) {
      if (completion) completion();
      return;
    }
    self->stopped_ = std::move(completion);
    self->listenerCancelled();
  });
}

void DiagnosticServer::failListenerForTesting(boost::system::error_code error) {
  asio::post(strand_, [self = shared_from_this(), error] { self->listenerFailed(error); });
}

HTTPResponse DiagnosticServer::response(const HTTPRequest& request) {
  if (!run_) return HTTPResponse::error(503);
  const std::string port = std::to_string(run_->port);
  const std::string& address = plan_.bindAddress;
  const bool defaultPort = run_->port == 80;

  const std::string* host = request.header("host");
  if (!host || !(*host == address + ":" + port || (defaultPort && *host == address))) {
    return HTTPResponse::error(403);
  }
  if (const std::string* origin = request.header("origin")) {
    if (!(*origin == run_->url || (defaultPort && *origin == "http://" + address))) return HTTPResponse::error(403);
  }

  if (request.method == "GET") {
    if (auto it = files_.find(request.path); it != files_.end()) {
      return HTTPResponse{200, it->second.type, it->second.bytes};
    }
    if (request.path == "/run") {
      nlohmann::ordered_json body = {
          {"runId", run_->runId}, {"url", run_->url}, {"addressMode", run_->addressMode}, {"scope", run_->scope}};
      return HTTPResponse::json(200, encodeJSON(body, true));
    }
    return HTTPResponse::error(404);
  }
  if (request.method == "POST") {
    if (request.path != "/observations") return HTTPResponse::error(404);
    return storeObservation(request);
  }
  return HTTPResponse::error(405);
}

HTTPResponse DiagnosticServer::storeObservation(const HTTPRequest& request) {
  const std::string* contentType = request.header("content-type");
  if (!contentType || lowerTrimmedMediaType(*contentType) != "application/json") return HTTPResponse::error(415);

  Observation observation;
  try {
    const std::string body(request.body.begin(), request.body.end());
    observation = Observation::validate(body, run_->runId);
  } catch (...) {
    return HTTPResponse::error(422);
  }
  if (storedRecords_ >= recordLimit_) return HTTPResponse::error(507);

  try {
    const std::string recordId = makeUUIDText();
    ObservationRecord record{internetDateTimeNow(), std::move(observation)};
    const std::string encoded = encodeJSON(record.toJSON(), true);
    std::filesystem::create_directories(configuration_.observationsDirectory);
    writeNewFile(configuration_.observationsDirectory, recordId + ".json", encoded);
    ++storedRecords_;
    nlohmann::ordered_json saved = {{"saved", true}, {"recordId", recordId}};
    return HTTPResponse::json(200, encodeJSON(saved, true));
  } catch (...) {
    return HTTPResponse::error(500);
  }
}

}  // namespace quavel
