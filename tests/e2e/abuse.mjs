// Bad input against the real `quavel --autostart` while Debian's headless Chromium
// streams from it, inside a private network namespace. Every attack gets the
// answer the server is meant to give, and after each one the streaming browser
// still receives frames and a tap still lands on the display:
//  - 10,000 wrong pairing codes over hundreds of connections before the browser
//    pairs: three "unauthorized" 401s, then 429 for the rest of the minute (the
//    right code too); once the minute has passed the right code pairs. Once the
//    code is redeemed another 10,000 wrong codes are all refused 401.
//  - 1,000 connections that never send and 1,000 that send half a request: closed
//    at the connection cap or at the request deadline (408 for a half request, and
//    for a request sent a byte at a time); strangers that never read are dropped.
//  - oversized heads (431), oversized bodies (413), a broken request line (400).
//  - WebSocket upgrades by strangers (401, 403, 400; frames sent after the head are
//    never read), a second browser on the taken slot (its code is refused 401).
//  - a second socket with the browser's own session: it takes the slot over
//    (4001 "superseded"), every kind of bad message gets its error reply and the
//    socket stays open; every kind of bad frame closes it with its code (1002,
//    1003, 1009), a close is echoed without a reserved code, and a message sent
//    before the host's hello is closed 1008 "hello required". The browser then
//    reloads and streams again on the same display.
// Afterwards quavel holds no more descriptors and threads than before, and
// neither its log nor its QA state file holds the code or the session token.
//
//   node abuse.mjs --quavel PATH --watcher PATH --painter PATH [--artifacts DIR]
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { check, startHost } from "./lib/browser.mjs";
import { setUpNamespaceLink } from "./lib/netns.mjs";
import { browserFor, gatherEvents, startQuavel, startWatcher, videoState, waitForVideo } from "./lib/quavel_app.mjs";
import { RawSocket, clientFrame, exchange, neverReading, pairFlood, parseResponse, strangerAddress, upgradeRequest } from
  "./abuse_wire.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const artifacts = option("artifacts", path.resolve("artifacts"));
fs.mkdirSync(artifacts, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.log(`[${(performance.now() / 1000).toFixed(1)}s]`, ...a);

// The web client's texts for the pairing answers and the take-over.
const TEXT = {
  codeWrong: "코드가 맞지 않습니다. 컴퓨터에 표시된 코드를 다시 확인하세요.",
  codeLocked: "잘못된 코드를 여러 번 입력했습니다. 잠시 후 다시 시도하세요.",
  superseded: "다른 브라우저에서 이 화면에 연결했습니다. 다시 사용하려면 새로 고침하세요.",
};
const UNAUTHORIZED = '{"error":"unauthorized"}';
const MALFORMED = '{"error":"malformed"}';
const LOCKOUT_MS = 60000;
const VIEWPORT = { width: 960, height: 540 };

const { hostAddress } = setUpNamespaceLink();
let app;
let chromium;
let watcher;
let painter;
let failed = false;
try {
  app = await startQuavel({ quavel: option("quavel"), hostAddress, artifacts });
  const url = app.url;
  const port = Number(new URL(url).port);
  const authority = new URL(url).host;
  const code = app.code();
  const target = { host: hostAddress, port };
  log(`quavel ${app.pid} listening on ${url}`);

  chromium = await browserFor("debian", artifacts);
  const context = await chromium.browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1 });
  let page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(url + "/");
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });

  // Watches the stream from inside the page while the attacks run: the longest
  // time between two presented frames, and every state the page left streaming for.
  async function watchStream(p) {
    await p.evaluate(() => {
      const v = document.querySelector("#screen");
      const w = (window.__stream = { last: performance.now(), maxGap: 0, states: [] });
      const onFrame = () => {
        const t = performance.now();
        w.maxGap = Math.max(w.maxGap, t - w.last);
        w.last = t;
        v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
      new MutationObserver(() => {
        const state = document.body.getAttribute("data-state");
        if (state !== "streaming") w.states.push(state);
      }).observe(document.body, { attributes: true, attributeFilter: ["data-state"] });
    });
  }
  // What the page saw since the last call, and a fresh start.
  async function streamSince(p) {
    return p.evaluate(() => {
      const w = window.__stream;
      const t = performance.now();
      const seen = { maxGap: Math.max(w.maxGap, t - w.last), states: w.states.splice(0) };
      w.maxGap = 0;
      return seen;
    });
  }

  // Submits a code in the page; returns the /pair answer's status.
  async function submitCode(p, value) {
    await p.fill("#pair-code", value);
    const answer = p.waitForResponse((r) => r.url().endsWith("/pair"), { timeout: 10000 });
    await p.click("#pair-submit");
    return (await answer).status();
  }
  async function pairMessage(p, text) {
    await p.waitForFunction((t) => document.querySelector("#pair-message").textContent === t, text, { timeout: 5000 });
  }

  // ---- the lock-out, before anyone has paired -------------------------------
  const wrongCodes = (n) => Array.from({ length: n }, () => {
    let c;
    do c = String(crypto.randomInt(0, 1000000)).padStart(6, "0"); while (c === code);
    return c;
  });
  const epoch = performance.now();
  const first = await pairFlood({ ...target, authority, codes: wrongCodes(10000), parallel: 32, perConnection: 25, epoch });
  const byStatus = (answers) => answers.reduce((m, a) => ((m[a.status] = (m[a.status] || 0) + 1), m), {});
  log(`10,000 wrong codes before pairing over ${first.connections} connections: ${JSON.stringify(byStatus(first.answers))}`);
  check(first.answers.length === 10000, `every wrong code answered (${first.answers.length})`);
  const refused = first.answers.filter((a) => a.status === 401);
  check(refused.length === 3, `exactly three wrong codes answered 401 before the lock-out (${refused.length})`);
  check(first.answers.filter((a) => a.status === 429).length === 9997, "every later attempt answered 429");
  for (const a of first.answers) {
    check(a.reason === (a.status === 401 ? "Unauthorized" : "Too Many Requests"), `reason phrase: ${a.status} ${a.reason}`);
    check(a.contentType === "application/json" && a.body === UNAUTHORIZED, `JSON error body: ${a.contentType} ${a.body}`);
  }
  // The lock was set when the third refusal was decided, before its answer arrived.
  const lockEndsBy = epoch + Math.max(...refused.map((a) => a.at)) + LOCKOUT_MS;
  // Inside the minute the right code is locked out too, and the page says so.
  check(await submitCode(page, code) === 429, "the right code inside the minute is answered 429");
  await pairMessage(page, TEXT.codeLocked);
  check(app.qaState().pairingCode === code, "the code is still the one in effect");
  log(`locked out; waiting ${((lockEndsBy - performance.now()) / 1000).toFixed(1)} s for the minute to pass`);
  await sleep(Math.max(0, lockEndsBy - performance.now()) + 500);
  check(await submitCode(page, code) === 200, "the right code pairs once the minute has passed");
  const paired = performance.now();
  await waitForVideo(page, VIEWPORT.width, VIEWPORT.height, { frames: 1, timeout: 40000 });
  await watchStream(page);
  const token = (await context.cookies()).find((c) => c.name === `quavel_session_${port}`)?.value;
  check(token && token.length === 44, "the browser holds the session cookie");
  const secrets = [code, token];

  // ---- the streaming session and how it is watched -----------------------------
  watcher = startWatcher(app, option("watcher"));
  let display = null;
  async function attach() {
    let found = null;
    for (let i = 0; i < 50 && !found; i++) {
      found = (await watcher.list()).find((d) => d.creatorPid === app.pid && d.width === VIEWPORT.width &&
        d.height === VIEWPORT.height);
      if (!found) await sleep(100);
    }
    check(found, "the streamed display is one of quavel's");
    if (display !== found.display) {
      display = found.display;
      check((await watcher.watch(display)).ok, "watching the streamed display");
      if (painter) await painter.stop();
      painter = startHost("/usr/bin/env", ["-i", `XDG_RUNTIME_DIR=${app.env.XDG_RUNTIME_DIR}`, option("painter"),
        String(display), String(VIEWPORT.width), String(VIEWPORT.height), "30"], { stdin: true });
      const painting = await painter.waitFor((l) => l.event === "painting" || l.event === "failed", 10000, "painter");
      check(painting.event === "painting", "painting the streamed display");
    }
    return display;
  }
  const firstDisplay = await attach();
  let taps = 0;
  // Frames keep arriving and a tap lands where it was made.
  async function unharmed(after) {
    const during = await streamSince(page);
    check(during.states.length === 0, `during ${after}: the page kept streaming (it showed ${during.states.join(", ")})`);
    check(during.maxGap < 2000, `during ${after}: frames kept arriving (longest gap ${during.maxGap.toFixed(0)} ms)`);
    const before = await videoState(page);
    await sleep(1500);
    const now = await videoState(page);
    check(now && !now.paused && now.w === VIEWPORT.width && now.h === VIEWPORT.height,
      `after ${after}: video plays at ${VIEWPORT.width}x${VIEWPORT.height}: ${JSON.stringify(now)}`);
    check(now.frames >= before.frames + 10, `after ${after}: frames keep arriving (${before.frames} -> ${now.frames})`);
    taps++;
    const at = { x: 60 + ((taps * 97) % (VIEWPORT.width - 120)), y: 60 + ((taps * 53) % (VIEWPORT.height - 120)) };
    await page.mouse.click(at.x, at.y);
    const seen = await gatherEvents(watcher, display, (ev) => ev.some((e) => e.type === "release" && e.button === 1));
    check(seen.events.some((e) => e.type === "press" && e.button === 1) &&
      seen.events.some((e) => e.type === "release" && e.button === 1), `after ${after}: the tap arrived`);
    check(seen.pointer && Math.abs(seen.pointer[0] - at.x) <= 2 && Math.abs(seen.pointer[1] - at.y) <= 2,
      `after ${after}: the tap landed at ${JSON.stringify(at)}: ${JSON.stringify(seen.pointer)}`);
    log(`after ${after}: longest gap between frames ${during.maxGap.toFixed(0)} ms; ` +
      `${now.frames - before.frames} frames in 1.5 s, tap at ${at.x},${at.y}`);
  }
  await unharmed("pairing");
  // The browser's spare HTTP connections are closed after the server's 10 s idle
  // deadline; count from there.
  await sleep(Math.max(0, paired + 12000 - performance.now()));
  const baseline = { fds: app.fdCount(), threads: app.threadCount() };
  const baselineHoldings = holdingsOf(app.pid);
  log(`baseline while streaming: ${baseline.fds} descriptors, ${baseline.threads} threads`);

  // ---- 10,000 wrong codes while streaming -----------------------------------------
  // The code was redeemed: every attempt is refused 401 and none counts towards a lock-out.
  // Meanwhile 20 strangers ask for the wallpaper a hundred times each and never read.
  const stalledSince = performance.now();
  const stalled = await Promise.all(Array.from({ length: 20 }, (_, i) => neverReading({ ...target,
    localAddress: strangerAddress(i * 5), send: `GET /wallpaper.png HTTP/1.1\r\nHost: ${authority}\r\n\r\n`.repeat(100) })));
  const markers = Array.from({ length: 20 }, (_, i) => `zq-marker-${i}-${crypto.randomBytes(6).toString("hex")}`);
  const second = await pairFlood({ ...target, authority, codes: [...wrongCodes(9980), ...markers, code].slice(-10000),
    parallel: 32, perConnection: 25, epoch });
  log(`10,000 codes while streaming: ${JSON.stringify(byStatus(second.answers))}`);
  check(second.answers.length === 10000, "every code answered");
  for (const a of second.answers) {
    check(a.status === 401 && a.reason === "Unauthorized" && a.body === UNAUTHORIZED,
      `a redeemed slot refuses every code 401: ${a.status} ${a.body}`);
  }
  // A client that stops reading is dropped at the write deadline (5 s), not waited for.
  await sleep(Math.max(0, stalledSince + 8000 - performance.now()));
  const withStalled = app.fdCount();
  log(`20 strangers that never read, after 8 s: ${withStalled} descriptors (baseline ${baseline.fds})`);
  check(withStalled <= baseline.fds + 5, `the strangers that never read were dropped (${withStalled} descriptors)`);
  for (const socket of stalled) socket.destroy();
  await unharmed("10,000 codes and 20 strangers that never read");

  // ---- half requests under the cap; oversized heads and bodies -----------------------
  const head = (lines) => lines.join("\r\n") + "\r\n\r\n";
  const base = [`Host: ${authority}`, `Origin: http://${authority}`];
  const oversized = [
    // [what, bytes to send, expected status, expected body or null, whether the server
    // ends the connection: it keeps it when the request was read whole and in order]
    ["a head over 16 KiB", head(["GET / HTTP/1.1", ...base, `X-Big: ${"a".repeat(20000)}`]), 431, null],
    ["65 header fields", head(["GET / HTTP/1.1", ...base, ...Array.from({ length: 65 }, (_, i) => `X-F${i}: v`)]), 431, null],
    ["a pairing body of 1,025 bytes", head(["POST /pair HTTP/1.1", ...base, "Content-Type: application/json",
      "Content-Length: 1025"]) + JSON.stringify({ code: "1".repeat(1014) }).padEnd(1025, " "), 413, MALFORMED, false],
    ["a pairing body announced at 50 MB", [head(["POST /pair HTTP/1.1", ...base, "Content-Length: 50000000"]),
      Buffer.alloc(20000, 0x61)], 413, MALFORMED],
    ["a chunked pairing body of 8 KiB", head(["POST /pair HTTP/1.1", ...base, "Transfer-Encoding: chunked"]) +
      `2000\r\n${"b".repeat(0x2000)}\r\n0\r\n\r\n`, 413, MALFORMED],
    ["a client-log body of 6,000 bytes without a session", head(["POST /clientlog HTTP/1.1", ...base,
      "Content-Length: 6000"]) + "c".repeat(6000), 401, UNAUTHORIZED],
    ["a pairing body nested 1,000 deep", head(["POST /pair HTTP/1.1", ...base, "Content-Length: 1000"]) +
      "[".repeat(1000), 400, MALFORMED, false],
    ["a pairing code as a number", head(["POST /pair HTTP/1.1", ...base, "Content-Length: 15"]) + '{"code":123456}',
      400, MALFORMED, false],
    ["a broken request line", "GARBAGE\r\n\r\n", 400, null],
    ["a folded header line", head(["GET / HTTP/1.1", ...base, "X-A: 1", " folded"]), 400, null],
    ["a body on an unknown route", head(["POST /upload HTTP/1.1", ...base, "Connection: close", "Content-Length: 4000"]) +
      "d".repeat(4000), 404, null],
  ];
  const halfRequests = Array.from({ length: 30 }, (_, i) =>
    exchange({ ...target, localAddress: strangerAddress(i), send: `GET / HTTP/1.1\r\nHost: ${authority}\r\nX-Half: `,
      timeoutMs: 20000 }));
  const oversizedRuns = oversized.map(([what, send, status, body, closes = true], i) =>
    exchange({ ...target, localAddress: strangerAddress(40 + i), send, timeoutMs: 5000, closeWithinMs: 1000 })
      .then((r) => ({ what, status, body, closes, r })));
  for (const { what, status, body, closes, r } of await Promise.all(oversizedRuns)) {
    const answer = parseResponse(r.bytes);
    check(answer && answer.status === status, `${what}: answered ${status} (${answer ? answer.status : "nothing"})`);
    if (body !== null) check(answer.body.toString() === body, `${what}: body ${body} (${answer.body})`);
    check(r.closed === closes, `${what}: the connection was ${closes ? "" : "not "}ended (${r.closed})`);
  }
  // A whole request sent one byte every 300 ms does not buy more time than half a one.
  const trickled = Array.from({ length: 5 }, (_, i) => exchange({ ...target, localAddress: strangerAddress(30 + i),
    send: head(["GET / HTTP/1.1", ...base, "X-Slow: 1"]), trickleMs: 300, timeoutMs: 20000 }));
  const slow = await Promise.all([...halfRequests, ...trickled]);
  log(`half requests answered after ${Math.max(...slow.slice(0, 30).map((r) => r.ms))} ms, ` +
    `trickled ones after ${Math.max(...slow.slice(30).map((r) => r.ms))} ms`);
  for (const r of slow) {
    const answer = parseResponse(r.bytes);
    check(answer && answer.status === 408 && answer.reason === "Request Timeout" && r.closed,
      `half a request is answered 408 and closed: ${r.bytes.toString().slice(0, 40)}`);
    check(r.ms < 15000, `answered 408 at the request deadline (${r.ms} ms)`);
  }
  log(`${oversized.length} oversized or broken requests, 30 half requests and 5 trickled requests answered`);
  await unharmed("oversized requests and half requests");

  // ---- 1,000 silent connections and 1,000 half requests at once ------------------------
  const crowd = [];
  for (let i = 0; i < 1000; i++) crowd.push(exchange({ ...target, localAddress: strangerAddress(i), timeoutMs: 25000 }));
  for (let i = 0; i < 1000; i++) {
    crowd.push(exchange({ ...target, localAddress: strangerAddress(i), timeoutMs: 25000,
      send: `GET / HTTP/1.1\r\nHost: ${authority}\r\nX-Half: ` }));
  }
  const crowdEnd = await Promise.all(crowd);
  const silent = crowdEnd.slice(0, 1000);
  const half = crowdEnd.slice(1000);
  check(silent.every((r) => r.closed && r.bytes.length === 0), "every silent connection is closed without a byte");
  let timedOut = 0;
  for (const r of half) {
    check(r.closed, "every half request is closed");
    if (r.bytes.length === 0) continue;  // made room for a newer connection at the cap
    const answer = parseResponse(r.bytes);
    check(answer && answer.status === 408, `a half request that kept its slot is answered 408: ${r.bytes.toString().slice(0, 40)}`);
    timedOut++;
  }
  log(`1,000 silent and 1,000 half connections closed (${timedOut} answered 408, the rest displaced at the cap)`);
  await unharmed("2,000 idle connections");

  // ---- WebSocket upgrades by strangers ------------------------------------------------
  const badFrames = Buffer.concat([clientFrame(0x3, "x"), clientFrame(1, "{}", { mask: false }),
    clientFrame(1, "", { length: 2 ** 40 })]);
  const upgrades = [
    ["no session cookie, with bad frames after the head", [upgradeRequest(authority), badFrames], 401],
    ["a forged session cookie", upgradeRequest(authority, { cookie: `quavel_session_${port}=${crypto.randomBytes(32).toString("base64")}` }), 401],
    ["the session cookie twice", upgradeRequest(authority, { cookie: `quavel_session_${port}=a; quavel_session_${port}=a` }), 401],
    ["another origin", upgradeRequest(authority, { origin: "http://10.77.0.9:80" }), 403],
    ["no origin", upgradeRequest(authority, { origin: null }), 403],
    ["a bad key", upgradeRequest(authority, { key: "short" }), 400],
  ];
  const upgradeRuns = upgrades.map(([what, send, status], i) =>
    exchange({ ...target, localAddress: strangerAddress(60 + i), send, timeoutMs: 10000 }).then((r) => ({ what, status, r })));
  for (const { what, status, r } of await Promise.all(upgradeRuns)) {
    const answer = parseResponse(r.bytes);
    check(answer && answer.status === status, `upgrade with ${what}: ${status} (${answer ? answer.status : "nothing"})`);
    if (status !== 400) {
      check(answer.headers.connection?.[0] === "close" && answer.headers["content-length"]?.[0] === "0",
        `upgrade with ${what}: "connection: close" and "content-length: 0"`);
      check(answer.rest.length === 0, `upgrade with ${what}: nothing after the refusal`);
    }
    check(r.closed, `upgrade with ${what}: the connection was closed`);
  }
  const plainSignal = parseResponse((await exchange({ ...target, localAddress: strangerAddress(70),
    send: head(["GET /signal HTTP/1.1", ...base, "Connection: close"]) })).bytes);
  check(plainSignal && plainSignal.status === 404, "GET /signal without an upgrade answers 404");
  await unharmed("strangers' upgrades");

  // ---- a second browser on the taken slot -----------------------------------------------
  const otherContext = await chromium.browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1 });
  const other = await otherContext.newPage();
  await other.goto(url + "/");
  await other.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  check(await submitCode(other, code) === 401, "the redeemed code is refused to a second browser");
  await pairMessage(other, TEXT.codeWrong);
  check(await submitCode(other, wrongCodes(1)[0]) === 401, "a wrong code is refused to the second browser");
  await otherContext.close();
  await unharmed("a second browser");

  // ---- a second socket with the browser's own session ------------------------------------
  const cookie = `quavel_session_${port}=${token}`;
  let rawCount = 0;
  // Opens the socket, answers the host's challenges, and waits for its hello.
  async function sessionSocket() {
    const s = new RawSocket({ ...target, localAddress: strangerAddress(80 + (rawCount++ % 10)) });
    const answer = await s.open(upgradeRequest(authority, { cookie }));
    check(answer.status === 101, `the session's second socket is upgraded (${answer.status})`);
    const hello = await s.message((m) => m.type === "hello", 10000);
    check(hello, "the host greets the second socket");
    s.peer = { v: 1, sessionId: hello.sessionId, peerId: hello.peerId, generation: hello.generation };
    s.seq = 0;
    s.next = (type, payload) => ({ ...s.peer, type, seq: ++s.seq, ...payload });
    let answered = 0;
    s.answerChallenges = setInterval(() => {
      for (const m of s.messages.filter((m) => m.type === "challenge").slice(answered)) {
        s.text(s.next("health", { nonce: m.nonce, visible: true }));
        answered++;
      }
    }, 50);
    return s;
  }
  const endSocket = (s) => {
    clearInterval(s.answerChallenges);
    s.destroy();
  };
  const hijack = await sessionSocket();
  await page.waitForFunction(() => document.body.getAttribute("data-state") === "superseded", null, { timeout: 10000 });
  check((await page.textContent("#overlay-text")).trim() === TEXT.superseded, "the browser shows that it was taken over");

  // Bad messages: each gets its error reply and the socket stays open.
  const errorsBefore = () => hijack.messages.filter((m) => m.type === "error").length;
  async function expectError(what, send, codeWanted, requestSeq) {
    const n = errorsBefore();
    send();
    const reply = await hijack.until((s) => s.messages.filter((m) => m.type === "error")[n], 5000);
    check(reply && reply.code === codeWanted, `${what}: error "${codeWanted}" (${JSON.stringify(reply)})`);
    check(reply.sessionId === hijack.peer.sessionId && reply.peerId === hijack.peer.peerId, `${what}: for this peer`);
    if (requestSeq === undefined) check(!("requestSeq" in reply), `${what}: no requestSeq`);
    else check(reply.requestSeq === requestSeq, `${what}: requestSeq ${requestSeq} (${reply.requestSeq})`);
  }
  const env = () => ({ ...hijack.peer, seq: ++hijack.seq });
  await expectError("text that is not JSON", () => hijack.text("{not json"), "malformed");
  await expectError("text that is not UTF-8", () => hijack.write(clientFrame(1, Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x7d]))), "malformed");
  await expectError("a JSON array", () => hijack.text("[1,2,3]"), "malformed");
  await expectError("an unknown type", () => hijack.text({ ...env(), type: "bogus" }), "malformed");
  await expectError("version 2", () => hijack.text({ ...env(), v: 2, type: "health", nonce: "n", visible: true }), "malformed");
  await expectError("a missing payload field", () => hijack.text({ ...env(), type: "health", nonce: "n" }), "malformed");
  await expectError("an extra field", () => hijack.text({ ...env(), type: "health", nonce: "n", visible: true, extra: 1 }), "malformed");
  await expectError("a null value", () => hijack.text({ ...env(), type: "health", nonce: null, visible: true }), "malformed");
  await expectError("generation 0", () => hijack.text({ ...env(), generation: 0, type: "health", nonce: "n", visible: true }), "malformed");
  await expectError("a host message type", () => hijack.text({ ...env(), type: "hello" }), "malformed");
  await expectError("a repeated key", () => {
    const m = env();
    hijack.text(`{"v":1,"v":1,"type":"reception","sessionId":"${m.sessionId}","peerId":"${m.peerId}",` +
      `"generation":${m.generation},"seq":${m.seq},"visible":true}`);
  }, "malformed");
  await expectError("a sequence number beyond 2^53 - 1", () => hijack.text({ ...env(), seq: 2 ** 53, type: "reception", visible: true }), "malformed");
  await expectError("a fractional generation", () => hijack.text({ ...env(), generation: 1.5, type: "reception", visible: true }), "malformed");
  await expectError("JSON nested 60,000 deep", () => hijack.text("[".repeat(60000) + "]".repeat(5000)), "malformed");
  await expectError("pointer input on the socket", () => hijack.text({ ...env(), type: "input", action: "tap", x: 0.5, y: 0.5,
    geometryGeneration: 1, nonce: "n" }), "unauthorized");
  await expectError("an ice candidate frame over 4,096 bytes", () => hijack.text({ ...env(), type: "ice-candidate",
    candidate: "candidate:" + "a".repeat(4080), sdpMid: "0", sdpMLineIndex: 0 }), "malformed");
  await expectError("a text frame of exactly 65,536 bytes", () => hijack.text(`"${"e".repeat(65534)}"`), "malformed");
  // Valid messages out of order: a sequence number used already, another generation, another session.
  const used = hijack.seq + 1;
  hijack.text({ ...hijack.peer, seq: used, type: "reception", visible: true });
  hijack.seq = used;
  await expectError("a sequence number used already", () => hijack.text({ ...hijack.peer, seq: used, type: "reception", visible: true }), "stale", used);
  const otherGeneration = { ...env(), generation: hijack.peer.generation + 5, type: "reception", visible: true };
  await expectError("another generation", () => hijack.text(otherGeneration), "stale", otherGeneration.seq);
  const otherSession = { ...env(), sessionId: "00000000-0000-4000-8000-000000000000", type: "reception", visible: true };
  await expectError("another session", () => hijack.text(otherSession), "stale", otherSession.seq);
  // An answer and an ice candidate before any offer are taken without a reply (the
  // host refuses them itself, keeping the display); the socket is still open.
  hijack.text({ ...env(), type: "answer", sdp: "v=0\r\n" });
  hijack.text({ ...env(), type: "ice-candidate", candidate: "candidate:1 1 udp 1 10.77.0.2 9 typ host", sdpMid: "0", sdpMLineIndex: 0 });
  hijack.write(clientFrame(0x9, "still-open"));
  const pong = await hijack.until((s) => s.frames.find((f) => f.opcode === 0xa), 5000);
  check(pong && pong.payload.toString() === "still-open" && !hijack.closed, "after every bad message the socket is open (ping answered)");
  endSocket(hijack);
  log("bad messages on the session's second socket answered");

  // Bad frames: each closes its socket with its code.
  const frameCases = [
    ["a binary frame", clientFrame(0x2, "bin"), 1003],
    ["a continuation frame", clientFrame(0x0, "cont"), 1003],
    ["a text frame of 65,537 bytes", clientFrame(1, "f".repeat(65537)), 1009],
    ["an unmasked frame", clientFrame(1, "{}", { mask: false }), 1002],
    ["an unknown opcode", clientFrame(0x3, "x"), 1002],
    ["an unknown control opcode", clientFrame(0xb, "x"), 1002],
    ["a fragmented ping", clientFrame(0x9, "p", { fin: false }), 1002],
    ["a ping of 126 bytes", clientFrame(0x9, "p".repeat(126)), 1002],
    ["a reserved bit", clientFrame(1, "{}", { rsv: 4 }), 1002],
    ["a length with its top bit set", clientFrame(1, "", { length: 2n ** 63n, longForm: 64 }).subarray(0, 14), 1002],
    ["a length in a longer form than needed", clientFrame(1, "{}", { longForm: 16 }), 1002],
    ["a close frame of one byte", clientFrame(0x8, Buffer.from([3])), 1002],
    ["a fragmented message", Buffer.concat([clientFrame(1, '{"v":', { fin: false }), clientFrame(0x0, "1}")]), 1003],
    // The browser's own close is echoed, never with a code reserved from the wire.
    ["a close with the reserved code 1005", clientFrame(0x8, Buffer.from([0x03, 0xed])), 1002, true],
    ["a close with code 1000", clientFrame(0x8, Buffer.from([0x03, 0xe8])), 1000, true],
    ["a close with code 4999", clientFrame(0x8, Buffer.from([0x13, 0x87, 0x62, 0x79, 0x65])), 4999, true],
  ];
  const closeTimes = [];
  for (const [what, bytes, codeWanted, ownClose] of frameCases) {
    const s = await sessionSocket();
    s.write(bytes);
    const close = await s.closeFrame(5000);
    check(close && close.code === codeWanted, `${what}: closed with ${codeWanted} (${close ? close.code : "no close frame"})`);
    // Answered as a browser does, the server's close ends the connection at once.
    if (!ownClose) {
      const asked = Buffer.alloc(2);
      asked.writeUInt16BE(codeWanted);
      s.write(clientFrame(0x8, asked));
    }
    const began = performance.now();
    check(await s.ended(5000), `${what}: the connection ended`);
    closeTimes.push(performance.now() - began);
    endSocket(s);
  }
  log(`${frameCases.length} bad frames closed their sockets with their codes ` +
    `(connections ended within ${Math.max(...closeTimes).toFixed(0)} ms of the answered close)`);

  // A bad message sent together with the upgrade may reach the server before the
  // host's hello: then the socket is closed 1008 "hello required"; if the hello was
  // written first, the message gets its error reply like any other.
  {
    const s = new RawSocket({ ...target, localAddress: strangerAddress(95) });
    const answer = await s.open(Buffer.concat([Buffer.from(upgradeRequest(authority, { cookie })), clientFrame(1, "{early")]));
    check(answer.status === 101, `the early socket is upgraded (${answer.status})`);
    const outcome = await s.until((x) => x.frames.find((f) => f.opcode === 8) || x.messages.find((m) => m.type === "error"), 5000);
    check(outcome, "a message before the hello is answered");
    if (outcome.opcode === 8) {
      check(outcome.code === 1008 && outcome.reason === "hello required", `before the hello: 1008 "hello required" (${outcome.code} ${outcome.reason})`);
      check(!s.messages.some((m) => m.type === "hello"), "closed for want of a hello that had not been written");
    } else {
      check(outcome.code === "malformed" && s.messages.findIndex((m) => m.type === "hello") === 0, `after the hello: "malformed" (${JSON.stringify(outcome)})`);
    }
    log(`a message sent with the upgrade: ${outcome.opcode === 8 ? "closed 1008 \"hello required\"" : "the hello came first; \"malformed\""}`);
    s.destroy();
  }

  // The browser takes its slot back with a reload and streams on the same display.
  await page.reload();
  await waitForVideo(page, VIEWPORT.width, VIEWPORT.height, { frames: 1, timeout: 40000 });
  await watchStream(page);
  check(await attach() === firstDisplay, "the browser came back to the display it had");
  await unharmed("the second socket");
  check(pageErrors.length === 0, `no page errors: ${pageErrors.join("; ")}`);

  // ---- what the process holds afterwards ----------------------------------------------
  let after = { fds: app.fdCount(), threads: app.threadCount() };
  for (let i = 0; i < 60 && (after.fds > baseline.fds || after.threads > baseline.threads); i++) {
    await sleep(500);
    after = { fds: app.fdCount(), threads: app.threadCount() };
  }
  log(`afterwards: ${after.fds} descriptors, ${after.threads} threads (baseline ${baseline.fds}, ${baseline.threads})`);
  if (after.fds > baseline.fds || after.threads > baseline.threads) {
    // Name what was kept, so a failure says which piece held on to it.
    const now = holdingsOf(app.pid);
    log(`kept beyond the baseline: ${JSON.stringify(holdingsBeyond(baselineHoldings, now))}`);
  }
  check(after.fds <= baseline.fds, `no descriptor kept (${after.fds} > ${baseline.fds})`);
  check(after.threads <= baseline.threads, `no thread kept (${after.threads} > ${baseline.threads})`);

  const qa = fs.readFileSync(app.qaPath, "utf8");
  check(app.qaState().pairingCode === null, `the QA state shows no code once it was redeemed: ${qa}`);
  await page.close();
  await chromium.close();
  chromium = null;
  if (painter) await painter.stop();
  painter = null;
  await watcher.stop();
  watcher = null;
  await app.stop();
  const logText = app.log();
  check(logText.length > 0, "the log was written");
  for (const s of [...secrets, ...markers]) {
    check(!logText.includes(s), `the log holds no ${s === code ? "pairing code" : s === token ? "session token" : "code sent"}`);
    check(!qa.includes(s), "the QA state holds no secret");
  }
  console.log("ok: bad input was answered as specified and the streaming session was unharmed");
} catch (e) {
  failed = true;
  console.error(`abuse e2e: FAILED: ${e.stack || e.message}`);
  if (app) console.error(app.output().slice(-3000));
} finally {
  if (chromium) await chromium.close();
  if (painter) await painter.stop();
  if (watcher) await watcher.stop();
  if (app) await app.kill({ failed });
}
process.exit(failed ? 1 : 0);

// Thread names and descriptor targets of a process, read from /proc; a thread or
// descriptor that ends mid-read is simply not listed.
function holdingsOf(pid) {
  const read = (f) => { try { return fs.readFileSync(f, "utf8").trim(); } catch { return null; } };
  const list = (d) => { try { return fs.readdirSync(d); } catch { return []; } };
  const threads = list(`/proc/${pid}/task`).map((t) => read(`/proc/${pid}/task/${t}/comm`)).filter((x) => x !== null);
  const fds = list(`/proc/${pid}/fd`).map((f) => { try { return fs.readlinkSync(`/proc/${pid}/fd/${f}`).replace(/\[\d+\]$/, "[]"); } catch { return null; } })
    .filter((x) => x !== null);
  return { threads, fds };
}
function holdingsBeyond(before, after) {
  const beyond = (a, b) => {
    const left = [...a];
    return b.filter((x) => { const i = left.indexOf(x); if (i >= 0) { left.splice(i, 1); return false; } return true; });
  };
  return { threads: beyond(before.threads, after.threads), fds: beyond(before.fds, after.fds) };
}
