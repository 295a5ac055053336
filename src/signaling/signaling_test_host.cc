// A small host for browser tests of the web client: the real session gate and the
// real signaling server, with this program playing the coordinator's part. It
// sends "hello" to every connected peer and then a "challenge" every 0.25 s, and
// reports on standard output, one JSON object per line, what it sent and what
// the server delivered. SIGTERM or SIGINT stops it.
//
//   signaling_test_host --web DIR [--address 127.0.0.1] [--port 0] [--code 123456]

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "async/runtime_clock.h"
#include "async/task.h"
#include "session/pairing.h"
#include "session/session_gate.h"
#include "signaling/local_signaling_server.h"

namespace quavel {
namespace {

void report(const nlohmann::json& line) {
  std::cout << line.dump() << std::endl;
}

struct Host {
  std::shared_ptr<SessionGate> gate;
  std::shared_ptr<LocalSignalingServer> server;
  std::shared_ptr<RuntimeClock> clock;
  std::optional<TaskHandle> challenges;
};

asio::awaitable<void> challengeLoop(std::shared_ptr<Host> host, PeerContext peer) {
  while (co_await host->clock->sleep(0.25)) {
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
        report({{"event", "peerConnected"}, {"peerId", peer.peerId}, {"generation", peer.generation}});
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
          break;
        }
        if (host->challenges) host->challenges->cancel();
        auto executor = co_await asio::this_coro::executor;
        host->challenges = spawnTask(executor, [host, peer]() { return challengeLoop(host, peer); });
        break;
      }
      case SignalingEvent::Kind::control:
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
  auto subscribe = host->server->events();
  auto events = co_await std::move(subscribe);
  try {
    auto start = host->server->start(binding);
    auto endpoint = co_await std::move(start);
    auto code = co_await host->gate->pairingCode();
    report({{"event", "listening"}, {"origin", endpoint.origin()}, {"code", code.value_or("")}});
  } catch (const SignalingError& e) {
    report({{"event", "start-failed"}, {"error", describe(e)}});
    co_return;
  }
  auto loop = coordinate(host, std::move(events));
  co_await std::move(loop);
}

asio::awaitable<void> shutdown(std::shared_ptr<Host> host, asio::io_context* io) {
  if (host->challenges) host->challenges->cancel();
  auto stop = host->server->stop();
  co_await std::move(stop);
  io->stop();
}

}  // namespace
}  // namespace quavel

int main(int argc, char** argv) {
  using namespace quavel;
  std::string web, address = "127.0.0.1", code;
  std::uint16_t port = 0;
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
  if (!code.empty()) makeCode = [code] { return code; };
  host->gate = SessionGate::create(io.get_executor(), Pairing(clock->now(), makeCode), [clock] { return clock->now(); });
  LocalSignalingServer::Options options;
  options.gate = host->gate;
  if (!web.empty()) options.bundle = ResourceBundle(web);
  options.clientLog = [](std::string line) { report({{"event", "clientlog"}, {"line", line}}); };
  options.probeResponsesEnabled = [] { return false; };
  host->server = LocalSignalingServer::create(io.get_executor(), std::move(options));

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](boost::system::error_code, int) {
    asio::co_spawn(io, shutdown(host, &io), asio::detached);
  });
  asio::co_spawn(io, run(host, SignalingBinding{address, port}), asio::detached);
  io.run();
  return 0;
}
