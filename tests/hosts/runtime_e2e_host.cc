// One real slot for the browser end-to-end tests and the latency benchmark: a
// runtime coordinator over the real session gate, signaling server, Xvfb display
// factory, XShm capture, WebRTC transport and XTest injector. Each display the
// coordinator brings up gets something moving painted on it. Reports one JSON
// object per line on standard output; takes one JSON command per line on standard
// input: {"cmd":"watch"} starts watching the current display's pointer,
// {"cmd":"events"} reports what it saw, {"cmd":"reissue"}, {"cmd":"stop"}.
//
//   runtime_e2e_host --web DIR [--bind 127.0.0.1] [--port 0] [--code 123456]
//                    [--timecode] [--stats-every SECONDS] [--scene flat|detailed|jumping]
//                    [--paint-hz 60.13] [--min-bitrate BPS] [--max-bitrate BPS]
// Stats lines also give the painter thread's CPU share (not the slot's work) and
// the resident memory.
// The display's size is the browser's viewport times its pixel ratio.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "async/event_stream.h"
#include "async/runtime_clock.h"
#include "async/task.h"
#include "host/pointer_injector.h"
#include "host/xtest_event_poster.h"
#include "media/screen_display_capture.h"
#include "media/virtual_display_factory.h"
#include "media/webrtc_transport.h"
#include "media/x11_capture_stream.h"
#include "media/xvfb_display_provider.h"
#include "runtime/runtime_coordinator.h"
#include "session/pairing.h"
#include "session/session_gate.h"
#include "signaling/local_signaling_server.h"
#include "transport_e2e_painter.h"
#include "x_watch.h"

namespace quavel {
namespace {

// Callbacks given to the capture and the coordinator report as well, so the lock keeps each line
// whole whichever thread they run on.
std::mutex outMutex;
void report(const nlohmann::json& line) {
  std::lock_guard l(outMutex);
  std::cout << line.dump() << std::endl;
}

// User plus system time of all threads in the process, the painter's included. For example, 1 s
// and 500000 us of user time with 250000 us of system time give 1.75.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + u.ru_utime.tv_usec / 1e6 + double(u.ru_stime.tv_sec) + u.ru_stime.tv_usec / 1e6;
}

struct Options {
  std::string web;
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;
  std::string code;  // empty: a random code
  bool timeCode = false;
  double statsEvery = 0;
  DisplayPainter::Scene scene = DisplayPainter::Scene::flat;
  double paintHz = 60.13;
  std::optional<std::int64_t> minBitrate;
  std::optional<std::int64_t> maxBitrate;
};

// CPU seconds of this process's threads named "painter".
double painterCpuSeconds() {
  double total = 0;
  // The kernel gives thread times in clock ticks. At 100 ticks a second, a utime of 250 and a
  // stime of 50 add 3 s.
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A thread can end between the listing and this read; it is then left out, so the total can
    // fall from one call to the next.
    if (!std::getline(in, stat)) continue;
    // The name stands in parentheses and may itself hold spaces or a parenthesis, so it runs from
    // the first opening one to the last closing one. Splitting the line at spaces would shift the
    // fields after it.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "painter") continue;
    // Two characters on, past the parenthesis and the space, stands field 3, the state. That is
    // why the loop counts from 3 and finds utime at 14 and stime at 15.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / tick;
  }
  return total;
}

// The first two numbers in statm are the total and the resident size, both in pages: 1000 resident
// pages of 4096 bytes give 4096000. An unreadable file gives 0.
double residentBytes() {
  std::ifstream in("/proc/self/statm");
  double pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * double(sysconf(_SC_PAGESIZE));
}

// The host grants both permissions: what is under test is the slot, not the desktop.
struct Granted final : PermissionProbing {
  bool isScreenRecordingAuthorized() const override { return true; }
  bool isAccessibilityTrusted() const override { return true; }
};

// A display with a painter on it for as long as it lives. The pointer poster's
// connection to it lives exactly as long (as in the program): display numbers are
// used again once a display has ended, and a tap must never go to the connection
// of an ended server that had the same number.
class PaintedDisplay final : public VirtualDisplayHandle {
 public:
  PaintedDisplay(std::shared_ptr<VirtualDisplayHandle> inner, const Options& options,
                 std::weak_ptr<XTestEventPoster> poster)
      : inner_(std::move(inner)), poster_(std::move(poster)) {
    // A painter that cannot start is reported but does not fail the display: painter_ stays null
    // and the slot goes on with nothing moving on it.
    try {
      painter_ = std::make_unique<DisplayPainter>(inner_->displayID(), int(inner_->spec().width()),
                                                  int(inner_->spec().height()), options.paintHz, options.timeCode,
                                                  options.scene);
    } catch (const std::exception& e) {
      report({{"event", "paint-failed"}, {"error", e.what()}});
    }
  }
  std::uint32_t displayID() const override { return inner_->displayID(); }
  LogicalBounds bounds() const override { return inner_->bounds(); }
  std::optional<LogicalBounds> currentBounds() const override { return inner_->currentBounds(); }
  DisplaySpec spec() const override { return inner_->spec(); }
  // Takes our own users off the display before ending it: first the painter, then the poster's
  // connection, and the inner display last. Ending it first would leave both talking to a server
  // that is gone.
  void invalidate() override {
    {
      // Two callers cannot both destroy the painter, and the lock is released before the poster or
      // the inner display is called. A repeated call finds painter_ null but runs the remaining
      // steps again.
      std::lock_guard l(mutex_);
      painter_.reset();
    }
    // The display does not keep the poster alive; if the poster has gone already, there is no
    // connection left to forget.
    if (auto poster = poster_.lock()) poster->forget(inner_->displayID());
    report({{"event", "displayReleased"}, {"displayID", inner_->displayID()}});
    inner_->invalidate();
  }

 private:
  std::shared_ptr<VirtualDisplayHandle> inner_;
  std::weak_ptr<XTestEventPoster> poster_;
  std::mutex mutex_;
  std::unique_ptr<DisplayPainter> painter_;
};

class PaintedDisplays final : public VirtualDisplayBackend {
 public:
  PaintedDisplays(std::shared_ptr<VirtualDisplayBackend> inner, Options options,
                  std::shared_ptr<XTestEventPoster> poster, XTestEventPoster::Connector connector)
      : inner_(std::move(inner)), options_(std::move(options)), poster_(std::move(poster)),
        connector_(std::move(connector)) {}
  asio::awaitable<std::shared_ptr<VirtualDisplayHandle>> create(DisplaySpec spec) override {
    auto creating = inner_->create(spec);
    auto display = co_await std::move(creating);
    // Registered before the coordinator gets the handle, so a pointer event for the new display
    // finds its connection. PaintedDisplay::invalidate undoes this with forget. If the inner
    // create throws, nothing has been registered.
    poster_->addDisplay(display->displayID(), connector_);
    report({{"event", "displayCreated"}, {"displayID", display->displayID()}, {"width", spec.width()},
            {"height", spec.height()}});
    co_return std::make_shared<PaintedDisplay>(std::move(display), options_, poster_);
  }

 private:
  std::shared_ptr<VirtualDisplayBackend> inner_;
  Options options_;
  std::shared_ptr<XTestEventPoster> poster_;
  XTestEventPoster::Connector connector_;
};

// Hands each frame to the coordinator, then tells the capture it was taken, so
// that the capture hands out its next one.
class AcknowledgingCapture final : public DisplayCaptureBackend {
 public:
  AcknowledgingCapture(Executor executor, std::shared_ptr<ScreenDisplayCapture> capture)
      : executor_(std::move(executor)), capture_(std::move(capture)) {}
  asio::awaitable<void> start(std::uint32_t displayID, DisplaySpec spec, std::uint64_t generation,
                              FrameCallback onFrame) override {
    // The callback goes to the capture itself, so a strong pointer inside it could keep the
    // capture alive for ever.
    std::weak_ptr<ScreenDisplayCapture> weak = capture_;
    auto executor = executor_;
    FrameCallback forward = [onFrame, weak, executor](const CapturedFrame& frame) {
      onFrame(frame);
      // The acknowledgement comes after onFrame and is posted, so it does not run inside the
      // capture's own callback. The frame is copied because the reference is only good during the
      // call.
      asio::post(executor, [weak, frame] {
        auto capture = weak.lock();
        if (!capture) return;
        // Runs on the capture's strand, so it cannot overlap other work of the capture done there.
        asio::co_spawn(capture->strand(), capture->frameDelivered(frame), asio::detached);
      });
    };
    auto starting = capture_->start(displayID, spec, generation, std::move(forward));
    co_await std::move(starting);
  }
  asio::awaitable<void> stop() override {
    auto stopping = capture_->stop();
    co_await std::move(stopping);
  }

 private:
  Executor executor_;
  std::shared_ptr<ScreenDisplayCapture> capture_;
};

std::string phaseName(RuntimePhase p) { return std::string(rawValue(p)); }

// How many Xvfb servers this process has started and not yet reaped.
int childXvfbServers() {
  int count = 0;
  // The parent's number is compared as text with what /proc gives, so no field has to be
  // converted.
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // What follows the name is the state and then the parent's number: "12 (Xvfb) S 7" gives "S"
    // and "7", and counts if this process is 7.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // An ended server keeps its entry and its parent until it is reaped, so it still counts here.
    // Servers of other processes, such as a desktop's, do not.
    if (stat.substr(open + 1, close - open - 1) == "Xvfb" && ppid == self) ++count;
  }
  return count;
}

// Everything one run shares. Each coroutine holds it by shared_ptr, and watch, last and stopping
// are used only on the thread that runs the io context, so they need no lock. last is kept without
// its errors, see watchSnapshots.
struct Host {
  Options options;
  Executor executor;
  std::shared_ptr<RuntimeClock> clock = makeSystemClock();
  std::shared_ptr<SessionGate> gate;
  std::shared_ptr<LocalSignalingServer> server;
  std::shared_ptr<WebRTCTransport> transport;
  std::shared_ptr<RuntimeCoordinator> coordinator;
  // Room for 256 waiting events. On overflow the stream finishes instead of dropping one in the
  // middle, so the coordinator does not carry on from a sequence with a gap.
  EventStream<TransportEvent> transportEvents{256, StreamBuffering::keepOldestFinishOnOverflow};
  std::unique_ptr<DisplayWatch> watch;
  std::optional<RuntimeSnapshot> last;
  bool stopping = false;
};

// Hands events over one at a time and waits for each receive before taking the next, so the
// coordinator gets them in the order of the stream. An empty result means the stream has finished.
asio::awaitable<void> forwardTransportEvents(std::shared_ptr<Host> host) {
  for (;;) {
    auto next = host->transportEvents.next();
    auto event = co_await std::move(next);
    if (!event) break;
    if (event->kind == TransportEvent::Kind::pathVerified)
      report({{"event", "pathVerified"}, {"localAddress", event->path.localAddress},
              {"remoteAddress", event->path.remoteAddress}, {"pairId", event->path.pairId}});
    // The event is moved away here, so the path fields must be reported before this.
    auto receiving = host->coordinator->receive(std::move(*event));
    co_await std::move(receiving);
  }
  // An overflow fails the slot closed.
  if (!host->stopping) {
    // Reached when the stream finished without a "stop": that command sets stopping well before it
    // finishes the stream itself.
    report({{"event", "transportEventsOverflowed"}});
    auto stopping = host->coordinator->stop();
    co_await std::move(stopping);
  }
}

// Values the snapshot lacks are left out, not written as null, so a reader tests for the key.
// Errors are not included.
nlohmann::json describe(const RuntimeSnapshot& s) {
  nlohmann::json blockers = nlohmann::json::array();
  for (auto b : s.gateBlockers) blockers.push_back(std::string(rawValue(b)));
  nlohmann::json j{{"event", "snapshot"}, {"phase", phaseName(s.phase)}, {"geometryGeneration", s.geometryGeneration},
                   {"mediaAllowed", s.mediaAllowed}, {"gateBlockers", blockers}};
  if (s.endpoint) j["origin"] = s.endpoint->origin();
  if (s.pairingCode) j["code"] = *s.pairingCode;
  if (s.displayID) j["displayID"] = *s.displayID;
  if (s.peer) j["peer"] = {{"peerId", s.peer->peerId}, {"generation", s.peer->generation}};
  return j;
}

// Polls every 0.2 s and prints a snapshot only when it changed, so a state that comes and goes
// between two polls is not seen. The same loop prints the stats lines when they are asked for.
asio::awaitable<void> watchSnapshots(std::shared_ptr<Host> host) {
  double lastCpu = cpuSeconds(), lastPainterCpu = painterCpuSeconds(), lastAt = host->clock->now(), nextStats = lastAt + host->options.statsEvery;
  double lastBytes = 0, lastEncodeTime = 0, lastEncoded = 0;
  bool codecReported = false;
  for (;;) {
    auto sleep = host->clock->sleep(0.2);
    if (!co_await std::move(sleep)) co_return;
    auto reading = host->coordinator->snapshot();
    RuntimeSnapshot s = co_await std::move(reading);
    RuntimeSnapshot compare = s;
    // Cleared in the copy used for comparing, so a snapshot that differs only in its errors prints
    // no new line.
    compare.errors.clear();
    if (!host->last || !(*host->last == compare)) {
      host->last = compare;
      report(describe(s));
    }
    const double now = host->clock->now();
    if (host->options.statsEvery > 0 && now >= nextStats) {
      // Counted from now and not from the missed due time, so a late pass is followed by a full
      // interval and not by a burst of lines.
      nextStats = now + host->options.statsEvery;
      auto stats = host->transport->statisticsSnapshot();
      auto statsReport = co_await std::move(stats);
      nlohmann::json line{{"event", "stats"}};
      // Rates use the time really elapsed, which the polling can make longer than statsEvery; the
      // floor avoids a division by zero. CPU going from 3.0 to 4.5 s within 1 s gives 1.5 cores,
      // as several threads add up.
      const double cpu = cpuSeconds(), dt = std::max(1e-6, now - lastAt);
      line["cpuCores"] = (cpu - lastCpu) / dt;
      const double painterCpu = painterCpuSeconds();
      // When a painter thread ends, its time leaves the total, and the difference would be
      // negative without the max.
      line["painterCpuCores"] = std::max(0.0, painterCpu - lastPainterCpu) / dt;
      line["residentBytes"] = residentBytes();
      lastPainterCpu = painterCpu;
      if (statsReport) {
        for (const auto& [id, entry] : *statsReport) {
          auto type = entry.find("type");
          if (type == entry.end() || std::get<std::string>(type->second) != "outbound-rtp") continue;
          // A key that is missing, or whose value is not a double, counts as 0, so the rates below
          // need no checks of their own.
          auto number = [&](const char* key) {
            auto it = entry.find(key);
            return it != entry.end() && std::holds_alternative<double>(it->second) ? std::get<double>(it->second) : 0.0;
          };
          const double bytes = number("bytesSent"), encodeTime = number("totalEncodeTime"),
                       encoded = number("framesEncoded");
          // A total below the last one means the counters began again; the rate is then left out
          // of this line, and the new total becomes the next base. From 1000000 to 1250000 bytes
          // in 2 s gives 1000000 bits per second.
          if (bytes >= lastBytes) line["bitsPerSecond"] = (bytes - lastBytes) * 8 / dt;
          if (encoded >= lastEncoded) line["encodedPerSecond"] = (encoded - lastEncoded) / dt;
          // Strictly greater, since this divides by the number of new frames. totalEncodeTime is
          // in seconds: 2.0 to 2.3 over 60 frames gives 5 ms per frame.
          if (encoded > lastEncoded)
            line["encodeMsPerFrame"] = (encodeTime - lastEncodeTime) * 1000 / (encoded - lastEncoded);
          lastBytes = bytes, lastEncodeTime = encodeTime, lastEncoded = encoded;
          // Totals since the start: what the receiver asked for and what was resent.
          for (const char* key : {"packetsSent", "nackCount", "pliCount", "firCount", "retransmittedPacketsSent"})
            line[key] = number(key);
          auto codecId = entry.find("codecId");
          // The stream names its codec only by id, and the MIME type is in that other entry.
          // Either may still be missing early on, so the search repeats with each stats line until
          // the codec has been reported once.
          if (!codecReported && codecId != entry.end() && std::holds_alternative<std::string>(codecId->second)) {
            auto codec = statsReport->find(std::get<std::string>(codecId->second));
            if (codec != statsReport->end()) {
              auto mime = codec->second.find("mimeType");
              if (mime != codec->second.end() && std::holds_alternative<std::string>(mime->second)) {
                report({{"event", "codec"}, {"mimeType", std::get<std::string>(mime->second)}});
                codecReported = true;
              }
            }
          }
        }
      }
      lastCpu = cpu;
      lastAt = now;
      report(line);
    }
  }
}

// Each command is a coroutine of its own on the io thread, and others can run wherever it waits.
// Unknown names are ignored without a reply.
asio::awaitable<void> command(std::shared_ptr<Host> host, nlohmann::json cmd, asio::io_context* io) {
  const std::string name = cmd.value("cmd", "");
  if (name == "watch") {
    // The display comes from the last polled snapshot, so one that has just appeared can be missed
    // until the next poll.
    if (host->last && host->last->displayID) {
      host->watch = std::make_unique<DisplayWatch>(static_cast<std::uint32_t>(*host->last->displayID));
      report({{"event", "watching"}, {"ok", host->watch->ok()}, {"displayID", host->watch->displayID()}});
    } else {
      report({{"event", "watching"}, {"ok", false}});
    }
  } else if (name == "events") {
    nlohmann::json events = nlohmann::json::array();
    // Stays -1, -1 when nothing is being watched.
    int px = -1, py = -1;
    if (host->watch) {
      for (const auto& e : host->watch->take())
        events.push_back({{"type", e.type}, {"button", e.button}, {"x", e.x}, {"y", e.y}});
      host->watch->pointer(px, py);
    }
    report({{"event", "events"}, {"events", events}, {"pointer", {px, py}}});
  } else if (name == "reissue") {
    auto reissuing = host->coordinator->reissueCode();
    auto code = co_await std::move(reissuing);
    report({{"event", "reissued"}, {"code", code.value_or("")}});
  } else if (name == "stop") {
    // Set before the first wait: it keeps the end of input or a signal from starting a second
    // stop, and keeps forwardTransportEvents from taking the finished stream for an overflow.
    host->stopping = true;
    // Lets go of our own watch before the stop takes its display away.
    host->watch.reset();
    auto stopping = host->coordinator->stop();
    co_await std::move(stopping);
    report({{"event", "stoppedSlot"}});
    // The slot's stop and the end of its displays are awaited separately. The event stream is
    // finished only after both, so events that arrive during the stop still reach the coordinator.
    auto retiring = host->coordinator->awaitDisplayRetirements();
    co_await std::move(retiring);
    host->transportEvents.finish();
    // Gives the servers up to 50 pauses of 0.1 s, about 5 s, to be reaped. A count still above 0
    // is passed on in "stopped" for the test to judge.
    int left = childXvfbServers();
    for (int i = 0; i < 50 && left > 0; ++i) {
      auto pause = host->clock->sleep(0.1);
      co_await std::move(pause);
      left = childXvfbServers();
    }
    report({{"event", "stopped"}, {"xvfbLeft", left}});
    // Comes last, because nothing waiting on io continues after it.
    io->stop();
  }
}

// A failed start is reported and the process stays up, since the work guard holds io.run(); it
// still takes commands and ends by "stop", end of input or a signal.
asio::awaitable<void> run(std::shared_ptr<Host> host) {
  try {
    // The port may be 0, which lets the system choose one, so the origin to open is known only
    // from the endpoint returned here.
    auto starting = host->coordinator->start(SignalingBinding{host->options.bind, host->options.port});
    Endpoint endpoint = co_await std::move(starting);
    auto reading = host->coordinator->snapshot();
    RuntimeSnapshot s = co_await std::move(reading);
    report({{"event", "listening"}, {"origin", endpoint.origin()}, {"code", s.pairingCode.value_or("")}});
  } catch (...) {
    report({{"event", "start-failed"}, {"error", describeFailure(std::current_exception())}});
  }
}

}  // namespace
}  // namespace quavel

int main(int argc, char** argv) {
  using namespace quavel;
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--web") options.web = value();
    else if (k == "--bind") options.bind = value();
    else if (k == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (k == "--host-address") options.bind = value();
    else if (k == "--code") options.code = value();
    else if (k == "--width" || k == "--height") value();  // the viewport decides the size
    else if (k == "--timecode") options.timeCode = true;
    else if (k == "--stats-every") options.statsEvery = std::stod(value());
    else if (k == "--paint-hz") options.paintHz = std::stod(value());
    else if (k == "--min-bitrate") options.minBitrate = std::stoll(value());
    else if (k == "--max-bitrate") options.maxBitrate = std::stoll(value());
    else if (k == "--scene") {
      // An unknown scene ends the program here, before the temporary directory is made, so there
      // is nothing to remove.
      const auto scene = DisplayPainter::sceneNamed(value());
      if (!scene) {
        std::cerr << "runtime_e2e_host: --scene is flat, detailed or jumping\n";
        return 2;
      }
      options.scene = *scene;
    }
  }
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a literal; the same array names the directory to remove at the end.
  char pattern[] = "/tmp/quavel-runtime-e2e-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  // A directory for this run alone, set before any display is made, keeps its records apart from
  // those of a Quavel in use.
  setDisplayRecordDirectoryForTesting(std::string(pattern));
  {
    asio::io_context io;
    auto host = std::make_shared<Host>();
    host->options = options;
    host->executor = io.get_executor();
    auto clock = host->clock;
    Pairing::Maker makeCode;
    // This maker returns the given code each time it is asked. Without --code it stays empty and
    // Pairing gets no maker.
    if (!options.code.empty()) makeCode = [code = options.code] { return code; };
    host->gate = SessionGate::create(io.get_executor(), Pairing(clock->now(), makeCode), [clock] { return clock->now(); });
    LocalSignalingServer::Options serverOptions;
    serverOptions.gate = host->gate;
    if (!options.web.empty()) serverOptions.bundle = ResourceBundle(options.web);
    serverOptions.probeResponsesEnabled = [] { return false; };
    host->server = LocalSignalingServer::create(io.get_executor(), std::move(serverOptions));
    auto factory = std::make_shared<VirtualDisplayFactory>(
        std::make_shared<XvfbDisplayProvider>(), std::make_shared<XvfbRegistrationObserver>(),
        std::make_shared<XvfbMirrorControl>(), 5.0, "Quavel", clock, 6.0);
    auto capture = ScreenDisplayCapture::make(io.get_executor(), std::make_shared<X11CaptureStreamProvider>(60),
                                              [](const CaptureFailure& f) {
                                                report({{"event", "capture-failed"}, {"error", f.what()}});
                                              });
    // The host owns the transport and the transport owns this callback; a shared pointer in it
    // would close a circle and neither would be freed.
    std::weak_ptr<Host> weak = host;
    const auto app = TransportTuning::application();
    // Only the two bitrates can be overridden, each on its own; the other values are those of the
    // application.
    const TransportTuning tuning(app.framesPerSecond, options.minBitrate.value_or(app.minBitrateBps),
                                 options.maxBitrate.value_or(app.maxBitrateBps), app.pathValidity,
                                 app.pendingCandidateLimit, app.maxCandidateBytes);
    // The prefix test allows loopback candidates only when the bind address starts with "127.",
    // where the browser can reach the slot only over loopback.
    host->transport = WebRTCTransport::create(
        io.get_executor(), WebRTCTransport::makeFactory({.includeLoopback = options.bind.rfind("127.", 0) == 0}),
        tuning, std::make_shared<SystemMDNSResolver>(), nullptr, nullptr,
        [weak](const TransportEvent& e) {
          if (auto h = weak.lock()) h->transportEvents.push(e);
        });
    // Pointer events go to our displays over connections opened with their own
    // cookie, one per display while it lives; a display not made here gets none.
    XTestEventPoster::Connector connector;
    connector.open = [](std::uint32_t id) { return openQuavelDisplay(id); };
    connector.close = [](_XDisplay* d) { closeQuavelDisplay(d); };
    connector.lost = [](_XDisplay* d) { return quavelDisplayLost(d); };
    // The same poster must go to PaintedDisplays, which adds and forgets connections, and to the
    // pointer injector, which posts through them. With two posters the injector would know no
    // display.
    auto poster = std::make_shared<XTestEventPoster>(std::nullopt);
    auto granted = std::make_shared<Granted>();
    RuntimeCoordinator::Collaborators c;
    c.gate = host->gate;
    c.signaling = host->server;
    c.transport = std::make_shared<WebRTCTransportAdapter>(host->transport);
    c.displays = std::make_shared<PaintedDisplays>(factory, options, poster, connector);
    c.capture = std::make_shared<AcknowledgingCapture>(io.get_executor(), capture);
    c.pointer = PointerInjector::create(io.get_executor(), poster, granted);
    c.permissions = PermissionController::make(io.get_executor(), granted);
    c.clock = clock;
    const std::string bind = options.bind;
    c.hostAddresses = [bind] { return std::set<std::string>{bind}; };
    c.diagnostics = [](const std::string& line) { report({{"event", "record"}, {"line", line}}); };
    c.usageSlot = "e2e";
    host->coordinator = RuntimeCoordinator::create(io.get_executor(), std::move(c));

    // These only queue the coroutines; none runs before io.run() below, when everything they use
    // is in place.
    asio::co_spawn(io, forwardTransportEvents(host), asio::detached);
    asio::co_spawn(io, run(host), asio::detached);
    asio::co_spawn(io, watchSnapshots(host), asio::detached);
    // Without it io.run() could return while the program merely waits for a command.
    auto work = asio::make_work_guard(io);
    std::thread input([&io, host] {
      std::string line;
      while (std::getline(std::cin, line)) {
        nlohmann::json cmd = nlohmann::json::parse(line, nullptr, false);
        if (cmd.is_discarded() || !cmd.is_object()) continue;
        // The reader thread does not touch the host's state itself; it posts, so commands run on
        // the io thread like everything else.
        asio::post(io, [host, cmd, &io] { asio::co_spawn(io, command(host, cmd, &io), asio::detached); });
      }
      // End of input: stop like a "stop" command.
      asio::post(io, [host, &io] {
        if (!host->stopping) asio::co_spawn(io, command(host, {{"cmd", "stop"}}, &io), asio::detached);
      });
    });
    asio::signal_set signals(io, SIGTERM, SIGINT);
    // Waits for one signal only. The references stay valid because io and host outlive io.run() in
    // this block.
    signals.async_wait([&](boost::system::error_code, int) {
      if (!host->stopping) asio::co_spawn(io, command(host, {{"cmd", "stop"}}, &io), asio::detached);
    });
    io.run();
    input.detach();
    // Tear down in order while the library's threads still run.
    host->coordinator.reset();
    host->transport.reset();
  }
  // Only after the block has closed, when the slot that kept its display records there is gone.
  std::filesystem::remove_all(pattern);
  std::fflush(stdout);
  // Ends without static destructors, since the detached reader may still be waiting on std::cin.
  // Nothing is flushed on this way out, hence the fflush before it.
  _exit(0);
}
