// The signaling server over real loopback sockets with the real session gate:
// lifecycle, the route guard and statuses, pairing and client logs, the upgrade
// refusals, close codes, sequence restamping and the reservation window.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <thread>

#include "signaling/http_routes.h"
#include "signaling/signaling_test_support.h"
#include "signaling/upgrade_ticket.h"

namespace quavel {
namespace {

using testing::rawExchange;
using testing::RawConnection;
using testing::RawWebSocket;
using testing::ServerRig;

// Each header line in `extra` must bring its own CRLF; the blank line that ends the request head
// is added after it.
std::string get(const std::string& path, const std::string& host, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// Content-Length is computed from the body, so callers must not put one in `extra`. An empty body
// still sends a length of 0.
std::string post(const std::string& path, const std::string& host, const std::string& extra, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A test hook's body: a plain coroutine, as g++ 12 mishandles lambda coroutines.
asio::awaitable<void> waitUntilSet(OneShot<bool> release) { co_await release.wait(); }

// Runs `op` and checks that it throws exactly this SignalingError case.
template <class Op>
void expectSignalingError(Op op, SignalingError::Case expected) {
  // Other exception types are not caught here and fail the test through gtest, so a ContractError
  // cannot pass for a SignalingError.
  try {
    op();
    ADD_FAILURE() << "no error; expected " << describe(expected);
  } catch (const SignalingError& e) {
    EXPECT_EQ(e.value(), expected) << describe(e);
  }
}

// Hands the error back as a value, so that tests can compare the payload as well as the case. If
// start succeeds, the recorded failure fails the test even where the returned alreadyRunning would
// match the expectation.
SignalingError startError(ServerRig& rig, SignalingBinding binding) {
  try {
    rig.run(rig.server_->start(binding));
  } catch (const SignalingError& e) {
    return e;
  }
  ADD_FAILURE() << "start succeeded";
  return SignalingError::alreadyRunning();
}

TEST(SignalingLifecycle, StartReportsTheChosenPortAndRunsOnce) {
  ServerRig rig;
  // The rig's start leaves the port choice to the system, hence the check for any port above 0
  // rather than a fixed one.
  auto ep = rig.start();
  EXPECT_EQ(ep.address, "127.0.0.1");
  EXPECT_GT(ep.port, 0);
  EXPECT_EQ(rig.run(rig.server_->boundEndpoint()), ep);
  EXPECT_EQ(startError(rig, {"127.0.0.1", 0}), SignalingError::alreadyRunning());
  rig.run(rig.server_->stop());
  EXPECT_EQ(rig.run(rig.server_->boundEndpoint()), std::nullopt);
  // Stopping does not make the server startable again: one instance serves for a single start, and
  // a new run needs a new server.
  EXPECT_EQ(startError(rig, {"127.0.0.1", 0}), SignalingError::alreadyRunning());
  rig.run(rig.server_->stop());  // again: returns
}

TEST(SignalingLifecycle, StartRefusals) {
  {
    ServerRig rig;
    // The address names a loopback host but is not in plain dotted form, and a binding is refused
    // for its spelling before any socket matters.
    EXPECT_EQ(startError(rig, {"127.000.0.1", 0}), SignalingError::invalidBinding());
  }
  {
    ServerRig rig([](LocalSignalingServer::Options& o) { o.bundle = ResourceBundle("/nonexistent"); });
    // The error carries the route, not the file name: with nothing in the bundle, the first
    // missing one is the page at "/".
    EXPECT_EQ(startError(rig, {"127.0.0.1", 0}), SignalingError::missingResource("/"));
  }
  {
    // index.html is there, app.js is not.
    auto dir = std::filesystem::temp_directory_path() / ("quavel-web-" + ServerRig::randomToken());
    // Only two files are copied into this bundle, so the check gets past the page and reports the
    // script by its route.
    std::filesystem::create_directories(dir / "web");
    for (auto name : {"index.html", "style.css"}) {
      std::filesystem::copy_file(std::string(QUAVEL_STAGE_DIR) + "/share/quavel/web/" + name, dir / "web" / name);
    }
    {
      // The inner scope destroys the rig, and with it the bundle's user, before the directory is
      // removed.
      ServerRig rig([&](LocalSignalingServer::Options& o) { o.bundle = ResourceBundle(dir); });
      EXPECT_EQ(startError(rig, {"127.0.0.1", 0}), SignalingError::missingResource("/app.js"));
    }
    std::filesystem::remove_all(dir);
  }
  {
    ServerRig first;
    auto ep = first.start();
    ServerRig second;
    // The first rig still listens on this port, so the second bind collides with it. The payload
    // holds the system's wording, so the test looks for a fragment of it rather than the whole
    // text.
    auto e = startError(second, {"127.0.0.1", ep.port});
    EXPECT_EQ(e.value(), SignalingError::Case::bindFailed);
    EXPECT_NE(e.payload().find("in use"), std::string::npos) << e.payload();
    // A failed start is final.
    EXPECT_EQ(startError(second, {"127.0.0.1", 0}), SignalingError::alreadyRunning());
  }
}

TEST(SignalingLifecycle, StopBeforeStartEndsStreamsAndLaterStreamsEndAtOnce) {
  ServerRig rig;
  auto stream = rig.run(rig.server_->events());
  rig.run(rig.server_->stop());
  // stop() on a server that was not started still goes through finishStop, which ends the streams;
  // no listener has to exist for that.
  EXPECT_TRUE(stream.isFinished());
  auto late = rig.run(rig.server_->events());
  EXPECT_TRUE(late.isFinished());
  // Reading an ended stream returns nullopt at once instead of waiting for an event that cannot
  // come.
  EXPECT_EQ(rig.run(late.next()), std::nullopt);
  EXPECT_EQ(startError(rig, {"127.0.0.1", 0}), SignalingError::alreadyRunning());
}

// Binding port 0 makes the system pick a number, and the acceptor closes on return so that start()
// can bind it. Tests need this when they must connect before start() has returned the endpoint.
std::uint16_t freeLoopbackPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(SignalingRoutes, AnswersBeforeTheEndpointIsSetWith503) {
  OneShot<bool> release;
  OneShot<bool> reached;
  ServerRig rig([&](LocalSignalingServer::Options& o) {
    // The hook holds start() at the point where the listener already accepts connections but the
    // endpoint is not set. The captured OneShots share their state with the outer ones, so the
    // test can watch `reached` and set `release` from outside.
    o.beforeEndpointForTesting = [release, reached] {
      reached.set(true);
      return waitUntilSet(release);
    };
  });
  auto port = freeLoopbackPort();
  // Spawned with a future instead of rig.run, which would block: start() cannot finish until the
  // test releases the hook further down.
  auto started = asio::co_spawn(rig.io_, rig.server_->start({"127.0.0.1", port}), asio::use_future);
  ASSERT_TRUE(ServerRig::eventually([&] { return reached.isSet(); }));
  auto host = "127.0.0.1:" + std::to_string(port);
  auto waiting = rawExchange(port, get("/", host));
  EXPECT_EQ(waiting.status, 503);
  EXPECT_EQ(waiting.body, "");
  // The Origin matches, so the 503 comes from the missing endpoint and not from the origin check.
  EXPECT_EQ(rawExchange(port, post("/pair", host, "Origin: http://" + host + "\r\n", "{}")).status, 503);
  release.set(true);
  // start() completes once the hook lets go, and the same listener that answered 503 now serves
  // the page.
  EXPECT_EQ(started.get().port, port);
  EXPECT_EQ(rawExchange(port, get("/", host)).status, 200);
}

TEST(SignalingRoutes, GuardAndStaticAnswers) {
  ServerRig rig;
  auto ep = rig.start();
  auto host = rig.host();
  auto origin = rig.origin();
  // Two kinds of refusal are mixed here. A request whose Host or Origin does not fit gets 403: the
  // Host must carry the port, and a repeated header is refused even when both values agree. A
  // request that passes the guard but matches no route gets 404, which covers HEAD, other letter
  // case and "/index.html", as the page is reachable only as "/". A query string does not affect
  // the match.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {get("/", host), 200},
      {get("/app.js?v=1", host), 200},
      {get("/", host, "Origin: " + origin + "\r\n"), 200},
      {get("/", "127.0.0.1"), 403},
      {get("/", host, "Host: " + host + "\r\n"), 403},
      {"GET / HTTP/1.1\r\n\r\n", 403},
      {get("/", host, "Origin: http://127.0.0.2:" + std::to_string(ep.port) + "\r\n"), 403},
      {get("/", host, "Origin: " + origin + "\r\nOrigin: " + origin + "\r\n"), 403},
      {"HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {get("/signal", host), 404},
      {get("/pair", host), 404},
      {get("/index.html", host), 404},
      {get("/APP.JS", host), 404},
      {post("/", host, "Origin: " + origin + "\r\n", ""), 404},
  };
  for (const auto& c : cases) {
    auto r = rawExchange(ep.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    // Refusals carry no body, but still state a length of 0, so a client on a kept connection
    // knows where the answer ends.
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.request;
      EXPECT_EQ(r.header("Content-Length"), "0") << c.request;
    }
  }
  auto page = rawExchange(ep.port, get("/", host));
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_FALSE(page.header("Server"));
}

TEST(SignalingRoutes, KeepAliveServesSeveralRequestsOnOneConnection) {
  ServerRig rig;
  rig.start();
  RawConnection c(rig.port());
  // Both requests leave in one write, so the second is already waiting while the first is
  // answered. The answers must come back in request order, which the two content types tell apart.
  c.sendBytes(get("/style.css", rig.host()) + get("/quavel-mark.svg", rig.host()));
  auto a = c.readResponse();
  auto b = c.readResponse();
  EXPECT_EQ(a.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(b.header("Content-Type"), "image/svg+xml");
}

TEST(SignalingRoutes, MissingWallpaperIs404WhileTheRestIsServed) {
  auto dir = std::filesystem::temp_directory_path() / ("quavel-web-" + ServerRig::randomToken());
  std::filesystem::create_directories(dir / "web");
  // Everything except the wallpaper is copied. Unlike a missing app.js, which makes start() fail,
  // this gap shows up only as a 404 on its own route.
  for (auto name : {"index.html", "app.js", "style.css", "quavel-mark.svg"}) {
    std::filesystem::copy_file(std::string(QUAVEL_STAGE_DIR) + "/share/quavel/web/" + name, dir / "web" / name);
  }
  {
    ServerRig rig([&](LocalSignalingServer::Options& o) { o.bundle = ResourceBundle(dir); });
    rig.start();
    EXPECT_EQ(rawExchange(rig.port(), get("/wallpaper.png", rig.host())).status, 404);
    EXPECT_EQ(rawExchange(rig.port(), get("/app.js", rig.host())).status, 200);
  }
  // The rig is gone by now, so no server reads from the directory while it is deleted.
  std::filesystem::remove_all(dir);
}

TEST(SignalingRoutes, ProbeSwitch) {
  ServerRig rig;
  rig.start();
  auto host = rig.host();
  // With the switch off, the probe paths look like any unknown route.
  EXPECT_EQ(rawExchange(rig.port(), get("/generate_204", host)).status, 404);
  // Flipped while the server runs: the next request already sees the new value, with no restart in
  // between.
  rig.probes_ = true;
  auto r = rawExchange(rig.port(), get("/generate_204", host));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(rawExchange(rig.port(), get("/gen_204", host)).status, 204);
  // These two paths expect a page instead of an empty 204. The length is checked separately, so a
  // change to the shared constant shows up here too.
  for (auto path : {"/hotspot-detect.html", "/library/test/success.html"}) {
    auto page = rawExchange(rig.port(), get(path, host));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.size(), 68u);
    EXPECT_EQ(page.body, std::string(signaling_http::successPage));
  }
  // The Host guard also covers probe paths: a foreign host name gets 403 even while probes are
  // switched on.
  EXPECT_EQ(rawExchange(rig.port(), get("/generate_204", "captive.example:80")).status, 403);
}

TEST(SignalingPairing, RouteStatuses) {
  ServerRig rig;
  rig.start();
  auto host = rig.host();
  auto withOrigin = "Origin: " + rig.origin() + "\r\n";
  // Without an Origin the guard answers first, so the body is empty instead of the JSON error that
  // the pairing route itself gives.
  auto noOrigin = rawExchange(rig.port(), post("/pair", host, "", R"({"code":"123456"})"));
  EXPECT_EQ(noOrigin.status, 403);
  EXPECT_EQ(noOrigin.body, "");
  // The spaces are not JSON either, yet they get 413 rather than 400, so size is checked before
  // parsing. The other bodies fail on shape: a number in place of a string, an extra key, an empty
  // code and a code of 65 characters. None of the six counts as a wrong code, or the 401 answers
  // below would already be 429.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {std::string(1025, ' '), 413, R"({"error":"malformed"})"},
      {std::string(5000, ' '), 413, R"({"error":"malformed"})"},
      {R"({"code":123456})", 400, R"({"error":"malformed"})"},
      {R"({"code":"123456","x":1})", 400, R"({"error":"malformed"})"},
      {R"({"code":""})", 400, R"({"error":"malformed"})"},
      {"{\"code\":\"" + std::string(65, '1') + "\"}", 400, R"({"error":"malformed"})"},
  };
  for (const auto& c : cases) {
    auto r = rawExchange(rig.port(), post("/pair", host, withOrigin, c.body));
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 30);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // A 64-byte code reaches the gate, which refuses it: the first of three wrong codes.
  auto wrong64 = rawExchange(rig.port(), post("/pair", host, withOrigin, "{\"code\":\"" + std::string(64, '1') + "\"}"));
  EXPECT_EQ(wrong64.status, 401);
  EXPECT_EQ(wrong64.body, R"({"error":"unauthorized"})");
  // With the 64-digit code above, these two make three wrong codes. All three are still answered
  // 401; the lock shows from the following request on.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rawExchange(rig.port(), post("/pair", host, withOrigin, R"({"code":"000000"})")).status, 401);
  }
  // This is the right code, the one that pairs in the next test, and it is refused all the same:
  // once locked, the gate does not let a correct code through. The body stays the same as for a
  // wrong code; the status tells them apart.
  auto locked = rawExchange(rig.port(), post("/pair", host, withOrigin, R"({"code":"123456"})"));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"error":"unauthorized"})");
}

TEST(SignalingPairing, SuccessSetsTheSessionCookie) {
  ServerRig rig;
  rig.start();
  auto r = rawExchange(rig.port(), post("/pair", rig.host(), "Origin: " + rig.origin() + "\r\n", R"({"code":"123456"})"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"paired":true})");
  auto cookie = r.header("Set-Cookie").value_or("");
  auto prefix = rig.cookieName() + "=";
  ASSERT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
  // Takes what lies between "name=" and the first semicolon; the attributes after it are compared
  // as one exact string below. Max-Age is in seconds: 43200 is 12 hours.
  auto token = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(cookie.substr(cookie.find(';')), "; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200");
  // Asks the gate itself, so the cookie is shown to hold a live session and not just a well-formed
  // value.
  EXPECT_TRUE(rig.run(rig.gate_->holdsSession(token)));
}

TEST(SignalingClientLog, BudgetFilteringAndRedaction) {
  ServerRig rig;
  rig.start();
  auto token = rig.pair();
  auto host = rig.host();
  // Origin and session cookie are both needed here. The variants below keep the Origin and change
  // the cookie, so their 401 comes from the session check.
  auto headers = "Origin: " + rig.origin() + "\r\nCookie: " + rig.cookieName() + "=" + token + "\r\n";
  auto send = [&](const std::string& body, const std::string& h) {
    return rawExchange(rig.port(), post("/clientlog", host, h, body));
  };
  EXPECT_EQ(send(R"({"level":"info","message":"x"})", "Origin: " + rig.origin() + "\r\n").status, 401);
  // The same valid token sent twice is refused: a repeated session cookie is not resolved by
  // picking one.
  auto twice = "Origin: " + rig.origin() + "\r\nCookie: " + rig.cookieName() + "=" + token + "; " + rig.cookieName() +
               "=" + token + "\r\n";
  EXPECT_EQ(send(R"({"level":"info","message":"x"})", twice).status, 401);
  auto wrong = "Origin: " + rig.origin() + "\r\nCookie: " + rig.cookieName() + "=nope\r\n";
  EXPECT_EQ(send(R"({"level":"info","message":"x"})", wrong).status, 401);  // not counted

  // The doubled backslashes reach the server as JSON escapes, so the decoded message holds a real
  // tab and a real newline. Both are dropped from the log line, which joins the words to
  // "tabhereline", and the session token is replaced by "[redacted]".
  auto ok = send("{\"level\":\"warn\",\"message\":\"tab\\there\\nline " + token + "\"}", headers);
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(send(R"({"level":"INFO","message":"x"})", headers).status, 400);
  EXPECT_EQ(send(std::string(4097, ' '), headers).status, 413);
  // The budget is 20 requests per session, and refused ones count if the session was valid: the
  // warn line, the 400 and the 413 use up three, and these 17 make 20. The one after the loop is
  // the 21st and gets 429. The three 401 answers at the top cost nothing.
  for (int i = 3; i < 20; ++i) EXPECT_EQ(send(R"({"level":"debug","message":"m"})", headers).status, 204) << i;
  auto over = send(R"({"level":"debug","message":"m"})", headers);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, R"({"error":"rate-limited"})");

  auto lines = rig.logLines();
  // One warn line plus the 17 debug lines; the 400, the 413 and the 429 log nothing.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines.front(), "[client] warn: tabhereline [redacted]");
}

TEST(SignalingLimits, AnswerWithAPlainStatusOrAClose) {
  ServerRig rig([](LocalSignalingServer::Options& o) {
    // Short enough that the unfinished request below times out quickly. The limit of two
    // connections is what the last blocks fill.
    o.limits.requestTimeoutSeconds = 0.2;
    o.limits.maxConnections = 2;
  });
  rig.start();
  auto host = rig.host();
  {
    RawConnection c(rig.port());
    // A single header of 20000 bytes goes over the header limit. The connection is closed after
    // the answer, since the rest of the input is not parsed as another request.
    c.sendBytes("GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n");
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    RawConnection c(rig.port());
    // The blank line that ends the head is missing, so the server keeps waiting until the 0.2 s
    // deadline and then says 408 before it closes.
    c.sendBytes("GET / HTTP/1.1\r\nHost: " + host + "\r\n");  // never completed
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 408);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    RawConnection c(rig.port());
    // The announced length alone decides: no body byte is sent, and the answer comes anyway. The
    // connection must close, as the server has not read the body that would separate this request
    // from the next.
    c.sendBytes("POST /pair HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + rig.origin() +
                "\r\nContent-Length: 900000\r\n\r\n");  // refused before the body arrives
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":"malformed"})");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    RawConnection a(rig.port()), b(rig.port());
    // Both connections get an answer before the third is opened, which proves that the server has
    // accepted them and counts them.
    a.sendBytes(get("/", host));
    b.sendBytes(get("/", host));
    EXPECT_EQ(a.readResponse().status, 200);
    EXPECT_EQ(b.readResponse().status, 200);
    RawConnection third(rig.port());  // over the cap while both stay open
    EXPECT_TRUE(third.closedByServer());
  }
  // The two connections closed at the end of the block above, but the server frees their slots
  // when it notices that. Each retry therefore opens a new connection until one is served.
  EXPECT_TRUE(ServerRig::eventually([&] {
    RawConnection again(rig.port());
    again.sendBytes(get("/", host));
    return again.readResponse().status == 200;
  }));
}

TEST(SignalingSleeper, SystemSleeperWaitsAndEndsEarlyOnCancel) {
  // A context of its own, driven by this thread with run_one, lets the test stop after exactly the
  // handlers it needs. A plain run() would stay until the one-hour timer ended.
  asio::io_context io;
  auto sleeper = std::make_shared<SystemReservationSleeper>();
  auto shortSleep = spawnTask(io.get_executor(), [sleeper]() { return sleeper->sleep(0.01); });
  auto longSleep = spawnTask(io.get_executor(), [sleeper]() { return sleeper->sleep(3600); });
  // run_one returns 0 when no work is left, so the loop also ends if the task were lost; the check
  // after it then fails instead of hanging.
  while (!shortSleep.isDone() && io.run_one() > 0) {
  }
  EXPECT_TRUE(shortSleep.isDone());
  EXPECT_FALSE(longSleep.isDone());
  longSleep.cancel();
  // cancel() only requests the end. The sleeping task needs more handlers to run before it is
  // done, hence the second loop.
  while (!longSleep.isDone() && io.run_one() > 0) {
  }
  EXPECT_TRUE(longSleep.isDone());
}

// ---- WebSocket ----------------------------------------------------------------

struct SocketRig : ServerRig {
  using ServerRig::ServerRig;

  // Subscribes before any socket is opened, so that a test's first nextEvent() is the
  // peerConnected of its own socket.
  void startAndPair() {
    start();
    token = pair();
    events = run(server_->events());
  }
  std::string cookie() const { return cookieName() + "=" + token; }

  // A refused upgrade is recorded but the socket is still returned, so callers need no null check;
  // their later reads then fail as well.
  std::unique_ptr<RawWebSocket> open() {
    auto ws = std::make_unique<RawWebSocket>(port());
    auto r = ws->upgrade(host(), origin(), cookie());
    EXPECT_EQ(r.status, 101);
    return ws;
  }

  // Waits for the next event. If the stream has ended, the failure is recorded and an overflowed
  // event is returned, so the caller has something to compare and does not read an empty optional.
  SignalingEvent nextEvent() {
    auto e = run(events->next());
    EXPECT_TRUE(e.has_value());
    return e.value_or(SignalingEvent::overflowed());
  }

  // Fills in the fields that tie a message to its peer. Tests reuse it for other message types by
  // changing `type` and adding the payload. The seq given here does not reach the wire, as the
  // server numbers messages itself.
  HostMessage hello(const PeerContext& peer) {
    HostMessage m;
    m.type = HostMessageType::hello;
    m.sessionId = peer.sessionId;
    m.peerId = peer.peerId;
    m.generation = peer.generation;
    m.seq = 1;
    return m;
  }

  // Builds a client message as JSON text. The entries of `extra` are written last, so they add
  // payload fields and would also replace an envelope field of the same name.
  std::string clientText(const PeerContext& peer, std::uint64_t seq, const std::string& type, nlohmann::json extra) {
    nlohmann::json j = {{"v", 1}, {"type", type}, {"sessionId", peer.sessionId}, {"peerId", peer.peerId},
                        {"generation", peer.generation}, {"seq", seq}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j.dump();
  }

  std::string token;
  // Optional because a stream comes from the running rig: it stays empty until startAndPair() or
  // the test itself subscribes.
  std::optional<SignalingEventStream> events;
};

TEST(SignalingUpgrade, RefusalsAreBareAndClose) {
  SocketRig rig;
  rig.startAndPair();
  // The first two have a good Host and Origin and fail on the session, so they get 401. The other
  // three carry the valid cookie and still get 403, for a foreign Origin, a missing one and a
  // second Host header, which is slipped in through the CRLF inside the host value.
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    std::optional<std::string> cookie;
    int status;
  } cases[] = {
      {rig.host(), rig.origin(), std::nullopt, 401},
      {rig.host(), rig.origin(), rig.cookieName() + "=wrong", 401},
      {rig.host(), "http://127.0.0.1:1", rig.cookie(), 403},
      {rig.host(), std::nullopt, rig.cookie(), 403},
      {rig.host() + "\r\nHost: " + rig.host(), rig.origin(), rig.cookie(), 403},
  };
  for (const auto& c : cases) {
    RawWebSocket ws(rig.port());
    auto r = ws.upgrade(c.host, c.origin, c.cookie);
    EXPECT_EQ(r.status, c.status);
    // Exactly these two headers, in this order, are allowed, so a refusal gives away nothing about
    // the server or the reason beyond the status.
    ASSERT_EQ(r.headers.size(), 2u) << r.head;
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"connection", "close"}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"content-length", "0"}));
    EXPECT_TRUE(ws.connection().closedByServer());
  }
}

TEST(SignalingUpgrade, OpenReservationRefusesASecondUpgradeWith409) {
  OneShot<bool> release;
  SocketRig rig([&](LocalSignalingServer::Options& o) {
    // Holds the first connection between its 101 answer and its claim, so the reservation stays
    // open for as long as the test wants.
    o.beforeClaimForTesting = [release] { return waitUntilSet(release); };
  });
  rig.startAndPair();
  RawWebSocket first(rig.port());
  EXPECT_EQ(first.upgrade(rig.host(), rig.origin(), rig.cookie()).status, 101);
  RawWebSocket second(rig.port());
  auto r = second.upgrade(rig.host(), rig.origin(), rig.cookie());
  // The second upgrade has a valid session, so the open reservation is the reason for the refusal.
  EXPECT_EQ(r.status, 409);
  release.set(true);
  // After the release the first socket claims its reservation normally; the refused attempt did
  // not spoil it.
  EXPECT_EQ(rig.nextEvent().kind, SignalingEvent::Kind::peerConnected);
}

TEST(SignalingUpgrade, UnclaimedReservationExpiresAfterItsBudget) {
  OneShot<bool> release;
  SocketRig rig([&](LocalSignalingServer::Options& o) {
    o.beforeClaimForTesting = [release] { return waitUntilSet(release); };
  });
  rig.startAndPair();
  RawWebSocket ws(rig.port());
  EXPECT_EQ(ws.upgrade(rig.host(), rig.origin(), rig.cookie()).status, 101);
  // The 101 alone has reserved the peer in the gate, even though the claim is still held back by
  // the hook.
  auto reserved = rig.run(rig.gate_->sessionSnapshot()).peer;
  ASSERT_TRUE(reserved);
  // The rig's clock is moved by hand, so no real time passes. At 4.9 s the reservation still
  // stands; 0.1 s more makes 5.0 s and it expires.
  rig.clock_->advance(4.9);
  EXPECT_TRUE(rig.run(rig.gate_->sessionSnapshot()).peer);
  rig.clock_->advance(0.1);
  // Polled, because the expiry is carried out by a server task some time after the clock has
  // moved.
  EXPECT_TRUE(ServerRig::eventually([&] { return !rig.run(rig.gate_->sessionSnapshot()).peer; }));
  // The claim now comes too late and finds no reservation, so the socket that was already upgraded
  // is closed instead of becoming a live peer.
  release.set(true);
  auto close = ws.readClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->closeCode(), 4001);
  EXPECT_EQ(close->closeReason(), "unauthorized");
}

TEST(SignalingSocket, CloseCodesOfTheReadingLoop) {
  SocketRig rig;
  rig.startAndPair();
  struct Case {
    std::string frame;
    // Decides how an undecodable text is treated: after the host's hello it is answered with an
    // error and the socket lives on, before it the socket is closed with 1008.
    bool helloFirst;
    std::uint16_t code;
    std::string reason;
  } cases[] = {
      {testing::clientFrame(0x2, "bin"), true, 1003, ""},
      {testing::clientFrame(0x1, "{", false), true, 1003, ""},  // the continuation after it
      {testing::clientFrame(0x1, std::string(65537, 'x')), true, 1009, ""},
      {testing::clientFrame(0x1, "not json"), false, 1008, "hello required"},
  };
  for (const auto& c : cases) {
    auto ws = rig.open();
    auto connected = rig.nextEvent();
    ASSERT_EQ(connected.kind, SignalingEvent::Kind::peerConnected);
    if (c.helloFirst) {
      // The hello must also be read by the client, or it would be taken for the next frame the
      // test expects.
      rig.run(rig.server_->send(connected.peer, rig.hello(connected.peer)));
      ASSERT_TRUE(ws->readText());
    }
    ws->sendRaw(c.frame);
    // The top bit of the first byte is FIN. It is clear only for the case built with `false`,
    // which needs the extra steps below.
    if (c.frame.size() > 1 && (static_cast<unsigned char>(c.frame[0]) & 0x80) == 0) {
      // A text frame that opens a fragmented message is handled whole ("{" is malformed),
      // then the continuation closes the socket.
      auto error = ws->readText();
      ASSERT_TRUE(error);
      EXPECT_EQ(nlohmann::json::parse(*error)["code"], "malformed");
      // Opcode 0 is a continuation. The server does not join fragments, so this frame leads to the
      // expected 1003.
      ws->sendRaw(testing::clientFrame(0x0, "}"));
    }
    auto close = ws->readClose();
    ASSERT_TRUE(close) << c.code;
    EXPECT_EQ(close->closeCode(), c.code);
    EXPECT_EQ(close->closeReason(), c.reason);
    // Answer the close as a browser does, so the connection ends at once.
    ws->sendRaw(testing::clientFrame(0x8, close->payload.substr(0, 2)));
    // The event also has to be taken off the stream, or the next round would read it in place of
    // its own peerConnected.
    auto gone = rig.nextEvent();
    EXPECT_EQ(gone.kind, SignalingEvent::Kind::peerDisconnected) << c.code;
    EXPECT_EQ(gone.peer, connected.peer);
  }
}

// Frames a server must refuse whatever the application: the connection ends
// with a protocol-error close, and the coordinator hears of the end.
TEST(SignalingSocket, ProtocolFaultsCloseWith1002) {
  SocketRig rig;
  rig.startAndPair();
  // A valid text frame in which 0x40, the first reserved bit, is then set. No extension has been
  // agreed that would give that bit a meaning.
  auto withRsv = testing::clientFrame(0x1, "{}");
  withRsv[0] = static_cast<char>(withRsv[0] | 0x40);
  // FIN and text, then the mask bit with length code 126, so the length follows in two bytes: 0,
  // 2. A length of 2 fits into the short form, which makes this longer form illegal. The mask 1,
  // 2, 3, 4 and two payload bytes complete the frame, so nothing but the length form is wrong.
  std::string nonMinimal = {static_cast<char>(0x81), static_cast<char>(0x80 | 126), 0, 2, 1, 2, 3, 4, 'a', 'b'};
  // The unmasked entry is a complete frame with the text "hi"; a client must mask its frames.
  // Control frames may hold at most 125 bytes and may not be fragmented, so the two pings each
  // break one of these rules.
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"reserved bit", withRsv},
      {"unmasked", std::string("\x81\x02hi", 4)},
      {"fragmented ping", testing::clientFrame(0x9, "p", false)},
      {"control over 125 bytes", testing::clientFrame(0x9, std::string(126, 'p'))},
      {"reserved opcode", testing::clientFrame(0x3, "x")},
      {"non-minimal length", nonMinimal},
  };
  for (const auto& c : cases) {
    // No hello is sent in this test: a framing fault gives 1002 even on a socket where a bad
    // message would give 1008.
    auto ws = rig.open();
    auto connected = rig.nextEvent();
    ASSERT_EQ(connected.kind, SignalingEvent::Kind::peerConnected) << c.name;
    ws->sendRaw(c.bytes);
    auto close = ws->readClose();
    ASSERT_TRUE(close) << c.name;
    EXPECT_EQ(close->closeCode(), 1002) << c.name;
    EXPECT_TRUE(ws->connection().closedByServer()) << c.name;
    auto gone = rig.nextEvent();
    EXPECT_EQ(gone.kind, SignalingEvent::Kind::peerDisconnected) << c.name;
  }
}

// Text frames are not checked for UTF-8 by the framing: bytes that are not UTF-8
// are a message that does not decode, answered like any other.
TEST(SignalingSocket, InvalidUtf8IsAMalformedMessage) {
  SocketRig rig;
  rig.startAndPair();
  auto ws = rig.open();
  auto peer = rig.nextEvent().peer;
  rig.run(rig.server_->send(peer, rig.hello(peer)));
  ASSERT_TRUE(ws->readText());
  // The JSON around the two bytes is well formed, so the encoding is part of what is put to the
  // decoder here. The answer is an error message, not a close.
  ws->sendText(std::string("{\"v\":1,\"type\":\"\xff\xfe\"}"));
  auto reply = nlohmann::json::parse(ws->readText().value_or("{}"));
  EXPECT_EQ(reply["code"], "malformed");
  auto before = rig.open();  // before any hello: closed instead
  // The second socket replaces the first without a peerDisconnected, so the event dropped here is
  // the new peer's peerConnected.
  rig.nextEvent();
  // 0xC3 announces a two-byte character, but 0x28 is not a valid second byte.
  before->sendText(std::string("\xc3\x28", 2));
  auto close = before->readClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->closeCode(), 1008);
  EXPECT_EQ(close->closeReason(), "hello required");
}

TEST(SignalingSocket, ErrorRepliesKeepTheSocketOpen) {
  SocketRig rig;
  rig.startAndPair();
  auto ws = rig.open();
  auto peer = rig.nextEvent().peer;
  rig.run(rig.server_->send(peer, rig.hello(peer)));
  ASSERT_TRUE(ws->readText());

  // One byte more would close the socket with 1009, as the 65537-byte case of the close-code test
  // shows.
  ws->sendText(std::string(65536, ' '));  // exactly the limit: read, and malformed
  auto a = nlohmann::json::parse(ws->readText().value_or("{}"));
  EXPECT_EQ(a["code"], "malformed");
  // The text did not decode, so there is no sequence number that the reply could refer to.
  EXPECT_FALSE(a.contains("requestSeq"));

  // A well-formed message this time, but input is not granted to this peer. The reply differs from
  // the stale one below in that it carries no requestSeq.
  ws->sendText(rig.clientText(peer, 1, "input", {{"action", "tap"}, {"x", 0.5}, {"y", 0.5},
                                                  {"geometryGeneration", 1}, {"nonce", "n"}}));
  auto b = nlohmann::json::parse(ws->readText().value_or("{}"));
  EXPECT_EQ(b["code"], "unauthorized");
  EXPECT_FALSE(b.contains("requestSeq"));

  // An accepted message gets no reply; it shows up as a control event for the subscriber.
  ws->sendText(rig.clientText(peer, 2, "reception", {{"visible", true}}));
  auto control = rig.nextEvent();
  ASSERT_EQ(control.kind, SignalingEvent::Kind::control);
  EXPECT_EQ(control.peer, peer);
  EXPECT_EQ(control.message->type, ClientMessageType::reception);

  // Sequence numbers must rise with each message, so a repeated 2 is stale even though the content
  // is the same and was fine before. This reply names the number it refuses.
  ws->sendText(rig.clientText(peer, 2, "reception", {{"visible", true}}));  // seq does not rise
  auto c = nlohmann::json::parse(ws->readText().value_or("{}"));
  EXPECT_EQ(c["code"], "stale");
  EXPECT_EQ(c["requestSeq"], 2);
  // Host numbering went on: hello 1, then three error replies.
  EXPECT_EQ(a["seq"], 2);
  EXPECT_EQ(b["seq"], 3);
  EXPECT_EQ(c["seq"], 4);
}

TEST(SignalingSocket, SendRestampsSeqPerSocketAndAppliesGenerationRules) {
  SocketRig rig;
  rig.startAndPair();
  auto ws = rig.open();
  auto peer = rig.nextEvent().peer;

  HostMessage offer = rig.hello(peer);
  offer.type = HostMessageType::offer;
  offer.sdp = "v=0";
  // Until a hello has been written, the socket takes no other message type. The refused offer also
  // uses up no number, as the hello below still gets 1.
  expectSignalingError([&] { rig.run(rig.server_->send(peer, offer)); }, SignalingError::Case::helloNotSent);

  auto hello = rig.hello(peer);
  // An arbitrary number, to show that the server overwrites it: the client reads 1, 2 and 3 for
  // two hellos and an offer that were passed in with 77, 77 and 1.
  hello.seq = 77;
  rig.run(rig.server_->send(peer, hello));
  rig.run(rig.server_->send(peer, hello));  // a second hello is written too
  rig.run(rig.server_->send(peer, offer));
  for (int expected = 1; expected <= 3; ++expected) {
    auto m = nlohmann::json::parse(ws->readText().value_or("{}"));
    EXPECT_EQ(m["seq"], expected);
  }

  HostMessage candidate = rig.hello(peer);
  candidate.type = HostMessageType::iceCandidate;
  // Too long for the message contract, so encoding throws ContractError and nothing is written.
  // The number had already been taken by then, which leaves the gap checked below.
  candidate.candidate = std::string(4000, 'c');
  candidate.sdpMid = "0";
  candidate.sdpMLineIndex = 0;
  EXPECT_THROW(rig.run(rig.server_->send(peer, candidate)), ContractError);
  rig.run(rig.server_->send(peer, offer));
  EXPECT_EQ(nlohmann::json::parse(ws->readText().value_or("{}"))["seq"], 5);  // 4 was used up

  PeerContext other = peer;
  // The generation and session still match; the different peer id alone makes the context stale.
  other.peerId = "someone-else";
  expectSignalingError([&] { rig.run(rig.server_->send(other, offer)); }, SignalingError::Case::stalePeer);

  // A new socket numbers from 1 again.
  auto second = rig.open();
  auto peer2 = rig.nextEvent().peer;
  rig.run(rig.server_->send(peer2, rig.hello(peer2)));
  EXPECT_EQ(nlohmann::json::parse(second->readText().value_or("{}"))["seq"], 1);
}

TEST(SignalingSocket, ResizeResultGenerationRules) {
  SocketRig rig;
  rig.startAndPair();
  auto ws = rig.open();
  auto peer = rig.nextEvent().peer;
  rig.run(rig.server_->send(peer, rig.hello(peer)));
  ASSERT_TRUE(ws->readText());
  PeerContext next = peer;
  // A resize result is sent under the new generation g while the message itself still carries g -
  // 1. The rest of the test checks which combinations of the two are accepted.
  next.generation = peer.generation + 1;
  HostMessage result = rig.hello(peer);
  result.type = HostMessageType::resizeResult;
  result.geometry = GeometryPayload{1, 1, 1, LogicalBounds{0, 0, 100, 100}, PixelDimensions{200, 200},
                                    PixelDimensions{200, 200}};
  // Copied before nextGeneration is set. Without that field nothing links the message's older
  // generation to the context, so it is refused like any other stale message.
  auto missing = result;
  expectSignalingError([&] { rig.run(rig.server_->send(next, missing)); },  // no nextGeneration
                       SignalingError::Case::stalePeer);
  result.nextGeneration = next.generation;
  rig.run(rig.server_->send(next, result));  // generation g - 1, nextGeneration g
  EXPECT_EQ(nlohmann::json::parse(ws->readText().value_or("{}"))["type"], "resize-result");
  HostMessage old = rig.hello(peer);
  old.type = HostMessageType::offer;
  old.sdp = "v=0";
  try {
    // The same context was good for the hello at the start. Now that a message for generation g
    // has gone out, anything under g - 1 is refused.
    rig.run(rig.server_->send(peer, old));
    ADD_FAILURE() << "an older generation was written";
  } catch (const SignalingError& e) {
    EXPECT_EQ(e.value(), SignalingError::Case::stalePeer);
  }
}

TEST(SignalingSocket, SupersedeDisconnectAndRemoteAddress) {
  SocketRig rig;
  rig.startAndPair();
  auto first = rig.open();
  auto peer1 = rig.nextEvent().peer;
  EXPECT_EQ(rig.run(rig.server_->peerRemoteAddress(peer1)), "127.0.0.1");

  auto second = rig.open();  // accepted while the first is live
  auto close1 = first->readClose();
  ASSERT_TRUE(close1);
  EXPECT_EQ(close1->closeCode(), 4001);
  EXPECT_EQ(close1->closeReason(), "superseded");
  auto connected2 = rig.nextEvent();  // no peerDisconnected for the old peer
  ASSERT_EQ(connected2.kind, SignalingEvent::Kind::peerConnected);
  auto peer2 = connected2.peer;
  EXPECT_NE(peer2.peerId, peer1.peerId);
  // The old context is looked up after the replacement: its address must not be reported any more,
  // nor the new peer's in its place.
  EXPECT_EQ(rig.run(rig.server_->peerRemoteAddress(peer1)), std::nullopt);

  PeerContext otherGeneration = peer2;
  // Disconnecting goes by the peer and ignores the generation, so a caller whose context has
  // fallen behind can still end the socket.
  otherGeneration.generation += 5;
  rig.run(rig.server_->disconnect(otherGeneration));
  auto close2 = second->readClose();
  ASSERT_TRUE(close2);
  EXPECT_EQ(close2->closeCode(), 4002);
  EXPECT_EQ(close2->closeReason(), "pairing required");
  EXPECT_EQ(rig.run(rig.server_->peerRemoteAddress(peer2)), std::nullopt);
  // Repeating it for a peer that is already gone must neither throw nor add an event.
  rig.run(rig.server_->disconnect(peer2));  // nothing more happens

  // Neither the supersede nor the disconnect produced an event: the next one is the stop's end.
  rig.run(rig.server_->stop());
  // An unexpected peerDisconnected would still sit in the stream and come out here in place of the
  // end.
  EXPECT_EQ(rig.run(rig.events->next()), std::nullopt);
}

TEST(SignalingSocket, BrowserCloseSuspendsTheGateBeforeTheEvent) {
  SocketRig rig;
  rig.startAndPair();
  auto ws = rig.open();
  auto peer = rig.nextEvent().peer;
  // The payload is the close code in network byte order: 0x03E8 is 1000, a normal close.
  ws->sendRaw(testing::clientFrame(0x8, std::string("\x03\xe8", 2)));
  auto gone = rig.nextEvent();
  EXPECT_EQ(gone.kind, SignalingEvent::Kind::peerDisconnected);
  EXPECT_EQ(gone.peer, peer);
  // Read once, without polling, right after the event: this holds only if the gate is suspended
  // before subscribers are told.
  auto snapshot = rig.run(rig.gate_->sessionSnapshot());
  EXPECT_FALSE(snapshot.peer);
  EXPECT_EQ(snapshot.phase, SessionPhase::suspended);
  auto echo = ws->readClose();
  ASSERT_TRUE(echo);
  // The server answers with the code it received, which completes the close handshake.
  EXPECT_EQ(echo->closeCode(), 1000);
}

TEST(SignalingSocket, StopClosesTheLiveSocketWithServerStopped) {
  SocketRig rig;
  rig.startAndPair();
  auto ws = rig.open();
  ASSERT_EQ(rig.nextEvent().kind, SignalingEvent::Kind::peerConnected);
  // stop() hands the close to a task of its own, so the frame is still there to be read after the
  // call has returned.
  rig.run(rig.server_->stop());
  auto close = ws->readClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->closeCode(), 4001);
  EXPECT_EQ(close->closeReason(), "server stopped");
  // A stop ends the stream directly; no peerDisconnected for the live socket comes before the end.
  EXPECT_EQ(rig.run(rig.events->next()), std::nullopt);
}

TEST(SignalingSocket, ASubscriberThatFallsBehindOverflowsAndFailsClosed) {
  SocketRig rig;
  rig.startAndPair();
  // A second subscriber proves that each stream has its own buffer: this one is emptied in step
  // with the sends and receives all of the first 256.
  auto reader = rig.run(rig.server_->events());  // keeps up
  auto ws = rig.open();
  auto peer = rig.nextEvent().peer;
  ASSERT_EQ(rig.run(reader.next())->kind, SignalingEvent::Kind::peerConnected);
  rig.run(rig.server_->send(peer, rig.hello(peer)));
  ASSERT_TRUE(ws->readText());
  // rig.events now reads nothing while 257 control messages arrive.
  for (int seq = 1; seq <= 257; ++seq) {
    ws->sendText(rig.clientText(peer, seq, "reception", {{"visible", true}}));
    // The last message triggers the overflow, and what this reader gets for it is left unchecked.
    if (seq <= 256) {
      ASSERT_EQ(rig.run(reader.next())->kind, SignalingEvent::Kind::control) << seq;
    }
  }
  auto close = ws->readClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->closeCode(), 4001);
  EXPECT_EQ(close->closeReason(), "event overflow");
  int count = 0;
  std::optional<SignalingEvent> last;
  // Events buffered before the overflow stay readable. The stream gives 256 in all, the last of
  // them the overflow marker, so 255 control events come before it.
  while (auto e = rig.run(rig.events->next())) {
    last = e;
    ++count;
  }
  EXPECT_EQ(count, 256);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, SignalingEvent::Kind::overflowed);
  // Failing closed also takes the peer from the gate, a little after the close frame, hence the
  // polling.
  EXPECT_TRUE(ServerRig::eventually([&] { return !rig.run(rig.gate_->sessionSnapshot()).peer; }));
}


// ---- strangers, deadlines, slots ----------------------------------------------

int openDescriptors() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(SignalingLifecycle, ConcurrentStopsAllReturnAfterTheFirstHasFinished) {
  SocketRig rig;
  rig.startAndPair();
  auto ws = rig.open();
  ASSERT_EQ(rig.nextEvent().kind, SignalingEvent::Kind::peerConnected);
  // Both are spawned before either is awaited, so the second normally finds the first one's task
  // and waits on it. rig.run would finish the first stop before the second began.
  auto a = asio::co_spawn(rig.io_, rig.server_->stop(), asio::use_future);
  auto b = asio::co_spawn(rig.io_, rig.server_->stop(), asio::use_future);
  a.get();
  b.get();
  // Both returned only once the stop was complete: streams ended, endpoint gone, gate suspended.
  EXPECT_TRUE(rig.events->isFinished());
  EXPECT_EQ(rig.run(rig.server_->boundEndpoint()), std::nullopt);
  EXPECT_FALSE(rig.run(rig.gate_->sessionSnapshot()).peer);
  auto close = ws->readClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->closeCode(), 4001);
  // The stored task is complete by now, so waiting on it returns immediately.
  rig.run(rig.server_->stop());  // later: at once
}

TEST(SignalingLifecycle, DisconnectAndQueriesAfterStopDoNothing) {
  SocketRig rig;
  rig.startAndPair();
  auto ws = rig.open();
  auto peer = rig.nextEvent().peer;
  rig.run(rig.server_->stop());
  auto close = ws->readClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->closeReason(), "server stopped");
  // The three calls treat a stopped server differently: disconnect returns quietly, the address
  // query gives nullopt, and send throws notRunning, because its caller must learn that the
  // message was not written.
  rig.run(rig.server_->disconnect(peer));
  EXPECT_EQ(rig.run(rig.server_->peerRemoteAddress(peer)), std::nullopt);
  expectSignalingError([&] { rig.run(rig.server_->send(peer, rig.hello(peer))); }, SignalingError::Case::notRunning);
}

TEST(SignalingUpgrade, WhileTheServerIsNotRunningIsForbidden) {
  OneShot<bool> release;
  OneShot<bool> reached;
  ServerRig rig([&](LocalSignalingServer::Options& o) {
    o.beforeEndpointForTesting = [release, reached] {
      reached.set(true);
      return waitUntilSet(release);
    };
  });
  auto port = freeLoopbackPort();
  // As in the 503 test, start() stays held in the hook, so it has to run in the background while
  // the upgrade is tried.
  auto started = asio::co_spawn(rig.io_, rig.server_->start({"127.0.0.1", port}), asio::use_future);
  ASSERT_TRUE(ServerRig::eventually([&] { return reached.isSet(); }));
  auto host = "127.0.0.1:" + std::to_string(port);
  RawWebSocket ws(port);
  // The port is spelled out because the endpoint is not known yet. The cookie holds no real
  // session, yet the answer is 403 and not 401: the running check comes before the session check.
  auto r = ws.upgrade(host, "http://" + host, "quavel_session_" + std::to_string(port) + "=x");
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(ws.connection().closedByServer());
  release.set(true);
  // Waits for start() to finish, so that the rig is not torn down in the middle of it.
  started.get();
}

TEST(SignalingUpgrade, ATicketIsClaimedOnceWhateverTheThreads) {
  UpgradeTicket empty;
  // A ticket that was not filled yields nothing, the same result as one that has been claimed
  // already.
  EXPECT_EQ(empty.claim(), std::nullopt);
  // A race may not show in a single try, so it is repeated with a fresh ticket each round.
  for (int round = 0; round < 50; ++round) {
    UpgradeTicket ticket;
    ticket.fill(PeerContext{"s", "p", 1}, std::string("10.0.0.2"));
    std::atomic<int> claims{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (auto c = ticket.claim()) {
          EXPECT_EQ(c->first.peerId, "p");
          EXPECT_EQ(c->second, "10.0.0.2");
          ++claims;
        }
      });
    }
    // All threads must be joined before the count is read. Exactly one of the four may have
    // received the peer and address; the claim after that confirms that the ticket stays empty.
    for (auto& t : threads) t.join();
    EXPECT_EQ(claims.load(), 1);
    EXPECT_EQ(ticket.claim(), std::nullopt);
  }
}

TEST(SignalingSocket, AMessageOfAnOlderGenerationGetsAStaleReply) {
  SocketRig rig;
  rig.startAndPair();
  auto ws = rig.open();
  auto peer = rig.nextEvent().peer;
  rig.run(rig.server_->send(peer, rig.hello(peer)));
  ASSERT_TRUE(ws->readText());
  // Raises the generation in the gate directly, without telling the client or sending through the
  // server, so the client's next message is behind through no change of its own.
  auto next = rig.run(rig.gate_->beginNegotiation(peer));
  ASSERT_GT(next.generation, peer.generation);
  ws->sendText(rig.clientText(peer, 1, "reception", {{"visible", true}}));  // the old generation
  auto reply = nlohmann::json::parse(ws->readText().value_or("{}"));
  EXPECT_EQ(reply["code"], "stale");
  EXPECT_EQ(reply["requestSeq"], 1);
  EXPECT_EQ(reply["generation"], next.generation);  // written under the gate's current generation
  // The same message under the new generation is accepted on the same socket. It uses seq 2, so it
  // is above the refused one whichever way that was counted.
  ws->sendText(rig.clientText(next, 2, "reception", {{"visible", true}}));
  auto control = rig.nextEvent();
  ASSERT_EQ(control.kind, SignalingEvent::Kind::control);
  EXPECT_EQ(control.peer, next);
}

TEST(SignalingSocket, TwoSubscribersOverflowingTogetherFailClosedOnce) {
  // Declared before the rig, so it outlives the server whose logger counts into it. Atomic,
  // because the server logs from its own thread.
  std::atomic<int> overflowLines{0};
  SocketRig rig([&](LocalSignalingServer::Options& o) {
    o.logger.error = [&](std::string_view line) {
      if (line == "signaling event buffer overflowed; failing closed") ++overflowLines;
    };
  });
  rig.startAndPair();
  auto second = rig.run(rig.server_->events());  // never read either
  auto ws = rig.open();
  std::optional<PeerContext> connected;
  // Reading peerConnected would take it out of the buffer and shift the count below, so the claim
  // is detected through the gate and the server instead.
  ASSERT_TRUE(ServerRig::eventually([&] {
    // Claimed once the server answers for the gate's peer (peerConnected stays unread).
    auto snapshot = rig.run(rig.gate_->sessionSnapshot());
    if (snapshot.peer && rig.run(rig.server_->peerRemoteAddress(*snapshot.peer))) connected = snapshot.peer;
    return connected.has_value();
  }));
  auto peer = *connected;
  rig.run(rig.server_->send(peer, rig.hello(peer)));
  ASSERT_TRUE(ws->readText());
  // Both hold peerConnected and 255 controls, then one more fills both in the same emit.
  for (int seq = 1; seq <= 256; ++seq) ws->sendText(rig.clientText(peer, seq, "reception", {{"visible", true}}));
  auto close = ws->readClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->closeReason(), "event overflow");
  // Both streams end a moment after the close frame, so this is polled before they are drained.
  ASSERT_TRUE(ServerRig::eventually([&] { return rig.events->isFinished() && second.isFinished(); }));
  for (auto* stream : {&*rig.events, &second}) {
    std::optional<SignalingEvent> last;
    while (auto e = rig.run(stream->next())) last = e;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, SignalingEvent::Kind::overflowed);
  }
  // Two streams overflowed but the failure is handled once: a line per subscriber would make this
  // 2.
  EXPECT_EQ(overflowLines.load(), 1);
}

TEST(SignalingSocket, CloseRepliesNeverCarryAReservedCode) {
  SocketRig rig;
  rig.startAndPair();
  // Each payload is a two-byte code, high byte first: 0x03E9 is 1001 and is echoed. 0x03EE is 1006
  // and 0x03F7 is 1015, both reserved for local use, and 0 is no valid code, so these three get
  // 1002. A close without a code is answered with 1000.
  struct Case {
    std::string payload;
    std::uint16_t reply;
  } cases[] = {
      {std::string("\x03\xe9", 2), 1001},
      {std::string("\x03\xee", 2), 1002},  // 1006 is never sent on the wire
      {std::string("\x03\xf7", 2), 1002},  // 1015 neither
      {std::string("\x00\x00", 2), 1002},
      {"", 1000},                            // no code at all
  };
  for (const auto& c : cases) {
    auto ws = rig.open();
    ASSERT_EQ(rig.nextEvent().kind, SignalingEvent::Kind::peerConnected);
    ws->sendRaw(testing::clientFrame(0x8, c.payload));
    auto reply = ws->readClose();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->closeCode(), c.reply) << c.payload.size();
    // A close with a bad code still ends the peer in the usual way, with one event, which leaves
    // the stream empty for the next round.
    EXPECT_EQ(rig.nextEvent().kind, SignalingEvent::Kind::peerDisconnected);
  }
}

TEST(SignalingStrangers, AClientThatStopsReadingIsDroppedWhileOthersAreServed) {
  ServerRig rig([](LocalSignalingServer::Options& o) { o.limits.writeTimeoutSeconds = 0.3; });
  rig.start();
  auto host = rig.host();
  // 200 requests for the largest file, then half a request, and never a read.
  RawConnection stalled(rig.port(), nullptr, 4096);
  std::string many;
  // Far more data than the socket buffers between the two sides can take, so the server's writes
  // must stall while the client does not read.
  for (int i = 0; i < 200; ++i) many += get("/wallpaper.png", host);
  many += "GET / HTTP/1.1\r\nHost: ";
  stalled.sendBytes(many);
  // Meanwhile the server answers everyone else at once.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rawExchange(rig.port(), get("/", host)).status, 200);
  // The stalled client is dropped: what it reads once it wakes up ends well short
  // of 200 answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(stalled.endsWithin(10));
  EXPECT_LT(stalled.buffer().size(), 100u * 116923u);
}

TEST(SignalingStrangers, SilentAndHalfRequestsCostOnlyTheirOwnSlots) {
  ServerRig rig([](LocalSignalingServer::Options& o) {
    // The two caps work together: 8 connections in total, and 4 from one address. The numbers used
    // below follow from them.
    o.limits.maxConnections = 8;
    o.limits.maxConnectionsPerAddress = 4;
    o.limits.requestTimeoutSeconds = 30;  // the caps, not the timeout, make room here
  });
  rig.start();
  auto host = rig.host();
  auto token = rig.pair();
  auto cookie = "Cookie: " + rig.cookieName() + "=" + token + "\r\n";
  // A paired browser's keep-alive connection, and one of a browser still pairing.
  RawConnection paired(rig.port());
  // Both browser connections complete a request before the strangers arrive. That is what sets
  // them apart from the half requests, which can be pushed out.
  paired.sendBytes(get("/", host, cookie));
  ASSERT_EQ(paired.readResponse().status, 200);
  RawConnection pairing(rig.port(), "127.0.0.9");
  pairing.sendBytes(get("/", host));
  ASSERT_EQ(pairing.readResponse().status, 200);

  // One stranger opens six connections: its own two oldest make room for the rest.
  std::vector<std::unique_ptr<RawConnection>> one;
  for (int i = 0; i < 6; ++i) {
    one.push_back(std::make_unique<RawConnection>(rig.port(), "127.0.0.2"));
    one.back()->sendBytes("GET / HTTP/1.1\r\n");  // half a request
  }
  // With 4 places for this address, the fifth connection ends the first and the sixth ends the
  // second. The third is still open, which the short wait below confirms.
  EXPECT_TRUE(one[0]->endsWithin(5));
  EXPECT_TRUE(one[1]->endsWithin(5));
  EXPECT_FALSE(one[2]->endsWithin(0.2));
  // Strangers on many addresses fill the global cap and displace each other, oldest first.
  std::vector<std::unique_ptr<RawConnection>> many;
  // One connection per address, so the per-address cap plays no part. The two browsers and the
  // four left from above hold 6 of the 8 places; two more fit, and each further one needs a place
  // taken from an older stranger.
  for (int i = 0; i < 24; ++i) many.push_back(std::make_unique<RawConnection>(rig.port(), ("127.0.1." + std::to_string(i + 1)).c_str()));
  EXPECT_FALSE(many.back()->endsWithin(0.2));
  EXPECT_TRUE(many.front()->endsWithin(5));
  // The browsers' connections were never taken: both are still served.
  paired.sendBytes(get("/app.js", host, cookie));
  EXPECT_EQ(paired.readResponse().status, 200);
  pairing.sendBytes(get("/style.css", host));
  EXPECT_EQ(pairing.readResponse().status, 200);
  RawConnection newcomer(rig.port(), "127.0.0.9");
  // The server is full, yet a new connection from the pairing browser's address is served, as a
  // stranger's half request gives way to it.
  newcomer.sendBytes(get("/", host));
  EXPECT_EQ(newcomer.readResponse().status, 200);
}

TEST(SignalingStrangers, ASocketPeerThatStopsReadingIsDroppedAndStopKeepsItsBudget) {
  SocketRig rig([](LocalSignalingServer::Options& o) { o.limits.socketWriteTimeoutSeconds = 0.3; });
  rig.start();
  rig.token = rig.pair();
  rig.events = rig.run(rig.server_->events());
  // Taken after the server is up and before the socket exists, so what is compared at the end is
  // the cost of this one connection.
  auto before = openDescriptors();
  auto ws = std::make_unique<RawWebSocket>(rig.port());
  ASSERT_EQ(ws->upgrade(rig.host(), rig.origin(), rig.cookie()).status, 101);
  auto peer = rig.nextEvent().peer;
  rig.run(rig.server_->send(peer, rig.hello(peer)));
  HostMessage offer = rig.hello(peer);
  offer.type = HostMessageType::offer;
  // Under the 65536-byte message limit but large enough that repeated sends fill the socket
  // buffers, since the client reads nothing.
  offer.sdp = std::string(60000, 's');
  bool failed = false;
  // Up to 200 offers, about 12 MB, which bounds the loop if the deadline did not work. Which send
  // fails depends on the buffer sizes, so any one of them may.
  for (int i = 0; i < 200 && !failed; ++i) {
    try {
      rig.run(rig.server_->send(peer, offer));
    } catch (const std::exception&) {
      failed = true;  // the write deadline ended the socket
    }
  }
  EXPECT_TRUE(failed);
  // The dropped socket is reported like any other lost peer, although the client sent no close.
  auto gone = rig.nextEvent();
  EXPECT_EQ(gone.kind, SignalingEvent::Kind::peerDisconnected);
  // The client still does not read or close, so stop() must not wait for its cooperation.
  auto began = std::chrono::steady_clock::now();
  rig.run(rig.server_->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));  // 2 s grace, generous slack
  // Closes the test's own end, which was not part of the first count. After that the number must
  // fall back to the start value, or the server still holds the dropped connection's descriptor.
  ws.reset();
  EXPECT_TRUE(ServerRig::eventually([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;
}

}  // namespace
}  // namespace quavel
