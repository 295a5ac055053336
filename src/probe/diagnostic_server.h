#pragma once
// The probe page server of "quavel-probe serve": serves the three page files on
// the plan's address, tells the page its run identity and stores each accepted
// observation as one record file. Every listener, connection and request event
// runs on one strand of the given executor; no locks are used.
//
// Storing a record (creating the directory, writing, flushing, linking) runs on a
// thread of its own, never on the strand, and its answer waits at most
// diskBudgetSeconds: a slow disk delays only that request. A write that misses the
// budget before its link is abandoned (its temporary file removed) and answered 500;
// nothing is stored behind a refusal. At most writerLimit such threads live at once,
// counting ones still stuck on a stalled disk; beyond that a post is answered 500.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/asio.h"
#include "async/connection_slots.h"
#include "host/network_snapshot.h"
#include "probe/http_client.h"
#include "probe/http_message.h"
#include "probe/spike_plan.h"

namespace quavel {

struct RunInfo {
  std::string runId;  // upper-case UUID, one per server run
  std::string url;    // "http://" + bind address + ":" + bound port
  std::string addressMode;
  std::string scope{kSpikeScope};
  std::uint16_t port = 0;

  nlohmann::ordered_json encode() const;  // all five members
};

struct DiagnosticListenerLifecycle {
  bool announced = false;
  bool terminal = false;
};

class DiagnosticServer : public std::enable_shared_from_this<DiagnosticServer> {
 public:
  // Open connections at most, and at most from one remote address. At either cap
  // a new connection displaces the oldest one without a complete request, then
  // the oldest already answered; one whose answer is still being worked out
  // (its record on its way to disk) keeps its slot.
  static constexpr std::size_t clientLimit = 32;
  static constexpr std::size_t clientLimitPerAddress = 8;
  static constexpr std::uintmax_t resourceLimit = 1048576;
  // Records stored per run at most: whoever can reach the port could otherwise
  // fill the disk.
  static constexpr std::size_t recordLimit = 1000;
  static constexpr double diskBudgetSeconds = 5.0;
  static constexpr std::size_t writerLimit = 8;
  // Temporary record files older than this are left from an earlier run that
  // ended mid-write, and are removed when a server is built.
  static constexpr double staleTemporarySeconds = 60.0;

  // Where the server's few log lines go (standard error unless replaced). Any thread.
  using Log = std::function<void(const std::string&)>;

  using ReadyResult = std::variant<RunInfo, boost::system::error_code>;
  using OnReady = std::function<void(const ReadyResult&)>;

  // Checks the plan against the snapshot, loads the page files and prepares the
  // listener without binding it. Throws SpikeError, or the file system's error.
  static std::shared_ptr<DiagnosticServer> create(Executor executor, SpikeConfiguration configuration,
                                                  SpikePlan plan, const NetworkSnapshot& network);

  // Binds and listens; onReady runs on the strand with the run, or with the
  // listener's error (also after an earlier ready, when the listener fails later).
  void start(OnReady onReady);
  // Closes every open connection and the listener; completion runs on the strand.
  void stop(std::function<void()> completion);

  // Told the size of every chunk read on any connection.
  void setReceiveObserver(std::function<void(std::size_t)> observer);
  // Lowers the per-run record cap so tests can reach it; before start().
  void setRecordLimitForTesting(std::size_t limit) { recordLimit_ = limit; }
  // Makes the listener fail as if the system had reported `error`.
  void failListenerForTesting(boost::system::error_code error);
  // Runs on the writer thread before each record's disk work (to stall it); before start().
  void setDiskStallForTesting(std::function<void()> stall) { diskStall_ = std::move(stall); }
  // Shortens the wait for a record's disk work; before start().
  void setDiskBudgetForTesting(double seconds) { diskBudget_ = seconds; }
  // Replaces the log; before start().
  void setLogForTesting(Log log) { *log_ = std::move(log); }

  const Strand& strand() const { return strand_; }

  DiagnosticServer(Executor executor, SpikeConfiguration configuration, SpikePlan plan);

 private:
  struct Resource {
    Bytes bytes;
    std::string type;
  };

  void acceptNext();
  void onAccepted(const boost::system::error_code& error, asio::ip::tcp::socket socket);
  void listenerFailed(boost::system::error_code error);
  void listenerCancelled();
  void cancelClients();
  struct PendingRecord {
    std::string recordId;
    std::string encoded;
  };
  using Routed = std::variant<HTTPResponse, PendingRecord>;
  void respond(const HTTPRequest& request, std::function<void(HTTPResponse)> reply);
  Routed response(const HTTPRequest& request);
  Routed storeObservation(const HTTPRequest& request);
  void writeRecord(PendingRecord record, std::function<void(HTTPResponse)> reply);

  Strand strand_;
  asio::ip::tcp::acceptor listener_;
  SpikeConfiguration configuration_;
  SpikePlan plan_;
  std::map<std::string, Resource> files_;
  std::optional<RunInfo> run_;
  ConnectionSlots<std::shared_ptr<HTTPClient>> clients_;
  std::function<void()> stopped_;
  DiagnosticListenerLifecycle lifecycle_;
  std::function<void(std::size_t)> receiveObserver_;
  OnReady onReady_;
  bool listenerCancelled_ = false;
  std::size_t storedRecords_ = 0;
  std::size_t recordLimit_ = recordLimit;
  std::size_t pendingRecords_ = 0;
  double diskBudget_ = diskBudgetSeconds;
  std::function<void()> diskStall_;
  std::shared_ptr<std::atomic<std::size_t>> liveWriters_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<Log> log_;
  asio::steady_timer acceptRetry_;
};

// A fresh random (version 4) UUID in upper-case 8-4-4-4-12 form.
std::string makeUUIDText();
// Now in UTC as 2025-03-01T12:34:56Z.
std::string internetDateTimeNow();
// Writes `bytes` as `directory/name` through a temporary file linked into place:
// never a partial file under `name`, never an existing file replaced. The file
// gets the mode a plain create would (0666 less the umask), and the directory is
// flushed after the link. `mayLink`, when given, is asked right before the link;
// false abandons the write (ECANCELED). A temporary name that cannot be removed
// afterwards is reported to `log`. Throws std::system_error.
void writeNewFile(const std::filesystem::path& directory, const std::string& name, const std::string& bytes,
                  const std::function<bool()>& mayLink = {},
                  const std::function<void(const std::string&)>& log = {});

// Removes the temporary files writeNewFile leaves behind when a process ends
// mid-write: hidden, named after a record plus a six-character suffix, and not
// touched for `olderThanSeconds` (so a write still in progress elsewhere is kept).
// Returns how many were removed; failures go to `log`.
std::size_t removeStaleTemporaryFiles(const std::filesystem::path& directory, double olderThanSeconds,
                                      const std::function<void(const std::string&)>& log = {});

}  // namespace quavel
