// The signaling server's HTTP side: one connection's request loop under its
// deadlines, and the answers (web client, probes, pairing, client log).

#include "signaling/local_signaling_server_internal.h"

namespace quavel {

std::optional<HttpResponse> ServerSteps::guard(Server::State& s, const HttpRequest& req, bool originRequired) {
  if (s.phase != Phase::running || !s.endpoint) return http::emptyResponse(503);
  if (!http::passesGuard(req, *s.endpoint, originRequired)) return http::emptyResponse(403);
  return std::nullopt;
}

HttpResponse ServerSteps::staticResponse(Server::State& s, const std::string& route, const HttpRequest& req) {
  if (auto refused = guard(s, req, false)) return *refused;
  auto it = s.resources.find(route);
  if (it == s.resources.end()) return http::emptyResponse(404);
  HttpResponse r{200, {{"Content-Type", it->second.contentType}, {"Cache-Control", "no-store"}}, {}, false};
  r.body.assign(it->second.data.begin(), it->second.data.end());
  return r;
}

HttpResponse ServerSteps::probeResponse(Server::State& s, const HttpRequest& req, bool noContent) {
  if (auto refused = guard(s, req, false)) return *refused;
  bool on = s.options.probeResponsesEnabled && s.options.probeResponsesEnabled();
  if (!on) return http::emptyResponse(404);
  HttpResponse r{noContent ? 204 : 200,
                 {{"Cache-Control", "no-store"}, {"Content-Type", "text/html; charset=utf-8"}},
                 noContent ? std::string() : std::string(http::successPage),
                 false};
  return r;
}

asio::awaitable<HttpResponse> ServerSteps::pairResponse(ServerPtr self, HttpRequest req) {
  auto& s = st(self);
  if (auto refused = guard(s, req, true)) co_return *refused;
  auto port = s.endpoint->port;
  if (req.bodyTooLarge || req.body.size() > http::maxPairBodyBytes) co_return http::errorResponse(413, "malformed");
  auto code = http::decodePairCode(req.body);
  if (!code) co_return http::errorResponse(400, "malformed");
  std::string token;
  try {
    auto op = s.options.gate->pair(*code);
    token = co_await std::move(op);
  } catch (const PairingError& e) {
    const bool locked = e.value() == PairingError::Case::locked;
    // Once per lock-out: every browser of the slot is refused for a minute, and
    // the user should find why (the code itself is never written).
    if (locked && !s.pairingLockLogged && s.options.clientLog) {
      s.options.clientLog("pairing locked: three wrong codes in a row; every code is refused for 60 s");
    }
    s.pairingLockLogged = locked;
    co_return http::errorResponse(locked ? 429 : 401, "unauthorized");
  } catch (...) {
    co_return http::errorResponse(401, "unauthorized");
  }
  s.pairingLockLogged = false;
  HttpResponse r{200,
                 {{"Content-Type", "application/json"},
                  {"Set-Cookie", std::string(http::cookiePrefix) + std::to_string(port) + "=" + token +
                                     std::string(http::cookieAttributes)}},
                 "{\"paired\":true}",
                 false};
  co_return r;
}

asio::awaitable<HttpResponse> ServerSteps::clientLogResponse(ServerPtr self, HttpRequest req) {
  auto& s = st(self);
  if (auto refused = guard(s, req, true)) co_return *refused;
  auto port = s.endpoint->port;
  auto token = http::sessionCookie(req, port);
  if (!token) co_return http::errorResponse(401, "unauthorized");
  auto firstOp = s.options.gate->clientLogSecrets(*token);
  auto first = co_await std::move(firstOp);
  if (!first) co_return http::errorResponse(401, "unauthorized");
  // Check and count with no suspension in between.
  auto& count = s.clientLogCount[*token];
  if (count >= http::maxClientLogsPerToken) co_return http::errorResponse(429, "rate-limited");
  count += 1;
  if (req.bodyTooLarge || req.body.size() > http::maxClientLogBodyBytes) co_return http::errorResponse(413, "malformed");
  auto decoded = http::decodeClientLog(req.body);
  if (!decoded) co_return http::errorResponse(400, "malformed");
  auto secondOp = s.options.gate->clientLogSecrets(*token);
  auto second = co_await std::move(secondOp);
  if (!second || s.phase != Phase::running) co_return http::errorResponse(401, "unauthorized");
  std::vector<std::string> secrets = *first;
  secrets.insert(secrets.end(), second->begin(), second->end());
  secrets.push_back(*token);
  auto line = http::redact("[client] " + decoded->first + ": " + decoded->second, secrets);
  if (s.options.clientLog) s.options.clientLog(line);
  co_return HttpResponse{204, {}, {}, false};
}

asio::awaitable<HttpResponse> ServerSteps::route(ServerPtr self, HttpRequest req) {
  auto& s = st(self);
  if (req.method == "GET") {
    for (const auto& row : NativeResources::resourceTable) {
      if (req.path == row.route) co_return staticResponse(s, req.path, req);
    }
    if (req.path == "/generate_204" || req.path == "/gen_204") co_return probeResponse(s, req, true);
    if (req.path == "/hotspot-detect.html" || req.path == "/library/test/success.html") {
      co_return probeResponse(s, req, false);
    }
  } else if (req.method == "POST") {
    if (req.path == "/pair") {
      auto op = pairResponse(self, std::move(req));
      co_return co_await std::move(op);
    }
    if (req.path == "/clientlog") {
      auto op = clientLogResponse(self, std::move(req));
      co_return co_await std::move(op);
    }
  }
  co_return http::emptyResponse(404);
}

asio::awaitable<bool> ServerSteps::writeAll(ServerPtr self, std::shared_ptr<tcp::socket> sock, std::string bytes) {
  auto seconds = st(self).options.limits.writeTimeoutSeconds;
  auto op = writeWithin(std::move(sock), std::move(bytes), seconds);
  co_return co_await std::move(op);
}

// Answers with a bare status and ends the connection.
asio::awaitable<void> ServerSteps::refuseAndClose(ServerPtr self, std::shared_ptr<tcp::socket> sock, int status) {
  auto r = http::emptyResponse(status);
  r.closeAfter = true;
  auto op = writeAll(self, sock, r.serialize());
  co_await std::move(op);
  closeTcpNow(sock);
}

// Holds a connection's place among the running connections and gives its slot
// back when the connection ends (unless it was displaced already).
struct ServerSteps::ConnectionCount {
  ServerPtr self;
  std::uint64_t id;
  ConnectionCount(ServerPtr s, std::uint64_t i) : self(std::move(s)), id(i) { ++st(self).openConnections; }
  ~ConnectionCount() {
    auto& s = st(self);
    s.slots.release(id);
    --s.openConnections;
  }
};

// The request deadline's state, shared with the timer's handler, which may run
// after the connection's coroutine has ended.
struct ServerSteps::RequestDeadline {
  std::uint64_t armed = 0;  // which arming the handler belongs to
  bool fired = false;
};

// Whether the request carries a session that the gate holds.
asio::awaitable<bool> ServerSteps::carriesSession(ServerPtr self, HttpRequest req) {
  auto& s = st(self);
  if (!s.endpoint) co_return false;
  auto token = http::sessionCookie(req, s.endpoint->port);
  if (!token) co_return false;
  auto op = s.options.gate->holdsSession(*token);
  co_return co_await std::move(op);
}

// Serves one TCP connection: HTTP requests one at a time, or one upgrade. The
// connection holds the server for its life; stop() closes it. Every read runs
// under the request deadline and every write under the write deadline, so a
// client that stalls either way costs its slot, never the strand.
asio::awaitable<void> ServerSteps::serveConnection(ServerPtr self, std::shared_ptr<tcp::socket> sock,
                                                   std::uint64_t id) {
  auto& s = st(self);
  ConnectionCount counted(self, id);
  HttpRequestParser parser(s.options.limits);
  std::string pending;  // bytes received and not yet parsed
  std::vector<char> chunk(16384);
  asio::steady_timer timer(sock->get_executor());
  auto deadline = std::make_shared<RequestDeadline>();
  auto seconds = toTimerDuration(s.options.limits.requestTimeoutSeconds);

  while (true) {
    // Read until one request is complete, under the request deadline.
    timer.expires_after(seconds);
    auto armed = ++deadline->armed;
    deadline->fired = false;
    timer.async_wait([sock, deadline, armed](boost::system::error_code ec) {
      if (ec || deadline->armed != armed) return;
      deadline->fired = true;
      boost::system::error_code cec;
      sock->cancel(cec);
    });
    std::optional<HttpRequest> request;
    std::string leftover;
    int failure = 0;
    while (!request && !failure) {
      if (!pending.empty()) {
        auto result = parser.feed(pending.data(), pending.size());
        if (result.status == HttpRequestParser::Status::complete) {
          request = parser.take();
          leftover = pending.substr(result.consumed);
          pending.clear();
          break;
        }
        if (result.status == HttpRequestParser::Status::failed) {
          failure = result.errorStatus;
          break;
        }
        pending.clear();
      }
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) {
        ++deadline->armed;
        timer.cancel();
        if (deadline->fired && sock->is_open() && (parser.midRequest() || !pending.empty())) {
          auto op = refuseAndClose(self, sock, 408);
          co_await std::move(op);
        }
        closeTcpNow(sock);
        co_return;
      }
      pending.assign(chunk.data(), n);
    }
    ++deadline->armed;
    timer.cancel();
    if (failure) {
      auto op = refuseAndClose(self, sock, failure);
      co_await std::move(op);
      co_return;
    }
    raiseStanding(s, id, Standing::answered);

    if (request->upgrade) {
      bool websocket = false;
      for (auto v : request->values("Upgrade")) websocket = websocket || equalsIgnoringCase(v, "websocket");
      if (request->method == "GET" && request->path == "/signal" && websocket) {
        auto op = serveUpgrade(self, sock, id, std::move(*request), std::move(leftover));
        co_await std::move(op);
        co_return;
      }
      // The bytes after an upgrade head are not HTTP: answer and end.
      auto op = refuseAndClose(self, sock, 404);
      co_await std::move(op);
      co_return;
    }

    bool keepAlive = request->keepAlive && !request->bodyTooLarge;
    bool pairing = request->method == "POST" && request->path == "/pair";
    std::optional<bool> session;
    if (!hasStanding(s, id, Standing::kept) && !pairing) {
      auto check = carriesSession(self, *request);
      session = co_await std::move(check);
    }
    auto op = route(self, std::move(*request));
    auto response = co_await std::move(op);
    if ((session && *session) || (pairing && response.status == 200)) raiseStanding(s, id, Standing::kept);
    if (!keepAlive) response.closeAfter = true;
    auto written = writeAll(self, sock, response.serialize());
    bool ok = co_await std::move(written);
    if (!ok || response.closeAfter || !sock->is_open()) {
      closeTcpNow(sock);
      co_return;
    }
    pending = std::move(leftover);
  }
}

}  // namespace quavel
