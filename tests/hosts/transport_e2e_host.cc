// Host of the transport's browser test and benchmark. It makes one of our Xvfb
// displays with something moving on it, captures it, and streams it through the
// WebRTC transport under the real session gate's leases to a browser that pairs
// through the real signaling server; this program plays the coordinator (hello,
// challenges, geometry, offer, answer, candidates). It reports one JSON object per
// line on standard output. SIGTERM or SIGINT stops it.
//
//   transport_e2e_host --web DIR [--code 123456] [--width 1280] [--height 720]
//                      [--timecode] [--stats-every SECONDS] [--host-address 127.0.0.1]

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "async/runtime_clock.h"
#include "async/task.h"
#include "media/screen_display_capture.h"
#include "transport_e2e_painter.h"
#include "media/virtual_display_factory.h"
#include "media/webrtc_transport.h"
#include "media/x11_capture_stream.h"
#include "media/xvfb_display_provider.h"
#include "session/pairing.h"
#include "session/session_gate.h"
#include "signaling/local_signaling_server.h"

namespace quavel {
namespace {

// endl flushes after each object, so whoever reads the pipe sees an event when it happens and not
// when a buffer fills.
void report(const nlohmann::json& line) { std::cout << line.dump() << std::endl; }

// Adds user and system time over all threads of this process, so painting and encoding are both in
// it, while other processes such as the X server are not. 2.5 s user and 0.25 s system give 2.75.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + u.ru_utime.tv_usec / 1e6 + double(u.ru_stime.tv_sec) + u.ru_stime.tv_usec / 1e6;
}

// Defaults for a run without arguments; main() overwrites them one by one. An empty web path
// leaves the server's bundle unset.
struct Options {
  std::string web;
  std::string code = "482913";
  int width = 1280;
  int height = 720;
  bool timeCode = false;
  // Zero leaves the statistics task unstarted.
  double statsEvery = 0;
  std::string hostAddress = "127.0.0.1";  // the only address the host advertises
};

// State shared by all the coroutines below. Each takes the shared_ptr by value, so the state
// outlives every suspension. Callbacks stored inside a member (capture, transport) hold a weak_ptr
// instead, because a strong one would make Host own itself.
struct Host {
  Options options;
  Executor executor;
  std::shared_ptr<RuntimeClock> clock;
  std::shared_ptr<SessionGate> gate;
  std::shared_ptr<LocalSignalingServer> server;
  std::shared_ptr<VirtualDisplayFactory> displays;
  std::shared_ptr<VirtualDisplayHandle> display;
  std::unique_ptr<DisplayPainter> painter;
  std::shared_ptr<ScreenDisplayCapture> capture;
  std::shared_ptr<WebRTCTransport> transport;
  std::optional<TaskHandle> challenges;
  std::optional<TaskHandle> statsTask;

  std::optional<PeerContext> peer;
  // Read from the gate once the transport is prepared, then handed over with each pushed frame.
  std::uint64_t epoch = 0;
  // Decides whether a local candidate is queued or sent at once.
  bool offerSent = false;
  std::deque<TransportEvent> heldCandidates;
  bool capturing = false;
  std::uint64_t framesPushed = 0;
  std::uint64_t framesRefused = 0;
};

// Fills in what every message to a peer needs; the caller adds the payload for its type. The
// sequence number is 1 in each message.
HostMessage hostMessage(HostMessageType type, const PeerContext& p) {
  HostMessage m;
  m.type = type;
  m.sessionId = p.sessionId;
  m.peerId = p.peerId;
  m.generation = p.generation;
  m.seq = 1;
  return m;
}

// The event is taken by value because the coroutine can outlive the reference its caller had. A
// failed send is reported and goes no further, so one lost candidate stops neither the detached
// call nor the loop in negotiate().
asio::awaitable<void> sendCandidate(std::shared_ptr<Host> host, TransportEvent e) {
  HostMessage m = hostMessage(HostMessageType::iceCandidate, e.peer);
  m.candidate = e.candidate;
  m.sdpMid = e.sdpMid;
  m.sdpMLineIndex = e.sdpMLineIndex;
  try {
    auto send = host->server->send(e.peer, m);
    // An asio awaitable can only be moved, so the named one is given up here and can't be awaited
    // again. The same pattern recurs in all the coroutines.
    co_await std::move(send);
    report({{"event", "localCandidate"}, {"candidate", e.candidate}});
  } catch (const std::exception& ex) {
    report({{"event", "send-failed"}, {"what", "ice-candidate"}, {"error", ex.what()}});
  }
}

// Transport events arrive on the transport's strand; the host's own state lives
// on the io_context's thread, the same single thread here.
void onTransportEvent(std::shared_ptr<Host> host, const TransportEvent& e) {
  switch (e.kind) {
    case TransportEvent::Kind::localCandidate:
      // A browser rejects a candidate that comes before it has the remote description, so early
      // ones wait here until negotiate() has sent the offer.
      if (!host->offerSent) {
        host->heldCandidates.push_back(e);
      } else {
        // Detached, so that the event handler returns at once; the send runs later on the host's
        // executor with its own copy of the event.
        asio::co_spawn(host->executor, sendCandidate(host, e), asio::detached);
      }
      break;
    case TransportEvent::Kind::pathVerified:
      report({{"event", "pathVerified"},
              {"pairId", e.path.pairId},
              {"localAddress", e.path.localAddress},
              {"localPort", e.path.localPort},
              {"remoteAddress", e.path.remoteAddress},
              {"remotePort", e.path.remotePort}});
      break;
    case TransportEvent::Kind::inputMessage:
      report({{"event", "inputMessage"}, {"payload", std::string(e.payload.begin(), e.payload.end())}});
      break;
    case TransportEvent::Kind::diagnostic: report({{"event", "diagnostic"}, {"line", e.line}}); break;
    case TransportEvent::Kind::connected: report({{"event", "connected"}}); break;
    case TransportEvent::Kind::pathBlocked: report({{"event", "pathBlocked"}, {"reason", e.reason}}); break;
    case TransportEvent::Kind::closed: report({{"event", "closed"}}); break;
    case TransportEvent::Kind::selectedPairChanged:
      report({{"event", "selectedPairChanged"}, {"local", e.local}, {"remote", e.remote}});
      break;
  }
}

// Sends a new nonce about every quarter second. It ends when sleep() yields false or at the first
// failure, which is reported once; after that this peer gets no more challenges until coordinate()
// starts another loop.
asio::awaitable<void> challengeLoop(std::shared_ptr<Host> host, PeerContext peer) {
  while (co_await host->clock->sleep(0.25)) {
    try {
      auto issue = host->gate->issueChallenge();
      auto challenge = co_await std::move(issue);
      HostMessage m = hostMessage(HostMessageType::challenge, peer);
      m.nonce = challenge.nonce;
      auto send = host->server->send(peer, m);
      co_await std::move(send);
    } catch (const std::exception& e) {
      report({{"event", "challenge-failed"}, {"error", e.what()}});
      co_return;
    }
  }
}

// One captured frame: through the transport under a fresh lease, then back to
// capture as delivered. Refusals before the connection is up are expected.
asio::awaitable<void> pushOne(std::shared_ptr<Host> host, CapturedFrame frame) {
  try {
    // The frame is lent here and not moved, because it is still needed below to tell the capture
    // that it was delivered.
    auto push = host->transport->pushFrame(frame, host->gate, host->epoch);
    co_await std::move(push);
    ++host->framesPushed;
  } catch (const std::exception&) {
    ++host->framesRefused;
  }
  // Stands after the try block so that it runs for refused frames too. The capture gets every
  // frame back, whatever the transport did with it.
  auto done = host->capture->frameDelivered(std::move(frame));
  co_await std::move(done);
}

// Turns the transport's running totals into rates by subtracting the values of the previous round.
// The counters of pushed and refused frames go out as totals since the start.
asio::awaitable<void> statisticsLoop(std::shared_ptr<Host> host) {
  double lastCpu = cpuSeconds(), lastAt = host->clock->now();
  double lastBytes = 0, lastEncodeTime = 0, lastEncoded = 0;
  bool codecReported = false;
  while (co_await host->clock->sleep(host->options.statsEvery > 0 ? host->options.statsEvery : 1.0)) {
    auto read = host->transport->statisticsSnapshot();
    auto report_ = co_await std::move(read);
    // The previous values stay as they are when there is no snapshot, so the next rates simply
    // cover a longer interval.
    if (!report_) continue;
    nlohmann::json line{{"event", "stats"}, {"framesPushed", host->framesPushed}, {"framesRefused", host->framesRefused}};
    for (const auto& [id, entry] : *report_) {
      auto type = entry.find("type");
      // Only the outgoing media entry carries the numbers wanted here. Until one exists, the line
      // goes out with just the frame counters.
      if (type == entry.end() || std::get<std::string>(type->second) != "outbound-rtp") continue;
      // A key that is absent or doesn't hold a double counts as 0, so a partly filled entry can't
      // throw.
      auto number = [&](const char* key) {
        auto it = entry.find(key);
        return it != entry.end() && std::holds_alternative<double>(it->second) ? std::get<double>(it->second) : 0.0;
      };
      const double bytes = number("bytesSent"), encodeTime = number("totalEncodeTime"),
                   encoded = number("framesEncoded");
      const double now = host->clock->now(), cpu = cpuSeconds();
      const double dt = now - lastAt;
      // Guards the divisions. If the bytes rise from 1,000,000 to 1,500,000 in 2 s, the rate is
      // 500,000 * 8 / 2 = 2,000,000 bits per second; 3 s of CPU time in the same 2 s are 1.5
      // cores.
      if (dt > 0) {
        line["bitsPerSecond"] = (bytes - lastBytes) * 8 / dt;
        line["encodedPerSecond"] = (encoded - lastEncoded) / dt;
        line["cpuCores"] = (cpu - lastCpu) / dt;
      }
      // The encode time is in seconds, so 0.3 s more over 60 new frames gives 5 ms each. With no
      // new frame there is nothing to divide by and the field is left out.
      if (encoded > lastEncoded) line["encodeMsPerFrame"] = (encodeTime - lastEncodeTime) * 1000 / (encoded - lastEncoded);
      lastBytes = bytes, lastEncodeTime = encodeTime, lastEncoded = encoded, lastAt = now, lastCpu = cpu;
      auto codecId = entry.find("codecId");
      // The stream entry names its codec by the id of another entry in the same report. The flag
      // is set only once a MIME type has been found, so the search repeats each round until then
      // and the event appears once.
      if (!codecReported && codecId != entry.end() && std::holds_alternative<std::string>(codecId->second)) {
        auto codec = report_->find(std::get<std::string>(codecId->second));
        if (codec != report_->end()) {
          auto mime = codec->second.find("mimeType");
          if (mime != codec->second.end() && std::holds_alternative<std::string>(mime->second)) {
            report({{"event", "codec"}, {"mimeType", std::get<std::string>(mime->second)}});
            codecReported = true;
          }
        }
      }
    }
    report(line);
  }
}

// Takes a peer from its viewport message to running video: open the gate, announce the geometry,
// prepare the transport, send the offer, release the held candidates, start the capture. Each step
// builds on the ones before it. An exception in any of them is reported and skips the rest.
asio::awaitable<void> negotiate(std::shared_ptr<Host> host, PeerContext peer, ClientMessage viewport) {
  try {
    auto allow = host->gate->setPermissions(true);
    co_await std::move(allow);
    // The gate and the payload below must name the same generation, here 1.
    auto geometry = host->gate->setGeometryGeneration(1);
    co_await std::move(geometry);

    HostMessage g = hostMessage(HostMessageType::geometry, peer);
    GeometryPayload payload;
    // Ties the geometry to the viewport message it answers.
    payload.requestSeq = viewport.seq;
    payload.geometryGeneration = 1;
    payload.displayID = host->display->displayID();
    payload.logicalBounds = host->display->bounds();
    payload.displayPixels = {std::uint64_t(host->options.width), std::uint64_t(host->options.height)};
    // Equal sizes tell the browser that the picture is not scaled before encoding.
    payload.encodedPixels = payload.displayPixels;
    g.geometry = payload;
    auto sendGeometry = host->server->send(peer, g);
    co_await std::move(sendGeometry);

    auto remote = host->server->peerRemoteAddress(peer);
    std::optional<std::string> remoteAddress = co_await std::move(remote);
    LocalCandidatePolicy policy{{host->options.hostAddress}, {}};
    // If the signaling server doesn't know the peer's address, the set stays empty and the
    // transport is prepared without it.
    if (remoteAddress) policy.remoteAddresses.insert(*remoteAddress);
    auto prepare = host->transport->prepare(peer, policy);
    co_await std::move(prepare);
    // Read after the permission, the geometry and the transport are set, so whatever those steps
    // do to the epoch is already in the value that pushOne() passes on.
    auto epoch = host->gate->currentEpoch();
    host->epoch = co_await std::move(epoch);

    auto offer = host->transport->offer(peer);
    std::string sdp = co_await std::move(offer);
    HostMessage o = hostMessage(HostMessageType::offer, peer);
    o.sdp = sdp;
    auto sendOffer = host->server->send(peer, o);
    co_await std::move(sendOffer);
    // Set only after the send has finished. From here on onTransportEvent() sends directly, so a
    // new candidate may go out between the held ones.
    host->offerSent = true;
    report({{"event", "offer"}});
    while (!host->heldCandidates.empty()) {
      // Taken off the queue before the await, since other handlers can run while this coroutine is
      // suspended.
      auto e = std::move(host->heldCandidates.front());
      host->heldCandidates.pop_front();
      auto send = sendCandidate(host, std::move(e));
      co_await std::move(send);
    }

    // One capture serves the whole run; a later viewport message finds the flag set and leaves it
    // alone.
    if (!host->capturing) {
      host->capturing = true;
      std::weak_ptr<Host> weak = host;
      auto executor = host->executor;
      auto start = host->capture->start(
          host->display->displayID(), DisplaySpec(host->options.width, host->options.height, 1.0), peer.generation,
          [weak, executor](CapturedFrame frame) {
            // The callback does no more than post the frame to the executor, so the counters and
            // the epoch are touched on the io_context's thread only. If the host is gone by then,
            // the frame is dropped.
            asio::post(executor, [weak, executor, frame = std::move(frame)]() mutable {
              if (auto h = weak.lock()) asio::co_spawn(executor, pushOne(h, std::move(frame)), asio::detached);
            });
          });
      co_await std::move(start);
      report({{"event", "capturing"}});
    }
  } catch (const std::exception& e) {
    report({{"event", "negotiate-failed"}, {"error", e.what()}});
  }
}

// Handles one message from the browser. Exceptions end here as a report, so a bad answer or
// candidate doesn't stop the event loop in coordinate(). Other message types are reported and
// otherwise ignored.
asio::awaitable<void> onControl(std::shared_ptr<Host> host, PeerContext peer, ClientMessage m) {
  report({{"event", "control"}, {"type", std::string(rawValue(m.type))}});
  try {
    switch (m.type) {
      case ClientMessageType::viewport: {
        // The browser's size is only reported; the display keeps the size from the command line.
        report({{"event", "viewport"}, {"widthCSS", m.widthCSS.value_or(0)}, {"heightCSS", m.heightCSS.value_or(0)}});
        auto run = negotiate(host, peer, m);
        co_await std::move(run);
        break;
      }
      case ClientMessageType::answer: {
        auto apply = host->transport->applyAnswer(m.sdp.value_or(""), peer);
        co_await std::move(apply);
        report({{"event", "answerApplied"}});
        break;
      }
      case ClientMessageType::iceCandidate: {
        auto add = host->transport->addICE(m.candidate.value_or(""), m.sdpMid, m.sdpMLineIndex.value_or(0), peer);
        co_await std::move(add);
        break;
      }
      default: break;
    }
  } catch (const std::exception& e) {
    report({{"event", "control-failed"}, {"error", e.what()}});
  }
}

// The coordinator's main loop. It awaits each handler before it takes the next event, and ends
// when the stream yields nothing more.
asio::awaitable<void> coordinate(std::shared_ptr<Host> host, SignalingEventStream events) {
  while (auto event = co_await events.next()) {
    switch (event->kind) {
      case SignalingEvent::Kind::peerConnected: {
        auto peer = event->peer;
        host->peer = peer;
        report({{"event", "peerConnected"}, {"peerId", peer.peerId}});
        try {
          auto send = host->server->send(peer, hostMessage(HostMessageType::hello, peer));
          co_await std::move(send);
        } catch (const std::exception& e) {
          report({{"event", "hello-failed"}, {"error", e.what()}});
          // Leaves the switch, not the loop: this peer gets no challenges, but later events are
          // still handled.
          break;
        }
        // The old loop has to be cancelled before its handle is overwritten, or challenges would
        // go on to the earlier peer as well.
        if (host->challenges) host->challenges->cancel();
        host->challenges = spawnTask(host->executor, [host, peer]() { return challengeLoop(host, peer); });
        break;
      }
      case SignalingEvent::Kind::control:
        // In order, one at a time: an answer must not overtake its offer's set-up.
        {
          auto handle = onControl(host, event->peer, *event->message);
          co_await std::move(handle);
        }
        break;
      case SignalingEvent::Kind::peerDisconnected: {
        // Only the challenges and the transport stop with the peer. The display, its painter and
        // the capture keep running.
        if (host->challenges) host->challenges->cancel();
        auto close = host->transport->close();
        co_await std::move(close);
        report({{"event", "peerDisconnected"}});
        break;
      }
      case SignalingEvent::Kind::overflowed: report({{"event", "overflowed"}}); break;
      default: break;
    }
  }
}

// Start-up in order: display, painter, event subscription, server, statistics, then the event
// loop. A failure is reported as start-failed and ends this coroutine; the io_context runs on
// until a signal arrives.
asio::awaitable<void> run(std::shared_ptr<Host> host) {
  try {
    auto made = host->displays->create(DisplaySpec(host->options.width, host->options.height, 1.0));
    host->display = co_await std::move(made);
    host->painter = std::make_unique<DisplayPainter>(host->display->displayID(), host->options.width,
                                                     host->options.height, 60.13, host->options.timeCode);
  } catch (const std::exception& e) {
    report({{"event", "start-failed"}, {"error", std::string("display: ") + e.what()}});
    co_return;
  }
  // Subscribed before the server starts, so that the first peer to connect can't be missed.
  auto subscribe = host->server->events();
  auto events = co_await std::move(subscribe);
  try {
    // Port 0 lets the system choose a free one, so runs side by side don't collide. The test
    // learns it from the origin reported below.
    auto start = host->server->start(SignalingBinding{"127.0.0.1", 0});
    auto endpoint = co_await std::move(start);
    report({{"event", "listening"},
            {"origin", endpoint.origin()},
            {"displayID", host->display->displayID()},
            {"width", host->options.width},
            {"height", host->options.height}});
  } catch (const std::exception& e) {
    report({{"event", "start-failed"}, {"error", e.what()}});
    co_return;
  }
  if (host->options.statsEvery > 0)
    host->statsTask = spawnTask(host->executor, [host]() { return statisticsLoop(host); });
  auto loop = coordinate(host, std::move(events));
  co_await std::move(loop);
}

// Stops the sources before what they feed: first the timed tasks, then the capture, so no new
// frames come while the transport closes, then the server.
asio::awaitable<void> shutdown(std::shared_ptr<Host> host, asio::io_context* io) {
  if (host->challenges) host->challenges->cancel();
  if (host->statsTask) host->statsTask->cancel();
  // A capture that fails to stop must not keep the rest from being shut down.
  try {
    auto stopCapture = host->capture->stop();
    co_await std::move(stopCapture);
  } catch (const std::exception&) {
  }
  auto close = host->transport->close();
  co_await std::move(close);
  auto stop = host->server->stop();
  co_await std::move(stop);
  // Joins the painter's thread while its display still exists; main() invalidates the display
  // afterwards.
  host->painter.reset();
  // Makes io.run() return even if coroutines are still suspended.
  io->stop();
}

}  // namespace
}  // namespace quavel

// Builds and connects the parts, then runs all the coroutines on this one thread until shutdown()
// stops the io_context.
int main(int argc, char** argv) {
  using namespace quavel;
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Steps i past the argument it takes, so the loop doesn't read a value as an option. At the
    // end of the list it gives an empty string.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--web") options.web = value();
    else if (k == "--code") options.code = value();
    else if (k == "--width") options.width = std::stoi(value());
    else if (k == "--height") options.height = std::stoi(value());
    else if (k == "--timecode") options.timeCode = true;
    else if (k == "--stats-every") options.statsEvery = std::stod(value());
    else if (k == "--host-address") options.hostAddress = value();
  }
  // Display records of this run stay in a folder of its own.
  char pattern[] = "/tmp/quavel-transport-e2e-XXXXXX";
  // mkdtemp writes the final name into the array itself, which is why it is a writable array and
  // why it serves as the path from here on.
  if (!mkdtemp(pattern)) return 1;
  setDisplayRecordDirectoryForTesting(std::string(pattern));

  int status = 0;
  {
    // The block ends the life of the io_context and this function's hold on the host before the
    // folder is removed.
    asio::io_context io;
    auto host = std::make_shared<Host>();
    host->options = options;
    host->executor = io.get_executor();
    host->clock = makeSystemClock();
    auto clock = host->clock;
    const std::string code = options.code;
    // The pairing code comes from a function that always returns the one from the options, so the
    // test knows in advance what to type.
    host->gate = SessionGate::create(io.get_executor(), Pairing(clock->now(), [code] { return code; }),
                                     [clock] { return clock->now(); });
    LocalSignalingServer::Options serverOptions;
    serverOptions.gate = host->gate;
    if (!options.web.empty()) serverOptions.bundle = ResourceBundle(options.web);
    serverOptions.clientLog = [](std::string line) { report({{"event", "clientlog"}, {"line", line}}); };
    serverOptions.probeResponsesEnabled = [] { return false; };
    host->server = LocalSignalingServer::create(io.get_executor(), std::move(serverOptions));
    host->displays = std::make_shared<VirtualDisplayFactory>(
        std::make_shared<XvfbDisplayProvider>(), std::make_shared<XvfbRegistrationObserver>(),
        std::make_shared<XvfbMirrorControl>(), 5.0, "Quavel transport test", clock, 0.0);
    host->capture = ScreenDisplayCapture::make(io.get_executor(), std::make_shared<X11CaptureStreamProvider>(60),
                                               [](const CaptureFailure& f) { report({{"event", "capture-failed"}, {"error", f.what()}}); });
    std::weak_ptr<Host> weak = host;
    // Loopback interfaces are included only if the advertised address begins with "127."; rfind
    // with position 0 matches at the start and nowhere else.
    host->transport = WebRTCTransport::create(
        io.get_executor(), WebRTCTransport::makeFactory({.includeLoopback = options.hostAddress.rfind("127.", 0) == 0}), TransportTuning::application(),
        std::make_shared<SystemMDNSResolver>(), nullptr, nullptr, [weak](const TransportEvent& e) {
          if (auto h = weak.lock()) onTransportEvent(h, e);
        });

    asio::signal_set signals(io, SIGTERM, SIGINT);
    // Capturing io and host by reference works because both outlive io.run(), where this handler
    // is called.
    signals.async_wait([&](boost::system::error_code, int) { asio::co_spawn(io, shutdown(host, &io), asio::detached); });
    asio::co_spawn(io, run(host), asio::detached);
    io.run();
    // Tear down in order while the threads the library needs still run.
    host->transport.reset();
    // Null if the display could not be created.
    if (host->display) host->display->invalidate();
    host->painter.reset();
  }
  std::filesystem::remove_all(pattern);
  return status;
}
