// The web client's handling of the host's candidates, against the real gate and
// signaling server (signaling_test_host sends what the test tells it to): a
// candidate that comes before its offer waits and is added once the offer is
// applied; one of another negotiation (another user fragment) is never added to this offer's connection but waits for its own;
// the wait is bounded. And three wrong codes lock pairing: the lock-out is logged
// once, without the code.
//
//   node web_client_candidates.mjs --host PATH --web DIR --artifacts DIR [--browser debian|old]
import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, startHost } from "./lib/browser.mjs";
import { setUpNamespaceLink } from "./lib/netns.mjs";
import { browserFor } from "./lib/quavel_app.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const hostPath = option("host");
const webDir = option("web");
const artifacts = path.resolve(option("artifacts", "artifacts"));
const which = option("browser", "debian");
mkdirSync(artifacts, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Records, in order, every remote description applied and every candidate added,
// with the connection they went to.
function recordPeerConnections() {
  window.__rtc = [];
  const ids = new WeakMap();
  let next = 0;
  const id = (pc) => {
    if (!ids.has(pc)) ids.set(pc, ++next);
    return ids.get(pc);
  };
  const P = RTCPeerConnection.prototype;
  const setRemote = P.setRemoteDescription;
  P.setRemoteDescription = function (d) {
    const pc = id(this);
    return setRemote.call(this, d).then((r) => {
      window.__rtc.push({ what: "remote", pc });
      return r;
    });
  };
  const add = P.addIceCandidate;
  P.addIceCandidate = function (c) {
    window.__rtc.push({ what: "add", pc: id(this), candidate: c && c.candidate, applied: !!this.remoteDescription });
    return add.call(this, c);
  };
}

// An offer as a host would send it: video to receive, a data channel, no candidates.
async function makeOffer(page) {
  return page.evaluate(async () => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    pc.addTransceiver("video", { direction: "sendonly" });
    pc.createDataChannel("input");
    const offer = await pc.createOffer();
    pc.close();
    return { sdp: offer.sdp, ufrag: /^a=ice-ufrag:(\S+)/m.exec(offer.sdp)[1] };
  });
}

const candidate = (port, ufrag) =>
  `candidate:${port} 1 udp 2122260223 10.77.0.1 ${port} typ host generation 0 ufrag ${ufrag} network-id 1`;

setUpNamespaceLink();
const host = startHost(hostPath, ["--web", webDir, "--code", "482913"], { stdin: true });
let chromium;
let commands = 0;
async function command(c) {
  const id = ++commands;
  host.send(c);
  const answer = await host.waitFor((l) => (l.event === "done" || l.event === "failed") && !l.taken, 10000, c.cmd);
  answer.taken = id;
  check(answer.event === "done", `${c.cmd}: ${JSON.stringify(answer)}`);
  return answer;
}

try {
  const listening = await host.waitFor((l) => l.event === "listening" || l.event === "start-failed");
  check(listening.event === "listening", `host started: ${JSON.stringify(listening)}`);
  chromium = await browserFor(which, artifacts);
  const context = await chromium.browser.newContext({ viewport: { width: 800, height: 480 } });
  await context.addInitScript(recordPeerConnections);
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(listening.origin + "/");
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  await page.fill("#pair-code", listening.code);
  await page.click("#pair-submit");
  const peer = await host.waitFor((l) => l.event === "peerConnected", 15000, "peerConnected");
  await host.waitFor((l) => l.event === "control" && l.message.type === "viewport", 15000, "viewport");
  const events = () => page.evaluate(() => window.__rtc);
  const addsOf = (list, port) => list.filter((e) => e.what === "add" && e.candidate && e.candidate.includes(` ${port} typ`));

  // ---- the first negotiation: candidates before the offer ----
  const first = await makeOffer(page);
  await command({ cmd: "ice-candidate", candidate: candidate(50001, first.ufrag) });
  await command({ cmd: "ice-candidate", candidate: candidate(50002, "stale0") });  // an earlier connection's
  await sleep(300);
  check((await events()).length === 0, `nothing is added without an offer: ${JSON.stringify(await events())}`);
  await command({ cmd: "offer", sdp: first.sdp });
  await host.waitFor((l) => l.event === "control" && l.message.type === "answer", 15000, "the answer");
  await command({ cmd: "ice-candidate", candidate: candidate(50004, first.ufrag) });  // after the offer
  await page.waitForFunction(() => window.__rtc.filter((e) => e.what === "add").length >= 2, null, { timeout: 5000 });
  await sleep(300);
  let seen = await events();
  const remoteAt = seen.findIndex((e) => e.what === "remote");
  check(remoteAt >= 0, `the offer was applied: ${JSON.stringify(seen)}`);
  const early = addsOf(seen, 50001);
  check(early.length === 1 && early[0].pc === seen[remoteAt].pc && early[0].applied &&
    seen.indexOf(early[0]) > remoteAt, `the early candidate is added once its offer is applied: ${JSON.stringify(seen)}`);
  check(addsOf(seen, 50004).length === 1, `a candidate after the offer is added: ${JSON.stringify(seen)}`);
  check(addsOf(seen, 50002).length === 0, `another connection's candidate is not added: ${JSON.stringify(seen)}`);

  // ---- the next negotiation: its candidate comes while this offer's connection lives ----
  const second = await makeOffer(page);
  await command({ cmd: "ice-candidate", candidate: candidate(50005, second.ufrag) });
  await sleep(300);
  check(addsOf(await events(), 50005).length === 0, "the next offer's candidate waits for it");
  await command({ cmd: "offer", sdp: second.sdp });
  await page.waitForFunction(() => window.__rtc.filter((e) => e.what === "remote").length >= 2, null, { timeout: 5000 });
  await page.waitForFunction(() => window.__rtc.some((e) => e.what === "add" && e.candidate.includes(" 50005 typ")),
    null, { timeout: 5000 });
  seen = await events();
  const secondRemote = seen.filter((e) => e.what === "remote")[1];
  const next = addsOf(seen, 50005);
  check(next.length === 1 && next[0].pc === secondRemote.pc && next[0].applied,
    `the next offer's candidate goes to its own connection: ${JSON.stringify(seen)}`);

  // ---- a bounded wait: of 70 early candidates the newest 64 are kept ----
  const third = await makeOffer(page);
  for (let i = 0; i < 70; i++) await command({ cmd: "ice-candidate", candidate: candidate(51000 + i, third.ufrag) });
  await command({ cmd: "offer", sdp: third.sdp });
  await page.waitForFunction(() => window.__rtc.filter((e) => e.what === "remote").length >= 3, null, { timeout: 5000 });
  await sleep(500);
  seen = await events();
  const thirdPc = seen.filter((e) => e.what === "remote")[2].pc;
  const kept = seen.filter((e) => e.what === "add" && e.pc === thirdPc).map((e) => Number(e.candidate.split(" ")[5]));
  check(kept.length === 64 && kept[0] === 51006 && kept[63] === 51069,
    `the newest 64 early candidates are added, in order: ${JSON.stringify(kept)}`);

  // ---- the socket's end clears what waits ----
  const fourth = await makeOffer(page);
  await command({ cmd: "ice-candidate", candidate: candidate(50006, fourth.ufrag) });
  await command({ cmd: "close", code: 1009, reason: "" });  // a close the page retries
  await host.waitFor((l) => l.event === "peerConnected" && l !== peer, 20000, "the page reconnects");
  await host.waitFor((l) => l.event === "control" && l.message.type === "viewport" && l.message.peerId !== peer.peerId,
    15000, "the viewport of the new socket");
  await command({ cmd: "offer", sdp: fourth.sdp });
  await page.waitForFunction(() => window.__rtc.filter((e) => e.what === "remote").length >= 4, null, { timeout: 5000 });
  await sleep(300);
  check(addsOf(await events(), 50006).length === 0, "a candidate of the closed socket is not added");
  check(pageErrors.length === 0, `no page errors: ${pageErrors.join("; ")}`);

  // ---- three wrong codes lock pairing for everyone: logged once, without a code ----
  const { code: fresh } = await command({ cmd: "reissue" });  // a code waiting to be typed
  const stranger = await (await chromium.browser.newContext()).newPage();
  await stranger.goto(listening.origin + "/");
  await stranger.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  const statuses = [];
  for (const code of ["111111", "222222", "333333", "444444", fresh]) {
    statuses.push(await stranger.evaluate(async (c) => (await fetch("/pair", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ code: c }),
    })).status, code));
  }
  check(JSON.stringify(statuses) === JSON.stringify([401, 401, 401, 429, 429]), `answers: ${statuses}`);
  await sleep(300);
  const locks = host.lines.filter((l) => l.event === "clientlog" && l.line.includes("pairing locked"));
  check(locks.length === 1, `the lock-out is logged once: ${JSON.stringify(locks)}`);
  check(!/\d{6}/.test(locks[0].line) && !locks[0].line.includes(fresh), `no code in the line: ${locks[0].line}`);
  console.log(`web client candidates (${which}): ok`);
} catch (e) {
  console.error(`web client candidates: FAILED: ${e.stack || e.message}`);
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close();
  await host.stop();
}
