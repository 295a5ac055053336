// A small host for browser tests of the web client: the real session gate and the
// real signaling server, with this program playing the coordinator's part. It
// sends "hello" to every connected peer and then a "challenge" every 0.25 s, and
// reports on standard output, one JSON object per line, what it sent and what
// the server delivered. SIGTERM or SIGINT stops it, and so does the command
// "stop"; the report "stopped" says how long stop() took and how many
// descriptors the process holds afterwards.
//
// Commands on standard input, one JSON object per line, act on the current peer:
//   {"cmd":"state","blockers":[...]}   {"cmd":"error","code":"..."}
//   {"cmd":"geometry"}                 {"cmd":"resize"}   (a new generation, then resize-result)
//   {"cmd":"close","code":N,"reason":"..."}   {"cmd":"disconnect"}
//   {"cmd":"reissue"} (a new pairing code)    {"cmd":"fds"}   {"cmd":"stop"}
//   {"cmd":"offer","sdp":"..."}   {"cmd":"ice-candidate","candidate":"...","sdpMid":"0","sdpMLineIndex":0}
// Each is answered with {"event":"done","cmd":...} or {"event":"failed",...}.
//
//   signaling_test_host --web DIR [--address 127.0.0.1] [--port 0] [--code 123456]

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>

#include <nlohmann/json.hpp>

#include "async/runtime_clock.h"
#include "async/task.h"
#include "session/pairing.h"
#include "session/session_gate.h"
#include "signaling/local_signaling_server.h"

namespace quavel {
namespace {

// Everything here shares one Host and one io_context that main() runs on its own thread, so a
// coroutine gives way to the others only at a co_await and the Host needs no lock. run()
// subscribes, starts the server and hands the events to coordinate(), which greets each new peer
// and starts its challengeLoop(). Meanwhile commandLoop() turns input lines into calls on the gate
// and the server, one at a time. A signal or "stop" leads to shutdown(), which ends the
// io_context. Results go out through report(), which flushes after each line so that a reader on a
// pipe sees it at once.
void report(const nlohmann::json& line) {
  std::cout << line.dump() << std::endl;
}

struct Host {
  std::shared_ptr<SessionGate> gate;
  std::shared_ptr<LocalSignalingServer> server;
  std::shared_ptr<RuntimeClock> clock;
  // Set once a hello has been sent, and kept after a cancel, so the places that cancel test only
  // whether it was ever set.
  std::optional<TaskHandle> challenges;
  // A resize also replaces it, with the same peer's next generation. A disconnect leaves it set,
  // so later commands still name that peer.
  std::optional<PeerContext> peer;  // the latest connected peer
  bool stopping = false;
};

// Counts the entries of /proc/self/fd whose names do not start with a dot, which drops "." and
// "..". With 0, 1 and 2 open, opendir() adds a fourth entry, so n reaches 4 and the result is 3.
// The result is 0 if the directory can't be opened.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
    n -= 1;  // the directory being read
  }
  return n;
}

// Fills in the addressing fields from the peer; the caller adds the payload for its type. The seq
// need not count up, because send() restamps it.
HostMessage messageFor(const PeerContext& peer, HostMessageType type) {
  HostMessage m;
  m.type = type;
  m.sessionId = peer.sessionId;
  m.peerId = peer.peerId;
  m.generation = peer.generation;
  m.seq = 1;
  return m;
}

// The bounds and both pixel sizes are the same 1024 by 600 in each call; only the two numbers
// passed in vary.
GeometryPayload sampleGeometry(std::uint64_t requestSeq, std::uint64_t generation) {
  return GeometryPayload{requestSeq, generation, 1, LogicalBounds{0, 0, 1024, 600}, PixelDimensions{1024, 600},
                         PixelDimensions{1024, 600}};
}

// Sleeps before it sends, so the first challenge follows the hello by about 0.25 s, and the real
// period is 0.25 s plus the time taken to issue and send. The loop ends when sleep() returns false
// or at the first failure. It works on its own copy of the peer, refreshed after each sleep.
asio::awaitable<void> challengeLoop(std::shared_ptr<Host> host, PeerContext peer) {
  while (co_await host->clock->sleep(0.25)) {
    // A resize moves the same peer to its next generation.
    if (host->peer && host->peer->peerId == peer.peerId) peer = *host->peer;
    try {
      auto issue = host->gate->issueChallenge();
      auto challenge = co_await std::move(issue);
      HostMessage m;
      m.type = HostMessageType::challenge;
      m.sessionId = peer.sessionId;
      m.peerId = peer.peerId;
      m.generation = peer.generation;
      m.seq = 1;
      m.nonce = challenge.nonce;
      auto send = host->server->send(peer, m);
      co_await std::move(send);
      // The time comes from the same clock as in the "control" reports, so a test can subtract one
      // from the other.
      report({{"event", "challenge"}, {"nonce", challenge.nonce}, {"at", host->clock->now()}});
    } catch (const std::exception& e) {
      report({{"event", "challenge-failed"}, {"error", e.what()}});
      co_return;
    }
  }
}

nlohmann::json describeMessage(const ClientMessage& m) {
  nlohmann::json j;
  m.encode(j);
  return j;
}

asio::awaitable<void> coordinate(std::shared_ptr<Host> host, SignalingEventStream events) {
  while (auto event = co_await events.next()) {
    switch (event->kind) {
      case SignalingEvent::Kind::peerConnected: {
        auto peer = event->peer;
        // Set before the hello goes out, so commands act on the new peer even while that send is
        // suspended or after it has failed.
        host->peer = peer;
        report({{"event", "peerConnected"}, {"peerId", peer.peerId}, {"sessionId", peer.sessionId},
                {"generation", peer.generation}});
        HostMessage hello;
        hello.type = HostMessageType::hello;
        hello.sessionId = peer.sessionId;
        hello.peerId = peer.peerId;
        hello.generation = peer.generation;
        hello.seq = 1;
        try {
          auto send = host->server->send(peer, hello);
          co_await std::move(send);
        } catch (const std::exception& e) {
          report({{"event", "hello-failed"}, {"error", e.what()}});
          // Leaves the switch, not the loop: no challenges start for this peer, but the next event
          // is still read.
          break;
        }
        // The handle is about to be overwritten, so an earlier peer's loop is cancelled while it
        // can still be reached.
        if (host->challenges) host->challenges->cancel();
        auto executor = co_await asio::this_coro::executor;
        // The lambda is not a coroutine itself. It passes copies to challengeLoop(), whose frame
        // then owns them, so the loop does not depend on how long the lambda lives.
        host->challenges = spawnTask(executor, [host, peer]() { return challengeLoop(host, peer); });
        break;
      }
      case SignalingEvent::Kind::control:
        // Control events are the kind built with a message, so it is dereferenced in this case
        // alone.
        report({{"event", "control"}, {"message", describeMessage(*event->message)}, {"at", host->clock->now()}});
        break;
      case SignalingEvent::Kind::peerDisconnected:
        if (host->challenges) host->challenges->cancel();
        report({{"event", "peerDisconnected"}, {"peerId", event->peer.peerId}});
        break;
      case SignalingEvent::Kind::overflowed:
        report({{"event", "overflowed"}});
        break;
    }
  }
}

asio::awaitable<void> run(std::shared_ptr<Host> host, SignalingBinding binding) {
  // Subscribing before start() means that a peer connecting as soon as the listener is up is
  // already seen by this stream.
  auto subscribe = host->server->events();
  auto events = co_await std::move(subscribe);
  try {
    auto start = host->server->start(binding);
    auto endpoint = co_await std::move(start);
    auto code = co_await host->gate->pairingCode();
    // With port 0 the origin tells the test where to connect. The descriptor count is a baseline
    // to compare with the one in "stopped".
    report({{"event", "listening"}, {"origin", endpoint.origin()}, {"code", code.value_or("")},
            {"fds", openDescriptors()}});
  } catch (const SignalingError& e) {
    // Only this coroutine ends here; the process keeps running until a signal or "stop".
    report({{"event", "start-failed"}, {"error", describe(e)}});
    co_return;
  }
  auto loop = coordinate(host, std::move(events));
  co_await std::move(loop);
}

asio::awaitable<void> shutdown(std::shared_ptr<Host> host, asio::io_context* io) {
  // No co_await lies between this test and the next line, so when a signal and "stop" both arrive,
  // the second caller returns at once and server->stop() is called once.
  if (host->stopping) co_return;
  host->stopping = true;
  if (host->challenges) host->challenges->cancel();
  auto began = std::chrono::steady_clock::now();
  auto stop = host->server->stop();
  co_await std::move(stop);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  report({{"event", "stopped"}, {"seconds", seconds}, {"fds", openDescriptors()}});
  // A pending read on standard input would keep run() in main() from returning, so the context is
  // stopped outright, once the report is out.
  io->stop();
}

// "stop", "fds" and "reissue" work without a peer; the rest need one. Exceptions are left to
// commandLoop(), which reports them as "failed". Branches that report extra fields return early,
// and the others share the "done" at the end, reached only when their operation has finished.
asio::awaitable<void> command(std::shared_ptr<Host> host, asio::io_context* io, nlohmann::json c) {
  std::string cmd = c.value("cmd", "");
  if (cmd == "stop") {
    auto op = shutdown(host, io);
    co_await std::move(op);
    co_return;
  }
  if (cmd == "fds") {
    report({{"event", "done"}, {"cmd", cmd}, {"fds", openDescriptors()}});
    co_return;
  }
  if (cmd == "reissue") {
    co_await host->gate->reissueCode();
    auto code = co_await host->gate->pairingCode();
    report({{"event", "done"}, {"cmd", cmd}, {"code", code.value_or("")}});
    co_return;
  }
  if (!host->peer) throw std::runtime_error("no peer");
  // A copy, because host->peer may be replaced while an operation below is suspended.
  auto peer = *host->peer;
  if (cmd == "state") {
    auto m = messageFor(peer, HostMessageType::state);
    // The default applies only when the key is missing; a value of the wrong type throws, and the
    // command is reported as failed.
    m.blockers = c.value("blockers", std::vector<std::string>{});
    auto op = host->server->send(peer, m);
    co_await std::move(op);
  } else if (cmd == "error") {
    auto m = messageFor(peer, HostMessageType::error);
    m.code = c.value("code", "unavailable");
    auto op = host->server->send(peer, m);
    co_await std::move(op);
  } else if (cmd == "geometry") {
    auto m = messageFor(peer, HostMessageType::geometry);
    m.geometry = sampleGeometry(1, c.value("geometryGeneration", 1));
    auto op = host->server->send(peer, m);
    co_await std::move(op);
  } else if (cmd == "resize") {
    // The gate starts the next generation; the result names both.
    auto next = co_await host->gate->beginNegotiation(peer);
    // Stored before the send, so that challengeLoop() picks up the new generation after its next
    // sleep.
    host->peer = next;
    auto m = messageFor(next, HostMessageType::resizeResult);
    // messageFor() filled in the new generation; the result must carry the old one here. If the
    // gate moves the peer from 1 to 2, this is 1 and nextGeneration is 2, while send() is given
    // the context of 2.
    m.generation = peer.generation;
    m.nextGeneration = next.generation;
    m.geometry = sampleGeometry(1, c.value("geometryGeneration", 2));
    auto op = host->server->send(next, m);
    co_await std::move(op);
    report({{"event", "done"}, {"cmd", cmd}, {"generation", next.generation}});
    co_return;
  } else if (cmd == "offer" || cmd == "ice-candidate") {
    auto m = messageFor(peer, cmd == "offer" ? HostMessageType::offer : HostMessageType::iceCandidate);
    if (cmd == "offer") {
      m.sdp = c.value("sdp", "");
    } else {
      m.candidate = c.value("candidate", "");
      m.sdpMid = c.value("sdpMid", "0");
      m.sdpMLineIndex = c.value("sdpMLineIndex", 0);
    }
    auto op = host->server->send(peer, m);
    co_await std::move(op);
  } else if (cmd == "close") {
    // Without a code this closes with 1000, the normal closure of WebSocket.
    auto op = host->server->closeLiveSocketForTesting(c.value("code", 1000), c.value("reason", ""));
    co_await std::move(op);
  } else if (cmd == "disconnect") {
    auto op = host->server->disconnect(peer);
    co_await std::move(op);
  } else {
    throw std::runtime_error("unknown command " + cmd);
  }
  report({{"event", "done"}, {"cmd", cmd}});
}

asio::awaitable<void> commandLoop(std::shared_ptr<Host> host, asio::io_context* io) {
  // The stream descriptor closes what it owns, so it gets a duplicate and standard input itself
  // stays open.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  std::string buffer;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // no commands (standard input closed or not a pipe)
    // The read may run past the newline, and n counts up to and including the first one. For
    // {"cmd":"fds"} n is 14: the line is the first 13 characters, 14 are erased, and the start of
    // a following command stays in the buffer.
    auto line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so such a
    // line is skipped without a report.
    auto c = nlohmann::json::parse(line, nullptr, false);
    if (!c.is_object()) continue;
    try {
      auto op = command(host, io, c);
      co_await std::move(op);
    } catch (const std::exception& e) {
      report({{"event", "failed"}, {"cmd", c.value("cmd", "")}, {"error", e.what()}});
    }
  }
}

}  // namespace
}  // namespace quavel

int main(int argc, char** argv) {
  using namespace quavel;
  std::string web, address = "127.0.0.1", code;
  std::uint16_t port = 0;
  // Options come in pairs. A last name without a value is ignored: with "--web DIR --port" argc is
  // 4, and the loop ends at i = 3. An unknown name is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--web") web = v;
    else if (k == "--address") address = v;
    else if (k == "--port") port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--code") code = v;
  }
  asio::io_context io;
  auto host = std::make_shared<Host>();
  host->clock = makeSystemClock();
  auto clock = host->clock;
  Pairing::Maker makeCode;
  // This maker gives the same code each time it is called. Without --code it stays empty.
  if (!code.empty()) makeCode = [code] { return code; };
  host->gate = SessionGate::create(io.get_executor(), Pairing(clock->now(), makeCode), [clock] { return clock->now(); });
  LocalSignalingServer::Options options;
  options.gate = host->gate;
  if (!web.empty()) options.bundle = ResourceBundle(web);
  // Wrapped as a report so that standard output stays one JSON object per line.
  options.clientLog = [](std::string line) { report({{"event", "clientlog"}, {"line", line}}); };
  options.probeResponsesEnabled = [] { return false; };
  host->server = LocalSignalingServer::create(io.get_executor(), std::move(options));

  asio::signal_set signals(io, SIGTERM, SIGINT);
  // The wait is armed once. The set stays registered, so a second signal during shutdown() does
  // not kill the process.
  signals.async_wait([&](boost::system::error_code, int) {
    asio::co_spawn(io, shutdown(host, &io), asio::detached);
  });
  // Spawning only queues the coroutines; they begin in io.run(), which returns after shutdown()
  // has stopped the context.
  asio::co_spawn(io, run(host, SignalingBinding{address, port}), asio::detached);
  asio::co_spawn(io, commandLoop(host, &io), asio::detached);
  io.run();
  return 0;
}
