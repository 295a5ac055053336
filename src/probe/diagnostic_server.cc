/*
 * Serves a small fixed set of page files over HTTP and stores posted observations as JSON record
 * files. create() checks the plan and loads the files into memory, start() binds and begins the
 * accept loop, and accepted connections get a slot in clients_ and an HTTPClient that hands
 * requests to respond(). A request is either answered at once or becomes a pending record, which
 * writeRecord() gives to a detached thread while a coroutine on the strand waits for the outcome.
 * Server state is changed on the strand; the writer thread shares just the job, the log and the
 * live-writer counter with it. Once the lifecycle is terminal it stays so, and no further
 * connection is taken.
 */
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
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "async/runtime_race.h"
#include "async/task.h"

#include "probe/observation.h"
#include "probe/strict_json.h"

namespace quavel {
namespace {

// One page file: the exact request path, its name directly under the web root, and the content
// type it is answered with.
struct ResourceRow {
  const char* route;
  const char* file;
  const char* type;
};
// This table is the whole set of files that can be served. Request paths are matched against the
// routes exactly, so no path from a client is ever turned into a file name.
constexpr ResourceRow kResources[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
};

[[noreturn]] void fail(std::string text) { throw SpikeError::invalid(std::move(text)); }

// Takes the first non-empty piece between semicolons, strips spaces from both ends and lowers
// ASCII letters. "Application/JSON ; charset=utf-8" gives "application/json"; an empty header, or
// one of semicolons alone, gives an empty string, which matches no type.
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
  // Only the space character is trimmed, so a tab stays in the result and makes the later
  // comparison fail. For a piece made of spaces alone b is npos, and the substr must be skipped
  // because it would throw.
  std::size_t b = first.find_first_not_of(' ');
  std::size_t e = first.find_last_not_of(' ');
  first = b == std::string::npos ? std::string() : first.substr(b, e - b + 1);
  for (char& c : first) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return first;
}

// Reads the whole file in 64 KiB chunks. The limit is tested after each chunk, so a file of
// exactly resourceLimit bytes passes, and an oversized one is given up at most one chunk past the
// limit.
Bytes readResource(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Could not read " + path.string());
  Bytes bytes;
  char buffer[65536];
  // The last read normally comes up short and sets the fail bit, which ends the loop; gcount()
  // still tells how much of it arrived. A 70000-byte file gives 65536 bytes and then 4464.
  while (in) {
    in.read(buffer, sizeof buffer);
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (bytes.size() > DiagnosticServer::resourceLimit) fail("Diagnostic resource too large");
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
  // finish.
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

// Fills 16 bytes from the kernel's random source, looping because getrandom may be interrupted by
// a signal or return fewer bytes than asked. Throws std::system_error on any other failure.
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
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10. For example 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 dashes and the terminating zero. The digits must stay upper case, since
  // isTemporaryRecordName() accepts no lower-case ones.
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

namespace {

constexpr std::string_view kTemporaryAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporarySuffix = 6;

// Draws one random byte per character and maps it into the alphabet by remainder: 65 gives index
// 3, "D". Uniqueness isn't promised here; writeNewFile() relies on O_EXCL and tries another suffix
// on a clash.
std::string temporarySuffix() {
  std::uint8_t b[kTemporarySuffix];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (std::uint8_t v : b) out += kTemporaryAlphabet[v % kTemporaryAlphabet.size()];
  return out;
}

// "." + record name + "." + six letters or digits, where the record name is an
// upper-case UUID followed by ".json".
bool isTemporaryRecordName(const std::string& name) {
  constexpr std::size_t uuidLength = 36;
  // 1 dot, 36 for the UUID, 5 for ".json", 1 dot and 6 for the suffix make 49. Checking the length
  // first keeps every index below within the name.
  const std::size_t expected = 1 + uuidLength + 5 + 1 + kTemporarySuffix;
  if (name.size() != expected || name[0] != '.') return false;
  for (std::size_t i = 0; i < uuidLength; ++i) {
    const char c = name[1 + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // These six characters sit at offsets 37 to 42, leaving 43 to 48 for the suffix. The pattern has
  // to stay in step with the name built in writeNewFile(), or leftovers would no longer be
  // recognised.
  if (name.compare(1 + uuidLength, 6, ".json.") != 0) return false;
  for (std::size_t i = expected - kTemporarySuffix; i < expected; ++i) {
    if (kTemporaryAlphabet.find(name[i]) == std::string_view::npos) return false;
  }
  return true;
}

void report(const std::function<void(const std::string&)>& log, const std::string& line) {
  if (log) log(line);
}

// Flushes the directory entry of a name just linked, so the record survives a crash.
int syncDirectory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int code = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return code;
}

}  // namespace

// The order carries the guarantees: write and flush the temporary file, close it, ask mayLink,
// give it its final name, then flush the directory. Each failure after the temporary file exists
// tries to remove it before throwing.
void writeNewFile(const std::filesystem::path& directory, const std::string& name, const std::string& bytes,
                  const std::function<bool()>& mayLink, const std::function<void(const std::string&)>& log) {
  const std::filesystem::path target = directory / name;
  std::string temp;
  int fd = -1;
  // A plain create with 0666: the kernel applies the umask (and any default ACL)
  // exactly as for any other file the user writes.
  for (int attempt = 0; fd < 0; ++attempt) {
    // The temporary file lives in the target directory because neither a hard link nor a rename
    // can cross file systems.
    temp = (directory / ("." + name + "." + temporarySuffix())).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Only a name clash is worth another try, and after 17 attempts (0 to 16) that fails too. Any
    // other error, such as a missing directory, throws at once.
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) {
      throw std::system_error(errno, std::generic_category(), "Could not create " + temp);
    }
  }
  // Failing to remove the file is logged, not thrown, so it can't hide the error already on its
  // way or turn a stored record into a failure. A name that is already gone counts as removed.
  auto removeTemporary = [&] {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      report(log, "Could not remove the temporary file " + temp + ": " + std::strerror(errno));
    }
  };
  // The error number comes in as an argument because close() and unlink() may overwrite errno
  // before the exception is built.
  auto failWith = [&](int code, const std::string& what) {
    ::close(fd);
    removeTemporary();
    throw std::system_error(code, std::generic_category(), what);
  };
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
  // The descriptor must not be closed again after a failed close, as its number may already belong
  // to another thread's file. That is why failWith() isn't used here.
  if (::close(fd) != 0) {
    int code = errno;
    removeTemporary();
    throw std::system_error(code, std::generic_category(), "Could not close " + temp);
  }
  // Asked after the data is flushed and closed, so the slow writing is over when the caller
  // commits. A true answer from RecordJob means the request will wait for the outcome.
  if (mayLink && !mayLink()) {
    removeTemporary();
    throw std::system_error(ECANCELED, std::generic_category(), "Abandoned " + target.string());
  }
  // link() never replaces an existing name; file systems without hard links get
  // the same guarantee from a no-replace rename.
  int result = ::link(temp.c_str(), target.c_str());
  int code = errno;
  bool renamed = false;
  if (result != 0 && (code == EPERM || code == EOPNOTSUPP || code == ENOSYS)) {
    result = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    code = errno;
    renamed = result == 0;
  }
  // A successful link leaves two names for the file and a failed one leaves just the temporary
  // name, so it is removed in both cases. After a rename it no longer exists. The link's error was
  // saved in code before this can change errno.
  if (!renamed) removeTemporary();
  if (result != 0) throw std::system_error(code, std::generic_category(), "Could not store " + target.string());
  if (int synced = syncDirectory(directory); synced != 0) {
    // Not known to survive a crash: withdraw it rather than report it stored.
    ::unlink(target.c_str());
    throw std::system_error(synced, std::generic_category(), "Could not flush " + directory.string());
  }
}

// A file goes only if it has the exact temporary name pattern, is a regular file and is old
// enough. Failures are logged and never thrown as an error code, so a leftover that can't be
// removed doesn't keep the server from starting.
std::size_t removeStaleTemporaryFiles(const std::filesystem::path& directory, double olderThanSeconds,
                                      const std::function<void(const std::string&)>& log) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) {
    // No directory yet (or none possible): nothing to clean up.
    if (error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
      report(log, "Could not look for temporary files in " + directory.string() + ": " + error.message());
    }
    return 0;
  }
  std::size_t removed = 0;
  const std::time_t now = std::time(nullptr);
  // A failed increment turns the iterator into the end iterator, so the loop stops there, and the
  // error is reported after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (!isTemporaryRecordName(name)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone. An
    // entry that vanished since the listing is skipped too.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // With a limit of 60, a file last modified 59 seconds ago stays and one at 60 goes. A
    // modification time in the future gives a negative age and is kept.
    if (static_cast<double>(now - st.st_mtime) < olderThanSeconds) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      report(log, "Could not remove the temporary file " + it->path().string() + ": " + std::strerror(errno));
    }
  }
  if (error) report(log, "Could not look for temporary files in " + directory.string() + ": " + error.message());
  return removed;
}

// strand_ is declared before listener_ and acceptRetry_ and so exists when they are built on it.
// The log sits behind a shared pointer because a detached writer can outlive the server and still
// need it.
DiagnosticServer::DiagnosticServer(Executor executor, SpikeConfiguration configuration, SpikePlan plan)
    : strand_(asio::make_strand(executor)),
      listener_(strand_),
      configuration_(std::move(configuration)),
      plan_(std::move(plan)),
      log_(std::make_shared<Log>([](const std::string& line) {
        std::fprintf(stderr, "quavel-probe: %s\n", line.c_str());
        std::fflush(stderr);
      })),
      acceptRetry_(strand_) {}

std::shared_ptr<DiagnosticServer> DiagnosticServer::create(Executor executor, SpikeConfiguration configuration,
                                                           SpikePlan plan, const NetworkSnapshot& network) {
  // Refused here, before any file is read or socket opened; the server never adds the address to
  // an interface itself.
  if (!network.localAddresses.count(plan.bindAddress)) {
    fail("Selected address is not assigned locally; plan does not apply aliases");
  }
  // Blockers stop the server unless the plan carries an explicit binding. All of them are joined
  // with "; " so the caller sees every reason in one error.
  if (!plan.explicitQABinding && !plan.blockers.empty()) {
    std::string text;
    for (const auto& blocker : plan.blockers) {
      if (!text.empty()) text += "; ";
      text += blocker;
    }
    fail(text);
  }
  auto server = std::make_shared<DiagnosticServer>(std::move(executor), std::move(configuration), std::move(plan));

  // canonical() resolves symbolic links in both paths, so a page file linked to somewhere outside
  // the root has a different parent and is refused. It also throws when a path doesn't exist.
  const std::filesystem::path webRoot = std::filesystem::canonical(server->configuration_.webRoot);
  for (const auto& row : kResources) {
    const std::filesystem::path file = std::filesystem::canonical(webRoot / row.file);
    if (file.parent_path() != webRoot) fail("Resource escapes webRoot");
    // The bytes are kept for the server's lifetime, so requests need no disk access and later
    // edits to the files don't show until a new server is created.
    server->files_[row.route] = Resource{readResource(file), row.type};
  }
  // Construction runs before serving, off the event loop: a slow disk here only
  // delays the start.
  auto log = server->log_;
  removeStaleTemporaryFiles(server->configuration_.observationsDirectory, staleTemporarySeconds,
                            [log](const std::string& line) { (*log)(line); });
  return server;
}

// Posted to the strand because connections read receiveObserver_ there; the new observer takes
// effect when the posted step runs, not on return.
void DiagnosticServer::setReceiveObserver(std::function<void(std::size_t)> observer) {
  asio::post(strand_, [self = shared_from_this(), observer = std::move(observer)]() mutable {
    self->receiveObserver_ = std::move(observer);
  });
}

// The work is posted, so the call returns before the port is bound. The handler holds a shared
// pointer, which keeps the server alive until it has run.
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
    // The port is read back from the socket since a configured port of 0 lets the system choose
    // one. The run's URL and the Host check use this real port.
    const std::uint16_t port = self->listener_.local_endpoint(error).port();
    if (error || self->lifecycle_.announced || self->lifecycle_.terminal) return;
    self->lifecycle_.announced = true;
    RunInfo run;
    run.runId = makeUUIDText();
    run.url = "http://" + self->plan_.bindAddress + ":" + std::to_string(port);
    run.addressMode = self->plan_.addressMode;
    run.port = port;
    // run_ has to be set before connections are handled, because onAccepted() closes sockets and
    // response() answers 503 while it is empty.
    self->run_ = run;
    self->acceptNext();
    if (self->onReady_) self->onReady_(run);
  });
}

// Arms a single accept. The handler holds a weak pointer so that a waiting accept doesn't keep an
// otherwise unused server alive.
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

// Handles one accept result and keeps the loop going: a good result re-arms at once, a passing
// error re-arms after a pause, and any other error ends the listener.
void DiagnosticServer::onAccepted(const boost::system::error_code& error, asio::ip::tcp::socket socket) {
  if (lifecycle_.terminal) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (error) {
    // The accept was cancelled, as when the listener is closed, so there is nothing to report or
    // retry.
    if (error == asio::error::operation_aborted) return;
    if (transientAcceptError(error)) {
      std::weak_ptr<DiagnosticServer> weak = shared_from_this();
      // Without the pause, a lasting shortage such as no free descriptors would make accept fail
      // again immediately and keep the strand busy. The timer handler checks terminal again, as
      // the server may have stopped within these 100 ms.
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
  // Re-armed before this socket is dealt with, so none of the early returns below can stop the
  // accept loop.
  acceptNext();

  if (!run_) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  boost::system::error_code addressError;
  const auto remote = socket.remote_endpoint(addressError);
  if (addressError) {
    // Already gone again.
    socket.close(addressError);
    return;
  }
  // The slot is reserved with a null client because the client's callbacks need the slot's id
  // before the client can be built. A displaced entry is cancelled here; with no slot to be had,
  // the new socket is closed.
  const auto admitted = clients_.admit(SlotLimits{clientLimit, clientLimitPerAddress}, remote.address().to_string(),
                                       nullptr, [](std::shared_ptr<HTTPClient>& displaced) {
                                         if (displaced) displaced->cancel();
                                       });
  if (!admitted) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  const auto id = *admitted;
  std::weak_ptr<DiagnosticServer> weak = shared_from_this();
  // The callbacks capture the server weakly: clients_ owns the clients, and a strong pointer back
  // would form a cycle that keeps both alive.
  auto client = std::make_shared<HTTPClient>(
      std::move(socket), strand_,
      [weak](std::size_t count) {
        auto self = weak.lock();
        if (self && self->receiveObserver_) self->receiveObserver_(count);
      },
      [weak, id](const HTTPRequest& request, HTTPClient::Reply reply) {
        auto self = weak.lock();
        if (!self) {
          reply(HTTPResponse::error(503));
          return;
        }
        // While its answer is worked out the connection keeps its slot; once
        // answered it may make room like any idle one.
        self->clients_.set(id, SlotStanding::kept);
        // The slot is marked answered before the reply goes out, and the reply is still passed on
        // if the server has gone in the meantime.
        self->respond(request, [weak, id, reply = std::move(reply)](HTTPResponse response) {
          if (auto self = weak.lock()) self->clients_.set(id, SlotStanding::answered);
          reply(std::move(response));
        });
      },
      [weak, id]() {
        if (auto self = weak.lock()) self->clients_.release(id);
      });
  *clients_.find(id) = client;
  client->start();
}

void DiagnosticServer::cancelClients() {
  // The clients are taken out of the slots first, so a close callback that releases its slot
  // doesn't alter the collection being walked.
  for (auto& [id, client] : clients_.takeAll()) {
    if (client) client->cancel();
  }
}

// Does nothing once terminal, so a failure is reported at most once and never after a stop. run_
// is cleared so that a request still arriving gets 503.
void DiagnosticServer::listenerFailed(boost::system::error_code error) {
  if (lifecycle_.terminal) return;
  lifecycle_.terminal = true;
  run_.reset();
  cancelClients();
  listenerCancelled();
  if (onReady_) onReady_(error);
}

// The shared end of stop() and listenerFailed(): cancels the retry timer, closes the acceptor and
// fires a waiting stop completion.
void DiagnosticServer::listenerCancelled() {
  boost::system::error_code ignored;
  acceptRetry_.cancel();
  listener_.close(ignored);
  listenerCancelled_ = true;
  lifecycle_.terminal = true;
  // The completion is moved to a local and the member cleared before the call, so it can't be run
  // twice.
  if (auto stopped = std::move(stopped_)) {
    stopped_ = nullptr;
    stopped();
  }
}

void DiagnosticServer::stop(std::function<void()> completion) {
  asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->cancelClients();
    // After an earlier stop or a listener failure nothing is left to close, so the completion runs
    // straight away instead of being stored where nothing would call it.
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

// Turns a routed request into a reply. An exception during routing becomes a 500, so it doesn't
// reach the connection code; a pending record goes on to writeRecord(), which replies later.
void DiagnosticServer::respond(const HTTPRequest& request, std::function<void(HTTPResponse)> reply) {
  Routed routed = HTTPResponse::error(500);
  try {
    routed = response(request);
  } catch (...) {
    routed = HTTPResponse::error(500);
  }
  if (auto* answer = std::get_if<HTTPResponse>(&routed)) {
    reply(std::move(*answer));
    return;
  }
  writeRecord(std::get<PendingRecord>(std::move(routed)), std::move(reply));
}

// Checks Host and Origin before looking at method or path, so a mismatch gets 403 whatever was
// asked for. Then GET is answered from memory, and POST is accepted on one path.
DiagnosticServer::Routed DiagnosticServer::response(const HTTPRequest& request) {
  if (!run_) return HTTPResponse::error(503);
  const std::string port = std::to_string(run_->port);
  const std::string& address = plan_.bindAddress;
  const bool defaultPort = run_->port == 80;

  const std::string* host = request.header("host");
  // Host must equal the bound address and port exactly. A page elsewhere whose host name resolves
  // to this address still sends its own name and is refused. Clients leave the port out when it is
  // 80, so the bare address passes in that case only.
  if (!host || !(*host == address + ":" + port || (defaultPort && *host == address))) {
    return HTTPResponse::error(403);
  }
  // A missing Origin is accepted, since clients don't send it with every request. When present it
  // must be this server's own origin.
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

// The tests run in order: content type (415), content and run id (422), then the record cap (507).
// Nothing is written here; a success returns the id and encoded text.
DiagnosticServer::Routed DiagnosticServer::storeObservation(const HTTPRequest& request) {
  const std::string* contentType = request.header("content-type");
  if (!contentType || lowerTrimmedMediaType(*contentType) != "application/json") return HTTPResponse::error(415);

  // Any exception from validation counts as the sender's error. The run id is passed along so the
  // observation is checked against the current run.
  Observation observation;
  try {
    const std::string body(request.body.begin(), request.body.end());
    observation = Observation::validate(body, run_->runId);
  } catch (...) {
    return HTTPResponse::error(422);
  }
  // Writes still in flight count too, or concurrent posts could pass the cap.
  if (storedRecords_ + pendingRecords_ >= recordLimit_) return HTTPResponse::error(507);

  // With a cap of 1000, 998 stored and 2 pending refuse the next post. respond() goes on to
  // writeRecord() without leaving the strand, so no other request can slip in between this count
  // and the increment there.
  try {
    PendingRecord record;
    record.recordId = makeUUIDText();
    ObservationRecord stored{internetDateTimeNow(), std::move(observation)};
    record.encoded = encodeJSON(stored.toJSON(), true);
    return record;
  } catch (...) {
    return HTTPResponse::error(500);
  }
}

namespace {

// One record's disk work, shared by the writer thread and the waiting request.
struct RecordJob {
  // The phase leaves writing once, by compare-and-exchange, so exactly one of beginLink() and
  // abandon() can succeed. That keeps a request from being refused for lack of time while its
  // record is still being linked.
  enum Phase { writing, linking, abandoned };
  std::atomic<int> phase{writing};
  OneShot<int> done;  // 0 when stored, else the error number

  // The writer asks before its link: false once the request has given up.
  bool beginLink() {
    int expected = writing;
    return phase.compare_exchange_strong(expected, linking);
  }
  // The request asks when its budget ran out: false when the link has begun.
  bool abandon() {
    int expected = writing;
    return phase.compare_exchange_strong(expected, abandoned);
  }
};

// Maps any exception to a nonzero error number. A system error carrying code 0 becomes EIO,
// because 0 would be read as stored.
int errorNumberOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {  // also filesystem_error
    return e.code().value() != 0 ? e.code().value() : EIO;
  } catch (...) {
  }
  return EIO;
}

// Waits on the strand for the writer's result within the budget, then settles who decides. finish
// gets 0 for stored, an error number for a failure, or no value when the write was abandoned.
asio::awaitable<void> awaitRecord(std::weak_ptr<DiagnosticServer> weak, std::shared_ptr<RecordJob> job,
                                  std::shared_ptr<RuntimeClock> clock, double budget,
                                  std::function<void(std::optional<int>)> finish) {
  auto waitForWriter = [job]() -> asio::awaitable<int> {
    auto result = co_await job->done.wait();
    co_return result.value_or(ECANCELED);
  };
  auto raced = withBudget<int>(clock, budget, std::move(waitForWriter));
  std::optional<int> result = co_await std::move(raced);
  // If the budget ends first but abandon() fails, the writer has passed beginLink() and the record
  // may yet appear. Waiting on for its result avoids answering 500 for a stored record.
  if (!result && !job->abandon()) {
    // The link has begun: its outcome decides the answer (the connection's own
    // deadline still bounds how long the client waits for it).
    auto linked = job->done.wait();
    auto value = co_await std::move(linked);
    result = value.value_or(ECANCELED);
  }
  if (weak.lock()) finish(result);
}

}  // namespace

// Starts one detached thread per record and a coroutine that waits for it. The reply is sent here
// when no thread can be used, otherwise by finish.
void DiagnosticServer::writeRecord(PendingRecord record, std::function<void(HTTPResponse)> reply) {
  // Only this method raises the counter, and it runs on the strand, so checking first and adding
  // later can't exceed the limit. Writers can lower it at any moment, which merely frees room.
  if (liveWriters_->load() >= writerLimit) {
    (*log_)("Every record writer is still busy (is the disk stalled?): observation not stored");
    reply(HTTPResponse::error(500));
    return;
  }
  auto job = std::make_shared<RecordJob>();
  const std::filesystem::path directory = configuration_.observationsDirectory;
  const std::string name = record.recordId + ".json";
  // Counted before the thread starts, since the thread subtracts as it ends and could otherwise
  // bring an unsigned zero below zero. The catch below takes it back when the thread can't be
  // started.
  liveWriters_->fetch_add(1);
  try {
    // The thread captures copies and shared pointers and never the server, so a stalled disk can
    // hold it past the server's destruction.
    std::thread([job, directory, name, bytes = std::move(record.encoded), stall = diskStall_, live = liveWriters_,
                 log = log_]() {
      int code = 0;
      try {
        if (stall) stall();
        std::filesystem::create_directories(directory);
        writeNewFile(directory, name, bytes, [job] { return job->beginLink(); },
                     [log](const std::string& line) { (*log)(line); });
      } catch (...) {
        code = errorNumberOf(std::current_exception());
      }
      // Lowered before the result is published, so a client that posts again right after its
      // answer doesn't find this writer still counted.
      live->fetch_sub(1);
      job->done.set(code);
    }).detach();
  } catch (...) {
    liveWriters_->fetch_sub(1);
    reply(HTTPResponse::error(500));
    return;
  }
  ++pendingRecords_;

  std::weak_ptr<DiagnosticServer> weak = shared_from_this();
  // Runs on the strand and moves the record from pending to stored, or just drops it from pending
  // on failure, so a failed write gives its place under the cap back.
  auto finish = [weak, reply = std::move(reply), recordId = record.recordId](std::optional<int> result) {
    auto self = weak.lock();
    if (!self) return;
    --self->pendingRecords_;
    if (!result || *result != 0) {
      reply(HTTPResponse::error(500));
      return;
    }
    ++self->storedRecords_;
    nlohmann::ordered_json saved = {{"saved", true}, {"recordId", recordId}};
    reply(HTTPResponse::json(200, encodeJSON(saved, true)));
  };
  spawnTask(strand_, "probe record " + record.recordId,
            [weak, job, budget = diskBudget_, finish = std::move(finish)]() mutable {
              return awaitRecord(weak, job, makeSystemClock(), budget, std::move(finish));
            });
}

}  // namespace quavel
